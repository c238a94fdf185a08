// The screen-change monitor on two offscreen screens (offscreen_screens.json
// beside this file configures them).
#include "ui/foundations/screen_changes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>
#include <QWindow>
#include <stdexcept>

#include "support/temp_env.h"

namespace pv {
namespace {

// Gives each test a hidden window with a monitor on it and counts the callback's runs. Tests cause
// requests through window events, screen signals or schedule(), then call settle() to learn how
// many runs followed.
class ScreenChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests switch between two screens, so a platform started without the configured pair
    // stops here instead of failing later in confusing ways.
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "offscreen_screens.json was not applied";
    window = std::make_unique<QWidget>();
    window->resize(200, 100);
    monitor = new ScreenChangeMonitor(window.get(), [this] {
      ++runs;
      // Most tests leave this empty, and calling an empty std::function would throw.
      if (on_run) on_run();
    });
  }
  // Lets every pending request run; returns the runs they brought.
  int settle() {
    const int before = runs;
    // Several passes are needed because a request made inside the callback runs only in a later
    // pass than the one that is running.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return runs - before;
  }
  QScreen* screen(int i) const { return QGuiApplication::screens().at(i); }

  std::unique_ptr<QWidget> window;
  ScreenChangeMonitor* monitor = nullptr;
  int runs = 0;
  std::function<void()> on_run;
};

TEST_F(ScreenChangesTest, EachShowRunsTheCallbackOnce) {
  window->show();
  EXPECT_EQ(settle(), 1);
  window->hide();
  window->show();
  EXPECT_EQ(settle(), 1) << "neither the native window nor the screen changed";
}

TEST_F(ScreenChangesTest, TheMonitorFollowsTheWindowToAnotherScreen) {
  window->show();
  settle();
  QScreen* old_screen = window->screen();
  // The platform decides where the window opens, so the target is whichever screen it is not on.
  QScreen* new_screen = old_screen == screen(0) ? screen(1) : screen(0);
  window->windowHandle()->setScreen(new_screen);
  EXPECT_EQ(window->screen(), new_screen);
  EXPECT_EQ(settle(), 1);
  // The monitor must have let go of the screen the window left: its signals bring no run, while
  // the same signal from the new screen brings one.
  emit old_screen->availableGeometryChanged(old_screen->availableGeometry());
  EXPECT_EQ(settle(), 0);
  emit new_screen->availableGeometryChanged(new_screen->availableGeometry());
  EXPECT_EQ(settle(), 1);
  emit new_screen->logicalDotsPerInchChanged(144);  // a device pixel ratio change
  EXPECT_EQ(settle(), 1);
}

// A screen that comes or goes, or its own screen's size changing, may leave
// the window on no screen: each asks for a fit.
TEST_F(ScreenChangesTest, ScreensComingGoingOrResizedAskForAFit) {
  window->show();
  settle();
  QScreen* own = window->screen();
  QScreen* other = own == screen(0) ? screen(1) : screen(0);
  emit qApp->screenAdded(other);
  EXPECT_EQ(settle(), 1);
  emit qApp->screenRemoved(other);
  EXPECT_EQ(settle(), 1);
  // The rectangle's content does not matter to the test; the signal alone asks for the fit.
  emit own->geometryChanged(QRect());
  EXPECT_EQ(settle(), 1);
  emit other->geometryChanged(QRect());
  EXPECT_EQ(settle(), 0) << "another screen's size is not the window's";
}

TEST_F(ScreenChangesTest, RequestsOfOnePassMergeAndTheCallbacksOwnRequestRunsLater) {
  window->show();
  settle();
  // Four requests reach the monitor before any event is processed: two direct calls, a screen
  // signal and a show event. They bring one run together.
  monitor->schedule();
  emit window->screen()->availableGeometryChanged(QRect());
  monitor->schedule();
  QShowEvent show;
  QApplication::sendEvent(window.get(), &show);
  EXPECT_EQ(settle(), 1);

  // Limits the callback to one request of its own. The first run finds 1, resizes and schedules;
  // the second finds 0 and returns, so the chain ends after two runs.
  int own_requests = 1;
  on_run = [&] {
    if (own_requests-- <= 0) return;
    window->resize(window->width() + 10, window->height());
    monitor->schedule();
  };
  const int before = runs;
  monitor->schedule();
  // A single pass on purpose: settle() would process both runs and hide that the second one comes
  // later.
  QApplication::processEvents();
  EXPECT_EQ(runs, before + 1) << "one run in this pass";
  EXPECT_EQ(settle(), 1) << "the callback's own request runs once, later";
}

TEST_F(ScreenChangesTest, AHiddenWindowDropsTheRequestUntilItIsShown) {
  window->show();
  settle();
  monitor->schedule();
  // The request is still pending when the window hides. It brings no run then, and the next show
  // brings just one, not one for each.
  window->hide();
  EXPECT_EQ(settle(), 0);
  window->show();
  EXPECT_EQ(settle(), 1);
}

// The child shares its parent's native window and has no handle of its own, so the monitor has
// only the widget's screen to follow.
TEST_F(ScreenChangesTest, AChildWithoutNativeWindowBindsItsScreenOnly) {
  QWidget child(window.get());
  int child_runs = 0;
  new ScreenChangeMonitor(&child, [&] { ++child_runs; });
  window->show();
  settle();
  EXPECT_EQ(child.windowHandle(), nullptr);
  EXPECT_EQ(child_runs, 1);
  emit child.screen()->availableGeometryChanged(QRect());
  settle();
  EXPECT_EQ(child_runs, 2);
}

TEST_F(ScreenChangesTest, ANewNativeWindowIsWatchedInstead) {
  window->show();
  settle();
  // Qt may delete the first native window during the reparenting; QPointer then reads null instead
  // of dangling.
  QPointer<QWindow> first = window->windowHandle();
  QWidget holder;
  // Making the window a child and then a top-level window again forces Qt to give it a new native
  // window.
  window->setParent(&holder);
  window->setParent(nullptr, Qt::Window);
  window->show();
  EXPECT_EQ(settle(), 1);
  QWindow* second = window->windowHandle();
  ASSERT_NE(second, nullptr);
  // Null is checked first, because a new window could be given the address of a deleted one.
  EXPECT_TRUE(first.isNull() || first.data() != second);
  // The screen is the same as before; the run shows that the monitor is connected to the new
  // native window.
  emit second->screenChanged(second->screen());
  EXPECT_EQ(settle(), 1);
}

// A filter that returned true would swallow the event, and the window would never handle its own
// show or screen change.
TEST_F(ScreenChangesTest, TheFilterPassesEveryEventOn) {
  window->show();
  settle();
  QShowEvent show;
  QEvent win_id(QEvent::WinIdChange);
  QEvent screen_change(QEvent::ScreenChangeInternal);
  QEvent other(QEvent::FontChange);
  for (QEvent* event : {static_cast<QEvent*>(&show), &win_id, &screen_change, &other})
    EXPECT_FALSE(monitor->eventFilter(window.get(), event)) << event->type();
}

TEST_F(ScreenChangesTest, AFailingCallbackStaysInsideTheMonitor) {
  // The run is counted before on_run throws, so settle() still sees it. An exception leaving the
  // monitor would pass through Qt's event loop and end the test.
  on_run = [] { throw std::runtime_error("fit failed"); };
  window->show();
  EXPECT_EQ(settle(), 1);
}

}  // namespace
}  // namespace pv
