// Scroll edge fades: which edge shows by range and value, placement over the
// viewport, normalised arguments and pass-through input.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QScrollBar>
#include <QSignalSpy>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Attaches a fade controller to a shown list of 40 rows, then scrolls, empties, refills and
// resizes the list and reads the two overlays back. The tests never tell the controller to update:
// it has to follow the scroll bar and the list's size by itself. Events are processed after
// showing, emptying and refilling, because an item view may settle its layout and scroll range
// late. The other tests build overlays with odd arguments or render the fixture's overlays to
// images and sample their alpha.
class ScrollEdgeFadesTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    list = std::make_unique<QListWidget>();
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (int i = 0; i < 40; ++i) list->addItem(QStringLiteral("Row %1").arg(i));
    list->resize(240, 200);
    fades = new ScrollEdgeFadeController(list.get());
    // isVisible() is false for a child of a hidden window, so top() and bottom() mean nothing
    // until the list is shown.
    list->show();
    QCoreApplication::processEvents();
  }
  bool top() const { return fades->top_overlay()->isVisible(); }
  bool bottom() const { return fades->bottom_overlay()->isVisible(); }

  std::unique_ptr<QListWidget> list;
  ScrollEdgeFadeController* fades = nullptr;
};

TEST_F(ScrollEdgeFadesTest, EdgesShowWhereMoreContentLies) {
  QScrollBar* bar = list->verticalScrollBar();
  // With nothing to scroll, the start, middle and end positions used below would all be the same
  // value.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_FALSE(top());
  EXPECT_TRUE(bottom());
  // No events are processed after setValue(), so the overlays must change within the call itself.
  bar->setValue(bar->maximum() / 2);
  EXPECT_TRUE(top());
  EXPECT_TRUE(bottom());
  bar->setValue(bar->maximum());
  EXPECT_TRUE(top());
  EXPECT_FALSE(bottom());
  // Emptying the list hides both through the range change.
  list->clear();
  QCoreApplication::processEvents();
  EXPECT_FALSE(top());
  EXPECT_FALSE(bottom());
  // A hidden scroll bar still drives the fades.
  for (int i = 0; i < 40; ++i) list->addItem(QStringLiteral("Row %1").arg(i));
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QCoreApplication::processEvents();
  // The emptied list left the bar at 0, so after refilling only the bottom edge has more content.
  EXPECT_TRUE(bottom());
}

TEST_F(ScrollEdgeFadesTest, OverlaysCoverTheViewportEdgesAndFollowResizes) {
  const QRect viewport = list->viewport()->geometry();
  EXPECT_EQ(fades->top_overlay()->geometry(), QRect(viewport.x(), viewport.y(), viewport.width(), 18));
  // QRect::bottom() is y + height - 1, so a strip of 18 rows that ends on the last row starts at
  // bottom() - 17. With y 1 and height 198, bottom() is 198 and the strip covers 181 to 198.
  EXPECT_EQ(fades->bottom_overlay()->geometry(), QRect(viewport.x(), viewport.bottom() - 17, viewport.width(), 18));
  list->resize(300, 260);
  const QRect wider = list->viewport()->geometry();
  EXPECT_EQ(fades->bottom_overlay()->geometry(), QRect(wider.x(), wider.bottom() - 17, wider.width(), 18));
  // A viewport lower than the extent: the bottom fade starts at its top.
  list->resize(300, 14);
  const QRect low = list->viewport()->geometry();
  // With y 1 and height 12, bottom() - 17 would be -5, above the viewport, so the position has to
  // be held at the viewport's top.
  EXPECT_EQ(fades->bottom_overlay()->y(), low.y());
  // The overlays are siblings of the viewport, which is why their geometry is compared in the
  // list's coordinates.
  EXPECT_EQ(fades->top_overlay()->parent(), list.get());
}

TEST_F(ScrollEdgeFadesTest, ArgumentsAreNormalised) {
  QListWidget other;
  // An empty colour token falls back to surface_page and an extent below 1 is raised to 1.
  ScrollEdgeFadeController controller(&other, QString(), -3);
  EXPECT_EQ(controller.top_overlay()->height(), 1);
  EXPECT_EQ(controller.top_overlay()->color_token(), "surface_page");
  // Only the exact lower-case "bottom" selects the bottom edge; other text, even "Bottom", gives
  // the top.
  for (const QString& edge : {QStringLiteral("Bottom"), QStringLiteral("left"), QString()}) {
    _ScrollEdgeFadeOverlay overlay(&other, edge, QStringLiteral("surface_page_alt"), 18);
    EXPECT_EQ(overlay.edge(), "top") << edge.toStdString();
  }
  _ScrollEdgeFadeOverlay bottom_overlay(&other, QStringLiteral("bottom"), QStringLiteral("surface_page_alt"), 18);
  EXPECT_EQ(bottom_overlay.edge(), "bottom");
}

TEST_F(ScrollEdgeFadesTest, FadesLetInputThroughAndPaintTheirGradient) {
  for (QWidget* overlay :
       {static_cast<QWidget*>(fades->top_overlay()), static_cast<QWidget*>(fades->bottom_overlay())}) {
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(overlay->focusPolicy(), Qt::NoFocus);
  }
  const QColor page = theme::theme_qcolor(QStringLiteral("surface_page"));
  const QImage top_image = render(fades->top_overlay());
  const QImage bottom_image = render(fades->bottom_overlay());
  // Nearly opaque at the outer edge, clear toward the content.
  EXPECT_GE(qAlpha(top_image.pixel(5, 0)), 240);
  EXPECT_LE(qAlpha(top_image.pixel(5, 17)), 16);
  EXPECT_LE(qAlpha(bottom_image.pixel(5, 0)), 16);
  EXPECT_GE(qAlpha(bottom_image.pixel(5, 17)), 240);
  // Undoes the scaling of the channels by alpha before colours are compared: at alpha 240 a stored
  // 235 stands for 250.
  const QColor edge(qUnpremultiply(top_image.pixel(5, 0)));
  EXPECT_NEAR(edge.red(), page.red(), 3);
  EXPECT_NEAR(edge.blue(), page.blue(), 3);
}

}  // namespace
}  // namespace pv
