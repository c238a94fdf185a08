/*
 * Checks the onboarding drawing helpers by value and by pixel: number and colour functions are
 * called directly, while chips and the progress track are painted into images whose pixels are
 * read back. Expected pixel colours come from qcolor, which follows the theme last given to
 * set_theme. Animations are not waited for; setCurrentTime moves their clocks by hand, so no
 * result depends on real time.
 */
#include "ui/onboarding/onboarding_drawing.h"

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QPainter>
#include <QPauseAnimation>
#include <QSequentialAnimationGroup>
#include <cmath>
#include <limits>

#include "support/painted_text_recorder.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

using namespace onboarding;

class OnboardingDrawingTest : public testing::WidgetTest {};

// The back easing passes its target before settling: 1.0877 at 0.5, 1.1 at 0.58, then 1.0 at the
// end. Whatever takes its result must accept values above 1. A NaN given to clamp counts as
// complete, 1.0.
TEST_F(OnboardingDrawingTest, NumbersAndColours) {
  struct Case {
    double got, want;
  } cases[] = {
      {clamp(1.5), 1.0},          {clamp(-0.2), 0.0},
      {clamp(0.3), 0.3},          {clamp(std::numeric_limits<double>::quiet_NaN()), 1.0},
      {ease_out_cubic(0.0), 0.0}, {ease_out_cubic(0.5), 0.875},
      {ease_out_cubic(1.0), 1.0}, {ease_out_back(0.5), 1.0876975},
      {ease_out_back(0.58), 1.1}, {ease_out_back(1.0), 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-5);

  for (const char* preference : {"light", "dark"}) {
    set_theme(preference);
    EXPECT_EQ(qcolor("logo_orange").name(), "#b55c32");
  }
  // The loop leaves the dark theme set, so the alpha checks below need light put back first.
  set_theme("light");
  EXPECT_NEAR(qcolor("logo_orange", 0.5).alphaF(), 0.5, 0.01);
  EXPECT_NEAR(qcolor("logo_orange", 2.0).alphaF(), 1.0, 0.01);
  EXPECT_NEAR(qcolor("logo_orange", -1.0).alphaF(), 0.0, 0.01);
  // A translucent token keeps its own alpha under the factor: 0.12 -> 0.06.
  EXPECT_NEAR(qcolor("button_light_pressed", 0.5).alphaF(), 0.06, 0.01);
  EXPECT_NEAR(qcolor("button_light_pressed").alphaF(), 0.12, 0.01);

  const QColor a(0, 0, 0, 0), b(255, 100, 50, 255);
  EXPECT_EQ(mix(a, b, 0.0), a);
  EXPECT_EQ(mix(a, b, 1.0), b);
  EXPECT_EQ(mix(a, b, 2.0), b);
  // Alpha is blended along with the colour channels: halfway between 0 and 255 gives about 0.5.
  EXPECT_NEAR(mix(a, b, 0.5).alphaF(), 0.5, 0.01);
}

TEST_F(OnboardingDrawingTest, ChipWidthsAndRow) {
  const QFontMetricsF metrics(chip_font());
  const QString wide = "CTRL+ALT+SHIFT LONG";
  // A short text gets the minimum width of 54; a longer one gets its own advance plus 4.
  EXPECT_EQ(chip_widths({"a"}), std::vector<double>{54.0});
  EXPECT_DOUBLE_EQ(chip_widths({wide})[0], std::max(54.0, metrics.horizontalAdvance(wide) + 4));

  QImage image(300, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  testing::PaintedTextRecorder recorder;
  EXPECT_EQ(draw_chips(painter, {}, 10, 20), 10);
  // The result is the x just after the last chip, 10 + 54 = 64, and an empty list returns the
  // start unchanged. Between two chips lie 18 pixels, which hold the plus sign.
  EXPECT_EQ(draw_chips(painter, {"a"}, 10, 20), 64);
  const double second = chip_widths({wide})[0];
  EXPECT_DOUBLE_EQ(draw_chips(painter, {"a", wide}, 10, 20, 1.0), 10 + 54 + 18 + second);
  painter.end();
  // Every chip and separator reports its text, and each fits its chip.
  EXPECT_EQ(recorder.texts(), (QStringList{"A", "A", "+", wide}));
  EXPECT_EQ(recorder.cut(), QStringList());
  // Fully lit chips are filled with the accent.
  EXPECT_EQ(image.pixelColor(30, 20).name(), qcolor("accent").name());
}

TEST_F(OnboardingDrawingTest, EntranceKeepsItsRestingPlace) {
  QWidget parent;
  auto* widget = new QWidget(&parent);
  widget->move(10, 20);
  animate_in(widget, 100, 24);
  Intro* intro = intro_of(widget);
  ASSERT_NE(intro, nullptr);
  // The entrance begins displaced: resting x 10 plus offset 24 is 34, and the pause then holds it
  // there for 100 ms.
  EXPECT_EQ(widget->pos(), QPoint(34, 20));
  EXPECT_EQ(intro->effect->opacity(), 0.0);
  EXPECT_EQ(intro->pause->duration(), 100);

  // Again while waiting: back home first, then the new offset.
  animate_in(widget, 0, 0, -10, 200);
  EXPECT_EQ(intro_of(widget), intro);
  // Taking (34, 20) for the resting place would give (34, 10) here, and each interrupted entrance
  // would move the widget further off.
  EXPECT_EQ(widget->pos(), QPoint(10, 10));
  EXPECT_EQ(*intro->home, QPoint(10, 20));
  intro->sequence->setCurrentTime(intro->sequence->totalDuration());
  EXPECT_EQ(widget->pos(), QPoint(10, 20));
  EXPECT_DOUBLE_EQ(intro->effect->opacity(), 1.0);
  // An empty home marks that no entrance is under way, so the next call reads the position afresh.
  EXPECT_FALSE(intro->home.has_value());

  // After it finished, the current place is the resting place.
  animate_in(widget, 0, 5);
  EXPECT_EQ(*intro->home, QPoint(10, 20));
}

TEST_F(OnboardingDrawingTest, StepProgressFillsSegments) {
  StepProgress progress;
  EXPECT_EQ(progress.size(), QSize(108, 4));
  progress._set_visible(1.0);
  // Segments start 38 pixels apart and are 32 wide, as 3 * 32 + 2 * 6 = 108. A value of 1.5 fills
  // the first and half of the second, up to x 54, so 46 is accent and 62 is still track.
  progress._set_value(1.5);
  const QImage image = render(&progress);
  const QString accent = qcolor("accent").name();
  const QString track = qcolor("border_muted").name();
  EXPECT_EQ(image.pixelColor(16, 2).name(), accent);
  EXPECT_EQ(image.pixelColor(38 + 8, 2).name(), accent);
  EXPECT_EQ(image.pixelColor(38 + 24, 2).name(), track);
  EXPECT_EQ(image.pixelColor(76 + 16, 2).name(), track);
  progress._set_visible(0.0);
  EXPECT_NE(render(&progress).pixelColor(16, 2).name(), accent);

  progress.animate_to(2.0, true);
  progress.value_animation->setCurrentTime(420);
  progress.visible_animation->setCurrentTime(260);
  EXPECT_DOUBLE_EQ(progress.value, 2.0);
  EXPECT_DOUBLE_EQ(progress.visible_amount, 1.0);
}

TEST_F(OnboardingDrawingTest, LanguageRowsStartWithAutomatic) {
  const auto options = language_options([](const QString& key) { return "<" + key + ">"; });
  ASSERT_EQ(options.size(), 15u);
  EXPECT_EQ(options[0].code, "auto");
  EXPECT_EQ(options[0].label, "<spoken_language_auto>");
  EXPECT_FALSE(options[0].icon.isNull());
  EXPECT_EQ(options[1].code, "en");
  EXPECT_EQ(options[14].code, "hi");
  EXPECT_FALSE(options[14].icon.isNull());
}

}  // namespace
}  // namespace pv
