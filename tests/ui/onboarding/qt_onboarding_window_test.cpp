/*
 * Drives the real wizard window over the fake capture and checks its steps, its pages, its fades
 * and what it gives back while it rests. The tests read the window's own members, such as step,
 * stack and fade, right after a call, so they tell what happens at once from what needs the event
 * loop. Animations are put at a chosen time with setCurrentTime, while wait_until and signal spies
 * cover the rest. A window outlives its own close, so each test that makes one deletes it at its
 * end.
 */
#include "ui/onboarding/qt_onboarding_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QRawFont>
#include <QSequentialAnimationGroup>
#include <QSignalSpy>
#include <cstddef>

#include "onboarding_test_support.h"
#include "ui/onboarding/onboarding_drawing.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/shortcut_page.h"

namespace pv {
namespace {

class OnboardingWindowTest : public testing::OnboardingTest {};

// The resident kB of the main thread's stack.
long main_stack_kb() {
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return -1;
  // In smaps a mapping's header line ends with its name and its detail lines follow, so the first
  // Rss after the "[stack]" header is the stack's own. "Rss:   132 kB" is cut to "132 kB" and
  // gives 132.
  bool in_stack = false;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    if (line.endsWith("[stack]")) in_stack = true;
    else if (in_stack && line.startsWith("Rss:")) return line.mid(4).trimmed().split(' ').first().toLong();
  }
  // Without a stack mapping both readings are -1, and -1 is not below -401, so the later check of
  // the drop fails and does not pass unnoticed.
  return -1;
}

// Touches 512 KiB of the calling thread's stack, as a deep call does.
__attribute__((noinline)) void touch_stack() {
  // The volatile writes cannot be dropped, and one byte every 4096 makes 128 writes that bring in
  // every 4 KiB page. Without noinline the array could become part of the caller's frame and stay
  // in use after the call.
  volatile char deep[512 * 1024];
  for (std::size_t i = 0; i < sizeof deep; i += 4096) deep[i] = 1;
}

TEST_F(OnboardingWindowTest, GoClampsAndTheTopBarFollows) {
  QtOnboardingWindow* window = make_window();
  EXPECT_EQ(window->size(), QSize(592, 432));
  EXPECT_EQ(window->step, -1);
  // Step -3 is raised to 0 and 9 is lowered to 3, the last page. The back button is hidden on page
  // 0 alone, also when the wizard returns there from page 1.
  struct Case {
    int step, expected;
    bool back;
  } cases[] = {{-3, 0, false}, {9, 3, true}, {1, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    window->go(c.step, 1);
    EXPECT_EQ(window->step, c.expected);
    EXPECT_EQ(window->stack->current, window->page(c.expected));
    EXPECT_EQ(!window->back_button->isHidden(), c.back);
    // The bar moves towards the step in an animation. Putting it at 420 ms shows that it has
    // arrived by then, without waiting.
    window->progress->value_animation->setCurrentTime(420);
    EXPECT_DOUBLE_EQ(window->progress->value, c.expected);
  }
  // The loop ended at step 0, so two calls lead to 2.
  window->next();
  window->next();
  EXPECT_EQ(window->step, 2);
  window->back();
  EXPECT_EQ(window->step, 1);
  delete window;
}

TEST_F(OnboardingWindowTest, APageIsBuiltAtItsFirstVisitAndKeptForTheNext) {
  QtOnboardingWindow* window = make_window();
  window->show();
  EXPECT_EQ(window->stack->pages.size(), 1u);  // the welcome alone
  window->go(1, 1);
  Page* trigger = window->stack->current;
  ASSERT_EQ(window->stack->pages.size(), 2u);
  EXPECT_EQ(window->stack->pages[1], trigger);
  EXPECT_EQ(trigger->geometry(), window->stack->rect());
  // The choice lives in the page object. If the way back built a new page, the second option would
  // not be the selected one any more.
  static_cast<ChoicePage*>(trigger)->_choose("toggle");
  window->go(0, -1);
  window->go(1, 1);
  EXPECT_EQ(window->stack->current, trigger);
  EXPECT_EQ(window->stack->pages.size(), 2u);
  EXPECT_TRUE(static_cast<ChoicePage*>(trigger)->options[1].second->is_selected);
  // Closing before the shortcuts were ever shown has no capture to stop.
  window->close();
  // Still two pages: closing must not build the shortcut page just to ask it about a capture.
  EXPECT_EQ(window->stack->pages.size(), 2u);
  delete window;
}

TEST_F(OnboardingWindowTest, FinishReportsTheAnswersOnceThenTheCloseAndTheOwnerDeletes) {
  AppSettings settings;
  settings.spoken_language = "de";
  settings.dictation_trigger_mode = "toggle";
  // The QPointer turns null if the window deletes itself, which the end of the test rules out.
  QPointer<QtOnboardingWindow> window = make_window(settings);
  std::vector<Json> reports;
  QStringList order;
  QObject::connect(window, &QtOnboardingWindow::completed, [&](const Json& a) { reports.push_back(a); });
  window->on_completed = [&](const Json&) { order << "completed"; };
  window->on_closed = [&] { order << "closed"; };
  window->show();
  window->fade->setCurrentTime(200);
  window->finish();
  window->answers["spoken_language"] = "it";  // too late for the report
  window->finish();                           // during the fade: nothing
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> keys;
  // The whole key list is compared, so an answer that is added to the report or dropped from it
  // fails here.
  for (const auto& [key, value] : reports[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dictation_trigger_mode", "press_to_talk_hotkey", "system_audio_hotkey",
                                            "spoken_language"}));
  EXPECT_EQ(reports[0]["spoken_language"], "de");
  EXPECT_EQ(reports[0]["dictation_trigger_mode"], "toggle");
  EXPECT_EQ(window->fade->duration(), 160);
  ASSERT_TRUE(testing::wait_until([&] { return order.size() == 2; }, 5000));
  EXPECT_EQ(order, (QStringList{"completed", "closed"}));
  // A closed window stays until its owner deletes it, and reports no more.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The line above has run any pending deleteLater, so a window that had scheduled its own
  // deletion would be gone by now.
  ASSERT_FALSE(window.isNull());
  EXPECT_FALSE(window->isVisible());
  window->close();
  EXPECT_EQ(order.size(), 2);
  delete window.data();
}

TEST_F(OnboardingWindowTest, CloseFadesFromTheOpacityReachedWithoutAReport) {
  QPointer<QtOnboardingWindow> window = make_window();
  int reports = 0, closes = 0;
  QObject::connect(window, &QtOnboardingWindow::completed, [&] { ++reports; });
  window->on_completed = [&](const Json&) { ++reports; };
  window->on_closed = [&] { ++closes; };
  window->show();
  EXPECT_EQ(window->fade->duration(), 200);
  // 100 of 200 ms, so the window is about half opaque when the close button is clicked.
  window->fade->setCurrentTime(100);
  const double reached = window->windowOpacity();
  EXPECT_NEAR(reached, 0.5, 0.05);
  window->findChild<QPushButton*>("OnboardingCloseButton")->click();
  // The closing fade starts at the opacity reached. A start at 1.0 would make the half-shown
  // window flash.
  EXPECT_NEAR(window->fade->startValue().toDouble(), reached, 1e-9);
  EXPECT_EQ(window->fade->endValue().toDouble(), 0.0);
  ASSERT_TRUE(testing::wait_until([&] { return closes == 1; }, 5000));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window.isNull());
  EXPECT_EQ(reports, 0);
  delete window.data();
}

