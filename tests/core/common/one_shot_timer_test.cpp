/*
 * Runs TimerThread with real threads and short real delays to check which callbacks fire, in what
 * order, and what happens at its destruction. Callbacks run on the timer's own thread, so the
 * tests follow them through promises, a mutex and atomics rather than by sleeping. The closing
 * waits end after ten seconds, so a stalled thread gives a failure there.
 */
#include "core/common/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pv {
namespace {

TEST(TimerThread, FiresInDueOrderAndSkipsCancelledTimers) {
  std::vector<int> order;
  std::mutex m;
  std::promise<void> entered, release, last;
  std::shared_future<void> released = release.get_future().share();
  TimerThread timers(QStringLiteral("TestTimers"));
  auto record = [&](int n) {
    std::lock_guard lock(m);
    order.push_back(n);
  };
  // The thread is held inside a first callback while the others are set up,
  // so the cancel cannot race their firing; the delays lie far enough apart
  // that slow scheduling between the starts cannot swap their due order.
  auto blocker = timers.make(0, [&] {
    entered.set_value();
    released.wait();
  });
  blocker->start();
  entered.get_future().wait();
  auto late = timers.make(0.4, [&] {
    record(3);
    last.set_value();
  });
  auto cancelled = timers.make(0.2, [&] { record(2); });
  auto early = timers.make(0.0, [&] { record(1); });
  // Started with the longest delay first, so the order 1, 3 can come only from the due times and
  // not from the order of the starts.
  late->start();
  cancelled->start();
  early->start();
  cancelled->cancel();
  release.set_value();
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(TimerThread, ACallbackWhoseCapturesCancelATimerWhenReleasedDoesNotStallTheThread) {
  TimerThread timers(QStringLiteral("TestTimers"));
  struct CancelOnRelease {
    std::shared_ptr<OneShotTimer> timer;
    ~CancelOnRelease() { timer->cancel(); }
  };
  auto pending = timers.make(30, [] {});
  pending->start();
  auto holder = std::make_shared<CancelOnRelease>();
  holder->timer = pending;
  // The move leaves the callback as the sole owner of the holder, so the destructor, and with it
  // cancel(), runs wherever the callback is released.
  auto first = timers.make(0, [holder = std::move(holder)] {});
  first->start();
  std::promise<void> second_fired;
  auto second = timers.make(0, [&] { second_fired.set_value(); });
  second->start();
  EXPECT_EQ(second_fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TimerThread, DestructionWaitsForARunningCallbackAndDropsPendingOnes) {
  std::atomic<bool> finished = false;
  std::atomic<bool> pending_ran = false;
  std::promise<void> entered;
  {
    TimerThread timers(QStringLiteral("TestTimers"));
    auto slow = timers.make(0, [&] {
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    auto pending = timers.make(30, [&] { pending_ran = true; });
    slow->start();
    pending->start();
    // Without this wait the scope could end before slow has begun, and the test would not show
    // that destruction waits for a running callback.
    entered.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(pending_ran);
}

}  // namespace
}  // namespace pv
