// Module state, codes, the payload and stack sanitizers and the counters.
#include <QUrl>
#include <atomic>
#include <map>

#include "core/common/loose_value.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/desktop_observability_internal.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::desktop_observability {
namespace {

// Counted in code points by utf8_prefix, not in bytes.
constexpr std::size_t MAX_TEXT = 120;
constexpr std::size_t CAUSE_CHAIN_LIMIT = 8;
constexpr std::size_t BREADCRUMB_LIMIT = 50;
constexpr std::size_t CATEGORY_LIMIT = 80;
constexpr std::size_t LEVEL_LIMIT = 16;

// String values under these keys must be codes; safe_fields passes them through _normalized_code
// instead of just shortening them.
const char* const CODE_FIELDS[] = {"status", "code", "reason", "state"};

// Null means the system clock. The pointer is not owned, so a clock given to set_clock must stay
// alive for as long as it is installed.
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

// Created on first use and never deleted, so its mutexes remain valid while static objects are
// being destroyed.
ModuleState& state() {
  static ModuleState* s = new ModuleState;  // outlives every thread that reports at exit
  return *s;
}

// Loads the pointer once, so a set_clock call between the test and the use cannot turn it into
// null.
double monotonic_now() {
  const Clock* c = g_clock.load();
  return (c ? *c : Clock::system()).monotonic_seconds();
}

// Recursive because functions holding it call others that take it, as
// initialize_desktop_observability does with start_desktop_session. Where names_lock is needed
// too, it is taken second; keep that order.
std::recursive_mutex& _STATE_LOCK() { return state().lock; }
// Reads the atomic without _STATE_LOCK, so frequent callers such as desktop_ui_heartbeat do not
// wait behind a start-up or a flush.
bool _initialized() { return state().initialized.load(); }
bool _session_started() { return state().session_started.load(); }

// Returns a copy made under names_lock, so the caller's string is unaffected by a later change.
// Must not be called with names_lock held, as that mutex is not recursive.
std::string _environment() {
  std::lock_guard guard(state().names_lock);
  return state().environment;
}

// Empty until initialize_desktop_observability has stored a name; the environment, by contrast,
// starts as "production".
std::string _release() {
  std::lock_guard guard(state().names_lock);
  return state().release;
}

std::size_t _sent_error_key_count() {
  std::lock_guard guard(_STATE_LOCK());
  return state().sent_error_keys.size();
}

// Clears both tables under one lock, so no other holder of _STATE_LOCK sees one emptied and the
// other still full.
void _reset_error_keys() {
  std::lock_guard guard(_STATE_LOCK());
  state().failed_session_keys.clear();
  state().sent_error_keys.clear();
}

// Touches only the two flags; names and error keys stay as they are. With initialized false again,
// the next initialize_desktop_observability call runs in full instead of returning early.
void _reset_flags() {
  state().initialized = false;
  state().session_started = false;
}

// Passing null goes back to the system clock.
void set_clock(const Clock* clock) { g_clock.store(clock); }

// Always true here, so the checks for it in the start-up and counter code never stop a call by
// themselves.
bool _load_sdk() { return true; }

// Accepts 1 to 96 characters, beginning with a lower-case letter or digit and going on with those
// or ".", "_" and "-". "quota_exceeded" passes; "_quota", "Quota" and "quota exceeded" fail. Being
// this narrow, it keeps free text such as messages with spaces or paths with slashes out of fields
// meant for codes.
bool _is_code(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  // Compares ASCII ranges directly rather than calling isalnum, so the result does not depend on
  // the locale and bytes of non-ASCII text fail.
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_alnum(text.front())) return false;
  for (char c : text)
    if (!lower_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Null is handled here so that it gives an empty text and not a word for null, which callers would
// take for real content.
std::string given_text(const Json& value) {
  return value.is_null() ? std::string() : loose_value::display_text(value).toStdString();
}

bool is_given(const Json& value) { return !loose_value::tests_empty(value); }

// Trims ASCII blanks, lowers A to Z and then requires _is_code: " Quota_Exceeded " gives
// "quota_exceeded". An absent value, blanks only, or text such as "disk is full" gives the
// fallback, so the original wording is not passed on. The fallback itself is returned unchecked.
std::string _normalized_code(const Json& value, const std::string& fallback) {
  if (!is_given(value)) return fallback;
  std::string text = given_text(value);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return fallback;
  // Both searches use the same set of blanks, and the first one found a character, so the second
  // must find one too and the length is at least 1.
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return _is_code(text) ? text : fallback;
}

// True when either the code itself or the root code is listed, so a general code caused by
// "network_unreachable" also counts as expected. The comparison is exact, so codes should have
// gone through _normalized_code first.
bool _expected_failure(const std::string& code, const std::optional<std::string>& root_code) {
  static const std::set<std::string> expected = {"assistant_model_active_delete_blocked",
                                                 "assistant_model_disk_space",
                                                 "assistant_model_operation_busy",
                                                 "audio_too_large",
                                                 "empty_audio",
                                                 "local_gpu_confirmation_required",
                                                 "local_model_operation_busy",
                                                 "network_unreachable",
                                                 "openai_access_denied",
                                                 "openai_insufficient_credits",
                                                 "openai_key_invalid",
                                                 "openai_key_missing",
                                                 "openai_rate_limited",
                                                 "quota_exceeded"};
  return expected.contains(code) || (root_code && expected.contains(*root_code));
}

// ---- sanitizers ----

const std::set<std::string>& _SAFE_DIAGNOSTIC_FIELDS() {
  // Allowlist used by _safe_diagnostic_data: a key missing here is dropped without notice, so a
  // new diagnostic field must be added to be seen. Listing a key is not enough by itself, since
  // safe_fields still drops nulls, arrays and objects and limits strings. "cause_chain" is left
  // out because it has its own handling there.
  static const std::set<std::string> fields = {"action",
                                               "action_id",
                                               "attempt",
                                               "audio_bytes",
                                               "audio_file_busy",
                                               "audio_preserved",
                                               "awake_clock_available",
                                               "awake_duration_ms",
                                               "backend",
                                               "cancelled",
                                               "capture_duration_ms",
                                               "cause_event_id",
                                               "changed",
                                               "channels",
                                               "code",
                                               "compute",
                                               "compute_mode",
                                               "configured",
                                               "connect_timeout_seconds",
                                               "correlation",
                                               "cpu_threads",
                                               "database",
                                               "diagnostic_version",
                                               "discard",
                                               "duration_ms",
                                               "effective_mode",
                                               "errno",
                                               "error_code",
                                               "error_function",
                                               "error_line",
                                               "error_module",
                                               "error_type",
                                               "event",
                                               "exception_types",
                                               "exit_code",
                                               "failed_model_id",
                                               "gpu_available",
                                               "gpu_device_index",
                                               "gpu_probe_name",
                                               "has_gpu",
                                               "has_installer_sha256",
                                               "has_text",
                                               "has_url",
                                               "hresult",
                                               "inference_mode",
                                               "installed_manifest_present",
                                               "item_index",
                                               "job_id",
                                               "last_progress_age_ms",
                                               "last_progress_awake_age_ms",
                                               "last_progress_percent",
                                               "live_pending",
                                               "logical_cores",
                                               "meaningful",
                                               "mode",
                                               "model_id",
                                               "native_exception_code",
                                               "ok",
                                               "operation",
                                               "operation_outcome",
                                               "origin",
                                               "outcome",
                                               "phase",
                                               "phase_duration_ms",
                                               "portaudio_code",
                                               "portaudio_host_api",
                                               "portaudio_host_code",
                                               "powershell_error_category",
                                               "powershell_error_id",
                                               "process_path_available",
                                               "process_state",
                                               "progress_observed",
                                               "provider",
                                               "provider_request_id",
                                               "read_timeout_seconds",
                                               "ready",
                                               "ready_ms",
                                               "reason",
                                               "recording_active",
                                               "recovery",
                                               "recovery_ready",
                                               "related_event_id",
                                               "request_id",
                                               "requested_mode",
                                               "response_format",
                                               "restarted",
                                               "restore_model_id",
                                               "result_delivered",
                                               "result_saved",
                                               "retryable",
                                               "returncode",
                                               "role",
                                               "root_code",
                                               "root_errno",
                                               "root_error_type",
                                               "root_hresult",
                                               "root_portaudio_code",
                                               "root_portaudio_host_api",
                                               "root_portaudio_host_code",
                                               "root_winerror",
                                               "run_id",
                                               "runtime_component",
                                               "runtime_manifest_present",
                                               "runtime_version",
                                               "sample_format",
                                               "samplerate",
                                               "segment_count",
                                               "segment_duration_ms",
                                               "segment_number",
                                               "server_exit_code",
                                               "server_failure",
                                               "server_running",
                                               "session_id",
                                               "source",
                                               "source_language",
                                               "sqlite_errorcode",
                                               "sqlite_errorname",
                                               "stage",
                                               "startup_duration_ms",
                                               "startup_stage",
                                               "state",
                                               "status",
                                               "status_code",
                                               "superseded",
                                               "suspend_duration_ms",
                                               "target_language",
                                               "target_version",
                                               "termination_confirmed",
                                               "threads",
                                               "timeout_ms",
                                               "timeout_seconds",
                                               "translation_context",
                                               "user_outcome",
                                               "vad_enabled",
                                               "wait_ms",
                                               "waited_ms",
                                               "wasapi_host_error_changed",
                                               "wasapi_hresult_candidate",
                                               "winerror",
                                               "worker_finished",
                                               "worker_thread_id"};
  return fields;
}

namespace {

// Builds a new object rather than deleting from the old one, so whatever no rule admits is left
// out. _safe_diagnostic_data calls it on redacted data, and it calls itself for each entry of the
// cause chain.
Json safe_fields(const Json& clean) {
  Json out = Json::object();
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    const std::string& key = it.key();
    if (!_SAFE_DIAGNOSTIC_FIELDS().contains(key)) continue;
    const Json& v = it.value();
    // Booleans and numbers pass unchanged under an allowed key. Strings are handled below, and
    // other kinds of value match neither branch and vanish.
    if (v.is_boolean() || v.is_number()) {
      out[key] = v;
    } else if (v.is_string()) {
      const bool code_field = std::find(std::begin(CODE_FIELDS), std::end(CODE_FIELDS), key) != std::end(CODE_FIELDS);
      if (code_field) {
        const std::string text = v.get<std::string>();
        // A blank code field is left out altogether; without this, _normalized_code would report
        // its fallback as though a bad code had been given.
        if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        out[key] = _normalized_code(v);
      } else {
        // Free text is only shortened here; its redaction has already happened in
        // sanitize_trace_payload.
        out[key] = utf8_prefix(v.get<std::string>(), MAX_TEXT);
      }
    }
  }
  // Read separately because the loop above skips this key. A chain that is not an array is left
  // out.
  if (const Json& chain = json::member(clean, "cause_chain"); chain.is_array()) {
    Json kept = Json::array();
    // The limit is on positions looked at, not on entries kept: if one of the first 8 is not an
    // object, at most 7 are kept and the ninth is still not read.
    for (std::size_t i = 0; i < chain.size() && i < CAUSE_CHAIN_LIMIT; ++i) {
      if (!chain[i].is_object()) continue;
      Json item = chain[i];
      // Removing the nested chain before the recursive call limits the recursion to one level,
      // whatever the depth of the input.
      item.erase("cause_chain");
      kept.push_back(safe_fields(item));
    }
    out["cause_chain"] = std::move(kept);
  }
  return out;
}

}  // namespace

// Cuts only in front of a byte that starts a character, so a multi-byte character is never split.
// For "aéb" and 2, the count reaches 2 at "é", its second byte is passed over, and the cut falls
// before "b", giving 3 bytes. A limit of 0 gives an empty string.
std::string utf8_prefix(const std::string& text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == chars) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Works in three steps: select the allowed keys, redact them with sanitize_trace_payload, then
// filter by type and length in safe_fields. Anything but an object gives an empty object, so
// callers can always use the result as one.
Json _safe_diagnostic_data(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  // Only the allowed keys are redacted: the rest never leaves anyway.
  Json wanted = Json::object();
  // The cause chain is copied whole at this point; the keys inside its entries are checked later
  // by safe_fields.
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (it.key() == "cause_chain" || _SAFE_DIAGNOSTIC_FIELDS().contains(it.key())) wanted[it.key()] = it.value();
  // Filtering comes after redaction, so the type and length limits apply to the text that is
  // actually sent.
  return safe_fields(diag_trace::sanitize_trace_payload(wanted));
}

// Rebuilds the address from scheme, host, port and path alone, so user name, password, query and
// fragment cannot get through. Anything that is not a string holding a valid http or https address
// with a host gives an empty string.
std::string _url_without_private_parts(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (text.empty()) return {};
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return {};
  const QString scheme = url.scheme().toLower();
  if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return {};
  std::string out = scheme.toStdString() + "://" + url.host().toLower().toStdString();
  // QUrl::port() returns -1 when the address names no port, and then no ":" is written.
  if (url.port() > 0) {
    out += ':';
    out += std::to_string(url.port());
  }
  // The encoded form keeps escapes such as %20 in place, so the result is still a valid address.
  out += url.path(QUrl::FullyEncoded).toStdString();
  return out;
}

// Rebuilds the list with five known fields per crumb, so other fields a crumb carried are lost.
// The result replaces the event's breadcrumbs even when nothing was kept, leaving an empty list.
void _sanitize_breadcrumbs(Json& event) {
  Json incoming = json::member(event, "breadcrumbs");
  // The crumbs may come as a bare array or wrapped in an object under "values"; both end up in the
  // wrapped form.
  if (incoming.is_object()) incoming = json::member(incoming, "values");
  if (!incoming.is_array()) incoming = Json::array();
  std::vector<Json> kept;
  for (const Json& crumb : incoming) {
    if (!crumb.is_object()) continue;
    const std::string category = given_text(json::member(crumb, "category"));
    // Only crumbs from the application's own categories survive; those recorded under other names
    // are dropped.
    if (!category.starts_with("parlovance.")) continue;
    const Json& level = json::member(crumb, "level");
    const Json& data = json::member(crumb, "data");
    // The message is reduced to a code, so a sentence becomes "diagnostic_event". A missing level
    // becomes "info", and data that is not an object becomes an empty one.
    kept.push_back(
        Json{{"category", utf8_prefix(category, CATEGORY_LIMIT)},
             {"level", utf8_prefix(level.is_null() ? "info" : given_text(level), LEVEL_LIMIT)},
             {"message", _normalized_code(Json(given_text(json::member(crumb, "message"))), "diagnostic_event")},
             {"timestamp", json::member(crumb, "timestamp")},
             {"data", _safe_diagnostic_data(data.is_object() ? data : Json::object())}});
  }
  Json values = Json::array();
  // Keeps the last 50 in their order: with 53 crumbs, skip is 3 and the first three go. The
  // comparison comes first because the sizes are unsigned and 10 - 50 would wrap to a huge number.
  const std::size_t skip = kept.size() > BREADCRUMB_LIMIT ? kept.size() - BREADCRUMB_LIMIT : 0;
  for (std::size_t i = skip; i < kept.size(); ++i) values.push_back(std::move(kept[i]));
  event["breadcrumbs"] = Json{{"values", std::move(values)}};
}

// Edits the frames in place, removing variables and source lines and reducing file paths to the
// bare name, so folder names, which can include a user's name, are not sent.
void _sanitize_frames(Json& frames) {
  if (!frames.is_array()) return;
  for (Json& frame : frames) {
    if (!frame.is_object()) continue;
    for (const char* key : {"vars", "pre_context", "context_line", "post_context"}) frame.erase(key);
    std::string name = given_text(json::member(frame, "filename"));
    // Handles a drive prefix with no slash after it: "C:main.cpp" gives "main.cpp". With
    // "C:\src\main.cpp" the search for the last slash does the rest.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name = name.substr(2);
    // Looks for both kinds of slash whatever the current platform, as a frame's path may use
    // either.
    const auto slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!base.empty()) frame["filename"] = base;
    frame.erase("abs_path");
  }
}

