#pragma once
// The crash client's transport that keeps reports on disk in the trace
// folder until the crash service accepts them.
#include <QString>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/crash/envelope_client.h"

namespace pv {

// The crash-report transport that keeps every error or fatal event on disk
// until the service accepts it, and sends leftovers again when constructed.
class DiagnosticTransport : public EnvelopeTransport {
 public:
  static constexpr std::int64_t MAX_REPORT_BYTES = 262144;
  static constexpr std::int64_t MAX_REPORT_AGE_SECONDS = 604800;
  static constexpr std::size_t MAX_REPORT_FILES = 20;
  static constexpr std::size_t CONFIRMED_LIMIT = 20;

  // options: the client's option record (reads "dsn"). clock: the wall clock
  // of the age limit (the system clock when null). requests: the HTTP road
  // of the sends; empty: in this process.
  explicit DiagnosticTransport(const Json& options, const Clock* clock = nullptr, RequestsProvider requests = {});
  ~DiagnosticTransport() override;

  void capture_envelope(const Envelope& envelope) override;
  void on_response(int status, const Envelope* envelope) override;

  // The pending file of an event identifier; nullopt when the folder is
  // unknown or the identifier is not 32 lower-case hex digits.
  std::optional<QString> _pending_path(const Json& event_id) const;
  // True when the report is still on disk or the service accepted it.
  bool retained_or_delivered(const std::string& event_id) const;
  std::optional<QString> pending_dir() const { return _pending_dir; }

 private:
  void sweep(const Clock& clock);
  void prune_locked();

  std::optional<QString> _pending_dir;
  std::recursive_mutex _pending_lock;
  mutable std::mutex _confirmed_lock;
  std::deque<std::string> _confirmed;
};

}  // namespace pv
