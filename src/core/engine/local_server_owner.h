#pragma once
// What the start of a live local request uses of the engine that owns the
// recognition server. AudioEngine implements it; the crash-reporting
// self-test drives it through a substitute.
#include <QString>
#include <cstdint>
#include <exception>
#include <optional>

#include "core/common/clock.h"
#include "core/common/json.h"

namespace pv {

class LocalServerOwner {
 public:
  virtual ~LocalServerOwner() = default;

  // The error of the last failed server launch, if any.
  virtual std::exception_ptr last_server_start_error() const = 0;
  // The running server's model, else the configured one ("" when none).
  virtual QString live_model_path() = 0;
  // Before a live request of capture_session_id: true when a ready server
  // runs, after a self-heal if need be.
  virtual bool ensure_server_available(std::int64_t capture_session_id) = 0;
  virtual bool trace_and_recover_local_request_failure(std::exception_ptr error, const QString& code,
                                                       const QString& phase, double request_started_at,
                                                       std::int64_t capture_session_id, const Json& context,
                                                       std::optional<double> awake_started_at, bool notify_user) = 0;
  virtual const Clock& inference_clock() const = 0;
  virtual std::optional<double> inference_awake_time() const = 0;
};

namespace local_server_owner {

// The start of a live local request: times, read time-out and diagnostic
// context. Throws LocalWhisperInferenceError("local_transcription_unavailable",
// "startup"), caused by the last launch error, when no server is available.
struct LiveRequestStart {
  double started = 0;
  std::optional<double> awake_started;
  int read_timeout = 0;
  Json context = Json::object();
};
LiveRequestStart start_live_request(LocalServerOwner& engine, const QString& wav_path, const QString& response_format,
                                    std::int64_t capture_session_id, std::optional<double> read_timeout_seconds,
                                    bool vad_enabled, const Json& diagnostic_context, bool notify_user);

}  // namespace local_server_owner
}  // namespace pv
