#pragma once
// Whether a failed network operation means the network is gone ("offline"),
// a remote service is down or refusing load ("service_unavailable"), or no
// connectivity problem at all (""), and the application's current
// connectivity state, which every change request writes to the trace.
#include <exception>
#include <string>
#include <string_view>

namespace pv {

namespace connectivity {

// Reason words that are never a connectivity problem, tested first.
extern const char* const NON_CONNECTIVITY_REASONS[1];
extern const char* const OFFLINE_REASONS[5];
extern const char* const SERVICE_UNAVAILABLE_REASONS[3];

// Trimmed, lower-cased, "-" and each single space turned into "_".
std::string _clean_reason(std::string_view value);

// Classifies a failure from a reason word, an error and an HTTP status. The
// error's properties are read from a pv::Error: code(), what(), and the
// attributes "reason", "status_code" and "detail"; its cause is read the
// same way. Any other exception offers only its message. Any thread.
std::string connectivity_issue(std::string_view reason = {}, const std::exception* error = nullptr,
                               int status_code = 0);

}  // namespace connectivity

struct ConnectivitySnapshot {
  std::string state = "unknown";  // "unknown", "online", "offline", "service_unavailable"
  std::string access = "full";    // "local_only" while offline or service_unavailable
  std::string reason;
  bool retryable = false;
  std::string source;

  bool operator==(const ConnectivitySnapshot&) const = default;
};

// The application's connectivity state. UI thread only: it holds no lock.
class ConnectivityController {
 public:
  ConnectivityController() = default;

  ConnectivitySnapshot snapshot() const;
  ConnectivitySnapshot mark_online(std::string_view source = {});
  ConnectivitySnapshot mark_failure(std::string_view reason = {}, const std::exception* error = nullptr,
                                    int status_code = 0, std::string_view source = {});

 private:
  ConnectivitySnapshot _publish() const;

  std::string _state = "unknown";
  std::string _reason;
  std::string _source;
};

}  // namespace pv
