#pragma once
// Action correlation and incidents: every user-visible operation gets an
// action identifier that all its diagnostics share within one run, and the
// first critical failure of an action is remembered so follow-ups link to it.
// Everything here lives in memory.
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv::desktop_incidents {

inline constexpr int DIAGNOSTIC_VERSION = 3;
inline constexpr std::size_t ALIAS_LIMIT = 128;
inline constexpr std::size_t INCIDENT_LIMIT = 128;

// Draws a new run identifier and empties the alias and incident tables.
void reset_incidents();
// The current run identifier (32 lower-case hex digits).
std::string run_id();
// SHA-256 of "<run id>:<action>:<value>", first 32 hex digits.
std::string _identity(std::string_view action, const Json& value);
// A random version-4 UUID as 32 lower-case hex digits.
std::string new_identifier();
// True for exactly 32 lower-case hex digits.
bool is_identifier(const Json& value);
// The calling thread's current action, if a correlated call is running.
std::optional<Json> current_action();

// The action context an event belongs to (a new record).
Json action_context(std::string_view component, std::string_view event, const Json& data);

// Remembered incident state, or {} when none.
Json incident_state(const std::string& action_id);
// Records a critical failure reported under event_id; nullopt when event_id
// is not an identifier.
std::optional<Json> remember_incident(const Json& context, const Json& event_id, const std::string& code);
// Merges follow-up fields into a remembered incident; nullopt when none.
std::optional<Json> update_incident(const std::string& action_id, const Json& fields);
// The incident record attached to a crash event.
Json build_incident(const Json& context, const Json& data, std::string_view event, bool followup = false);

// Looks a request identifier up in the owner's request-to-job table; returns
// the job identifier or an empty value.
using JobLookup = std::function<Json(const Json& request_value)>;

// Installs the context of one correlated call on the calling thread and
// restores the previous one when destroyed. Never throws.
class CorrelatedScope {
 public:
  // call_fields: the operation's arguments as the caller passed them, by
  // name (a defaulted argument is left out); argument names the
  // correlating one ("" for none).
  CorrelatedScope(std::string_view action, std::string_view argument, const Json& call_fields,
                  const JobLookup& job_lookup = {}) noexcept;
  ~CorrelatedScope();
  CorrelatedScope(const CorrelatedScope&) = delete;
  CorrelatedScope& operator=(const CorrelatedScope&) = delete;

  const Json& context() const noexcept { return _context; }
  // Attaches the context as "_parlovance_action" unless the error carries one.
  void annotate(pv::Error& error) const noexcept;

 private:
  Json _context;
  std::optional<Json> _previous;
  bool _installed = false;
};

// Runs operation under the correlated context of action; its result and
// exceptions pass unchanged, an escaping pv::Error carries the context.
template <class Operation>
decltype(auto) correlated_action(std::string_view action, std::string_view argument, const Json& call_fields,
                                 Operation&& operation, const JobLookup& job_lookup = {}) {
  CorrelatedScope scope(action, argument, call_fields, job_lookup);
  try {
    return std::forward<Operation>(operation)();
  } catch (pv::Error& error) {
    scope.annotate(error);
    throw;
  }
}

}  // namespace pv::desktop_incidents
