/*
 * Ties diagnostic events to the user action they came from and keeps what is known about failed
 * actions. A scope installs an action context on its thread, and events raised there pick that
 * context up; others derive an identifier from a job, session or request value. Aliases connect
 * such derived identifiers to contexts that scopes installed earlier. When a failure is
 * remembered, its incident is stored under the action identifier, then merged into the records
 * built later. The tables and run identifier are shared under one lock, while the current action
 * is per thread.
 */
#include "core/diagnostics/desktop_incidents.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"

namespace pv::desktop_incidents {

std::string new_identifier() {
  std::array<unsigned char, 16> bytes{};
  try {
    const QByteArray random = digest::random_bytes(static_cast<int>(bytes.size()));
    std::copy(random.begin(), random.end(), bytes.begin());
  } catch (const Error&) {
    // The identifier only needs to be unique, not secret.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble and keeps the random low half: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the two variant bits to binary 10, so 0x12 becomes 0x92 and 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  char buf[3];
  for (unsigned char b : bytes) {
    // Zero padding keeps two digits per byte (10 gives "0a"); without it the text could fall short
    // of the 32 characters is_identifier demands. The buffer's third char holds the terminator.
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

namespace {

using Table = std::vector<std::pair<std::string, Json>>;

// Guards the run identifier, the alias table and the incident table.
struct State {
  std::recursive_mutex lock;
  std::string run_id = new_identifier();
  Table aliases;
  Table incidents;
};

State& state() {
  static State s;
  return s;
}

// Needs no lock, since each thread sees its own copy; work handed to another thread doesn't
// inherit it.
thread_local std::optional<Json> t_current_action;

using loose_value::tests_empty;

// Strings come back without quotes, so the string "7" and the integer 7 give the same text and
// therefore the same identity.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return json_writer::python_float_repr(value.get<double>());
  return value.dump();
}

Json make_context(const Json& action, const std::string& action_id, const Json& correlation) {
  return Json{{"action", action}, {"action_id", action_id}, {"correlation", correlation}, {"run_id", run_id()}};
}

// Linear search. Callers hold the state lock for as long as they use the iterator.
Table::iterator find(Table& table, const std::string& key) {
  return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == key; });
}

// Stores value under key at the newest end, dropping the oldest over limit.
Json& put_newest(Table& table, const std::string& key, Json value, std::size_t limit) {
  // An existing key is erased and appended again, so storing also renews its age. With a limit of
  // 128, a 129th distinct key pushes out the entry at the front. The returned reference holds only
  // until the table next changes, so use it under the lock.
  auto it = find(table, key);
  if (it != table.end()) table.erase(it);
  table.emplace_back(key, std::move(value));
  while (table.size() > limit) table.erase(table.begin());
  return table.back().second;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<Json> alias_for(const std::string& identity) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  auto it = find(s.aliases, identity);
  if (it == s.aliases.end() || tests_empty(it->second)) return std::nullopt;
  return it->second;
}

void copy_outcome_fields(Json& target, const Json& source) {
  for (const char* key : {"audio_preserved", "user_outcome", "result_delivered", "recovery"})
    if (source.contains(key)) target[key] = source[key];
  // Runs after the loop, so recovery_ready overrides a plain recovery value in the same source.
  if (source.contains("recovery_ready"))
    target["recovery"] = tests_empty(source["recovery_ready"]) ? "failed" : "ready";
}

}  // namespace

// Identities hash the run identifier, so the same job gets a new one after a reset. Contexts
// already installed on threads are untouched and keep the old run_id.
void reset_incidents() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.run_id = new_identifier();
  s.aliases.clear();
  s.incidents.clear();
}

std::string run_id() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.run_id;
}

bool is_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Deterministic within a run: the same action and value give the same identifier with nothing
// stored. The result has the form is_identifier accepts.
std::string _identity(std::string_view action, const Json& value) {
  const std::string text = run_id() + ":" + std::string(action) + ":" + value_text(value);
  return digest::sha256_hex(QByteArray::fromStdString(text)).left(32).toStdString();
}

