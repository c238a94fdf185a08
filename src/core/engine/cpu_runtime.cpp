#include "core/engine/cpu_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/common/loose_value.h"

namespace pv::cpu_runtime {
namespace {

bool is_mode(const QString& text) {
  return std::any_of(LOCAL_COMPUTE_MODES.begin(), LOCAL_COMPUTE_MODES.end(),
                     [&](const char* mode) { return text == QLatin1String(mode); });
}

int available_cores(const Json& logical_cores) {
  const auto count = loose_value::integer_reading(logical_cores);
  if (!count || *count <= 0) return 1;
  return static_cast<int>(std::min<std::int64_t>(*count, 1 << 20));
}

}  // namespace

QString normalize_local_compute_mode(const QString& value, const QString& default_mode) {
  const QString candidate = value.trimmed().toLower();
  QString fallback = default_mode.trimmed().toLower();
  if (!is_mode(fallback)) fallback = QStringLiteral("auto");
  return is_mode(candidate) ? candidate : fallback;
}

int normalize_cpu_thread_count(const Json& value, const Json& logical_cores) {
  const int cores = available_cores(logical_cores);
  std::int64_t requested = loose_value::integer_reading(value).value_or(0);
  if (requested <= 0) requested = std::max(1, cores / 2);
  return static_cast<int>(std::clamp<std::int64_t>(requested, 1, cores));
}

CpuThreadPlan detect_cpu_thread_plan(const std::function<Json()>& cpu_count_provider) {
  Json answer;
  try {
    answer = cpu_count_provider ? cpu_count_provider() : Json(static_cast<long long>(::sysconf(_SC_NPROCESSORS_ONLN)));
  } catch (const std::system_error&) {
    answer = nullptr;
  }
  const int cores = available_cores(answer);
  return CpuThreadPlan{cores, normalize_cpu_thread_count(0, cores)};
}

}  // namespace pv::cpu_runtime
