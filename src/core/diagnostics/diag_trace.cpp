#include "core/diagnostics/diag_trace.h"

// Interim implementation: the full trace (redaction, rotation, crash log)
// replaces this file.
namespace pv::diag_trace {
void trace_event(std::string_view, std::string_view, const Json&, const std::exception*) noexcept {}
void trace_exception(std::string_view, std::string_view, std::string_view, const std::exception*,
                     const Json&) noexcept {}
QString write_crash_log(const std::exception&, const QString& target_path, const QString&) {
  return target_path;
}
QString trace_dir() { return {}; }
QString crash_log_path() { return {}; }
void set_forward_hook(ForwardHook) {}
}  // namespace pv::diag_trace
