// The last station of every event and transaction before it leaves: scrub,
// code, level, add the diagnostic contexts, count, drop handled repeats.
#include <QSysInfo>
#include <algorithm>

#include "core/common/error.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/desktop_observability_internal.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_incidents.h"

namespace pv::desktop_observability {
namespace {

// Allow list used by keep_safe_contexts: a context whose name is absent here is removed from the
// event. The parlovance_* contexts that _before_send builds are not listed, so they have to be
// added after that pass.
const char* const SAFE_CONTEXTS[] = {"runtime", "os", "parlovance", "trace", "app"};

// Context fields that help tell one error from another in error_key. Each is stored together with
// its name, so errno 5 and winerror 5 give different keys. Adding a field here splits repeats that
// used to count as the same error.
const char* const ERROR_KEY_FIELDS[] = {"error_type",
                                        "root_error_type",
                                        "exception_types",
                                        "errno",
                                        "winerror",
                                        "hresult",
                                        "root_errno",
                                        "root_winerror",
                                        "root_hresult",
                                        "status_code",
                                        "server_exit_code",
                                        "returncode",
                                        "sqlite_errorcode",
                                        "portaudio_code",
                                        "portaudio_host_code",
                                        "root_portaudio_code",
                                        "root_portaudio_host_code",
                                        "code",
                                        "root_code",
                                        "phase",
                                        "stage",
                                        "server_failure",
                                        "native_exception_code"};

// Component and operation pairs that are reported as degraded instead of failed. The match is
// exact and is made after _before_send has filled in default tags. An unhandled exception, a fatal
// level or a followup overrides it.
const std::set<std::pair<std::string, std::string>>& degraded_events() {
  static const std::set<std::pair<std::string, std::string>> pairs = {
      {"translation", "qwen.item_fallback"},
      {"translation", "qwen.preload_failed"},
      {"audio_engine", "system_audio.microphone.unavailable"},
      {"audio_engine", "system_audio.microphone.read_failed"},
      {"audio_engine", "silero_vad.model_unavailable"},
      {"main", "runtime.local_degraded"},
      {"main", "runtime.model_degraded"}};
  return pairs;
}

bool is_safe_context(const std::string& name) {
  return std::find(std::begin(SAFE_CONTEXTS), std::end(SAFE_CONTEXTS), name) != std::end(SAFE_CONTEXTS);
}

// Null, arrays and objects are refused, so a tag or span value that passes cannot carry nested
// data.
bool is_scalar(const Json& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

// These two codes say nothing about the cause; _before_send keeps looking for a better one while
// it holds either.
bool is_generic(const std::string& code) { return code == "unexpected_error" || code == "operation_failed"; }

// contexts with only the safe names; "parlovance" reduced to its safe fields.
void keep_safe_contexts(Json& event) {
  auto it = event.find("contexts");
  if (it == event.end() || !it->is_object()) return;
  Json kept = Json::object();
  for (auto c = it->begin(); c != it->end(); ++c)
    if (is_safe_context(c.key())) kept[c.key()] = c.value();
  if (kept.contains("parlovance") && kept["parlovance"].is_object())
    kept["parlovance"] = _safe_diagnostic_data(kept["parlovance"]);
  *it = std::move(kept);
}

// Only the method, cut to 16, and the reduced URL survive; headers, body, cookies and other
// request fields vanish because the object is built anew. An event without a request object is
// left alone.
void reduce_request(Json& event) {
  auto it = event.find("request");
  if (it == event.end() || !it->is_object()) return;
  const Json& method = json::member(*it, "method");
  *it = Json{{"method", utf8_prefix(is_given(method) ? given_text(method) : std::string(), 16)},
             {"url", _url_without_private_parts(Json(given_text(json::member(*it, "url"))))}};
}

// Returns a reference into the event, or a shared empty array when there is no usable list, so
// callers can loop without checks. The reference must not be used after the exception part of the
// event is changed.
const Json& exception_list(const Json& event) {
  static const Json empty = Json::array();
  const Json& values = json::member(json::member(event, "exception"), "values");
  return values.is_array() ? values : empty;
}

// Some failures count as recovered only if their context proves it. For example,
// capture.runtime_failed is degraded with audio_preserved true, but stays failed when the field is
// false, missing or not a boolean.
bool recovered_failure(const std::pair<std::string, std::string>& key, const Json& context) {
  if (key == std::pair<std::string, std::string>{"audio_engine", "capture.runtime_failed"})
    return json::member(context, "audio_preserved") == Json(true);
  if (key == std::pair<std::string, std::string>{"main", "transcription.watchdog_recovered"})
    return json::member(context, "has_text") == Json(true);
  if (key == std::pair<std::string, std::string>{"audio_engine", "voice_engine_failed"})
    return json::member(context, "reason") == Json("startup_timeout");
  return false;
}

// Built on the first call and reused for the life of the process, since none of these facts change
// while it runs.
Json runtime_context() {
  static const Json facts = {{"diagnostic_version", desktop_incidents::DIAGNOSTIC_VERSION},
                             {"windows_version", QSysInfo::prettyProductName().toStdString()},
                             {"architecture", QSysInfo::currentCpuArchitecture().toStdString()},
                             {"compiled", true}};
  return facts;
}

// Builds the identity by which repeats are recognised: fingerprint or code, level, the last frame
// of each exception, selected context fields and the cause chain. The array is dumped to text and
// compared as a whole, so the order of the parts matters. It must run after the level and stack
// traces have reached their final form.
Json error_key(const Json& event, const Json& context, const std::string& code) {
  Json key = Json::array();
  const Json& fingerprint = json::member(event, "fingerprint");
  // An explicit fingerprint replaces the code, but the level, frames and fields below are still
  // added to the key.
  if (is_given(fingerprint) && fingerprint.is_array()) {
    for (const Json& part : fingerprint) key.push_back(given_text(part));
  } else {
    key.push_back(code);
  }
  const Json& level = json::member(event, "level");
  // A missing level counts as error, so an event without one matches an otherwise equal event that
  // states it.
  key.push_back(level.is_null() ? Json("error") : level);
  const Json& exceptions = exception_list(event);
  for (const Json& value : exceptions) {
    const Json& frames = json::member(json::member(value, "stacktrace"), "frames");
    // Only the last frame is taken. The same error type raised from another line therefore makes a
    // new key, while a different route to the same line does not.
    const Json last = frames.is_array() && !frames.empty() ? frames.back() : Json::object();
    key.push_back(
        Json::array({json::member(value, "type"), json::member(last, "filename"), json::member(last, "lineno")}));
  }
  for (const char* name : ERROR_KEY_FIELDS)
    if (context.contains(name)) key.push_back(Json::array({name, given_text(context[name])}));
  const Json& chain = json::member(context, "cause_chain");
  key.push_back(chain.is_null() ? Json::array() : chain);
  // Without an exception there is no frame to identify the event, so thread stacks take that role.
  // _before_send may attach them just before it asks for the key.
  if (exceptions.empty()) {
    const Json& threads = json::member(json::member(event, "threads"), "values");
    if (threads.is_array()) {
      for (const Json& thread : threads) {
        const Json& frames = json::member(json::member(thread, "stacktrace"), "frames");
        if (!frames.is_array()) continue;
        // Keeps at most the last 8 frames of a thread: with 10 frames, from is 2 and indexes 2 to
        // 9 are used; with 5, all are. The subtraction is guarded because the sizes are unsigned.
        const std::size_t from = frames.size() > 8 ? frames.size() - 8 : 0;
        for (std::size_t i = from; i < frames.size(); ++i)
          key.push_back(Json::array({json::member(frames[i], "filename"), json::member(frames[i], "function"),
                                     json::member(frames[i], "lineno")}));
      }
    }
  }
  return key;
}

}  // namespace

// Stores the event id on the error itself, so code that meets the same error later can see it is
// already reported. Null and exceptions that are not pv::Error are silently ignored.
void mark_reported(const std::exception* error, const std::string& event_id) {
  // The error object belongs to the caller, who threw it mutable.
  if (const auto* pe = dynamic_cast<const pv::Error*>(error))
    const_cast<pv::Error*>(pe)->attributes()["_parlovance_event_id"] = event_id;
}

bool has_marker(const std::exception* error) {
  const auto* pe = dynamic_cast<const pv::Error*>(error);
  return pe && is_given(json::member(pe->attributes(), "_parlovance_event_id"));
}

// Returns the cleaned event, or null when it is to be dropped. The order is strict: merge and
// scrub contexts, settle tags and code, decide the level, add contexts, then count and compare
// with earlier events. Later steps read what earlier ones wrote.
Json _before_send(Json event, const std::exception* error) {
  if (!event.is_object()) return Json();
  for (const char* key : {"user", "server_name", "extra", "logentry"}) event.erase(key);
  if (error) {
    if (!event.contains("contexts") || !event["contexts"].is_object()) event["contexts"] = Json::object();
    // Diagnostics from the exception are only the base; values already on the event win for the
    // same name. The merge comes before keep_safe_contexts so that the exception's fields pass
    // through _safe_diagnostic_data too.
    Json merged = exception_diagnostics(error);
    const Json& existing = json::member(event["contexts"], "parlovance");
    if (existing.is_object())
      for (auto it = existing.begin(); it != existing.end(); ++it) merged[it.key()] = it.value();
    event["contexts"]["parlovance"] = std::move(merged);
  }
  reduce_request(event);
  keep_safe_contexts(event);

  // Tags are collected in a new object and put on the event near the end, so a tag without the
  // parlovance. prefix or with a nested value is lost.
  Json safe_tags = Json::object();
  if (const Json& tags = json::member(event, "tags"); tags.is_object())
    for (auto it = tags.begin(); it != tags.end(); ++it)
      if (it.key().starts_with("parlovance.") && is_scalar(it.value())) safe_tags[it.key()] = it.value();
  // A copy of the scrubbed context, so it stays valid while more contexts are inserted into the
  // event below.
  const Json context = [&] {
    const Json& c = json::member(json::member(event, "contexts"), "parlovance");
    return c.is_object() ? c : Json::object();
  }();

  if (!safe_tags.contains("parlovance.component"))
    safe_tags["parlovance.component"] = context.contains("error_module") ? context["error_module"] : Json("desktop");
  if (!safe_tags.contains("parlovance.operation")) {
    // With no operation tag, one is made from the module and function of the error, as in
    // "module.function", cut to 96 before it is normalised.
    const std::string origin =
        given_text(json::member(context, "error_module")) + "." + given_text(json::member(context, "error_function"));
    safe_tags["parlovance.operation"] = _normalized_code(Json(utf8_prefix(origin, 96)), "unhandled_exception");
  }

  std::string code;
  {
    // First choice in order: the code tag, the context's code, then its root_code. The first one
    // present wins even if it is generic; the next steps try to improve on that.
    Json source("unexpected_error");
    for (const Json* candidate : {&json::member(safe_tags, "parlovance.code"), &json::member(context, "code"),
                                  &json::member(context, "root_code")})
      if (is_given(*candidate)) {
        source = *candidate;
        break;
      }
    code = _normalized_code(Json(given_text(source)));
    // A generic first choice gives way to a specific code from the context. With the tag
    // operation_failed, no code and a specific root_code, the root_code is used. An empty result
    // from the normaliser is skipped.
    if (is_generic(code)) {
      for (const char* key : {"code", "root_code"}) {
        const Json& v = json::member(context, key);
        const std::string c = _normalized_code(Json(is_given(v) ? given_text(v) : std::string()), "");
        if (!c.empty() && !is_generic(c)) {
          code = c;
          break;
        }
      }
    }
    // Last resort is the error type, from the context or else from the last exception: a type
    // TimeoutError is passed to the normaliser as errkind_TimeoutError. Without a type the generic
    // code stays.
    if (is_generic(code)) {
      Json type = json::member(context, "error_type");
      if (!is_given(type) && !exception_list(event).empty()) type = json::member(exception_list(event).back(), "type");
      if (is_given(type)) code = _normalized_code(Json(utf8_prefix("errkind_" + given_text(type), 96)));
    }
    safe_tags["parlovance.code"] = code;
  }

  // One exception whose mechanism says handled is false makes the whole event unhandled. A missing
  // flag does not.
  bool unhandled = false;
  for (const Json& value : exception_list(event))
    if (json::member(json::member(value, "mechanism"), "handled") == Json(false)) unhandled = true;
  // Copied because event["level"] may be rewritten below, while the decisions here need the level
  // as it arrived.
  const Json level = json::member(event, "level");
  // A followup needs both the tag and the level info; a missing level does not qualify. An
  // unhandled exception cancels it, so a crash cannot slip past the failure counters as mere
  // context.
  const bool followup =
      json::member(safe_tags, "parlovance.record_type") == Json("followup") && level == Json("info") && !unhandled;
  const std::pair<std::string, std::string> event_key = {given_text(safe_tags["parlovance.component"]),
                                                         given_text(safe_tags["parlovance.operation"])};
  const bool recovered = recovered_failure(event_key, context);
  const bool degraded =
      !followup && !unhandled && level != Json("fatal") && (recovered || degraded_events().contains(event_key));
  // Degraded events become warnings whatever level they had, except fatal, which is excluded
  // above. An unhandled event is raised to error if it came in lower or without a level, and fatal
  // is kept.
  if (degraded)
    event["level"] = "warning";
  else if (unhandled && level != Json("fatal") && level != Json("error"))
    event["level"] = "error";
  if (!safe_tags.contains("parlovance.service")) safe_tags["parlovance.service"] = "desktop";
  safe_tags["parlovance.impact"] = followup ? "context" : degraded ? "degraded" : "failed";
  safe_tags["parlovance.diagnostic_version"] = std::to_string(desktop_incidents::DIAGNOSTIC_VERSION);
  // Free message text is replaced by the code, so it does not leave with the event.
  if (is_given(json::member(event, "message"))) event["message"] = code;
  _sanitize_stacktraces(event, code);
  _sanitize_breadcrumbs(event);

  if (!event.contains("contexts") || !event["contexts"].is_object()) event["contexts"] = Json::object();
  Json& contexts = event["contexts"];
  contexts["parlovance_runtime"] = runtime_context();
  // This code describes a fault of the previous process. Recent diagnostics and the journey belong
  // to the current one, so they are left out, and the event's own id serves as the action id.
  const bool native = code == "native_fault_recovered";
  if (!native) contexts["parlovance_recent"] = Json{{"events", desktop_diagnostics::recent_diagnostics()}};
  const Json correlation =
      native ? desktop_incidents::action_context("desktop", "native_fault_recovered",
                                                 Json{{"action_id", json::member(event, "event_id")},
                                                      {"action", "native_fault"},
                                                      {"correlation", "previous_process"}})
             : desktop_incidents::action_context(given_text(safe_tags["parlovance.component"]),
                                                 given_text(safe_tags["parlovance.operation"]), context);
  Json contract =
      desktop_incidents::build_incident(correlation, context, given_text(safe_tags["parlovance.operation"]), followup);
  // An error that names a cause event is recorded as related to it, but only when it was handled
  // and is not fatal. The level read here is the adjusted one.
  if (error && is_given(json::member(context, "cause_event_id")) && !followup && !unhandled &&
      event["level"] != Json("fatal"))
    contract["record_type"] = "related_failure";
  contexts["parlovance_incident"] = contract;
  // The journey holds the recent diagnostics that share this event's action id, picked from the
  // same list as the recent context.
  Json journey = Json::array();
  if (!native) {
    for (const Json& entry : desktop_diagnostics::recent_diagnostics()) {
      const Json& data = json::member(entry, "data");
      if (json::member(data, "action_id") == json::member(correlation, "action_id")) journey.push_back(entry);
    }
  }
  contexts["parlovance_journey"] = Json{{"events", std::move(journey)}};

  safe_tags["parlovance.action"] = json::member(correlation, "action");
  safe_tags["parlovance.action_id"] = json::member(correlation, "action_id");
  const Json& run_id = json::member(correlation, "run_id");
  safe_tags["parlovance.run_id"] = is_given(run_id) ? run_id : Json("unknown");
  safe_tags["parlovance.record_type"] = json::member(contract, "record_type");
  safe_tags["parlovance.user_outcome"] = json::member(contract, "user_outcome");
  event["tags"] = safe_tags;
  // Followups leave here: they get their contexts and tags, but no thread stacks, no failure count
  // and no repeat check.
  if (followup) return event;

  try {
    const Json& target = json::member(context, "worker_thread_id");
    const std::string operation = given_text(safe_tags["parlovance.operation"]);
    const bool integer = target.is_number_integer() || target.is_number_unsigned();
    // Stacks are gathered when the context names a worker thread by integer id, or when the
    // operation ends in timeout or timed_out. With an id that thread is requested; otherwise no
    // particular one is named.
    if (integer || operation.ends_with("timeout") || operation.ends_with("timed_out")) {
      const Json stacks = desktop_diagnostics::thread_stacks(
          integer ? std::optional<std::int64_t>(target.get<std::int64_t>()) : std::nullopt);
      if (stacks.is_array() && !stacks.empty()) event["threads"] = Json{{"values", stacks}};
    }
  } catch (...) {
    // Stacks are a bonus; the event goes on without them.
  }

  const std::string key = error_key(event, context, code).dump();
  Json attributes = Json::object();
  // The action id is left out because it can be unique to one event, as with a native fault, and
  // would turn every failure into its own series.
  for (auto it = safe_tags.begin(); it != safe_tags.end(); ++it)
    if (it.key() != "parlovance.action_id") attributes[it.key()] = it.value();
  const Json& exceptions = exception_list(event);
  attributes["error_type"] =
      exceptions.empty() ? Json("message")
                         : (is_given(json::member(exceptions.back(), "type")) ? json::member(exceptions.back(), "type")
                                                                              : Json("unknown"));
  Json series = Json::array();
  {
    // Sorting by name makes the dumped text the same for equal attributes, which the set of failed
    // session keys relies on.
    std::vector<std::pair<std::string, Json>> sorted;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) sorted.emplace_back(it.key(), it.value());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : sorted) series.push_back(Json::array({k, v}));
  }
  // Counted before the repeat check, so suppressed repeats still show up in the failure total.
  _count_metric("failure", attributes);
  const double now = monotonic_now();

