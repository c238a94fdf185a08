#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_media.h"

namespace pv {

void AudioEngine::_init_inference_state(const AudioEngineConfig& config) {
  cloud_transcription_service = config.cloud_transcription_service;
  openai_byok_service = config.openai_byok_service;
  history_enabled = config.history_enabled;
}

void AudioEngine::set_model_source(const QString& source) {
  const bool known = source == QLatin1String("local") || source == QLatin1String("cloud") ||
                     source == QLatin1String("byok_openai");
  _model_source.set(known ? source : QStringLiteral("local"));
}

void AudioEngine::_cancel_translation_model_preload_request(const QString&) {
  // The engine has no translation preload coordinator to tell.
}

void AudioEngine::_translation_preload_activity_changed() {
  // The engine has no translation preload coordinator to tell.
}

bool AudioEngine::enqueue_live_transcription(LiveCapture capture, std::int64_t capture_session_id,
                                             bool translation_allowed,
                                             std::optional<GlossarySnapshot> glossary_snapshot) {
  if (_live_transcription_stop_event.load() || !is_running.load()) {
    if (capture.cloud_encoder) capture.cloud_encoder->close();
    history_media::delete_live_capture_wav(capture.wav_path);
    return false;
  }
  if (capture.chunk_count == 0) {
    diag_trace::trace_event("audio_engine", "live_transcription.skipped.empty_buffer",
                            {{"session_id", capture_session_id}});
    emit text_recognized(capture_session_id, QString());
    return false;
  }
  _live_transcription_queue.put(
      LiveTranscriptionTask{std::move(capture), capture_session_id, translation_allowed, std::move(glossary_snapshot)});
  return true;
}

std::optional<bool> AudioEngine::_preserve_failed_live_capture(FailedLiveCapture& capture, std::int64_t session_id) {
  if (!failed_live_capture_handler) return false;
  try {
    return failed_live_capture_handler(capture, session_id);
  } catch (const std::exception& e) {
    diag_trace::trace_exception("audio_engine", "capture.recovery_failed", "capture_recovery_failed", &e,
                                {{"session_id", session_id}});
  } catch (...) {
    diag_trace::trace_exception("audio_engine", "capture.recovery_failed", "capture_recovery_failed", nullptr,
                                {{"session_id", session_id}});
  }
  return false;
}

}  // namespace pv
