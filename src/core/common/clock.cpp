#include "core/common/clock.h"

#include <time.h>

namespace pv {

std::chrono::system_clock::time_point Clock::wall_now() const { return std::chrono::system_clock::now(); }

double Clock::monotonic_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Clock::awake_seconds() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Clock& Clock::system() {
  static Clock clock;
  return clock;
}

}  // namespace pv
