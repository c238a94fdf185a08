#include "core/crash/startup_reporting.h"

#include "core/crash/smoke_desktop_sentry.h"

namespace pv::startup_reporting {

// Crash reporting has no client in this build yet: it never runs, so every
// call below does what a stopped client does.

bool initialize(const std::string&, const std::string&, const std::string&, const std::string&) { return false; }
void start_ui_watchdog(double, const std::string&) {}
void stop_ui_watchdog() {}
void ui_heartbeat() {}
void start_session() {}
void shutdown() {}
void add_breadcrumb(std::string_view, std::string_view, const Json&) {}
std::optional<std::string> capture_critical_exception(const std::exception*, std::string_view, std::string_view,
                                                      std::string_view, const Json&) {
  return std::nullopt;
}
std::optional<int> run_self_test(const QStringList& arguments) { return smoke_desktop_sentry::run_command(arguments); }

}  // namespace pv::startup_reporting
