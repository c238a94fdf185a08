#pragma once
// A clock tests drive by hand.
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "core/common/clock.h"

namespace pv::testing {

class FakeClock : public pv::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(_m);
    return _wall;
  }
  double monotonic_seconds() const override {
    std::lock_guard lock(_m);
    return _mono;
  }
  // NaN while the awake clock is made unreadable.
  double awake_seconds() const override {
    std::lock_guard lock(_m);
    return _awake_available ? _awake : std::numeric_limits<double>::quiet_NaN();
  }
  // Advances every clock by the same amount.
  void advance(double seconds) {
    std::lock_guard lock(_m);
    _mono += seconds;
    _awake += seconds;
    _wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  // The machine sleeps: the wall and monotonic clocks move, the awake one
  // does not.
  void suspend(double seconds) {
    std::lock_guard lock(_m);
    _mono += seconds;
    _wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  void set_awake_available(bool available) {
    std::lock_guard lock(_m);
    _awake_available = available;
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(_m);
    _wall = t;
  }

 private:
  mutable std::mutex _m;
  std::chrono::system_clock::time_point _wall{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}};
  double _mono = 1000.0;
  double _awake = 1000.0;
  bool _awake_available = true;
};

}  // namespace pv::testing
