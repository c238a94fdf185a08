#pragma once
// The crash-reporting calls the process entry makes, in one place. Each is a
// no-op (or reports "not running") until the crash-reporting client exists;
// none throws.
#include <QStringList>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json.h"
#include "core/net/http_sessions.h"

namespace pv::startup_reporting {

// Starts crash reporting, its reports sent through requests (empty: in
// this process); true when it runs afterwards.
bool initialize(const std::string& dsn, const std::string& app_version, const std::string& environment,
                const std::string& git_commit, const RequestsProvider& requests = {});
void start_ui_watchdog(double timeout_seconds = 15.0, const std::string& phase = "qt_event_loop");
void stop_ui_watchdog();
void ui_heartbeat();
void start_session();
void shutdown();
void add_breadcrumb(std::string_view component, std::string_view event, const Json& payload = Json());
// One crash event for a critical failure; the event id, or nullopt.
std::optional<std::string> capture_critical_exception(const std::exception* error, std::string_view component,
                                                      std::string_view event, std::string_view code,
                                                      const Json& payload = Json());
// The crash-reporting self-test with its own arguments; nullopt when the
// self-test is not part of this build.
std::optional<int> run_self_test(const QStringList& arguments);

}  // namespace pv::startup_reporting
