// The controller's view of the real voice engine.
#include "core/engine/audio_engine.h"
#include "core/jobs/audio_file_controller.h"

namespace pv {

// Lets the controller use the voice engine through a narrow interface: calls go straight to the
// engine, and no state of a request is kept here.
Json AudioEngineFileRecognizer::transcribe_audio_file(const QString& path, std::optional<double> timeout) {
  AudioFileRecognitionOptions options;
  // An empty timeout is passed on as empty; the other options keep their defaults.
  options.timeout = timeout;
  return _engine.transcribe_audio_file(path, options);
}

bool AudioEngineFileRecognizer::cancel_file_transcription() { return _engine.cancel_file_transcription(); }
bool AudioEngineFileRecognizer::live_inference_priority_active() { return _engine.live_inference_priority_active(); }
QString AudioEngineFileRecognizer::active_inference_mode() const { return _engine.active_inference_mode(); }
bool AudioEngineFileRecognizer::uses_remote_transcription() const { return _engine.uses_remote_transcription(); }
bool AudioEngineFileRecognizer::uses_cloud_transcription() const { return _engine.uses_cloud_transcription(); }
Json AudioEngineFileRecognizer::local_transcription_choice(const QString& code) const {
  return _engine.local_transcription_choice(code);
}
// A null pointer means no error; the job worker tests it as a condition before it starts a local
// job.
std::exception_ptr AudioEngineFileRecognizer::local_runtime_error() const { return _engine.local_runtime_error.get(); }

// The callback, when set, decides alone and the engine is not asked.
bool AudioEngineFileRecognizer::is_recording() { return _is_recording ? _is_recording() : _engine.recording_active(); }

// Needs a matching end call with the same token, as the job runner makes.
void AudioEngineFileRecognizer::begin_translation_preload_exclusion(const QString& token) {
  _engine.begin_translation_preload_exclusion(token);
}
void AudioEngineFileRecognizer::end_translation_preload_exclusion(const QString& token) {
  _engine.end_translation_preload_exclusion(token);
}

}  // namespace pv
