#pragma once
// Local compute modes and the recognition thread plan: turns loose input
// into one of the three modes and a thread count the machine can run.
#include <QString>
#include <array>
#include <functional>

#include "core/common/json.h"

namespace pv {

// Logical processors of the machine and the default recognition threads.
struct CpuThreadPlan {
  int logical_cores = 1;
  int worker_threads = 1;
  bool operator==(const CpuThreadPlan&) const = default;
};

namespace cpu_runtime {

inline constexpr std::array<const char*, 3> LOCAL_COMPUTE_MODES = {"auto", "cpu", "gpu"};

// The mode named by value (trimmed, any case), else the fallback named by
// default_mode, else "auto".
QString normalize_local_compute_mode(const QString& value, const QString& default_mode = QStringLiteral("auto"));

// A thread count from 1 to the processor count: 0, less, or an unreadable
// value give half the processors (at least 1); more are cut to the count.
// A float is truncated; text must hold a whole number.
int normalize_cpu_thread_count(const Json& value, const Json& logical_cores);

// The plan from provider's processor count (the system's when none is
// given); an unreadable, absent or failing (std::system_error) count is 1.
CpuThreadPlan detect_cpu_thread_plan(const std::function<Json()>& cpu_count_provider = nullptr);

}  // namespace cpu_runtime
}  // namespace pv
