#include "core/recording/audio_engine_recording.h"

#include "core/engine/audio_engine.h"
#include "core/history/history_service.h"

namespace pv {

bool AudioEngineRecording::is_recording() const { return _engine.recording_active(); }

void AudioEngineRecording::set_recording(bool val, std::int64_t session_id, const QString& source,
                                         bool translation_allowed,
                                         std::optional<LocalModelCheck> local_model_requirement) {
  _engine.set_recording(val, session_id, source, translation_allowed, std::move(local_model_requirement));
}

void AudioEngineRecording::abort_recording() { _engine.abort_recording(); }

std::exception_ptr AudioEngineRecording::local_runtime_error() const { return _engine.local_runtime_error.get(); }

bool AudioEngineRecording::uses_remote_transcription() const { return _engine.uses_remote_transcription(); }

QString AudioEngineRecording::system_audio_device_id() const { return _engine.system_audio_device_id.get(); }

QString AudioEngineRecording::system_audio_device_name() const { return _engine.system_audio_device_name.get(); }

bool AudioEngineRecording::report_error(const QString& message) {
  emit _engine.error_occurred(message);
  return true;
}

bool HistoryServiceWriter::record_transcription_async(const Json& payload, int retention_days, Callback callback) {
  return _service.record_transcription_async(payload, retention_days, std::move(callback));
}

bool HistoryServiceWriter::record_usage_saving_async(const Json& payload, Callback callback) {
  return _service.record_usage_saving_async(payload, std::move(callback));
}

bool HistoryServiceWriter::record_delivery_async(const QString& item_id, bool typed, const QString& reason) {
  return _service.record_delivery_async(item_id, typed, reason);
}

}  // namespace pv
