// The icon strip's fit rule in both modes, the "+N" button, remove buttons
// and the overflow popup.
#include "ui/app_picker/application_icon_strip.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include "fakes/fake_application_source.h"
#include "support/widget_test.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using namespace pv::testing;

// Builds the records that the strip tests lay out, with ids counting up from "app0", so that a
// hidden or removed entry can be told by its number. The tests give a strip a number of
// applications and a width or limit, then compare the logos shown with the count on the button.
// The last one follows a removal from the popup through to the callback and the popup's deletion.
Json apps_of(int n) {
  Json apps = Json::array();
  for (int i = 0; i < n; ++i)
    apps.push_back({{"id", "app" + std::to_string(i)}, {"name", "App " + std::to_string(i)}, {"executable", ""}});
  return apps;
}

class ApplicationIconStripTest : public WidgetTest {
 protected:
  // Never loaded, so the strips work with an empty catalogue. As a fixture member it outlives the
  // strips, which are local to the test bodies and hold its address.
  ApplicationCatalog catalog{std::make_shared<FixedApplicationSource>(), nullptr};
  std::function<QString(const QString&)> tr = [this](const QString& key) { return text(key); };
  // Counts only direct child labels, leaving out those nested deeper. isVisibleTo() tells whether
  // a label would show if the strip did, so this also works on a strip that was never shown.
  static int logos(const ApplicationIconStrip& strip) {
    int count = 0;
    for (QLabel* label : strip.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
      if (label->isVisibleTo(&strip)) ++count;
    return count;
  }
};

TEST_F(ApplicationIconStripTest, FixedModeShowsAtMostTwoAndHugsItsContent) {
  struct Case {
    int apps;
    int logos;
    int more;
    int width;
  };
  // The widths add up from 28 per logo, 6 between items and 34 for the button: two logos take 28 +
  // 6 + 28 = 62, and a third application adds 6 + 34 for "+1", giving 102.
  for (const Case c : {Case{2, 2, 0, 62}, Case{3, 2, 1, 102}, Case{1, 1, 0, 28}, Case{0, 0, 0, 0}}) {
    SCOPED_TRACE(c.apps);
    ApplicationIconStrip strip(apps_of(c.apps), &catalog, tr);
    EXPECT_EQ(strip.visible_count(), c.logos);
    EXPECT_EQ(logos(strip), c.logos);
    EXPECT_EQ(strip.more()->isVisibleTo(&strip), c.more > 0);
    if (c.more) {
      EXPECT_EQ(strip.more()->text(), "+" + QString::number(c.more));
      EXPECT_EQ(strip.more()->accessibleName(), "1 more application");  // never "1 more applications"
    }
    EXPECT_EQ(strip.width(), c.width);
    strip.resize(400, 34);  // resizing never changes what is shown
    EXPECT_EQ(strip.visible_count(), c.logos);
  }
}

TEST_F(ApplicationIconStripTest, ResponsiveModeFitsLogosAndTheButtonIntoItsWidth) {
  struct Case {
    int apps;
    int width;
    int visible;
  };
  // Five logos need 5 * 28 + 4 * 6 = 164. At 163 the button must fit too: three logos take 96 + 6
  // + 34 = 136, while four would take 170. At 100 two logos and the button miss by 2, as they need
  // 102, so one logo is left.
  const Case cases[] = {{5, 164, 5}, {5, 163, 3}, {5, 102, 2}, {5, 100, 1}, {5, 33, 0}, {1, 28, 1}, {1, 27, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("%1 apps, width %2").arg(c.apps).arg(c.width).toStdString());
    QWidget holder;  // a child, as in the dialog: no window minimum applies
    // std::nullopt in place of a count selects the responsive mode, where the width decides.
    ApplicationIconStrip strip(apps_of(c.apps), &catalog, tr, &holder, std::nullopt);
    holder.show();
    strip.resize(c.width, 34);
    EXPECT_EQ(strip.visible_count(), c.visible);
    EXPECT_EQ(strip.more()->isVisibleTo(&strip), c.visible < c.apps);
    if (c.visible < c.apps) {
      EXPECT_EQ(strip.more()->text(), "+" + QString::number(c.apps - c.visible));
      const int hidden = c.apps - c.visible;
      EXPECT_EQ(strip.more()->accessibleName(),
                QString::number(hidden) + (hidden == 1 ? " more application" : " more applications"));
    }
  }
}

TEST_F(ApplicationIconStripTest, RemoveButtonInThePopupClosesItThenRemoves) {
  std::vector<QString> removed;
  QPointer<QFrame> popup;
  // Starts as true, so the final check for false also fails if the callback never runs.
  bool popup_open_at_removal = true;
  ApplicationIconStrip strip(apps_of(12), &catalog, tr, nullptr, 2, [&](const QString& id) {
    removed.push_back(id);
    popup_open_at_removal = popup && popup->isVisible();
  });
  strip.show();
  strip.more()->click();
  popup = strip.popup();
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->objectName(), "ApplicationOverflow");
  auto* scroll = popup->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->width(), 222);
  EXPECT_LE(scroll->height(), 190);
  const auto buttons = popup->findChildren<ThemedCloseButton*>("RemoveSelectedApplication");
  // Twelve applications less the two shown leave ten in the popup, starting with "app2".
  ASSERT_EQ(buttons.size(), 10);
  EXPECT_EQ(buttons.front()->size(), QSize(14, 14));
  buttons.front()->click();
  EXPECT_EQ(removed, std::vector<QString>{"app2"});
  EXPECT_FALSE(popup_open_at_removal);
  // No event loop runs here, so the deferred deletion is carried out by hand; the QPointer then
  // turns null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(popup);
}

}  // namespace
}  // namespace pv
