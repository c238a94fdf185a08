#include "core/common/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pv {
namespace {

TEST(TimerThread, FiresInDueOrderAndSkipsCancelledTimers) {
  std::vector<int> order;
  std::mutex m;
  std::promise<void> last;
  TimerThread timers(QStringLiteral("TestTimers"));
  auto record = [&](int n) {
    std::lock_guard lock(m);
    order.push_back(n);
  };
  auto late = timers.make(0.06, [&] {
    record(3);
    last.set_value();
  });
  auto cancelled = timers.make(0.02, [&] { record(2); });
  auto early = timers.make(0.0, [&] { record(1); });
  late->start();
  cancelled->start();
  early->start();
  cancelled->cancel();
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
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
    entered.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(pending_ran);
}

}  // namespace
}  // namespace pv
