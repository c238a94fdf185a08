/*
 * Drives the onboarding widgets and pages through their own fields, synthetic mouse events and
 * rendered images. Time is mostly supplied by the test: scripts get it as an argument, ticks are
 * called directly and animation clocks are set; just the logo's intro plays in real time. Page
 * tests build a whole window, because pages read and write its shared answers and the stack moves
 * between them. Pages are fetched by index and cast, so those tests rely on page order: 1 is the
 * trigger choice and 3 the language.
 */
#include "ui/onboarding/onboarding_pages.h"

#include <gtest/gtest.h>

#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <cmath>

#include "core/input/hotkey_utils.h"
#include "onboarding_test_support.h"
#include "ui/onboarding/onboarding_drawing.h"

namespace pv {
namespace {

class OnboardingPagesTest : public testing::OnboardingTest {};

// The script is a pure function of the time and repeats every 3200 ms, so 3456 reads like 256. In
// hold mode recording lasts exactly as long as the press; in toggle mode the first press starts it
// and the second ends it, at 1920. An unknown mode follows the toggle script: hold would still be
// recording at 1920.
TEST_F(OnboardingPagesTest, TriggerDemoScriptBoundaries) {
  TriggerDemo hold("hold"), toggle("toggle"), other("sideways");
  EXPECT_EQ(hold._state(300), std::make_pair(false, false));  // inactive
  for (TriggerDemo* demo : {&hold, &toggle, &other}) demo->active = true;
  struct Case {
    TriggerDemo* demo;
    qint64 now;
    bool pressed, recording;
  } cases[] = {
      {&hold, 255, false, false},   {&hold, 256, true, true},        {&hold, 2111, true, true},
      {&hold, 2112, false, false},  {&hold, 3200 + 256, true, true}, {&toggle, 256, true, true},
      {&toggle, 479, true, true},   {&toggle, 480, false, true},     {&toggle, 1919, false, true},
      {&toggle, 1920, true, false}, {&toggle, 2143, true, false},    {&toggle, 2144, false, false},
      {&other, 1920, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.demo->_state(c.now), std::make_pair(c.pressed, c.recording)) << c.demo->mode.toStdString() << c.now;
  }
}

TEST_F(OnboardingPagesTest, TriggerDemoFadesToExactlyZeroAndHidingStopsIt) {
  TriggerDemo demo("hold");
  demo.set_active(true);
  EXPECT_TRUE(demo.timer->isActive());
  // Amounts are set by hand so that the fade has a known start, whatever the running demo had
  // reached.
  demo.press = 0.5;
  demo.level = 0.5;
  demo.set_active(true);  // no restart
  demo.set_active(false);
  int steps = 0;
  // Deactivating leaves the timer running to draw the fade. The bound of 200 makes a fade that
  // never ends fail the test instead of hanging it.
  while (demo.timer->isActive() && steps < 200) {
    demo._tick();
    ++steps;
  }
  EXPECT_FALSE(demo.timer->isActive());
  // Shrinking by a factor alone would never reach zero. Once below 0.01, after 23 ticks from 0.5,
  // the amount is set to exactly 0 and the timer can stop.
  EXPECT_EQ(demo.press, 0.0);
  EXPECT_EQ(demo.level, 0.0);
  EXPECT_LT(steps, 40);  // 0.5 * 0.84^n < 0.01

  QWidget host;
  auto* shown = new TriggerDemo("toggle");
  // The parent comes before show(), so the demo becomes visible with its host and hiding the host
  // reaches it too. Hiding skips the fade: the level drops from 0.7 to 0 at once.
  shown->setParent(&host);
  host.show();
  shown->set_active(true);
  shown->level = 0.7;
  host.hide();
  EXPECT_FALSE(shown->active);
  EXPECT_FALSE(shown->timer->isActive());
  EXPECT_EQ(shown->level, 0.0);
}

TEST_F(OnboardingPagesTest, CompleteLogoHasNoSeamsBetweenItsBands) {
  AnimatedLogo logo(92);
  for (const double ratio : {1.0, 2.0}) {
    // An opaque picture: wherever it is drawn whole, every pixel is opaque.
    QPixmap solid(static_cast<int>(92 * ratio), static_cast<int>(92 * ratio));
    solid.fill(QColor(20, 90, 160));
    logo.source = solid;
    // Pictures kept from the previous ratio's source would otherwise be drawn again.
    logo.cache.reset();
    logo._set_progress(1.0);
    const QImage image = render(&logo, ratio);
    const QPointF dot(AnimatedLogo::DOT[0] * 92 * ratio, AnimatedLogo::DOT[1] * 92 * ratio);
    int seams = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        // Distance is measured from the pixel's centre, hence the added half.
        const QPointF d = QPointF(x + 0.5, y + 0.5) - dot;
        // Inside the outermost band, away from its own rim.
        if (std::hypot(d.x(), d.y()) < 0.9 * 92 * ratio && image.pixelColor(x, y) != QColor(20, 90, 160)) ++seams;
      }
    EXPECT_EQ(seams, 0) << ratio;
  }
}

TEST_F(OnboardingPagesTest, ASettledLogoKeepsNoPicturesAndDrawsTheSameOnes) {
  AnimatedLogo logo(92);
  QPixmap solid(92, 92);
  solid.fill(QColor(20, 90, 160));
  logo.source = solid;
  // The spy is connected before play() so that the end of the intro cannot be missed.
  QSignalSpy finished(logo.intro, &QAbstractAnimation::finished);
  logo.play();
  // Progress is forced to its final value while the intro still runs, which makes this frame
  // comparable with the settled one drawn later.
  logo._set_progress(1.0);
  // While the intro plays, a frame draws from the kept pictures.
  const QImage playing = render(&logo);
  EXPECT_TRUE(logo.cache && logo.glow_cache);
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_FALSE(logo.cache || logo.glow_cache);
  // The settled logo has to build its pictures anew for this repaint, and they must match the kept
  // ones pixel for pixel.
  EXPECT_EQ(render(&logo), playing);
  EXPECT_FALSE(logo.cache || logo.glow_cache) << "a repaint of the settled logo kept its pictures";
}

TEST_F(OnboardingPagesTest, ChoiceCardClicksOnlyOnALeftPressReleasedInside) {
  ChoiceCard card("Title", "About");
  // The fixed size gives the points below their meaning: (199, 119) is the last pixel inside,
  // while x 200 is already outside.
  card.resize(200, 120);
  QSignalSpy clicked(&card, &ChoiceCard::clicked);
  press(&card);
  EXPECT_TRUE(card.pressed);
  release(&card);
  EXPECT_EQ(clicked.count(), 1);

  press(&card);
  release(&card, QPoint(250, 60));  // dragged off
  EXPECT_FALSE(card.pressed);
  press(&card, QPoint(199, 119));
  release(&card, QPoint(200, 60));  // just past the right edge
  press(&card, std::nullopt, Qt::RightButton);
  EXPECT_FALSE(card.pressed);
  release(&card, std::nullopt, Qt::RightButton);
  // Each release must have cleared the pressed state, or this one would count as a second click.
  release(&card);  // no press before it
  EXPECT_EQ(clicked.count(), 1);

  // Selection without animation snaps, also mid-animation.
  card.set_selected(true);
  EXPECT_TRUE(card.selected_animation->state() == QAbstractAnimation::Running);
  // The card is already selected here, so the call must not return early on an unchanged value: it
  // still has to stop the running animation and jump to 1.0.
  card.set_selected(true, false);
  EXPECT_EQ(card.selected_animation->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(card.selected, 1.0);
}

TEST_F(OnboardingPagesTest, ChoicePagesStoreTheClickedAnswer) {
  AppSettings settings;
  settings.spoken_language = "xx";  // offered by no card
  settings.dictation_trigger_mode = "toggle";
  QtOnboardingWindow* window = make_window(settings);
  auto* languages = static_cast<LanguagePage*>(window->page(3));
  languages->refresh();
  // A stored language that matches no card selects nothing, yet the page can still be left.
  for (const auto& [value, card] : languages->options) EXPECT_FALSE(card->is_selected) << value.toStdString();
  EXPECT_TRUE(languages->continue_button->isEnabled());
  EXPECT_EQ(languages->options[0].first, "auto");
  languages->_choose("fr");
  EXPECT_EQ(window->answers["spoken_language"], "fr");

  auto* trigger = static_cast<ActivationPage*>(window->page(1));
  trigger->refresh();
  EXPECT_TRUE(trigger->options[1].second->is_selected);
  // Refreshing shows the stored choice at full strength at once, without animating it.
  EXPECT_EQ(trigger->options[1].second->selected, 1.0);
  const QStringList tokens = hotkey_utils::hotkey_display_tokens(window->answers["press_to_talk_hotkey"]);
  for (const auto& [mode, demo] : trigger->demos) EXPECT_EQ(demo->tokens, tokens);
  delete window;
}

TEST_F(OnboardingPagesTest, StackSlidesTheOldPageAwayAndStaggersTheEntrance) {
  QtOnboardingWindow* window = make_window();
  // isVisible() is true only when the ancestors are shown as well, so the window has to be on
  // screen for the checks below.
  window->show();
  PageStack* stack = window->stack;
  Page* trigger = window->page(1);
  Page* languages = window->page(3);

  stack->show_page(trigger, 1);  // the first page: no picture
  EXPECT_FALSE(stack->snapshot->isVisible());
  EXPECT_TRUE(trigger->isVisible());
  auto delays = [](Page* page) {
    std::vector<int> out;
    for (QWidget* w : page->staged) out.push_back(onboarding::intro_of(w)->pause->duration());
    return out;
  };
  EXPECT_EQ(delays(trigger), (std::vector<int>{60, 120, 180, 240}));  // title, two cards, button
  // Moving forward, a widget starts 24 pixels to the right of its resting place and slides left.
  EXPECT_EQ(onboarding::intro_of(trigger->staged[0])->slide->startValue().toPoint() -
                onboarding::intro_of(trigger->staged[0])->slide->endValue().toPoint(),
            QPoint(24, 0));

  stack->show_page(languages, -1);
  EXPECT_TRUE(stack->snapshot->isVisible());
  EXPECT_EQ(stack->snapshot->direction, -1);
  EXPECT_FALSE(trigger->isVisible());
  const std::vector<int> language_delays = delays(languages);
  EXPECT_EQ(language_delays.front(), 60);
  EXPECT_EQ(language_delays[1], 80);  // 20 ms apart with many options
  // The title, 15 language cards and the button make 17 staged widgets, so the last waits 60 + 16
  // * 20 = 380 ms. At the 60 ms spacing of the trigger page it would wait 1020 ms.
  EXPECT_EQ(language_delays.back(), 60 + 16 * 20);
  // Reaching the end of the slide hides the picture of the old page, which would otherwise stay
  // over the new one.
  stack->snapshot->animation->setCurrentTime(200);
  EXPECT_FALSE(stack->snapshot->isVisible());

  stack->show_page(languages, 1);  // the same page: no new picture
  EXPECT_FALSE(stack->snapshot->isVisible());
  EXPECT_TRUE(languages->isVisible());
  delete window;
}

}  // namespace
}  // namespace pv
