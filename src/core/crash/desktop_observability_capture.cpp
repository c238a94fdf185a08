// Critical captures, incident follow-ups, forwarding of trace events and the
// reporter of monitored operations.
#include <map>

#include "core/common/error.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/desktop_observability_internal.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/net/http_sessions.h"
#include "core/net/loopback_http.h"

namespace pv::desktop_observability {
namespace {

using Pair = std::pair<std::string, std::string>;

// Events that count as failures although their names have none of the endings has_failure_suffix
// looks for. Pairs must be written in normalized form, since forward_diagnostic_event looks them
// up after normalizing component and event.
const std::set<Pair>& failure_events() {
  static const std::set<Pair> pairs = {{"audio_engine", "live_transcription.invalid_task"},
                                       {"audio_engine", "transcribe.skipped.missing_capture_file"},
                                       {"main", "runtime.local_degraded"},
                                       {"main", "runtime.model_degraded"},
                                       {"main", "transcription.watchdog_recovered"},
                                       {"storage", "audio_jobs.corruption_recovered"},
                                       {"storage", "history.corruption_recovered"},
                                       {"translation", "qwen.item_fallback"},
                                       {"update", "install_blocked"}};
  return pairs;
}

// Failures that belong to ordinary use. The name ends in "timed_out" and so looks failed; this set
// stops the crash event, and the forwarder counts a rejected outcome instead.
const std::set<Pair>& expected_events() {
  static const std::set<Pair> pairs = {{"input_manager", "hotkey_capture.timed_out"}};
  return pairs;
}

// Events that never become a crash event from the forwarder, even when failed. They still leave a
// breadcrumb and reach the counters and the follow-up: "transcribe.byok_failed" is listed here and
// is also counted as a failed transcription through operation_events.
const std::set<Pair>& breadcrumb_only_events() {
  static const std::set<Pair> pairs = {{"audio_engine", "capture.setup_failed"},
                                       {"audio_engine", "capture.stream.open_failed"},
                                       {"audio_engine", "capture.stream.retry_failed"},
                                       {"audio_engine", "local_inference.recovery_failed"},
                                       {"audio_engine", "local_inference.request_failed"},
                                       {"audio_engine", "system_audio.loopback.open_failed"},
                                       {"audio_engine", "transcribe.byok_failed"},
                                       {"cloud_transcription", "live_encoding_fallback"},
                                       {"dictation_mode", "processing_completed"},
                                       {"main", "audio_engine.error"},
                                       {"main", "audio_file.result_drained"},
                                       {"main", "history.background_operation_failed"},
                                       {"main", "required_models.download_failed"},
                                       {"main", "runtime_integrity.fatal"},
                                       {"main", "system_audio.history_save_failed"},
                                       {"main", "transcription_model.delete_failed"},
                                       {"main", "transcription_model.download_failed"},
                                       {"main", "usage_saving.background_operation_failed"},
                                       {"openai_byok", "translation_failed"},
                                       {"setup_window", "audio_devices.load_failed"},
                                       {"setup_window", "models.apply_failed"},
                                       {"setup_window", "models.delete_failed"},
                                       {"setup_window", "models.download_failed"},
                                       {"setup_window", "qwen_models.activate_failed"},
                                       {"setup_window", "qwen_models.delete_failed"},
                                       {"setup_window", "qwen_models.download_failed"},
                                       {"setup_window", "qwen_models.operation_failed"},
                                       {"update", "silent_install.failed"},
                                       {"usage_ui", "cloud_quota.load_failed"}};
  return pairs;
}

// Maps a trace event to an operation and its outcome. The outcome "result" is a placeholder that
// result_outcome resolves from the payload. Both the operation counter and the incident follow-up
// read this table, so a new row affects both.
const std::map<Pair, Pair>& operation_events() {
  static const std::map<Pair, Pair> table = {
      {{"main", "transcription_model.activation_requested"}, {"model_activation", "started"}},
      {{"main", "transcription_model.activation_finished"}, {"model_activation", "result"}},
      {{"main", "model_source.change_blocked"}, {"model_source", "rejected"}},
      {{"main", "model_source.changed"}, {"model_source", "completed"}},
      {{"openai_byok", "key_change_blocked"}, {"byok_key_config", "rejected"}},
      {{"openai_byok", "key_configured"}, {"byok_key_config", "completed"}},
      {{"openai_byok", "model_selection_blocked"}, {"byok_model_selection", "rejected"}},
      {{"openai_byok", "model_selected"}, {"byok_model_selection", "completed"}},
      {{"audio_engine", "transcribe.byok_failed"}, {"transcription", "failed"}},
      {{"openai_byok", "translation_started"}, {"byok_translation", "started"}},
      {{"openai_byok", "translation_completed"}, {"byok_translation", "completed"}},
      {{"openai_byok", "translation_failed"}, {"byok_translation", "failed"}},
      {{"audio_engine", "transcribe.started"}, {"transcription", "started"}},
      {{"audio_engine", "transcribe.completed"}, {"transcription", "completed"}},
      {{"audio_engine", "transcribe.local_failed"}, {"transcription", "failed"}},
      {{"audio_engine", "transcribe.cloud_failed"}, {"transcription", "failed"}},
      {{"audio_engine", "transcribe.failed"}, {"transcription", "failed"}},
      {{"audio_engine", "transcribe.skipped.missing_capture_file"}, {"transcription", "failed"}},
      {{"audio_engine", "capture.requested"}, {"capture", "started"}},
      {{"audio_engine", "capture.start_failed"}, {"capture", "failed"}},
      {{"audio_engine", "capture.cancelled"}, {"capture", "cancelled"}},
      {{"audio_engine", "capture.stopped"}, {"capture", "completed"}},
      {{"audio_engine", "capture.runtime_failed"}, {"capture", "failed"}},
      {{"main", "audio_file.start_requested"}, {"file", "started"}},
      {{"main", "audio_file.result_drained"}, {"file", "result"}},
      {{"dictation_mode", "processing_requested"}, {"dictation_mode", "started"}},
      {{"dictation_mode", "processing_completed"}, {"dictation_mode", "result"}},
      {{"clipboard_text_writer", "write_started"}, {"clipboard", "started"}},
      {{"clipboard_text_writer", "write_completed"}, {"clipboard", "completed"}},
      {{"clipboard_text_writer", "write_failed"}, {"clipboard", "failed"}},
      {{"input_manager", "hotkeys.apply_started"}, {"hotkeys", "started"}},
      {{"input_manager", "hotkeys.applied"}, {"hotkeys", "completed"}},
      {{"input_manager", "hotkeys.apply_failed"}, {"hotkeys", "failed"}}};
  return table;
}

// Leaves the decision to is_given, unlike the comparisons with Json(true) and Json(false) below,
// which accept only the literal boolean.
bool truthy(const Json& payload, const char* key) { return is_given(json::member(payload, key)); }

// Cancellation is asked first, so a payload with both "cancelled" and "ok" true gives "cancelled".
// Without either flag the result is "failed".
std::string result_outcome(const Json& payload) {
  if (truthy(payload, "cancelled")) return "cancelled";
  return truthy(payload, "ok") ? "completed" : "failed";
}

// The endings without a dot also match inside a longer word group, as in "open_failed" or
// "read_timeout"; ".error" and ".fatal" need their dot, so "last_error" does not match.
bool has_failure_suffix(const std::string& event) {
  for (const char* suffix : {"failed", "unavailable", "timed_out", "timeout", ".error", ".fatal"})
    if (event.ends_with(suffix)) return true;
  return false;
}

// A null or foreign exception gives false, because the cast then yields null.
bool process_scan_reported(const std::exception* error) {
  const auto* pe = dynamic_cast<const pv::Error*>(error);
  return pe && json::member(pe->attributes(), "_parlovance_process_scan_reported") == Json(true);
}

// Covers both HTTP layers, each with its own way of naming a timeout: a kind for one, code strings
// for the other. Other failures of either layer give false.
bool is_request_timeout(const std::exception* error) {
  if (const auto* http = dynamic_cast<const HttpTransportError*>(error))
    return http->kind() == HttpTransportError::Kind::Timeout;
  if (const auto* loop = dynamic_cast<const LoopbackHttpError*>(error))
    return loop->code() == "connect_timeout" || loop->code() == "read_timeout";
  return false;
}

std::string follow_action_name(const Json& context) { return given_text(json::member(context, "action")); }

}  // namespace

std::pair<Json, Json> _capture_context(std::string_view component, std::string_view event, std::string_view code,
                                       const Json& payload) {
  // An unusable name is replaced by a fixed fallback rather than dropped, so tags and fingerprints
  // built from these always have a value.
  const std::string c = _normalized_code(Json(std::string(component)), "desktop");
  const std::string e = _normalized_code(Json(std::string(event)), "diagnostic_event");
  const std::string k = _normalized_code(Json(std::string(code)));
  Json tags = {{"parlovance.service", "desktop"},
               {"parlovance.component", c},
               {"parlovance.operation", e},
               {"parlovance.code", k},
               {"parlovance.environment", _environment()},
               {"parlovance.release", _release()}};
  // The payload is filtered before it is used to look up the action. The correlation fields are
  // added last and replace payload fields of the same name.
  Json context = _safe_diagnostic_data(payload);
  const Json correlation = desktop_incidents::action_context(c, e, context);
  for (auto it = correlation.begin(); it != correlation.end(); ++it) context[it.key()] = it.value();
  return {std::move(tags), std::move(context)};
}

// Merges diagnostics with the payload, turns expected failures into a counter, and otherwise sends
// the event under a temporary scope and records it as an incident. With a null error the code
// itself is sent as a message.
std::optional<std::string> capture_critical_exception(const std::exception* error, std::string_view component,
                                                      std::string_view event, std::string_view code,
                                                      const Json& payload) {
  if (!_initialized() || !_load_sdk()) return std::nullopt;
  // The payload is laid over the diagnostics, so a caller's "code" or "duration_ms" replaces the
  // one derived from the exception.
  Json merged = exception_diagnostics(error);
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = it.value();
  auto [tags, context] = _capture_context(component, event, code, merged);
  const std::string code_tag = tags["parlovance.code"].get<std::string>();
  // Read from the filtered context, so the root code found in the exception counts as well as one
  // given in the payload.
  const Json& root = json::member(context, "root_code");
  // An expected failure raises only the "outcome" counter; it opens no incident and leaves the
  // exception unmarked.
  if (_expected_failure(code_tag, root.is_string() ? std::optional(root.get<std::string>()) : std::nullopt)) {
    Json attributes = tags;
    attributes["outcome"] = "rejected";
    _count_metric("outcome", attributes);
    return std::nullopt;
  }
  try {
    auto client = crash::current_client();
    if (!client) return std::nullopt;
    // Tags, fingerprint and name are set on a copy of this thread's scope that ends with the
    // block, so the capture call must stay inside it and later events are unaffected.
    crash::IsolatedScope scope;
    for (auto it = tags.begin(); it != tags.end(); ++it) scope.set_tag(it.key(), it.value());
    // Messages group by component, operation and code alone. With an exception, "{{ default }}"
    // adds the service's own grouping, so different faults under one code stay apart.
    Json fingerprint = {"parlovance-desktop", tags["parlovance.component"], tags["parlovance.operation"], code_tag};
    if (error) fingerprint.push_back("{{ default }}");
    scope.set_fingerprint(fingerprint);
    const std::string event_name(event);
    // A name that already starts with "desktop." is kept as given. Otherwise "audio_engine" and
    // "transcribe.failed" give "desktop.audio_engine.transcribe.failed".
    scope.set_transaction_name(event_name.starts_with("desktop.")
                                   ? event_name
                                   : "desktop." + tags["parlovance.component"].get<std::string>() + "." +
                                         tags["parlovance.operation"].get<std::string>());
    if (!context.empty()) scope.set_context("parlovance", context);
    const std::optional<std::string> id =
        error ? client->capture_exception(*error) : client->capture_message(code_tag, "error");
    // Also runs when nothing was queued, with null in place of the identifier, so the failure is
    // still remembered locally. Marking the exception needs a real identifier.
    desktop_incidents::remember_incident(context, id ? Json(*id) : Json(), code_tag);
    if (id && error) mark_reported(error, *id);
    return id;
  } catch (...) {
    // Nothing thrown while scoping, sending or remembering reaches the caller, who is usually
    // handling a failure already.
    return std::nullopt;
  }
}

// Works in two stages: the event's name and payload are reduced to a few outcome fields, then
// these are merged into the action's incident and sent as an info message. The name tests form one
// chain, so only the first match supplies fields.
void _record_incident_followup(std::string_view component, std::string_view event, const Json& payload) {
  const Json context = desktop_incidents::action_context(component, event, payload);
  // Stops unless the context is correlated to an operation, as the incident is found by that
  // operation's action identifier.
  if (json::member(context, "correlation") != Json("operation")) return;
  Json fields = Json::object();
  const std::string name(event);
  if (name == "local_inference.recovery_completed") {
    fields["recovery"] = truthy(payload, "ready") ? "ready" : "failed";
  } else if (name == "transcription.finished" || name == "transcription.delivered") {
    // Only a literal true counts as text.
    const bool delivered = json::member(payload, "has_text") == Json(true);
    fields["result_delivered"] = delivered;
    fields["user_outcome"] = delivered ? "delivered" : "no_text";
    const Json& given = json::member(payload, "user_outcome");
    // A listed value from the payload replaces the derived outcome but not result_delivered: no
    // text with "saved" gives false and "saved". An unlisted value is ignored.
    for (const char* allowed : {"failed", "delivered", "saved", "no_text"})
      if (given == Json(allowed)) fields["user_outcome"] = given;
  } else if (name == "audio_file.result_drained") {
    fields["user_outcome"] = truthy(payload, "cancelled") ? "cancelled"
                             : truthy(payload, "ok")      ? "completed"
                                                          : "failed";
    // Whether the text arrived is stated only for a successful, saved result; otherwise the field
    // stays absent rather than false.
    if (truthy(payload, "ok") && json::member(payload, "result_saved") == Json(true))
      fields["result_delivered"] = json::member(payload, "has_text") == Json(true);
  } else if (name == "transcription_model.activation_finished") {
    // A superseded activation counts as cancelled even if it also reports ok.
    fields["user_outcome"] = truthy(payload, "superseded") ? "cancelled" : truthy(payload, "ok") ? "ready" : "failed";
  } else if (name == "transcription.watchdog_recovered") {
    // A recovery that has text sets no field, so the function ends without touching the incident.
    if (!truthy(payload, "has_text")) fields["user_outcome"] = "abandoned";
  } else if (const Json& given = json::member(payload, "operation_outcome");
             given == Json("rejected") || given == Json("completed") || given == Json("failed") ||
             given == Json("cancelled")) {
    // An outcome named by the payload goes before the table; MonitoredCall::completed relies on
    // this branch to report its success.
    fields["operation_outcome"] = given;
  } else if (auto it = operation_events().find({std::string(component), name}); it != operation_events().end()) {
    const std::string table = it->second.second;
    const std::string resolved = table == "result" ? result_outcome(payload) : table;
    // A start settles nothing, and events the table lists as "failed" add nothing here. A "result"
    // row can still give "failed": "processing_completed" with ok false does.
    if (resolved != "started" && table != "failed") fields["operation_outcome"] = resolved;
  }
  // Checked before the update, so an event without outcome fields, or one before start-up, leaves
  // the incident unchanged.
  if (fields.empty() || !_initialized()) return;
  // Without a matching incident there is nothing to follow up, which ends the path for operations
  // that never failed.
  const std::optional<Json> incident =
      desktop_incidents::update_incident(given_text(json::member(context, "action_id")), fields);
  if (!incident || !_load_sdk()) return;
  try {
    auto client = crash::current_client();
    if (!client) return;
    // The incident's fields are laid over the event's context, so the follow-up carries the merged
    // state.
    Json data = context;
    for (auto it = incident->begin(); it != incident->end(); ++it) data[it.key()] = it.value();
    // Uses the code the incident began with, not one of this event, so the follow-up can be
    // matched to the first failure.
    auto [tags, safe] = _capture_context(component, event, given_text(json::member(*incident, "initial_code")), data);
    crash::IsolatedScope scope;
    for (auto it = tags.begin(); it != tags.end(); ++it) scope.set_tag(it.key(), it.value());
    scope.set_tag("parlovance.record_type", "followup");
    scope.set_context("parlovance", safe);
    // Groups follow-ups by action name only, apart from the failures themselves.
    scope.set_fingerprint(Json{"parlovance-desktop", "incident-followup", follow_action_name(context)});
    client->capture_message("incident_followup", "info");
  } catch (...) {
    // The incident keeps the merge; only the follow-up is lost.
  }
}

void add_diagnostic_breadcrumb(std::string_view component, std::string_view event, const Json& payload) {
  if (!_initialized() || !_load_sdk()) return;
  try {
    // Filtered once and then shared by the local record and the client's breadcrumb, so both hold
    // the same data.
    Json data = _safe_diagnostic_data(payload);
    const Json correlation = desktop_incidents::action_context(component, event, data);
    for (auto it = correlation.begin(); it != correlation.end(); ++it) data[it.key()] = it.value();
    const std::string c = _normalized_code(Json(std::string(component)), "desktop");
    // Recorded locally first; an exception while adding the client's breadcrumb cannot undo it.
    desktop_diagnostics::record_diagnostic(c, _normalized_code(Json(std::string(event))), data);
    crash::add_breadcrumb(Json{{"category", "parlovance." + c},
                               {"message", _normalized_code(Json(std::string(event)), "diagnostic_event")},
                               {"level", "info"},
                               {"data", data}});
  } catch (...) {
    // A lost breadcrumb never reaches the caller.
  }
}

// Classifies one trace event and hands it on in a fixed order: breadcrumb, crash event, counters,
// follow-up. The flag failed and its exceptions decide only about the crash event; the counters
// work out their own outcome from the tables and the payload.
void forward_diagnostic_event(std::string_view component_in, std::string_view event_in, const Json& payload_in,
                              const std::exception* exception) {
  // Normalized before the key is built, because the tables are matched by exact text.
  const std::string component = _normalized_code(Json(std::string(component_in)), "desktop");
  const std::string event = _normalized_code(Json(std::string(event_in)), "diagnostic_event");
  const Pair key = {component, event};
  // Correlation goes in first and the event's own fields are laid over it, the reverse of
  // _capture_context, where correlation wins.
  Json payload =
      desktop_incidents::action_context(component, event, payload_in.is_object() ? payload_in : Json::object());
  if (payload_in.is_object())
    for (auto it = payload_in.begin(); it != payload_in.end(); ++it) payload[it.key()] = it.value();

  // Replaces the general code with its more specific root cause, so that the expected-failure
  // checks and counters below see the specific one.
  if (key == Pair{"audio_engine", "transcribe.local_failed"} &&
      json::member(payload, "code") == Json("local_transcription_unavailable") &&
      json::member(payload, "root_code") == Json("local_gpu_confirmation_required"))
    payload["code"] = "local_gpu_confirmation_required";

  // One sign is enough: an exception, a listed pair, a failure ending or a literal false in "ok".
  // A missing "ok" is not a failure.
  bool failed = exception || failure_events().contains(key) || has_failure_suffix(event) ||
                json::member(payload, "ok") == Json(false);
  // Overrides all the signs above, an exception included: a superseded task that threw leaves no
  // crash event.
  if (truthy(payload, "cancelled") || truthy(payload, "superseded") ||
      (key == Pair{"audio_engine", "voice_engine_failed"} && json::member(payload, "reason") == Json("engine_stopped")))
    failed = false;
  // Must come before the capture, whose scope copies this thread's breadcrumbs; placed later, the
  // event would lack its own last step.
  add_diagnostic_breadcrumb(component, event, payload);
  const bool launch = key == Pair{"audio_engine", "whisper_server.background_launch_failed"} ||
                      key == Pair{"audio_engine", "voice_engine_failed"};
  // The exception carries a mark that its process scan was already reported, so a second event for
  // the same launch failure is held back.
  if (launch && process_scan_reported(exception)) failed = false;
  const bool probe = key == Pair{"audio_engine", "whisper_server.startup_probe_failed"} ||
                     key == Pair{"audio_engine", "whisper_server.sync_startup_probe_failed"};
  // Only a timeout is let pass for these probes; a probe that fails in another way is still
  // captured.
  const bool retrying = probe && is_request_timeout(exception);
  bool own_key_reported = false;
  if ((key == Pair{"main", "audio_file.failed"} || key == Pair{"dictation_mode", "processing_failed"}) && failed &&
      exception) {
    // Diagnostics are built only for these two events. Both ends of the chain are tested, as a
    // wrapper may have a code of its own while the root has the "openai_" one.
    const Json d = exception_diagnostics(exception);
    own_key_reported = given_text(json::member(d, "code")).starts_with("openai_") ||
                       given_text(json::member(d, "root_code")).starts_with("openai_");
  }

  if (failed && !retrying && !expected_events().contains(key) && !breadcrumb_only_events().contains(key) &&
      !own_key_reported) {
    // Falls back to the event name twice, when the payload has no code and when its code is
    // malformed: "hotkeys.apply_failed" without a code is sent under that name.
    std::string code = _normalized_code(Json(truthy(payload, "code") ? given_text(payload["code"]) : event), event);
    if (key == Pair{"main", "transcription_model.activation_finished"}) {
      // This event gets one of two fixed codes whatever the payload said. Writing it back to the
      // payload keeps the counter and the follow-up below in step with the crash event.
      code = json::member(payload, "reason") == Json("recording_active") ? "local_model_operation_busy"
                                                                         : "transcription_model_activation_failed";
      payload["code"] = code;
    }
    capture_critical_exception(exception, component, event, code, payload);
  }

  if (auto it = operation_events().find(key); it != operation_events().end()) {
    std::string outcome = it->second.second;
    if (outcome == "result") outcome = result_outcome(payload);
    // Replaces the table's outcome, even "failed". "discard" is read only here, so it changes the
    // count but does not hold back a crash event.
    if (truthy(payload, "discard") || truthy(payload, "cancelled") || truthy(payload, "superseded"))
      outcome = "cancelled";
    const Json& root = json::member(payload, "root_code");
    // Applies the same test as capture_critical_exception, so an expected failure is counted as
    // "rejected" here too.
    if (outcome == "failed" &&
        _expected_failure(given_text(json::member(payload, "code")),
                          root.is_string() ? std::optional(root.get<std::string>()) : std::nullopt))
      outcome = "rejected";
    Json attributes = {{"parlovance.operation", it->second.first},
                       {"outcome", outcome},
                       {"mode", truthy(payload, "mode") ? payload["mode"] : Json("unknown")}};
    if (outcome == "rejected" || outcome == "failed") {
      // Takes the payload's code first. Without one, a rejection uses its reason and a failure its
      // event name, so "capture.start_failed" is its own code; a rejection with no reason is
      // counted without a code.
      Json source = truthy(payload, "code") ? payload["code"]
                    : outcome == "rejected" ? json::member(payload, "reason")
                                            : Json(event);
      if (is_given(source)) attributes["parlovance.code"] = _normalized_code(Json(given_text(source)));
    }
    _count_metric("operation", attributes);
  }
  // These events never reach capture_critical_exception, which counts other rejections, so they
  // are counted here.
  if (expected_events().contains(key))
    _count_metric("outcome",
                  Json{{"parlovance.component", component}, {"parlovance.operation", event}, {"outcome", "rejected"}});
  // Has no row in operation_events and needs its own counter.
  if (key == Pair{"audio_engine", "local_inference.recovery_completed"})
    _count_metric("recovery", Json{{"parlovance.operation", "local_transcription"},
                                   {"outcome", truthy(payload, "ready") ? "recovered" : "failed"}});
  // Runs last, so an incident remembered by the capture above can already be found.
  _record_incident_followup(component, event, payload);
}

// ---- monitored operations ----

namespace {

// Spans one monitored call: construction counts the start and opens scope and transaction,
// completed or failed reports the end, and destruction sends the transaction. Scopes belong to a
// thread, so the object must be destroyed on the thread that created it.
class MonitoredCall : public monitored_operation::CallScope {
 public:
  MonitoredCall(std::shared_ptr<crash::Client> client, std::string_view name, std::string_view op, const Json& args)
      : _name(name), _op(op), _context(_safe_diagnostic_data(args)) {
    _attributes = Json{{"parlovance.operation", _normalized_code(Json(_name))}, {"parlovance.component", _op}};
    // Present only if the filter let "operation" through.
    if (_context.contains("operation")) _attributes["parlovance.request_operation"] = _context["operation"];
    Json started = _attributes;
    started["outcome"] = "started";
    // Counted before the guarded block, so a call whose scope or transaction cannot be set up
    // still has its start.
    _count_metric("operation", started);
    try {
      // The scope stays open until destruction, so events captured during the call inherit its
      // tags and context.
      _scope.emplace();
      for (auto it = _attributes.begin(); it != _attributes.end(); ++it) _scope->set_tag(it.key(), it.value());
      _scope->set_context("parlovance", _context);
      _transaction = client->start_transaction(_normalized_code(Json(_name)), _normalized_code(Json(_op)));
    } catch (...) {
      // The call goes on without scope or transaction.
    }
  }