namespace {
// Shared by exceptions and threads, which both keep their entries under "values". A null code
// means the entries have no message to replace. Entries of an unexpected shape are passed over,
// not removed.
void sanitize_values(Json& container, const std::string* code) {
  if (!container.is_object()) return;
  auto it = container.find("values");
  if (it == container.end() || !it->is_array()) return;
  for (Json& value : *it) {
    if (!value.is_object()) continue;
    // Exception text can hold anything, so it is replaced by the code in every entry, including
    // the causes further down the chain.
    if (code) value["value"] = *code;
    auto st = value.find("stacktrace");
    if (st != value.end() && st->is_object()) {
      auto frames = st->find("frames");
      if (frames != st->end()) _sanitize_frames(*frames);
    }
  }
}
}  // namespace

// Changes the event in place. The code is written as given, so it must already be one that may be
// sent. A missing exception or threads part is simply skipped.
void _sanitize_stacktraces(Json& event, const std::string& code) {
  if (!event.is_object()) return;
  if (auto it = event.find("exception"); it != event.end()) sanitize_values(*it, &code);
  if (auto it = event.find("threads"); it != event.end()) sanitize_values(*it, nullptr);
}

// ---- counters ----

void _count_metric(const std::string& name, const Json& attributes) {
  // Called from start_desktop_session with _STATE_LOCK held; it takes only names_lock itself,
  // through _release() and _environment(), which keeps the lock order.
  if (!_initialized() || !_load_sdk()) return;
  Json metric = Json::object();
  if (attributes.is_object()) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
      const std::string& key = it.key();
      const bool kept = key.starts_with("parlovance.") || key == "provider" || key == "outcome" || key == "mode" ||
                        key == "error_type";
      // These identifiers are dropped despite their prefix: as they differ from one action or run
      // to the next, they would split a count into many tiny ones.
      if (!kept || key == "parlovance.action_id" || key == "parlovance.run_id" || key == "parlovance.cause_event_id" ||
          key == "parlovance.related_event_id")
        continue;
      metric[key] = it.value();
    }
  }
  // Written after the loop, so a caller's attribute with either of these two names is overwritten
  // by the module's own value.
  metric["parlovance.release"] = _release();
  metric["parlovance.environment"] = _environment();
  try {
    // Adds 1 under the prefixed name, for example "parlovance.desktop.session". With no current
    // client the count is dropped.
    if (auto client = crash::current_client()) client->count("parlovance.desktop." + name, 1, metric);
  } catch (...) {
    // A lost count never reaches the caller.
  }
}

}  // namespace pv::desktop_observability
