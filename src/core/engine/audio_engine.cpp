#include "core/engine/audio_engine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/silero_vad.h"
#include "core/history/history_media.h"
#include "platform/executables.h"

namespace pv {
namespace {

QString installation_folder() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
}

}  // namespace

AudioEngine::AudioEngine(AudioEngineConfig config) : QThread(nullptr) {
  qRegisterMetaType<pv::Json>("pv::Json");
  qRegisterMetaType<std::exception_ptr>("std::exception_ptr");
  base_dir = config.base_dir.isEmpty() ? installation_folder() : config.base_dir;
  _init_runtime_paths(config.runtime_layout);
  _init_server_state();
  _init_inference_state(config);
  _init_capture_state();
  _live_worker_on_demand = config.start_live_transcription_worker;
}

AudioEngine::~AudioEngine() { _shutdown(true, true); }

void AudioEngine::stop_engine() { _shutdown(false, false); }

bool AudioEngine::close_for_exit() { return _shutdown(true, false); }

bool AudioEngine::_shutdown(bool final, bool wait_out_capture) {
  // No new work from here on; remote requests in flight see this through
  // their cancel hook.
  is_running.store(false);
  _live_transcription_stop_event.store(true);
  if (_translation_preload_coordinator) _translation_preload_coordinator->shutdown();
  // A thread that was never started leaves its request sitting; nothing to join.
  abort_recording();
  // A capture stuck inside the sound library (a stalled sound server, a
  // start that waits on a lock for good) must not hold the quit: a stop
  // waits a bounded time, once, and the final run once more.
  const int bound =
      _capture_stop_timed_out.load() && !final ? 0 : audio_engine_capture::AUDIO_THREAD_STOP_BOUND_MS;
  const bool capture_ended = wait(QDeadlineTimer(bound));
  if (!capture_ended && !_capture_stop_timed_out.exchange(true)) {
    diag_trace::trace_event("audio_engine", "shutdown.capture_thread_busy",
                            {{"bound_ms", audio_engine_capture::AUDIO_THREAD_STOP_BOUND_MS}});
  }
  // Joined before the server stops, so that none of them launches another.
  _server_control_threads.join_all();
  _stop_server();
  if (_whisper_supervisor) _whisper_supervisor->join_monitoring_threads();
  // With the server gone and remote requests cancelled the worker ends
  // promptly; one still busy past the wait has its capture handed over.
  stop_live_transcription_worker(2.0);
  if (!final) return capture_ended;
  // A live worker that outlived the stop's wait finishes silently first.
  _join_live_transcription_worker();
  _translation_preload_coordinator.reset();
  // The thread uses this object: its destruction waits it out.
  if (!capture_ended && wait_out_capture) wait();
  return capture_ended;
}

void AudioEngine::_init_runtime_paths(const AudioEngineRuntimeLayout& layout) {
  const QDir base(base_dir);
  server_dir = layout.server_dir.isEmpty() ? base.filePath(QStringLiteral("server")) : layout.server_dir;
  const QDir server(server_dir);
  server_exe.set(layout.server_exe.isEmpty()
                     ? server.filePath(executables::executable_name(QStringLiteral("whisper-server.exe")))
                     : layout.server_exe);
  runtime_integrity_verifier.set(layout.runtime_integrity_verifier);
  local_runtime_error.set(layout.local_runtime_error);
  server_cpu_only.store(layout.server_compute == QLatin1String("cpu"));
  silero_vad_model_path = layout.silero_vad_model_path.isEmpty()
                              ? server.filePath(QString::fromLatin1(silero_vad::SILERO_VAD_FILENAME))
                              : layout.silero_vad_model_path;
  // In the user's data folder: the program's own folder may be read-only.
  server_lock_path = QDir(runtime_settings::get_user_data_dir(true))
                         .filePath(QStringLiteral("runtime/whisper_server.lock"));
  const QString model =
      !layout.transcription_model_path.isEmpty() ? layout.transcription_model_path : layout.turbo_model_path;
  transcription_model_path.set(model);
  turbo_model_path.set(model);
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