  ~MonitoredCall() override {
    // An exception leaving a destructor would end the process. The transaction finishes here,
    // after failed has had the chance to set its status.
    try {
      if (_transaction) _transaction->finish();
    } catch (...) {
    }
  }

  void completed(std::int64_t) override {
    Json attributes = _attributes;
    attributes["outcome"] = "completed";
    _count_metric("operation", attributes);
    try {
      Json payload = _context;
      // Selects the payload branch of _record_incident_followup, which lets a later success close
      // the story of an earlier failure of the same action.
      payload["operation_outcome"] = "completed";
      _record_incident_followup(_op, _name, payload);
    } catch (...) {
    }
  }

  void failed(const std::exception_ptr& error, std::int64_t elapsed_ms) override {
    // Points into the object held by error. If it is null, the diagnostics are empty, the code
    // becomes "operation_failed" and a message is sent instead of an exception.
    const std::exception* e = held_exception(error);
    const Json diagnostics = exception_diagnostics(e);
    std::string code = given_text(json::member(diagnostics, "code"));
    // The outermost code is preferred, then the root's, then a fixed one, so the counters and the
    // event always have a code.
    if (code.empty()) code = given_text(json::member(diagnostics, "root_code"));
    if (code.empty()) code = "operation_failed";
    const Json& root = json::member(diagnostics, "root_code");
    // Cancellation is tested first, so a cancelled call is not counted as rejected even if its
    // code is an expected one.
    const std::string outcome =
        cancelled(error, e) ? "cancelled"
        : _expected_failure(code, root.is_string() ? std::optional(root.get<std::string>()) : std::nullopt) ? "rejected"
                                                                                                            : "failed";
    Json attributes = _attributes;
    attributes["outcome"] = outcome;
    _count_metric("operation", attributes);
    // Counted here because a rejected call skips capture_critical_exception, which would otherwise
    // raise this counter.
    if (outcome == "rejected") {
      Json rejected = _attributes;
      rejected["parlovance.code"] = code;
      rejected["outcome"] = outcome;
      _count_metric("outcome", rejected);
    }
    if (outcome == "failed") {
      Json payload = _context;
      payload["duration_ms"] = elapsed_ms;
      // Runs while _scope is open, so the event also carries the call's own tags.
      capture_critical_exception(e, _op, _name, code, payload);
    }
    try {
      if (_transaction)
        _transaction->set_status(outcome == "cancelled"  ? "cancelled"
                                 : outcome == "rejected" ? "permission_denied"
                                                         : "internal_error");
    } catch (...) {
    }
  }