TEST_F(OnboardingWindowTest, FirstShowBringsTheWelcomePageAndClosingEndsACapture) {
  QtOnboardingWindow* window = make_window();
  window->show();
  EXPECT_EQ(window->step, -1);  // the page comes on the next turn
  ASSERT_TRUE(testing::wait_until([&] { return window->step == 0; }, 5000));
  // The welcome holds neither the other pages nor their style rules.
  EXPECT_EQ(window->findChildren<Page*>().size(), 1);
  EXPECT_TRUE(window->stack->styleSheet().isEmpty());
  EXPECT_FALSE(window->styleSheet().contains("ShortcutCard"));
  // A second show must not begin the wizard again: the step is 0 at once, with no turn of the
  // event loop.
  window->hide();
  window->show();
  EXPECT_EQ(window->step, 0);
  window->go(2, 1);
  EXPECT_EQ(window->findChildren<Page*>().size(), 2);
  EXPECT_TRUE(window->stack->styleSheet().contains("ShortcutCard"));
  // The card's click starts a capture, which the fake allows, so the close below has one to end
  // and must give the hotkeys back once.
  emit window->shortcut_page()->cards[0].second->clicked();
  ASSERT_TRUE(window->shortcut_page()->capturing());
  window->close();
  EXPECT_EQ(capture.restores, 1);
  delete window;
}

