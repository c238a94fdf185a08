/*
 * Forwards the process entry's crash-reporting calls to desktop_observability and the self-test to
 * smoke_desktop_sentry, keeping no state of its own. initialize and capture_critical_exception
 * turn an exception from below into a plain failure value, so it does not reach their callers.
 */
#include "core/crash/startup_reporting.h"

#include "core/crash/desktop_observability.h"
#include "core/crash/smoke_desktop_sentry.h"

namespace pv::startup_reporting {

namespace obs = desktop_observability;

bool initialize(const std::string& dsn, const std::string& app_version, const std::string& environment,
                const std::string& git_commit, const RequestsProvider& requests) {
  try {
    return obs::initialize_desktop_observability(dsn, app_version, environment, git_commit, requests);
  } catch (...) {
    // The caller sees the same false whether start-up threw or reporting simply did not start.
    return false;
  }
}

void start_ui_watchdog(double timeout_seconds, const std::string& phase) {
  obs::start_desktop_ui_watchdog(timeout_seconds, phase);
}
void stop_ui_watchdog() { obs::stop_desktop_ui_watchdog(); }
void ui_heartbeat() { obs::desktop_ui_heartbeat(); }
void start_session() { obs::start_desktop_session(); }
void shutdown() { obs::shutdown_desktop_observability(); }

void add_breadcrumb(std::string_view component, std::string_view event, const Json& payload) {
  obs::add_diagnostic_breadcrumb(component, event, payload);
}

std::optional<std::string> capture_critical_exception(const std::exception* error, std::string_view component,
                                                      std::string_view event, std::string_view code,
                                                      const Json& payload) {
  try {
    return obs::capture_critical_exception(error, component, event, code, payload);
  } catch (...) {
    // Reporting never replaces the caller's own failure.
    return std::nullopt;
  }
}

// The exit status arrives inside the optional, so a successful 0 is still a value: test for
// presence before reading the number.
std::optional<int> run_self_test(const QStringList& arguments) { return smoke_desktop_sentry::run_command(arguments); }

}  // namespace pv::startup_reporting
