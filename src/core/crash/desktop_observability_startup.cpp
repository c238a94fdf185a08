// Start-up of the crash client, the release-health session, native-fault
// replay, the freeze watchdog and shutdown.
#include <QRegularExpression>
#include <QUrl>

#include "core/crash/desktop_observability.h"
#include "core/crash/desktop_observability_internal.h"
#include "core/crash/diagnostic_transport.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"

#ifndef PARLOVANCE_CRASH_INGEST_DOMAIN
// Can be set at build time, but must be a plain string literal, because ingest_host() pastes it
// into QStringLiteral.
#define PARLOVANCE_CRASH_INGEST_DOMAIN "ingest.crash.parlovance.app"
#endif
#ifndef PARLOVANCE_API_HOST
#define PARLOVANCE_API_HOST "api.parlovance.app"
#endif
#ifndef PARLOVANCE_TRANSCRIPTION_HOST
#define PARLOVANCE_TRANSCRIPTION_HOST "broker.parlovance.app"
#endif

namespace pv::desktop_observability {
namespace {

// Passed to client->flush() at shutdown, which runs while _STATE_LOCK is held, so a larger value
// can also hold up other threads that need that lock.
constexpr double SHUTDOWN_FLUSH_SECONDS = 1.5;
constexpr const char* FAULT_BACKEND = "signal_handler";

// Matches the whole host: "o", one or more digits, a dot, then the ingest domain with its dots
// escaped. "o42." plus the domain passes, "o42x." plus the domain does not. The pattern is lower
// case only, so the caller must lower the host first.
const QRegularExpression& ingest_host() {
  static const QRegularExpression re(QStringLiteral("\\Ao[0-9]+\\.") +
                                     QRegularExpression::escape(QStringLiteral(PARLOVANCE_CRASH_INGEST_DOMAIN)) +
                                     QStringLiteral("\\z"));
  return re;
}

// The closing (/|$) makes the host name end there, so a longer name that merely begins with this
// host does not match. Only https addresses match.
std::string trace_target(const char* host) {
  return "^https://" + QRegularExpression::escape(QString::fromLatin1(host)).toStdString() + "(/|$)";
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Runs of characters outside the allowed set become one "-"; "-" trimmed.
std::string collapse(const std::string& text, bool (*allowed)(char)) {
  // Works byte by byte. With letters, digits, "." and "-" allowed, "1.2 (beta)" gives "1.2-beta-"
  // and then, after the trim, "1.2-beta".
  std::string out;
  bool in_run = false;
  for (char c : text) {
    if (allowed(c)) {
      out += c;
      // An allowed "-" also ends the run, so "a -b" becomes "a--b": only replaced characters are
      // merged.
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  // Nothing but dashes, or no text at all, gives an empty string; both callers then put their own
  // default in its place.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Callback handed to start_ui_watchdog. A stall has no exception object, hence the null first
// argument; the event and code alone identify it.
void stall_report(const std::string& event, const std::string& code, const Json& data) {
  try {
    capture_critical_exception(nullptr, "desktop", event, code, data);
  } catch (...) {
    // Never leaves the watchdog thread.
  }
}

}  // namespace

// Gate for initialize_desktop_observability: a false result means no client is created. Text must
// be https, carry a user name but no password, name an ingest host, and have a path made of digits
// only.
bool _valid_sentry_dsn(const Json& value) {
  const std::string text = trimmed(given_text(value));
  // Strict mode makes malformed text invalid instead of letting QUrl repair it into something that
  // passes.
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (text.empty() || !url.isValid()) return false;
  if (url.scheme().toLower() != "https") return false;
  if (url.userName().isEmpty() || !url.password().isEmpty()) return false;
  if (url.host().isEmpty() || !ingest_host().match(url.host().toLower()).hasMatch()) return false;
  // Slashes at both ends are ignored, so "/4507/" is tested as "4507" and passes, while "/a/4507"
  // fails on the inner part.
  QString path = url.path();
  while (path.startsWith('/')) path.remove(0, 1);
  while (path.endsWith('/')) path.chop(1);
  static const QRegularExpression digits(QStringLiteral("\\A[0-9]+\\z"));
  if (!digits.match(path).hasMatch()) return false;
  return !url.hasQuery() && !url.hasFragment();
}

// Trims, lowers, collapses, then maps the short names: " Prod " gives "production", "dev" gives
// "development" and "Staging EU" gives "staging-eu". Null or unusable text also counts as
// production.
std::string _normalized_environment(const Json& value) {
  std::string text = trimmed(given_text(value));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text =
      collapse(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
  if (text == "prod" || text.empty()) return "production";
  if (text == "dev") return "development";
  return text;
}

// Builds "parlovance-desktop@<version>+<commit>". _report_native_fault accepts only releases with
// this prefix and these characters, so the two must change together.
std::string _release_name(const Json& app_version, const Json& git_commit) {
  std::string version = collapse(trimmed(given_text(app_version)), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (version.empty()) version = "unknown";
  std::string commit = trimmed(given_text(git_commit));
  for (char& c : commit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A commit counts only as 7 to 40 hex digits. At most 12 are kept: a 40-digit one is cut to 12,
  // a 7-digit one stays whole, and anything else leaves out the "+" part.
  const bool valid =
      commit.size() >= 7 && commit.size() <= 40 && std::all_of(commit.begin(), commit.end(), is_hex_lower);
  return "parlovance-desktop@" + version + (valid ? "+" + commit.substr(0, 12) : std::string());
}

// Reads _environment() and _release(), so both names must be stored before this is called, and
// names_lock must not be held by the caller.
crash::ClientOptions _client_options(const std::string& dsn, const RequestsProvider& requests) {
  crash::ClientOptions options;
  // An allowlist with no terms names nothing to keep; cookies, request headers and query
  // parameters share it.
  const Json allowlist = {{"mode", "allowlist"}, {"terms", Json::array()}};
  const Json data_collection = {{"user_info", false},
                                {"cookies", allowlist},
                                {"http_headers", Json{{"request", allowlist}}},
                                {"http_bodies", Json::array()},
                                {"url_query_params", allowlist},
                                {"graphql", Json{{"document", false}, {"variables", false}}},
                                {"gen_ai", Json{{"inputs", false}, {"outputs", false}}},
                                {"database_query_data", false},
                                {"queues", false},
                                {"stack_frame_variables", false},
                                {"frame_context_lines", 0}};
  // The DSN is trimmed here because _valid_sentry_dsn judged the trimmed text. Automatic session
  // tracking is off since start_desktop_session and shutdown_desktop_observability open and close
  // the session themselves.
  options.values = Json{{"dsn", trimmed(dsn)},
                        {"environment", _environment()},
                        {"release", _release()},
                        {"server_name", "parlovance-desktop"},
                        {"sample_rate", 1.0},
                        {"trace_propagation_targets",
                         Json::array({trace_target(PARLOVANCE_API_HOST), trace_target(PARLOVANCE_TRANSCRIPTION_HOST)})},
                        {"include_local_variables", false},
                        {"include_source_context", false},
                        {"max_request_body_size", "never"},
                        {"max_breadcrumbs", 50},
                        {"attach_stacktrace", true},
                        {"enable_logs", false},
                        {"enable_metrics", true},
                        {"auto_session_tracking", false},
                        {"in_app_include", Json::array({"core", "ui", "main"})},
                        {"shutdown_timeout", 1},
                        {"integrations", Json::array({Json{{"name", "threading"}, {"propagate_scope", true}}})},
                        {"auto_enabling_integrations", false},
                        {"_experiments", Json{{"data_collection", data_collection}}}};
  options.before_send = _before_send;
  options.before_send_transaction = _before_send_transaction;
  options.traces_sampler = _traces_sampler;
  // Captures requests by value, since the factory is stored in the options and may run after the
  // caller's reference is gone.
  options.transport = [requests](const Json& values) -> std::unique_ptr<EnvelopeTransport> {
    return std::make_unique<DiagnosticTransport>(values, nullptr, requests);
  };
  return options;
}

// Runs wholly under _STATE_LOCK, so concurrent calls set up once. A second call after success
// returns true and ignores its arguments; after a failure the flag is still false, so a later call
// can try again.
bool initialize_desktop_observability(const std::string& dsn, const std::string& app_version,
                                      const std::string& environment, const std::string& git_commit,
                                      const RequestsProvider& requests) {
  std::lock_guard guard(_STATE_LOCK());
  auto& s = state();
  if (s.initialized) return true;
  if (!_valid_sentry_dsn(Json(dsn)) || !_load_sdk()) return false;
  try {
    {
      // This inner scope must end before _client_options runs: that reads the names through
      // names_lock, which is not recursive, and would lock it twice on one thread.
      std::lock_guard names(s.names_lock);
      s.environment = _normalized_environment(Json(environment));
      s.release = _release_name(Json(app_version), Json(git_commit));
    }
    if (!crash::init(_client_options(dsn, requests))) return false;
  } catch (...) {
    return false;
  }
  // Error keys remembered before this client existed would otherwise still count as sent or
  // failed.
  s.failed_session_keys.clear();
  s.sent_error_keys.clear();
  desktop_incidents::reset_incidents();
  // Must be set before the steps below, because start_desktop_session, _count_metric and
  // start_native_diagnostics return at once while it is false.
  s.initialized = true;
  diag_trace::set_forward_hook(
      [](std::string_view component, std::string_view event, const Json& payload, const std::exception* exc) {
        forward_diagnostic_event(component, event, payload, exc);
      });
  monitored_operation::set_reporter(make_monitored_reporter());
  // Takes _STATE_LOCK again on this thread, which works only because the mutex is recursive.
  start_desktop_session();
  start_native_diagnostics();
  return true;
}

void start_native_diagnostics() {
  if (!_initialized() || !_load_sdk()) return;
  try {
    // Faults left by an earlier process are replayed before capture is switched on for this one.
    // If the replay throws, capture is not enabled.
    desktop_diagnostics::replay_native_faults(_report_native_fault);
    desktop_diagnostics::enable_native_faults(_release());
  } catch (...) {
    // Capture stays off for this run.
  }
}

// Returns true only when the transport confirms that the event was retained or delivered; bad
// metadata, a missing client or an exception gives false.
bool _report_native_fault(const Json& meta, std::optional<std::uint32_t> native_code, const Json& threads) {
  try {
    const std::string event_id = given_text(json::member(meta, "event_id"));
    const std::string release = given_text(json::member(meta, "release"));
    static const QRegularExpression release_pattern(QStringLiteral("\\Aparlovance-desktop@[0-9A-Za-z._+-]{1,100}\\z"));
    // The id must already be 32 lower-case hex digits, as it is reused unchanged as the id of the
    // event.
    if (event_id.size() != 32 || !std::all_of(event_id.begin(), event_id.end(), is_hex_lower) ||
        !release_pattern.match(QString::fromStdString(release)).hasMatch())
      return false;
    auto [tags, context] = _capture_context("desktop", "native_fault_recovered", "native_fault_recovered",
                                            Json{{"phase", "previous_process"},
                                                 {"native_exception_code", native_code ? Json(*native_code) : Json()},
                                                 {"backend", FAULT_BACKEND},
                                                 {"termination_confirmed", false}});
    // Replaces the release tag with the one from the fault's metadata, which can differ from
    // _release() when the application was updated in between.
    tags["parlovance.release"] = release;
    // The fingerprint ends in the native code, so faults with code 11 group apart from those with
    // code 5; a fault with no code uses "None".
    const Json event = {{"event_id", event_id},
                        {"release", release},
                        {"timestamp", json::member(meta, "timestamp")},
                        {"level", "error"},
                        {"message", "native_fault_recovered"},
                        {"tags", tags},
                        {"contexts", Json{{"parlovance", context}}},
                        {"threads", Json{{"values", threads}}},
                        {"transaction", "desktop.native_fault_recovered"},
                        {"fingerprint", Json::array({"parlovance-desktop", "native_fault_recovered",
                                                     native_code ? std::to_string(*native_code) : "None"})}};
    auto client = crash::current_client();
    if (!client) return false;
    const std::optional<std::string> id = client->capture_event(event);
    if (!id || id->empty()) return false;
    // An id from capture_event is not enough. With another kind of transport the cast gives null
    // and the result is false.
    const auto* transport = dynamic_cast<const DiagnosticTransport*>(client->transport());
    return transport && transport->retained_or_delivered(*id);
  } catch (...) {
    return false;
  }
}

void start_desktop_ui_watchdog(double timeout_seconds, const std::string& phase) {
  if (!_initialized()) return;
  try {
    desktop_diagnostics::start_ui_watchdog(stall_report, timeout_seconds, phase);
  } catch (...) {
  }
}

void stop_desktop_ui_watchdog() {
  if (!_initialized()) return;
  try {
    desktop_diagnostics::stop_ui_watchdog();
  } catch (...) {
  }
}

void desktop_ui_heartbeat() {
  if (!_initialized()) return;
  try {
    desktop_diagnostics::ui_heartbeat();
  } catch (...) {
  }
}

// Does nothing once a session is running, so repeated calls are harmless. Without a client the
// flag stays false and a later call tries again.
void start_desktop_session() {
  std::lock_guard guard(_STATE_LOCK());
  auto& s = state();
  if (!s.initialized || s.session_started || !_load_sdk()) return;
  try {
    auto client = crash::current_client();
    if (!client) return;
    client->start_session();
  } catch (...) {
    return;  // retried by the next call
  }
  // Set only after start_session() returned, so shutdown ends only a session that really began.
  s.session_started = true;
  _count_metric("session", Json::object());
}

void shutdown_desktop_observability() {
  try {
    // Done before the lock is taken and even when never initialized: if stopping waits for a
    // thread that itself wants _STATE_LOCK, holding it here would deadlock.
    desktop_diagnostics::stop_diagnostics();
  } catch (...) {
  }
  std::lock_guard guard(_STATE_LOCK());
  auto& s = state();
  if (!s.initialized || !_load_sdk()) return;
  auto client = crash::current_client();
  if (s.session_started && client) {
    try {
      client->end_session();
    } catch (...) {
    }
  }
  // Cleared even if end_session() threw, so the same session is not ended twice.
  s.session_started = false;
  try {
    // Comes after end_session() so that the session's closing update can go out in the same flush.
    if (client) client->flush(SHUTDOWN_FLUSH_SECONDS);
  } catch (...) {
  }
}

void install_trace_hooks() {
  diag_trace::set_exception_fields_hook(&exception_diagnostics);
  diag_trace::install_failure_report_hook();
}

}  // namespace pv::desktop_observability
