// Page header and labels: elision with its tooltip, the navigation button's
// height, the header's row and the icon label's tint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QPushButton>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using setup_components::create_page_icon_label;

// Checks the header widgets by their resulting texts, sizes, positions and pixels, without
// comparing whole images. The label tests resize a shown label and read back its text and tooltip,
// which have to change together. The layout tests compare with a plain push button or with
// neighbouring widgets, so they do not depend on the font in use. The icon test switches the theme
// before it creates each label, because the expected tint is a palette colour.
class PageHeaderTest : public testing::WidgetTest {};

TEST_F(PageHeaderTest, ElidedLabelCutsToItsWidthWithTheWholeTextAsTooltip) {
  const QString text = QStringLiteral("Transcription of the quarterly planning meeting");
  ElidedTextLabel label(text);
  label.show();
  // Measured with the label's own font, so that full + 10 has room for the text whatever font the
  // machine supplies.
  const int full = label.fontMetrics().horizontalAdvance(text);
  struct Case {
    int width;
    bool cut;
  };
  // One label goes through all widths in this order. The wide case after the cut at 80 shows that
  // the whole text returns and the old tooltip is cleared; the narrow ones after it show that
  // cutting starts again from the full text.
  for (const Case c : {Case{80, true}, Case{full + 10, false}, Case{0, true}, Case{40, true}}) {
    label.resize(c.width, 20);
    if (c.cut) {
      // At width 0 not even the cut mark need fit, so an empty text counts as cut too.
      EXPECT_TRUE(label.text().endsWith(QChar(0x2026)) || label.text().isEmpty()) << c.width;
      EXPECT_NE(label.text(), text) << c.width;
      EXPECT_EQ(label.toolTip(), text) << c.width;
    } else {
      EXPECT_EQ(label.text(), text) << c.width;
      EXPECT_TRUE(label.toolTip().isEmpty()) << c.width;
    }
  }
  EXPECT_EQ(label.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_EQ(label.minimumWidth(), 0);
  EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);

  ElidedTextLabel fits(QStringLiteral("Hi"));
  fits.show();
  fits.resize(200, 20);
  EXPECT_EQ(fits.text(), "Hi");
  EXPECT_TRUE(fits.toolTip().isEmpty());
  // Clearing the text must leave neither an old text nor an old tooltip behind.
  fits.set_full_text({});
  EXPECT_TRUE(fits.text().isEmpty());
  EXPECT_TRUE(fits.toolTip().isEmpty());
}

TEST_F(PageHeaderTest, PlainElidedLabelsTooltipIsTheFullTextAndNeverMarkup) {
  struct Case {
    QString text;
    QString tooltip;
  } cases[] = {{QStringLiteral("Transcription of the quarterly planning meeting & review"),
                QStringLiteral("Transcription of the quarterly planning meeting & review")},
               // A text that looks like markup is shown as written, not rendered.
               {QStringLiteral("<b>Budget</b> of the quarterly planning meeting"),
                Qt::convertFromPlainText(QStringLiteral("<b>Budget</b> of the quarterly planning meeting"))}};
  // Qt renders a tooltip as rich text when it looks like markup. The second case therefore expects
  // the escaped form, while the first, with a bare ampersand but no tag, expects the text
  // unchanged.
  for (const Case& c : cases) {
    ElidedTextLabel label(QString{});
    // Set before the text arrives, since the tooltip's form is expected to follow the plain text
    // format.
    label.setTextFormat(Qt::PlainText);
    label.set_full_text(c.text);
    label.show();
    label.resize(80, 20);
    EXPECT_NE(label.text(), c.text);
    EXPECT_EQ(label.toolTip(), c.tooltip);
  }
}

TEST_F(PageHeaderTest, NavigationButtonIsFiftyTwoHighAndAsWideAsAPushButton) {
  for (const QString& caption : {QStringLiteral("Home"), QStringLiteral("Einstellungen und Verlauf")}) {
    NavigationButton button(caption);
    QPushButton plain(caption);
    // The width is compared with a real push button of the same caption, so the style's own
    // padding is included on both sides.
    EXPECT_EQ(button.sizeHint(), QSize(plain.sizeHint().width(), 52));
    QFont big = button.font();
    // A font this large would normally raise the height hint; the height has to stay fixed all the
    // same.
    big.setPixelSize(30);
    button.setFont(big);
    EXPECT_EQ(button.sizeHint().height(), 52);
  }
}

