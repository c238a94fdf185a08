#pragma once
// Crash-service reporting: start-up of the crash client with privacy-strict
// options, the scrubbing filter of every event and transaction, critical
// captures, forwarding of trace events, incident follow-ups, monitored
// operations and counters. Every operation may run on any thread at any
// time; before start-up it does only its local work.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/net/http_sessions.h"
#include "core/crash/crash_client.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::desktop_observability {

// ---- module state and codes ----

// Short codes: lower-case ASCII letters, digits, ".", "_" and "-".
inline constexpr const char* _CODE_PATTERN = "^[a-z0-9][a-z0-9._-]{0,95}$";
inline constexpr int _ERROR_REPEAT_SECONDS = 300;
inline constexpr std::size_t SENT_ERROR_KEY_LIMIT = 256;
inline constexpr const char* DEFAULT_CODE = "unexpected_error";

// The re-entrant lock of the flags and the filter's repeat bookkeeping.
std::recursive_mutex& _STATE_LOCK();
bool _initialized();
bool _session_started();
std::string _environment();
std::string _release();
// Number of remembered error keys and session series (tests).
std::size_t _sent_error_key_count();
// Empties the repeat bookkeeping.
void _reset_error_keys();
// Sets both flags back to false, so the next initialisation runs in full.
void _reset_flags();
// The monotonic clock of the repeat window; nullptr restores the system one.
void set_clock(const Clock* clock);

// True while the client library is usable (it is linked in).
bool _load_sdk();
// Trimmed, lower-cased text of value when it is a code, else fallback.
std::string _normalized_code(const Json& value, const std::string& fallback = DEFAULT_CODE);
bool _is_code(std::string_view text);
bool _expected_failure(const std::string& code, const std::optional<std::string>& root_code = std::nullopt);

// ---- sanitizers ----

// The 141 payload keys allowed into crash events.
const std::set<std::string>& _SAFE_DIAGNOSTIC_FIELDS();
// The allowed scalar fields of a diagnostic payload (after redaction).
Json _safe_diagnostic_data(const Json& payload);
// Scheme, lower-case host, port and path; "" when unusable.
std::string _url_without_private_parts(const Json& value);
void _sanitize_breadcrumbs(Json& event);
void _sanitize_stacktraces(Json& event, const std::string& code);
void _sanitize_frames(Json& frames);

// ---- exception diagnostics ----

// Flat map of safe facts about an exception and its chain of causes (at
// most 8, none twice): type names, the innermost own frame, integer OS and
// library codes, short codes, the HTTP status and attached action and
// diagnostic fields. Never copies a message or a path. Empty for null.
Json exception_diagnostics(const std::exception* error);

// The dotted unit name of a source file ("src/core/audio/engine.cpp" ->
// "core.audio.engine"); "" outside the source tree.
std::string source_unit_name(const char* file_name);
// The source file's path from the tree's "src/" folder on
// ("src/main/entry.cpp"); the bare file name when it is not under one.
std::string source_file_path(const char* file_name);
using diag_trace::bare_function_name;

// Lets the trace log add exception_diagnostics to its records and the
// common helpers report into the trace log: once, at process start.
void install_trace_hooks();

// ---- filters and sampler ----

// The before-send hook: the scrubbed, coded and counted event, or null.
Json _before_send(Json event, const std::exception* error);
Json _before_send_transaction(Json event);
double _traces_sampler(const Json& sampling_context);

// ---- captures ----

// The six "parlovance." tags and the safe "parlovance" context.
std::pair<Json, Json> _capture_context(std::string_view component, std::string_view event, std::string_view code,
                                       const Json& payload);
// One crash event for one critical failure; nullopt when not sent.
std::optional<std::string> capture_critical_exception(const std::exception* error, std::string_view component,
                                                      std::string_view event, std::string_view code,
                                                      const Json& payload = Json());
void _count_metric(const std::string& name, const Json& attributes);
void _record_incident_followup(std::string_view component, std::string_view event, const Json& payload);

// ---- forwarding ----

// Called after every trace line: breadcrumb, and by the event's class a
// crash event, counters and a follow-up.
void forward_diagnostic_event(std::string_view component, std::string_view event, const Json& payload = Json(),
                              const std::exception* exception = nullptr);
void add_diagnostic_breadcrumb(std::string_view component, std::string_view event, const Json& payload = Json());

// ---- start-up and shutdown ----

bool _valid_sentry_dsn(const Json& value);
std::string _normalized_environment(const Json& value);
std::string _release_name(const Json& app_version, const Json& git_commit);
// The options handed to the client (hooks and transport included); the
// transport sends through requests (empty: in this process).
crash::ClientOptions _client_options(const std::string& dsn, const RequestsProvider& requests = {});

bool initialize_desktop_observability(const std::string& dsn, const std::string& app_version,
                                      const std::string& environment, const std::string& git_commit = {},
                                      const RequestsProvider& requests = {});
void start_native_diagnostics();
// The native-fault replay callback: true when the event is kept or sent.
bool _report_native_fault(const Json& meta, std::optional<std::uint32_t> native_code, const Json& threads);
void start_desktop_ui_watchdog(double timeout_seconds = 15.0, const std::string& phase = "qt_event_loop");
void stop_desktop_ui_watchdog();
void desktop_ui_heartbeat();
void start_desktop_session();
void shutdown_desktop_observability();

}  // namespace pv::desktop_observability
