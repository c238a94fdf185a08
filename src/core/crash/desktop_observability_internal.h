#pragma once
// Shared inside the desktop_observability module only.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/common/json.h"
#include "core/crash/monitored_operation.h"

namespace pv::desktop_observability {

struct ModuleState {
  std::recursive_mutex lock;  // _STATE_LOCK: flags' writes and the two tables below
  std::atomic<bool> initialized{false};
  std::atomic<bool> session_started{false};
  std::mutex names_lock;  // guards environment and release
  std::string environment = "production";
  std::string release;
  // Error key (its JSON text) -> (monotonic seconds, event id).
  std::map<std::string, std::pair<double, std::string>> sent_error_keys;
  std::set<std::string> failed_session_keys;
};

ModuleState& state();
double monotonic_now();
// Python-like text of a value: "" for null, "True"/"False", else JSON text.
std::string given_text(const Json& value);
// Present and not null, false, zero or empty.
bool is_given(const Json& value);
// The first chars characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t chars);
// Writes the reported event's identifier on a pv::Error (no-op otherwise).
void mark_reported(const std::exception* error, const std::string& event_id);
// The error's "_parlovance_event_id" when given.
bool has_marker(const std::exception* error);
// The reporter installed into monitored_operation at start-up.
std::shared_ptr<monitored_operation::Reporter> make_monitored_reporter();

}  // namespace pv::desktop_observability