TEST_F(PageHeaderTest, HeaderRowsIconTitleActionsThenStretch) {
  QWidget page;
  PageHeader* header = new PageHeader(QStringLiteral("History"), QStringLiteral("missing-icon.png"), &page);
  auto* first = new QPushButton(QStringLiteral("New"));
  auto* second = new QPushButton(QStringLiteral("Import"));
  header->add_title_action(first);
  header->add_title_action(second);
  // The page has no layout, so the header gets its geometry by hand; showing the page then lays
  // out the row inside it.
  header->setGeometry(0, 0, 600, 24);
  page.resize(600, 40);
  page.show();
  EXPECT_EQ(header->objectName(), "PageHeader");
  EXPECT_EQ(header->height(), 24);
  EXPECT_EQ(header->icon_label->objectName(), "PageHeaderIcon");
  EXPECT_EQ(header->icon_label->size(), QSize(22, 22));
  // An icon that cannot be found leaves the pixmap null, yet the label keeps its 22 by 22 place
  // and the title does not shift.
  EXPECT_TRUE(header->icon_label->pixmap().isNull());
  EXPECT_EQ(header->title_label->objectName(), "PageTitle");
  EXPECT_EQ(header->title_label->height(), 24);
  EXPECT_EQ(header->icon_label->x(), 0);
  EXPECT_EQ(header->title_label->x(), 22 + 10);
  // QRect::right() is the last pixel inside, hence the 1 before the gap of 10. A title at x 32
  // that is 50 wide has its right at 81, and the button starts at 92.
  EXPECT_EQ(first->x(), header->title_label->geometry().right() + 1 + 10);
  EXPECT_EQ(second->x(), first->geometry().right() + 1 + 10);
  // The stretch must stay last after both actions were added; otherwise the free width would open
  // up between them and the title.
  EXPECT_EQ(header->layout()->itemAt(header->layout()->count() - 1)->spacerItem() != nullptr, true);
}

TEST_F(PageHeaderTest, IconLabelFollowsInkOrTakesTheToken) {
  // An existing icon of the embedded assets, reached from the navigation folder.
  const QString icon = QStringLiteral("../actions/close.svg");
  const QColor secondary_dark = [this] {
    set_theme(QStringLiteral("dark"));
    return theme::theme_qcolor(QStringLiteral("text_secondary"));
  }();
  // The label is created without a parent, so the test owns it.
  std::unique_ptr<QLabel> dark(create_page_icon_label(icon, 22, QStringLiteral("SectionIcon")));
  ASSERT_FALSE(dark->pixmap().isNull());
  EXPECT_EQ(dark->objectName(), "SectionIcon");
  EXPECT_EQ(dark->size(), QSize(22, 22));
  EXPECT_EQ(dark->alignment(), Qt::AlignCenter);
  const QImage dark_image = dark->pixmap().toImage();
  bool tinted = false;
  // Looks for one fully opaque pixel of the exact colour. Partly transparent edge pixels are
  // passed over, as their stored colour can be rounded.
  for (int y = 0; y < dark_image.height() && !tinted; ++y)
    for (int x = 0; x < dark_image.width() && !tinted; ++x)
      tinted = qAlpha(dark_image.pixel(x, y)) == 255 && QColor(dark_image.pixel(x, y)).rgb() == secondary_dark.rgb();
  EXPECT_TRUE(tinted);

  // The theme changes before the second label is created, and the given token has to win over the
  // default colour.
  set_theme(QStringLiteral("light"));
  std::unique_ptr<QLabel> accent(create_page_icon_label(icon, 22, QStringLiteral("X"), QStringLiteral("accent")));
  const QImage accent_image = accent->pixmap().toImage();
  const QRgb accent_rgb = theme::theme_qcolor(QStringLiteral("accent")).rgb();
  bool accented = false;
  for (int y = 0; y < accent_image.height() && !accented; ++y)
    for (int x = 0; x < accent_image.width() && !accented; ++x)
      accented = qAlpha(accent_image.pixel(x, y)) == 255 && QColor(accent_image.pixel(x, y)).rgb() == accent_rgb;
  EXPECT_TRUE(accented);
}

}  // namespace
}  // namespace pv
