#pragma once
// Injectable clocks. Anything with a timer or a time-out takes a Clock so that
// tests drive time instead of sleeping.
#include <chrono>

namespace pv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point wall_now() const;
  // Monotonic seconds since an arbitrary origin.
  virtual double monotonic_seconds() const;
  // Seconds the system has been awake (CLOCK_MONOTONIC: stops during suspend).
  virtual double awake_seconds() const;

  // The process-wide real clock.
  static Clock& system();
};

}  // namespace pv
