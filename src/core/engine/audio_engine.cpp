#include "core/engine/audio_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/history/history_media.h"
#include "platform/executables.h"

namespace pv {
namespace {

constexpr const char* SILERO_VAD_FILENAME = "ggml-silero-v6.2.0.bin";

QString installation_folder() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
}

}  // namespace

AudioEngine::AudioEngine(AudioEngineConfig config) : QThread(nullptr) {
  qRegisterMetaType<pv::Json>("pv::Json");
  qRegisterMetaType<std::exception_ptr>("std::exception_ptr");
  base_dir = installation_folder();
  _init_runtime_paths(config.runtime_layout);
  text_translator = config.local_translation_service;
  _init_server_state();
  _init_inference_state(config);
  _init_capture_state();
}

AudioEngine::~AudioEngine() {
  if (is_running.load() || isRunning()) stop_engine();
  // A thread that was never started leaves its request sitting; nothing to join.
}

void AudioEngine::_init_runtime_paths(const AudioEngineRuntimeLayout& layout) {
  const QDir base(base_dir);
  server_dir = layout.server_dir.isEmpty() ? base.filePath(QStringLiteral("server")) : layout.server_dir;
  const QDir server(server_dir);
  server_exe = layout.server_exe.isEmpty() ? server.filePath(executables::executable_name(QStringLiteral("whisper-server.exe"))) : layout.server_exe;
  runtime_integrity_verifier = layout.runtime_integrity_verifier;
  local_runtime_error = layout.local_runtime_error;
  silero_vad_model_path = layout.silero_vad_model_path.isEmpty()
                              ? server.filePath(QString::fromLatin1(SILERO_VAD_FILENAME))
                              : layout.silero_vad_model_path;
  server_lock_path = QDir(base.filePath(QStringLiteral("runtime"))).filePath(QStringLiteral("whisper_server.lock"));
  transcription_model_path =
      !layout.transcription_model_path.isEmpty() ? layout.transcription_model_path : layout.turbo_model_path;
  turbo_model_path = transcription_model_path;
}

void AudioEngine::_init_capture_state() {
  is_running.store(true);
  {
    std::lock_guard guard(_recording_state_lock);
    is_recording = false;
  }
  // Live-capture WAV files left by an earlier run.
  history_media::cleanup_stale_live_capture_wavs();
}

}  // namespace pv