std::optional<Json> current_action() { return t_current_action; }

Json action_context(std::string_view component, std::string_view event, const Json& data) {
  const std::optional<Json> current = t_current_action;
  std::string name;
  if (event.starts_with("audio_file."))
    name = "file";
  else if (event.starts_with("transcription_model."))
    name = "model_activation";
  else if (!tests_empty(json::member(data, "session_id")))
    name = "transcription";
  else
    name = std::string(component);

  // An explicit identifier outranks the thread's action, which may still lend its name when data
  // has none.
  if (const Json& supplied = json::member(data, "action_id"); is_identifier(supplied)) {
    Json action = name;
    if (!tests_empty(json::member(data, "action")))
      action = json::member(data, "action");
    else if (current && !tests_empty(json::member(*current, "action")))
      action = json::member(*current, "action");
    const Json correlation = data.contains("correlation") ? data["correlation"] : Json("operation");
    return make_context(action, supplied.get<std::string>(), correlation);
  }
  if (current) return *current;

  Json value;
  // A job identifier counts only for file events; session_id and then request_id are the
  // fallbacks.
  if (name == "file") value = json::member(data, "job_id");
  if (tests_empty(value)) value = json::member(data, "session_id");
  if (tests_empty(value)) value = json::member(data, "request_id");
  if (!tests_empty(value)) {
    const std::string identity = _identity(name, value);
    // If a scope already bound this value to a context, the event joins that action instead of
    // starting a separate one.
    if (auto alias = alias_for(identity)) return *alias;
    return make_context(name, identity, "operation");
  }
  // The fixed empty value gives uncorrelated events one shared identifier per run.
  return make_context("launch", _identity("launch", ""), "launch");
}

Json incident_state(const std::string& action_id) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  auto it = find(s.incidents, action_id);
  return it == s.incidents.end() ? Json::object() : it->second;
}

std::optional<Json> remember_incident(const Json& context, const Json& event_id, const std::string& code) {
  if (!is_identifier(event_id)) return std::nullopt;
  const Json& id = json::member(context, "action_id");
  // A null identifier would otherwise become the key "null", shared by unrelated actions.
  if (id.is_null()) throw pv::Error("missing_action_id", "An action context carries no action_id.");
  const std::string action_id = value_text(id);
  auto& s = state();
  std::lock_guard guard(s.lock);
  auto it = find(s.incidents, action_id);
  // The first failure wins: if event A is remembered and event B follows for the same action,
  // related_event_id and initial_code stay those of A, and only outcome fields are refreshed.
  Json incident = it != s.incidents.end() ? it->second : Json{{"related_event_id", event_id}, {"initial_code", code}};
  copy_outcome_fields(incident, context);
  return put_newest(s.incidents, action_id, std::move(incident), INCIDENT_LIMIT);
}

// Overwrites any key given, but leaves the incident's place in the table, so an update does not
// delay its eviction.
std::optional<Json> update_incident(const std::string& action_id, const Json& fields) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  auto it = find(s.incidents, action_id);
  if (it == s.incidents.end()) return std::nullopt;
  if (fields.is_object())
    for (auto f = fields.begin(); f != fields.end(); ++f) it->second[f.key()] = f.value();
  return it->second;
}

