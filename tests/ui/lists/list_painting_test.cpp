// Cards, dividers, action surfaces and glyphs, painted into images at the
// scales 1.0 and 2.0 and read back pixel by pixel.
#include "ui/lists/list_painting.h"

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui/lists/list_test_support.h"

namespace pv {
namespace {

using namespace pv::testing;

// Paints list cards, row dividers, action surfaces and glyphs into transparent images through
// paint_image and compares single pixels with theme tokens. A token is looked up when the check
// runs, so a test that switches the theme has to sample the earlier look first. The glyph tests
// also read the pixmap cache behind _ACTION_PIXMAPS(), which lives longer than one paint call, and
// so compare its size before and after instead of expecting a fixed number. Rounding and the
// download icons are checked by value, without painting.
class ListPaintingTest : public WidgetTest {};

TEST_F(ListPaintingTest, ActionSurfaceTakesTheFirstMatchingStateAtBothScales) {
  struct Case {
    bool hovered, pressed, enabled;
    const char* fill;
    const char* border;
  };
  const Case cases[] = {
      {false, false, true, "surface_page_alt", "border_page_alt"},
      {true, false, true, "button_light_hover", "accent_border_soft"},
      {true, true, true, "button_light_pressed", "accent_border_soft"},
      {false, true, false, "surface_muted", "border_soft"},  // disabled wins over pressed
      {true, false, false, "surface_muted", "border_soft"},
  };
  for (qreal ratio : {1.0, 2.0}) {
    for (const Case& c : cases) {
      const QImage image = paint_image(QSize(34, 34), ratio, [&](QPainter& p) {
        list_painting::paint_action_button_surface(p, QRectF(0, 0, 34, 34), c.hovered, c.pressed, c.enabled);
      });
      // The centre of the 34 px surface: pixel 17 at scale 1.0 and pixel 34 at 2.0, well clear of
      // the border in both.
      const int mid = static_cast<int>(17 * ratio);
      SCOPED_TRACE(QStringLiteral("%1 at %2").arg(c.fill).arg(ratio).toStdString());
      EXPECT_TRUE(shows(image, mid, mid, token(c.fill)));
      // The 0.5 inset puts the 1 px border on the outer pixel; at scale 1
      // the fill reaches half of that pixel under the border.
      QColor under = token(c.fill);
      // At scale 2.0 pixel 0 spans only the logical range 0 to 0.5, which lies outside the inset
      // fill, so the alpha of 0 leaves the border colour alone as the expected result.
      under.setAlphaF(ratio == 1.0 ? under.alphaF() / 2.0 : 0.0);
      EXPECT_TRUE(shows(image, 0, mid, over(token(c.border), under)));
      EXPECT_TRUE(shows(image, mid, image.height() - 1, over(token(c.border), under)));
    }
  }
}

TEST_F(ListPaintingTest, CardAndDividerSitWhereTheRectanglesSay) {
  for (qreal ratio : {1.0, 2.0}) {
    for (bool selected : {false, true}) {
      const QImage card = paint_image(QSize(100, 50), ratio, [&](QPainter& p) {
        list_painting::paint_list_card(p, QRectF(0.5, 0.5, 99, 49), selected);
      });
      // The rectangle starts at 0.5, so its 1 px outline fills column 0 completely. Selection
      // changes this outline only; the middle is surface_page in both rounds.
      EXPECT_TRUE(shows(card, 0, card.height() / 2, token(selected ? "accent" : "border_page")));
      EXPECT_TRUE(shows(card, card.width() / 2, card.height() / 2, token("surface_page")));
    }
    // A row at y = 0, 66 high: the divider is the line y = 65.5.
    const QImage divider = paint_image(
        QSize(100, 70), ratio, [](QPainter& p) { list_painting::paint_list_row_divider(p, QRectF(0, 0, 100, 66)); });
    // The 1 px line covers y = 65 to 66. That is pixel row 65 at scale 1.0 and rows 130 and 131 at
    // 2.0, so the rows just outside, 64 and 66 or 129 and 132, must stay untouched.
    const int row = static_cast<int>(65 * ratio);
    EXPECT_TRUE(shows(divider, 0, row, token("border_page_alt")));
    EXPECT_TRUE(shows(divider, divider.width() - 1, row, token("border_page_alt")));
    EXPECT_EQ(rgb_at(divider, 50, row - 1), "transparent");
    EXPECT_EQ(rgb_at(divider, 50, static_cast<int>(66 * ratio)), "transparent");
  }
}

TEST_F(ListPaintingTest, GlyphsFitACentredSquareAndOtherKindsDrawNothing) {
  for (const char* kind : {"copy", "play", "download", ""}) {
    // Read anew for each kind, because earlier painting may already have filled the cache. An
    // unknown kind must not leave an entry behind.
    const size_t cached = list_painting::_ACTION_PIXMAPS().size();
    const QImage image = paint_image(QSize(40, 40), 1.0, [&](QPainter& p) {
      list_painting::paint_action_icon(p, QRectF(0, 0, 40, 40), QLatin1String(kind));
    });
    EXPECT_TRUE(painted_bounds(image).isNull()) << kind;
    EXPECT_EQ(list_painting::_ACTION_PIXMAPS().size(), cached) << kind;
  }
  const QImage wide = paint_image(QSize(40, 20), 1.0, [](QPainter& p) {
    list_painting::paint_action_icon(p, QRectF(0, 0, 40, 20), QStringLiteral("add"));
  });
  const QRect bounds = painted_bounds(wide);
  EXPECT_FALSE(bounds.isNull());
  // A 40 by 20 rectangle holds a square of side 20 that starts at (40 - 20) / 2 = 10, so ink may
  // appear in columns 10 to 29 only.
  EXPECT_TRUE(QRect(10, 0, 20, 20).contains(bounds)) << bounds.x() << "," << bounds.width();
  EXPECT_NEAR(bounds.center().x(), 20, 1);
  const QImage empty = paint_image(QSize(10, 10), 1.0, [](QPainter& p) {
    list_painting::paint_action_icon(p, QRectF(5, 5, 0, 0), QStringLiteral("delete"));
  });
  // An empty rectangle may leave a single pixel or nothing; the null bounds of an unpainted image
  // have width 0 and pass too.
  EXPECT_LE(painted_bounds(empty).width(), 1);
}

// The most opaque pixel's colour: the glyph's own ink.
QColor glyph_ink(const char* kind) {
  const QImage image = paint_image(QSize(64, 64), 1.0, [&](QPainter& p) {
    list_painting::paint_action_icon(p, QRectF(0, 0, 64, 64), QLatin1String(kind));
  });
  // Starting from alpha 0 with a strict comparison, the first of several equally opaque pixels
  // wins, and an image without ink gives transparent.
  QColor best(Qt::transparent);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > best.alpha()) best = image.pixelColor(x, y);
  return best;
}

TEST_F(ListPaintingTest, EditAndAddFollowTheThemeWhileDeleteKeepsItsColours) {
  // These three samples must be taken before set_theme, since the later token lookups answer for
  // the dark theme.
  const QColor light_delete = glyph_ink("delete");
  const QColor light_edit = glyph_ink("edit");
  const QColor light_add = glyph_ink("add");
  set_theme("dark");
  EXPECT_TRUE(near(glyph_ink("delete"), light_delete, 0));
  EXPECT_TRUE(near(glyph_ink("edit"), token("text_secondary")));
  EXPECT_TRUE(near(glyph_ink("add"), token("text_secondary")));
  EXPECT_FALSE(near(light_edit, token("text_secondary"), 8));
  EXPECT_FALSE(near(light_add, token("text_secondary"), 8));
  // Both darknesses stay cached side by side.
  EXPECT_TRUE(list_painting::_ACTION_PIXMAPS().count({QStringLiteral("edit"), false}));
  EXPECT_TRUE(list_painting::_ACTION_PIXMAPS().count({QStringLiteral("edit"), true}));
}

TEST_F(ListPaintingTest, RoundingTakesHalvesToTheEvenNeighbour) {
  struct Case {
    double value, rounded;
  };
  // Plain rounding would turn 12.5 into 13, while the even neighbour is 12; 37.5 goes up to 38.
  // The comparison uses ==, for which -0.0 equals 0.0, so the sign of that zero is not checked.
  for (const Case& c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{12.5, 12}, Case{37.5, 38}, Case{-0.5, -0.0},
                        Case{2.4999, 2}, Case{1536.4, 1536}})
    EXPECT_EQ(list_painting::round_half_even(c.value), c.rounded) << c.value;
  EXPECT_FALSE(list_painting::_model_download_icon().isNull());
  EXPECT_FALSE(list_painting::_model_download_icon(QStringLiteral("update-ready.png")).isNull());
  EXPECT_TRUE(list_painting::_model_download_icon(QStringLiteral("no-such.png")).pixmap(16).isNull());
}

// Every download button of the three model lists holds these icons: the
// pictures are decoded once and shared.
TEST_F(ListPaintingTest, DownloadIconsAreDecodedOnce) {
  // Copies of one QIcon share a cache key, whereas icons built separately get different ones, so
  // equal keys show that the second call returned the same icon.
  for (const QString& name : {QStringLiteral("update.png"), QStringLiteral("update-ready.png")})
    EXPECT_EQ(list_painting::_model_download_icon(name).cacheKey(),
              list_painting::_model_download_icon(name).cacheKey())
        << name.toStdString();
}

}  // namespace
}  // namespace pv