  // Held until return, so looking up a key, evicting and storing form one step. Two threads with
  // the same error cannot both find it unsent.
  std::lock_guard guard(_STATE_LOCK());
  auto& s = state();
  // The set is empty only before the first failure is inserted, so this test has to come before
  // the insert on the next line. That insert then counts each distinct attribute set once.
  if (s.failed_session_keys.empty()) _count_metric("affected_session", Json::object());
  if (s.failed_session_keys.insert(series.dump()).second) _count_metric("failed_session", attributes);
  const auto previous = s.sent_error_keys.find(key);
  // A handled repeat inside the window is dropped and its stored time is not refreshed. The window
  // thus runs from the last event sent, and a constantly repeating error is still sent again once
  // it has passed. Unhandled events are always let through.
  if (!unhandled && previous != s.sent_error_keys.end() && now - previous->second.first < _ERROR_REPEAT_SECONDS) {
    // The dropped error is marked with the id of the event sent earlier, so it still points to a
    // real report. An existing marker is kept.
    if (error && !has_marker(error)) mark_reported(error, previous->second.second);
    _count_metric("report_suppressed", attributes);
    return Json();
  }
  // Only a new key can push the map over its limit, so a known key evicts nothing. The entry with
  // the earliest time goes; equal times are settled by event id.
  if (previous == s.sent_error_keys.end() && s.sent_error_keys.size() >= SENT_ERROR_KEY_LIMIT) {
    auto oldest = std::min_element(s.sent_error_keys.begin(), s.sent_error_keys.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    s.sent_error_keys.erase(oldest);
  }
  s.sent_error_keys[key] = {now, given_text(json::member(event, "event_id"))};
  return event;
}

// Returns the share of transactions to keep. An unsampled parent gives 0 before any name is looked
// at; a sampled parent has no special effect. The first matching name wins, so one containing both
// cloud_transcription and update gets 0.01, not 0.05.
double _traces_sampler(const Json& sampling_context) {
  const Json& ctx = sampling_context.is_object() ? sampling_context : Json::object();
  std::string name = given_text(json::member(json::member(ctx, "transaction_context"), "name"));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (json::member(ctx, "parent_sampled") == Json(false)) return 0.0;
  if (name.find("byok_") != std::string::npos) return 0.05;
  if (name.find("cloud_transcription") != std::string::npos) return 0.01;
  if (name.find("cloud_quota") != std::string::npos) return 0.005;
  if (name.find("update") != std::string::npos) return 0.05;
  return 0.001;
}

// Scrubs a transaction in place. It has none of the tagging, counting or repeat logic of
// _before_send, and returns null only for input that is not an object.
Json _before_send_transaction(Json event) {
  if (!event.is_object()) return Json();
  for (const char* key : {"user", "server_name", "extra"}) event.erase(key);
  keep_safe_contexts(event);
  _sanitize_breadcrumbs(event);
  reduce_request(event);
  static const std::set<std::string> span_keys = {"http.status_code", "server.address", "http.request.method",
                                                  "http.response.status_code", "http.method"};
  static const std::set<std::string> methods = {"DELETE", "GET", "PUT", "HEAD", "POST", "PATCH", "OPTIONS"};
  auto spans = event.find("spans");
  if (spans == event.end() || !spans->is_array()) return event;
  for (Json& span : *spans) {
    if (!span.is_object()) continue;
    if (auto data = span.find("data"); data != span.end() && data->is_object()) {
      Json kept = Json::object();
      for (auto it = data->begin(); it != data->end(); ++it)
        if (span_keys.contains(it.key()) && is_scalar(it.value())) kept[it.key()] = it.value();
      *data = std::move(kept);
    }
    const std::string op = given_text(json::member(span, "op"));
    // The description of a subprocess span is replaced by its op, so details of the command do not
    // go out.
    if (op.starts_with("subprocess")) {
      span["description"] = op;
      continue;
    }
    const std::string description = given_text(json::member(span, "description"));
    // Looks for the form "METHOD url". For example, "get" followed by a URL becomes GET plus the
    // reduced URL, or just GET if nothing of the URL is left. Text without a space or a known
    // method is not treated as a request.
    const auto space = description.find(' ');
    if (space == std::string::npos) continue;
    std::string method = description.substr(0, space);
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!methods.contains(method)) continue;
    const std::string url = _url_without_private_parts(Json(description.substr(space + 1)));
    span["description"] = url.empty() ? method : method + " " + url;
  }
  return event;
}

}  // namespace pv::desktop_observability
