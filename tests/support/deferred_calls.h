#pragma once
// Callbacks the code under test defers, run in turn by the test on a clock
// that moves to each one's time: no waiting.
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace pv::testing {

struct DeferredCalls {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::pair<Clock::time_point, std::function<void()>>> queue;

  std::function<void(int, std::function<void()>)> defer() {
    return [this](int ms, std::function<void()> callback) {
      queue.emplace_back(now + std::chrono::milliseconds(ms), std::move(callback));
    };
  }
  std::function<Clock::time_point()> clock() {
    return [this] { return now; };
  }
  // Runs the earliest deferred callbacks first while more() holds.
  void run_while(const std::function<bool()>& more) {
    while (more() && !queue.empty()) {
      auto [at, next] = std::move(queue.front());
      queue.erase(queue.begin());
      now = at;
      next();
    }
  }
};

}  // namespace pv::testing
