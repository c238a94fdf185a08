// AudioEngine as the owner of the recognition server, for the start of a
// live local request.
#include "core/engine/audio_engine.h"

namespace pv {

// Hands out the error last stored through _record_server_start_error.
std::exception_ptr AudioEngine::last_server_start_error() const { return _last_server_start_error.get(); }

// The model of the current server takes precedence over the chosen one. After a deferred model
// change the server still has the old model loaded, and a live request runs on that. The chosen
// path is used only when no server model is recorded.
QString AudioEngine::live_model_path() {
  const std::optional<QString> current = _server_snapshot().model_path;
  return current && !current->isEmpty() ? *current : transcription_model_path.get();
}

bool AudioEngine::ensure_server_available(std::int64_t capture_session_id) {
  return _ensure_server_available(capture_session_id);
}

// Passes everything on unchanged; request_started_at should come from inference_clock() so that
// both sides measure alike.
bool AudioEngine::trace_and_recover_local_request_failure(std::exception_ptr error, const QString& code,
                                                          const QString& phase, double request_started_at,
                                                          std::int64_t capture_session_id, const Json& context,
                                                          std::optional<double> awake_started_at, bool notify_user) {
  return _trace_and_recover_local_request_failure(error, code, phase, request_started_at, capture_session_id, context,
                                                  awake_started_at, notify_user);
}

const Clock& AudioEngine::inference_clock() const { return *_inference_clock; }

// May be empty, so callers must cope without an awake time.
std::optional<double> AudioEngine::inference_awake_time() const { return _awake_time(); }

}  // namespace pv