TEST_F(OnboardingWindowTest, TheRestingWelcomeLetsItsFontEnginesAndStackGoAndDrawsTheSameAgain) {
  QtOnboardingWindow* window = make_window();
  window->show();
  ASSERT_TRUE(testing::wait_until([&] { return window->step == 0; }, 5000));
  auto* welcome = static_cast<WelcomePage*>(window->stack->current);
  // Both entrances have to stand still first, or the two grabs below would show different moments
  // of a moving picture.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return welcome->logo->intro->state() == QAbstractAnimation::Stopped &&
               onboarding::intro_of(welcome->start)->sequence->state() == QAbstractAnimation::Stopped;
      },
      5000));
  ASSERT_TRUE(window->_welcome_rest->isActive());
  const QImage before = window->grab().toImage();
  // Held here, the engine the name was drawn with stays alive: a new one
  // loaded for the next drawing cannot take its place unseen.
  const QRawFont drawn_with = QRawFont::fromFont(welcome->name->font());
  ASSERT_TRUE(drawn_with.isValid());
  // Makes about 512 kB of stack resident just before the first reading. The check below asks for a
  // drop of 400 kB, which leaves room for the stack that the event loop uses in between.
  touch_stack();
  const long deep_stack_kb = main_stack_kb();
  QSignalSpy rested(window->_welcome_rest, &QTimer::timeout);
  ASSERT_TRUE(rested.wait(QtOnboardingWindow::WELCOME_REST_MS * 3));
  EXPECT_FALSE(QRawFont::fromFont(welcome->name->font()) == drawn_with) << "the welcome kept its font engine";
  EXPECT_LT(main_stack_kb(), deep_stack_kb - 400) << "the stack a deep call touched stayed resident";
  // Letting the engine go must not be seen: the same pixels have to come back from the newly
  // loaded one.
  EXPECT_EQ(window->grab().toImage(), before);

  // The pointer's leaving rests the welcome again, but no other page.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(window, &leave);
  EXPECT_TRUE(window->_welcome_rest->isActive());
  // Leaving the welcome stops the timer, and a Leave event on another page must not start it
  // again.
  window->go(1, 1);
  EXPECT_FALSE(window->_welcome_rest->isActive());
  QCoreApplication::sendEvent(window, &leave);
  EXPECT_FALSE(window->_welcome_rest->isActive());
  delete window;
}

TEST(OnboardingShadow, LayerAlphas) {
  std::vector<int> alphas;
  // Runs from the outermost layer in to layer 1. The expected list has 16 entries, so it fixes
  // SHADOW as well: layers 16 to 11 have alpha 0, layers 10 and 9 have 1, and layer 1 has 8.
  for (int i = onboarding::SHADOW; i >= 1; --i) alphas.push_back(onboarding::shadow_alpha(i));
  EXPECT_EQ(alphas, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace pv