 private:
  // Accepts either a cancellation type known to the monitor or an error that carries a "cancelled"
  // attribute.
  static bool cancelled(const std::exception_ptr& error, const std::exception* e) {
    if (monitored_operation::is_cancelled(error)) return true;
    const auto* pe = dynamic_cast<const pv::Error*>(e);
    return pe && is_given(json::member(pe->attributes(), "cancelled"));
  }

  std::string _name;
  std::string _op;
  Json _context;
  // The tags shared by the counts of this call; it is copied before an outcome is added, so one
  // count never leaks into the next.
  Json _attributes;
  // Optional because entering the scope may throw; the call then goes on without it.
  std::optional<crash::IsolatedScope> _scope;
  std::shared_ptr<crash::Transaction> _transaction;
};

class MonitoredReporter : public monitored_operation::Reporter {
 public:
  // Null means the call runs unmonitored, which is the case before start-up or without a client.
  // The client is used only to start the transaction and is not kept.
  std::unique_ptr<monitored_operation::CallScope> begin(std::string_view name, std::string_view op,
                                                        const Json& context) override {
    if (!_initialized() || !_load_sdk()) return nullptr;
    auto client = crash::current_client();
    if (!client) return nullptr;
    return std::make_unique<MonitoredCall>(std::move(client), name, op, context);
  }
};

}  // namespace

// The reporter has no state of its own; what belongs to a call lives in its MonitoredCall, so
// overlapping calls do not share data through it.
std::shared_ptr<monitored_operation::Reporter> make_monitored_reporter() {
  return std::make_shared<MonitoredReporter>();
}

}  // namespace pv::desktop_observability