Json build_incident(const Json& context, const Json& data, std::string_view event, bool followup) {
  const Json& id = json::member(context, "action_id");
  if (id.is_null()) throw pv::Error("missing_action_id", "An action context carries no action_id.");
  Json record = context.is_object() ? context : Json::object();
  record["schema_version"] = DIAGNOSTIC_VERSION;
  if (!tests_empty(json::member(data, "phase")))
    record["stage"] = json::member(data, "phase");
  else if (!tests_empty(json::member(data, "stage")))
    record["stage"] = json::member(data, "stage");
  else
    record["stage"] = std::string(event);
  // Defaults go in first; remembered state and then data overwrite them, so the newest knowledge
  // wins.
  record["user_outcome"] = "unknown";
  record["recovery"] = "unknown";
  const Json state_fields = incident_state(value_text(id));
  for (auto it = state_fields.begin(); it != state_fields.end(); ++it) record[it.key()] = it.value();
  if (data.is_object()) {
    for (const char* key : {"user_outcome", "recovery", "audio_preserved", "result_delivered", "cause_event_id"})
      if (data.contains(key)) record[key] = data[key];
    if (data.contains("recovery_ready")) record["recovery"] = tests_empty(data["recovery_ready"]) ? "failed" : "ready";
    for (const char* key : {"code", "root_code", "root_error_type", "root_errno", "root_winerror", "server_exit_code",
                            "native_exception_code", "termination_confirmed", "operation_outcome"})
      if (data.contains(key)) record[key] = data[key];
  }
  record["record_type"] = followup ? "followup" : "failure";
  return record;
}

// Exceptions are swallowed so that diagnostics can't stop the operation. If one strikes before the
// context is installed, the thread's action stays as it was.
CorrelatedScope::CorrelatedScope(std::string_view action, std::string_view argument, const Json& call_fields,
                                 const JobLookup& job_lookup) noexcept {
  try {
    Json value;
    if (!argument.empty()) value = json::member(call_fields, argument);
    Json supplied_id;
    if (const Json& capture = json::member(call_fields, "capture"); capture.is_object())
      supplied_id = json::member(capture, "action_id");
    Json supplied_action = std::string(action);
    if (value.is_object()) {
      // An object argument replaces the identifier taken from capture, even when it has none
      // itself.
      supplied_id = json::member(value, "action_id");
      const Json& named = json::member(value, "action");
      if (named == "transcription" || named == "file" || named == "model_activation") supplied_action = named;
      value = Json(json::member(value, "job_id"));
    }
    // Swapping a request value for its job lets calls naming either one share an identity; an
    // empty answer keeps the original value.
    if (action == "file" && !tests_empty(value) && job_lookup) {
      const Json job = job_lookup(value);
      if (!tests_empty(job)) value = job;
    }
    const std::optional<Json> parent = t_current_action;

    if (is_identifier(supplied_id)) {
      // Only this branch uses the action name found in the argument; the others use the caller's.
      _context = make_context(supplied_action, supplied_id.get<std::string>(), "operation");
    } else if (parent && tests_empty(value)) {
      // A nested call with no value of its own joins the enclosing action; one with a value is
      // correlated by that value instead.
      _context = *parent;
    } else {
      _context = make_context(std::string(action), tests_empty(value) ? new_identifier() : _identity(action, value),
                              "operation");
      if (!tests_empty(value))
        if (auto alias = alias_for(_identity(action, value))) _context = *alias;
    }
    // The old action must be saved before it is overwritten, and the flag is set last so the
    // destructor restores only after a completed install.
    _previous = t_current_action;
    t_current_action = _context;
    _installed = true;

    if (!tests_empty(value)) {
      const std::string identity = _identity(action, value);
      auto& s = state();
      std::lock_guard guard(s.lock);
      // Lets later events find this context by value: a file call with identifier X and job 7
      // makes a later event naming only job 7 resolve to X.
      put_newest(s.aliases, identity, _context, ALIAS_LIMIT);
    }
  } catch (...) {
  }
}

// Nested scopes must end in reverse order, on the thread that created them, or a stale action
// would be restored.
CorrelatedScope::~CorrelatedScope() {
  if (_installed) t_current_action = _previous;
}

void CorrelatedScope::annotate(pv::Error& error) const noexcept {
  try {
    if (tests_empty(_context)) return;
    auto& attrs = error.attributes();
    auto it = attrs.find("_parlovance_action");
    // As an error passes outward through nested scopes, the innermost context stays attached.
    if (it != attrs.end() && !tests_empty(*it)) return;
    attrs["_parlovance_action"] = _context;
  } catch (...) {
  }
}

}  // namespace pv::desktop_incidents
