#pragma once
// One-shot timers that tests fire by hand instead of waiting.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/one_shot_timer.h"

namespace pv::testing {

class ManualTimers {
 public:
  struct Timer : OneShotTimer {
    double delay = 0;
    std::function<void()> callback;
    bool started = false;
    bool cancelled = false;
    void start() override { started = true; }
    void cancel() override { cancelled = true; }
  };

  OneShotTimerFactory factory() {
    return [this](double delay, std::function<void()> callback) {
      auto timer = std::make_shared<Timer>();
      timer->delay = delay;
      timer->callback = std::move(callback);
      std::lock_guard lock(_m);
      made.push_back(timer);
      return timer;
    };
  }
  // The newest timer that is started and neither cancelled nor fired.
  std::shared_ptr<Timer> armed() {
    std::lock_guard lock(_m);
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if ((*it)->started && !(*it)->cancelled) return *it;
    return nullptr;
  }
  // Runs a timer's callback as if it fired now (also one that was replaced
  // after its callback began); it counts as spent afterwards.
  static void fire(const std::shared_ptr<Timer>& timer) {
    auto keep = timer;
    keep->cancelled = true;
    keep->callback();
  }
  void fire_armed() {
    auto timer = armed();
    if (timer) fire(timer);
  }

  std::vector<std::shared_ptr<Timer>> made;

 private:
  std::mutex _m;
};

}  // namespace pv::testing
