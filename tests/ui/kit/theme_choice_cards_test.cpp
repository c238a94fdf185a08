// Theme cards: the miniature's shapes for a 300 x 96 preview, which palette
// each kind paints, the slanted split and clicks through the children.
#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Checks the theme cards at three levels: the miniature's rectangles without a widget, rendered
// previews sampled pixel by pixel, and a whole card that is clicked. Expected colours are read
// straight from the light and dark tables and not from the active theme, so they stay the same
// when a test switches it. The sample points lie beside the miniature's shapes, where the app
// surface shows, and therefore depend on the geometry checked first.
class ThemeChoiceCardsTest : public testing::WidgetTest {};

QColor palette_colour(const theme::ColorTable& colors, const char* token) {
  return theme::parse_color_text(colors.value(QString::fromLatin1(token)));
}

theme::ColorTable dark_palette() {
  theme::ColorTable colors = theme::LIGHT_UI_COLORS();
  // Dark entries are laid over a copy of the light table, so a token without a dark entry keeps
  // its light value.
  for (const auto& [name, value] : theme::DARK_UI_COLORS()) colors.set(name, value);
  return colors;
}

TEST(ThemePreviewGeometryTest, MiniatureShapesOfA300By96Preview) {
  // The 300 x 96 area is inset by half a pixel on each side, so it ends at 299.5 and 95.5.
  const WindowMiniature shapes = _ThemePreview::_window_miniature(QRectF(0.5, 0.5, 299, 95));
  // The card ends at 291.5 and 87.5, which leaves 8 to the right and bottom edges.
  EXPECT_EQ(shapes.content, QRectF(72.5, 10.5, 219, 77));
  ASSERT_EQ(shapes.sidebar_entries.size(), 5);
  // The entries are 13 apart: 4 high with a gap of 9.
  const qreal ys[] = {13.5, 26.5, 39.5, 52.5, 65.5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shapes.sidebar_entries[i], QRectF(8.5, ys[i], 56, 4)) << i;
  ASSERT_EQ(shapes.text_lines.size(), 2);
  EXPECT_EQ(shapes.text_lines[0], QRectF(81.5, 20.5, 201, 6));
  // The second line is 60 % of the card's width, 219 x 0.6 = 131.4; the first is the width less 9
  // on each side, 201. QRectF compares with a tolerance, so rounding in the product does no harm.
  EXPECT_EQ(shapes.text_lines[1], QRectF(81.5, 33.5, 131.4, 6));
  // The button ends at 78.5, 9 above the card's bottom.
  EXPECT_EQ(shapes.button, QRectF(81.5, 66.5, 42, 12));
}

TEST_F(ThemeChoiceCardsTest, EachKindPaintsItsOwnPaletteWhateverTheActiveTheme) {
  const QColor light_app = palette_colour(theme::LIGHT_UI_COLORS(), "surface_app");
  const QColor dark_app = palette_colour(dark_palette(), "surface_app");
  // If both palettes had the same surface, the cases below could not tell the kinds apart.
  ASSERT_NE(light_app, dark_app);
  for (const char* active : {"light", "dark"}) {
    set_theme(QString::fromLatin1(active));
    struct Case {
      const char* kind;
      QColor left;   // sidebar area near the top left
      QColor right;  // the right edge strip, beyond the content card
    };
    // An unknown kind paints the light palette, and only "system" has different colours left and
    // right.
    for (const Case c : {Case{"light", light_app, light_app}, Case{"anything", light_app, light_app},
                         Case{"dark", dark_app, dark_app}, Case{"system", light_app, dark_app}}) {
      _ThemePreview preview(QString::fromLatin1(c.kind));
      preview.resize(300, 96);
      const QImage image = render(&preview);
      // x 4 is left of the sidebar entries, which start at 8.5, and x 295 is right of the card,
      // which ends at 291.5.
      EXPECT_EQ(QColor(image.pixel(4, 40)), c.left) << c.kind << " " << active;
      EXPECT_EQ(QColor(image.pixel(295, 40)), c.right) << c.kind << " " << active;
    }
  }
}

TEST_F(ThemeChoiceCardsTest, SystemSplitRunsFromRightOfCentreAtTheTopToLeftOfItAtTheBottom) {
  _ThemePreview preview(QStringLiteral("system"));
  preview.resize(300, 96);
  const QImage image = render(&preview);
  const QColor light_app = palette_colour(theme::LIGHT_UI_COLORS(), "surface_app");
  const QColor dark_app = palette_colour(dark_palette(), "surface_app");
  // Just inside the top edge the split is at x 168, at the bottom at 132.
  EXPECT_EQ(QColor(image.pixel(165, 4)), light_app);
  // The samples keep a few pixels away from the slanted line, 165 and 171 around 168, 129 and 136
  // around 132, because smoothed pixels on it can mix both colours.
  EXPECT_EQ(QColor(image.pixel(171, 4)), dark_app);
  EXPECT_EQ(QColor(image.pixel(129, 92)), light_app);
  EXPECT_EQ(QColor(image.pixel(136, 92)), dark_app);
}

TEST_F(ThemeChoiceCardsTest, ClicksOnTheMiniatureOrTitleCheckTheCard) {
  ThemeChoiceCard card(QStringLiteral("dark"), QStringLiteral("Dark"));
  card.resize(200, 144);
  card.show();
  EXPECT_EQ(card.objectName(), "ThemeChoiceCard");
  EXPECT_EQ(card.accessibleName(), "Dark");
  EXPECT_EQ(card.height(), 144);
  auto* title = card.findChild<QLabel*>(QStringLiteral("ThemeChoiceTitle"));
  auto* preview = card.findChild<_ThemePreview*>();
  ASSERT_TRUE(title && preview);
  EXPECT_EQ(preview->height(), 96);
  EXPECT_EQ(title->height(), 28);
  EXPECT_TRUE(preview->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(title->testAttribute(Qt::WA_TransparentForMouseEvents));
  // childAt() passes over children that are transparent for the mouse, so a press over the
  // miniature reaches the card itself.
  EXPECT_EQ(card.childAt(preview->geometry().center()), nullptr);
  QSignalSpy clicked(&card, &QPushButton::clicked);
  click(&card, preview->geometry().center());
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(card.isChecked());
}

}  // namespace
}  // namespace pv
