#pragma once
// AudioEngine: the one object through which the application captures audio
// and turns it into text. It is a QThread whose body is the capture loop,
// the only thread that touches native audio.
//
// The engine is one class whose work is split by side, one source file each:
//   audio_engine.cpp            constructor, destructor
//   audio_engine_capture*.cpp   recording control, capture loop, inputs,
//                               device resolution, device queries
//   audio_engine_server.cpp     recognition server control
//   audio_engine_inference.cpp  transcription requests and the live worker
// The public part is what other subsystems use: the controller's settings,
// calls and signals. Each side keeps its state and steps in its own private
// section, initialised by its own _init_*_state step of the constructor. The
// server supervisor reaches the engine only through WhisperServerOwner; tests
// reach the private part through AudioEngineTestAccess (tests/core/engine).
// _shutdown, below, stops every thread of the engine in one fixed order.
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <variant>
#include <vector>

#include "core/audio/audio_backend_runtime.h"
#include "core/audio/wav_writer.h"
#include "core/common/blocking_queue.h"
#include "core/common/clock.h"
#include "core/common/guarded.h"
#include "core/common/json.h"
#include "core/common/thread_group.h"
#include "core/engine/audio_engine_capture.h"
#include "core/engine/audio_engine_inference.h"
#include "core/engine/audio_engine_server.h"
#include "core/engine/gpu_detector.h"
#include "core/engine/inference_slot.h"
#include "core/engine/local_server_owner.h"
#include "core/engine/silero_vad.h"
#include "core/engine/whisper_server_owner.h"
#include "core/engine/whisper_server_supervisor.h"
#include "core/glossary/glossary.h"
#include "core/net/http_sessions.h"
#include "core/translation/text_translation.h"
#include "core/translation/translation_preload.h"
#include "platform/file_lock.h"
#include "platform/port_reservation.h"
#include "platform/process.h"
#include "platform/process_job.h"
#include "platform/thread_fit.h"

namespace pv {

class WhisperServerProcess;
class CloudTranscriptionService;
class OpenAIByokService;
class QwenTextTranslator;
class LoopbackHttpClient;

// The runtime layout the controller hands over; empty texts take defaults.
struct AudioEngineRuntimeLayout {
  QString server_dir;
  QString server_exe;
  QString silero_vad_model_path;
  QString transcription_model_path;
  QString turbo_model_path;
  // "cpu": the packaged server has no graphics back end.
  QString server_compute;
  std::function<void()> runtime_integrity_verifier;
  std::exception_ptr local_runtime_error;
};

struct AudioEngineConfig {
  // The program folder (holds "server" and "runtime"); empty: the folder of
  // the running executable.
  QString base_dir;
  AudioEngineRuntimeLayout runtime_layout;
  std::shared_ptr<CloudTranscriptionService> cloud_transcription_service;
  std::shared_ptr<OpenAIByokService> openai_byok_service;
  std::shared_ptr<QwenTextTranslator> local_translation_service;
  bool history_enabled = false;
  // The live worker starts with the first capture; tests of the capture
  // side keep the live queue to themselves.
  bool start_live_transcription_worker = true;
};

// Decides, once per queued capture, whether the live worker or a stopping
// thread hands it to the failed-capture handler, and keeps its WAV until
// that hand-off is done: every hand-off of the capture and the deletion of
// its WAV run under `lock`.
struct LiveCaptureHandoff {
  std::mutex lock;
  QString recovery_job_id;      // the job made for the capture, once made
  bool worker_settled = false;  // the worker disposes of the capture itself
  bool handed_over = false;     // the failed-capture handler has had it
  std::optional<bool> answer;   // the handler's answer, once handed over
};

// A finished live capture waiting for the live transcription worker.
struct LiveTranscriptionTask {
  std::int64_t session_id = 0;
  LiveCapture capture;
  GlossarySnapshot glossary_snapshot = GlossarySnapshot::empty();
  bool translation_allowed = true;
  std::shared_ptr<LiveCaptureHandoff> handoff = std::make_shared<LiveCaptureHandoff>();
};

// The registration of the local audio-file request in flight: its cancel
// event and, once made, its connection (both read and written under the
// engine's _live_inference_priority_lock).
struct LocalAudioFileRequest {
  std::atomic<bool> interrupted{false};
  LoopbackHttpClient* connection = nullptr;
};

// The remote recogniser of the model source; empty when recognition is local.
struct RemoteTranscriptionService {
  std::shared_ptr<CloudTranscriptionService> cloud;
  std::shared_ptr<OpenAIByokService> byok;
  explicit operator bool() const { return cloud || byok; }
};

// A local recognition: the cleaned payload, its text and its language.
struct LocalRecognition {
  Json payload = Json::object();
  QString text;
  QString language;
};

// A remote live recognition; source_text is the untranslated text when the
// result is a translation.
struct RemoteRecognition {
  Json payload = Json::object();
  QString text;
  QString source_language;
  QString source_text;
  bool translated = false;
};

// The options of one audio-file recognition.
struct AudioFileRecognitionOptions {
  QString response_format = QStringLiteral("verbose_json");
  QString language = QStringLiteral("auto");
  bool translate = false;
  QString target_language;  // remote only
  QString prompt_text;      // local only
  std::optional<double> timeout;
};

// The current recognition server and the model it serves, copied together.
struct ServerSnapshot {
  std::shared_ptr<WhisperServerProcess> process;
  std::optional<QString> model_path;
};

// What the check at a dictation's press found: the server it confirmed
// ready (none when it could not), and when.
struct ServerConfirmation {
  std::int64_t session_id = 0;
  std::weak_ptr<WhisperServerProcess> process;
  double confirmed_at = 0;  // the server clock
};

// An item of the engine thread's queue.
using CaptureQueueItem = std::variant<CaptureRequest, audio_backend_runtime::AudioDeviceQuery>;

class AudioEngine : public QThread, public WhisperServerOwner, public LocalServerOwner {
  Q_OBJECT

 public:
  // ---- LocalServerOwner (audio_engine_local_server_owner.cpp) ----
  std::exception_ptr last_server_start_error() const override;
  QString live_model_path() override;
  bool ensure_server_available(std::int64_t capture_session_id) override;
  bool trace_and_recover_local_request_failure(std::exception_ptr error, const QString& code, const QString& phase,
                                               double request_started_at, std::int64_t capture_session_id,
                                               const Json& context, std::optional<double> awake_started_at,
                                               bool notify_user) override;
  const Clock& inference_clock() const override;
  std::optional<double> inference_awake_time() const override;

  explicit AudioEngine(AudioEngineConfig config = {});
  // Runs _shutdown: every thread of the engine is stopped and joined.
  ~AudioEngine() override;

 signals:
  void text_recognized(qint64 session_id, const QString& text);
  void speech_detected(double level);
  void error_occurred(const QString& message);
  void live_transcription_error(qint64 session_id, const QString& code);
  // The recognition server stopped answering during this session's request
  // and is being restarted (from the request's thread).
  void recognition_server_restarting(qint64 session_id);
  // This session's recognition has outlasted its time-out while the server
  // keeps working at it, and is still waited for (from the request's
  // thread; again after each further time-out's length).
  void recognition_still_working(qint64 session_id);
  // A local translation kept the spoken text: {code, kind}.
  void assistant_fallback(qint64 session_id, const pv::Json& notice);
  void local_transcription_failed(qint64 session_id, const pv::Json& payload);
  void inference_progress(int percent);
  void voice_engine_state_changed(const QString& state);
  void fatal_error_occurred(std::exception_ptr error);
  void live_history_payload_ready(qint64 session_id, const pv::Json& payload);
  void cloud_quota_updated(const pv::Json& quota);
  void live_capture_unprocessed(qint64 session_id, const QString& mode, const QString& code, const QString& job_id);
  void capture_ready(qint64 session_id);
  void capture_finished();
  void capture_limit_reached(qint64 session_id);
  // The source went away mid-capture; what was recorded is handed on.
  void capture_source_lost(qint64 session_id);
  // The chosen microphone is not there: the default one records instead.
  void capture_microphone_missing(qint64 session_id, const QString& device_name);
  void live_transcription_duration(qint64 session_id, double seconds);
  void meeting_capture_finished(qint64 session_id, const QString& wav_path);
  // The background GPU probe has answered (from its thread).
  void gpu_detection_finished();
  // A local dictation was recognised: its model, the graphics processor it
  // ran on ("" for the processor), its audio and the server's time for it.
  void recognition_measured(const QString& model_id, const QString& gpu_name, double audio_seconds,
                            double recognition_seconds);

 public:
  // ======================================================================
  // Runtime paths. The controller may replace server_exe, the verifier and
  // the model paths later, so every use reads them afresh.
  // ======================================================================
  QString base_dir;
  QString server_dir;
  Guarded<QString> server_exe;
  // Re-checks the installed runtime; throws RuntimeAccessError. Empty: none.
  Guarded<std::function<void()>> runtime_integrity_verifier;
  Guarded<std::exception_ptr> local_runtime_error;
  QString silero_vad_model_path;
  Guarded<QString> transcription_model_path;
  Guarded<QString> turbo_model_path;

  // ======================================================================
  // Server side (audio_engine_server*.cpp): the local recognition server.
  // What the controller reads, sets and calls.
  // ======================================================================
  std::atomic<int> cpu_cores{1};
  std::atomic<int> server_threads{1};
  // The user set the count; a busy machine does not change it.
  std::atomic<bool> server_threads_chosen{false};
  // The threads the last server start ran with; 0 before one.
  int started_server_threads() const { return _started_server_threads.load(); }
  Guarded<QString> local_compute_mode{QStringLiteral("auto")};
  Guarded<std::optional<bool>> has_gpu;
  Guarded<QString> gpu_name;
  // The probe's device in the loader's list; -1 when none was found.
  std::atomic<int> gpu_device_index{-1};
  // A software Vulkan device (lavapipe) found where no graphics processor
  // was: told in Models, never used. Empty otherwise.
  Guarded<QString> software_gpu_name;
  // The installed server was built without any graphics back end.
  std::atomic<bool> server_cpu_only{false};
  // Set for the rest of the run once a server on the graphics processor
  // failed to start and the processor took over.
  std::atomic<bool> gpu_failed_at_start{false};
  // True when the server cannot compute on a graphics processor: a CPU-only
  // build, or GPU detection has run and found none.
  bool server_cannot_use_gpu() const;
  // The one rule for every server the program starts on the graphics
  // processor (recognition and assistant): the Vulkan device a start may
  // compute on now, or none, meaning the processor: the mode is the
  // processor's, no graphics processor was found, or one failed at a start
  // in this run. Probes (in its child) when nothing is known yet.
  std::optional<int> gpu_device_for_start();
  // A server failed to start on the graphics processor: the processor for
  // the rest of the run, and Models says so.
  void gpu_failed_at_a_start(const Json& diagnostics);
  // The recognition server's start on the processor after a failed one on
  // the graphics processor, with why that start failed. The graphics
  // processor is blamed (and refused for the run) only once this retry is
  // ready; failing too, the fault was not the device's. The mode stays the
  // processor's, where the failure was told.
  struct ProcessorRetry {
    Json diagnostics;
  };
  std::mutex _processor_retry_lock;  // guards _processor_retry
  std::optional<ProcessorRetry> _processor_retry;
  // Settles a pending retry by the state the engine reached.
  void _settle_processor_retry(const QString& state);
  // The server build and graphics processor a processor answer is kept for.
  QString local_processor_configuration() const;
  // The local transcription choice recorded after a local engine failure;
  // the CPU trial resets it.
  Guarded<Json> _local_compute_failure{Json::object()};

  QString voice_engine_state() const;
  // The only writer of the state; certain failures record a local
  // transcription choice before voice_engine_state_changed is emitted.
  void _set_voice_engine_state(const QString& state, const Json& details = Json::object(),
                               std::exception_ptr exc = nullptr) override;
  // Returns at once; true when a background start was launched.
  bool start_voice_engine_async();
  // Stops the server when the source is no longer local (on a thread).
  void suspend_local_transcription_server();
  void _stop_server() override;
  // Stops the engine: no new work, the current capture discarded, the
  // engine thread joined, the server stopped, remote requests broken off,
  // the live worker given a short wait (see _shutdown).
  void stop_engine();
  // The destructor's shutdown, but the capture thread is waited for only
  // within AUDIO_THREAD_STOP_BOUND_MS. false when it is still inside a call
  // of the sound library that has not come back (its start can wait on a
  // stale lock for good): then every other thread is joined, and the engine
  // must not be destroyed, since that thread still uses it.
  bool close_for_exit();
  bool set_transcription_model(const QString& model_path, bool restart_server = true);
  void clear_transcription_model();
  // Never probes: while the GPU is not known yet it starts the background
  // probe and answers "gpu_detecting": true, with auto kept as asked.
  Json local_compute_capabilities();
  // Starts the GPU probe on its own thread unless the answer is known or a
  // probe already runs; gpu_detection_finished follows. True when one runs.
  bool request_gpu_detection();
  // detect_now false leaves the GPU probe to the first start of the local
  // server: a mode set before it keeps "auto" and "gpu" as asked.
  Json configure_local_compute(const QString& mode, const Json& cpu_threads, bool detect_now = true);
  QString local_transcription_signature(const QString& mode = {}) const;
  Json local_transcription_choice(const QString& code) const;
  Json pending_local_transcription_choice() const;
  bool wait_for_server_ready(double timeout = 30);

  // ======================================================================
  // Inference side (audio_engine_inference*.cpp): what the controller and
  // the audio-file and recording controllers read, set and call.
  // ======================================================================
  std::shared_ptr<QwenTextTranslator> text_translator;
  std::shared_ptr<CloudTranscriptionService> cloud_transcription_service;
  std::shared_ptr<OpenAIByokService> openai_byok_service;
  // Settings written by the UI thread and read by workers, each replaced whole.
  std::atomic<bool> history_enabled{false};
  std::atomic<bool> vad_enabled{true};
  Guarded<QString> spoken_language{QStringLiteral("auto")};
  std::atomic<bool> translation_enabled{false};
  Guarded<QString> translation_target_language{QStringLiteral("en")};
  Guarded<QString> active_prompt_content;
  Guarded<GlossarySnapshot> active_glossary_snapshot{GlossarySnapshot::empty()};
  // Installed by the controller before start(): keeps a failed live capture
  // as an audio-file job (true), could not (false), or the session was
  // cancelled (none).
  std::function<std::optional<bool>(FailedLiveCapture& capture, std::int64_t session_id)> failed_live_capture_handler;
  std::function<bool(std::int64_t session_id)> is_live_capture_delivery_abandoned;

  // ---- provider choice ----
  // "local", "cloud" or "byok_openai"; written by the UI thread.
  QString model_source() const { return _model_source.get(); }
  // Any other or empty value becomes "local"; returns the stored source.
  QString set_model_source(const QString& source);
  RemoteTranscriptionService active_remote_transcription_service() const;
  bool uses_remote_transcription() const;
  bool uses_cloud_transcription() const;
  bool uses_local_translation(bool translation_allowed = true) const;
  void set_active_glossary_snapshot(const std::optional<GlossarySnapshot>& snapshot);
  QString active_inference_mode() const;
  bool live_inference_priority_active();

  // ---- live worker ----
  void start_live_transcription_worker();
  void stop_live_transcription_worker(double timeout = 2.0);
  // Puts a finished capture on the live transcription queue; false (after
  // handling it) when the worker is stopping or the capture holds nothing.
  bool enqueue_live_transcription(LiveCapture capture, std::int64_t capture_session_id, bool translation_allowed = true,
                                  std::optional<GlossarySnapshot> glossary_snapshot = std::nullopt);
  // Carries one capture to exactly one outcome; the delivered text or "".
  QString transcribe(const LiveCapture& capture, std::int64_t capture_session_id = 0,
                     const std::optional<GlossarySnapshot>& glossary_snapshot = std::nullopt,
                     bool translation_allowed = true, std::shared_ptr<LiveCaptureHandoff> handoff = nullptr);
  // One live request to the local server; the crash-reporting self-test
  // drives it to check how a launch failure is reported.
  LocalRecognition _request_local_live_transcription(
      const QString& wav_path, const QString& prompt_text, const QString& response_format,
      std::int64_t capture_session_id = 0, std::optional<double> read_timeout_seconds = std::nullopt,
      bool vad_enabled = true, const Json& diagnostic_context = Json::object(), bool notify_user = true);

  // ---- audio-file recognition ----
  // Throws AudioFileTranscriptionPreempted when live dictation or a pause
  // broke a local request off.
  Json transcribe_audio_file(const QString& file_path, const AudioFileRecognitionOptions& options = {});
  bool cancel_file_transcription();

  // ---- result translation and translation preload ----
  TranslationBatchResult translate_text_with_diagnostics(const QString& text, const QString& source_language,
                                                         const QString& target_language = {},
                                                         const QString& context = QStringLiteral("recording"),
                                                         std::int64_t session_id = 0);
  void refresh_qwen_preload(const QString& reason = {});
  bool preload_translation_model_async(const QString& reason = {});
  void begin_translation_preload_exclusion(const QString& token = {});
  void end_translation_preload_exclusion(const QString& token = {});
  void set_translation_settings(bool enabled, const QString& target_language = QStringLiteral("en"),
                                bool restart_server = true);

  // ======================================================================
  // Capture side (audio_engine_capture*.cpp): what the controller, the
  // recording controller and the setup window read, set and call.
  // ======================================================================
  std::atomic<bool> is_running{true};
  // Read under _recording_state_lock.
  bool is_recording = false;
  QString capture_source = QStringLiteral("micro");

  // The user's device choice, written by the UI thread.
  // PortAudio index (or text holding one), the sound server's source name, or
  // null for the default input.
  Guarded<Json> device_id{Json(nullptr)};
  Guarded<QString> device_name;
  Guarded<QString> system_audio_device_id;
  Guarded<QString> system_audio_device_name;
  std::atomic<bool> system_audio_include_microphone{true};

  // Installed before start() by tests only: makes the live encoder of a cloud
  // dictation in place of the broker's Ogg Opus encoder.
  std::function<std::shared_ptr<LiveCaptureEncoder>(const QString& wav_path)> live_encoder_factory;
  // The byte cap of one capture (lowered only by tests).
  std::int64_t max_live_capture_pcm_bytes = audio_engine_capture::MAX_LIVE_CAPTURE_PCM_BYTES;
  // How long one read of the capture waits for its chunk (lengthened only by
  // tests, to show that a stop does not wait for it).
  std::chrono::milliseconds capture_read_wait = audio_engine_capture::CAPTURE_READ_WAIT;

  // true starts a capture of session_id from source ("ptt", "record",
  // "system_audio", "meeting"; empty: "micro"); false stops the current one.
  void set_recording(bool val, std::int64_t session_id = 0, const QString& source = {}, bool translation_allowed = true,
                     std::optional<LocalModelRequirement> local_model_requirement = std::nullopt);
  // Ends the current capture; a live session's audio is discarded.
  void abort_recording();
  // The run ends under a dictation that nobody chose to drop (its display
  // went away): from now on, an aborted dictation's recording so far is
  // offered to failed_live_capture_handler instead. Any thread.
  void keep_captures_at_exit() { _keep_captures_at_exit.store(true); }
  // is_recording read under its lock; any thread.
  bool recording_active();
  // Any thread.
  bool is_capture_backend_busy();
  // Queues callback for the engine thread; false when refused.
  bool request_audio_device_query(std::function<void()> callback);
  // Forgets the cached microphone lookup (any thread); the controller calls
  // it when the device catalogue changes.
  void _invalidate_cached_wasapi_microphone(const QString& reason);

 protected:
  void run() override;

 private:
  friend struct AudioEngineTestAccess;

  // ======================================================================
  // Shutdown. _shutdown stops and joins the engine's threads in this order:
  //
  //   thread                      owner                        stopped by                         bound
  //   preload timer               _translation_preload_coord.  shutdown(); joined when it goes    one timer step
  //   capture loop (this thread)  the engine                   is_running false, capture aborted  one chunk read
  //   whisper bootstrap, suspend, _server_control_threads      is_running false                   one server start
  //   press check, GPU probe                                   (the probe's child is ended)
  //   server output readers       each WhisperServerProcess    _stop_server                       2 x stop_wait
  //   readiness waits             the supervisor               their server no longer current     one probe
  //   live transcription worker   _live_transcription_worker   stop event and marker; the server  2 s in stop_engine,
  //                                                            stop; the remote cancel hook       then its capture is
  //                                                                                               handed over; joined
  //                                                                                               when final
  //   a file request              its caller's thread          the server stop; the remote        about a second
  //                                                            cancel hook
  //
  // The cancel hook of a remote request is polled about once a second.
  // Safe to run again: stop_engine runs it, the destructor runs it final.
  // A capture thread that outlived one bounded wait is inside the sound
  // library: later stops only look whether it has ended, the final run
  // waits the bound once more. Returns whether it has ended; the destructor
  // alone waits it out.
  // ======================================================================
  bool _shutdown(bool final, bool wait_out_capture);
  std::atomic<bool> _capture_stop_timed_out{false};
  std::atomic<bool> _keep_captures_at_exit{false};

  void _init_runtime_paths(const AudioEngineRuntimeLayout& layout);
  void _init_server_state();
  void _init_inference_state(const AudioEngineConfig& config);
  void _init_capture_state();

  // ======================================================================
  // Server side state and steps.
  // Lock order: _server_lifecycle_lock first; _server_lock and
  // _voice_engine_bootstrap_lock are leaves, held briefly and never
  // together; no lock is held while a server is probed or a wait pauses.
  // ======================================================================
  QString server_lock_path;
  std::atomic<int> server_port{0};
  PortReservation _server_port_reservation;     // under _server_lock; held for server_port
  QString server_request_path;                  // set once
  QString server_inference_path;                // set once
  mutable std::mutex _server_lock;              // server_process, current_model_path, the job fields
  std::recursive_mutex _server_lifecycle_lock;  // start, stop, restart, verification, bootstrap
  std::shared_ptr<WhisperServerProcess> server_process;
  std::optional<QString> current_model_path;
  std::unique_ptr<process_job::KillOnCloseJob> _server_job_handle;
  std::optional<std::int64_t> _server_job_pid;
  Guarded<std::exception_ptr> _last_server_start_error;
  std::mutex _server_qos_lock;  // the mask map and the restored set
  std::map<std::int64_t, std::uint64_t> _server_startup_affinity_masks;
  std::set<std::int64_t> _server_runtime_qos_restored_pids;
  std::mutex _model_load_lease_lock;  // _model_load_lease_handle
  std::unique_ptr<FileLock> _model_load_lease_handle;
  Guarded<QString> _model_load_lease_failure_reason;
  QString _model_load_lease_path;           // empty: the per-user lock file of the semaphore name
  std::mutex _voice_engine_bootstrap_lock;  // _voice_engine_bootstrap_started
  bool _voice_engine_bootstrap_started = false;
  Guarded<QString> _voice_engine_state{QStringLiteral("voice_engine_idle")};
  std::unique_ptr<GpuDetector> _gpu_detector;
  std::mutex _gpu_detection_lock;  // one probe at a time; has_gpu and the two names are written under it
  // A ParlovanceGpuProbe thread is on its way (at most one).
  std::atomic<bool> _gpu_probe_in_flight{false};
  std::unique_ptr<WhisperServerSupervisor> _whisper_supervisor;
  // The check of the server at a local dictation's press. A leaf lock,
  // never held across a probe; the condition tells a waiting request that
  // a check ended. Declared before the threads, which it outlives.
  std::mutex _server_confirmation_lock;  // the four fields below
  std::condition_variable _server_confirmation_changed;
  ServerConfirmation _server_confirmation;           // the last check's outcome
  std::optional<std::int64_t> _press_check_wanted;   // the latest press not yet taken
  std::optional<std::int64_t> _press_check_running;  // the press being checked
  bool _press_checker_active = false;                // a ParlovanceServerCheck thread runs
  // ParlovanceWhisperBootstrap, ParlovanceWhisperSuspend, ParlovanceServerCheck,
  // ParlovanceGpuProbe
  ThreadGroup _server_control_threads;
  // Waits, clock and priority calls of the server side; tests change them.
  ServerTimings _server_timings;
  const Clock* _server_clock = &Clock::system();
  ServerQosOps _server_qos_ops;
  // What the machine has free at a server start; tests give their own.
  std::function<thread_fit::MachineLoad()> _machine_load_reader = thread_fit::read_machine_load;
  // The threads of the last start; 0 before one.
  std::atomic<int> _started_server_threads{0};
  // Its waits (a thread_fit::Wait); -1 where the user's environment names them.
  std::atomic<int> _started_server_wait{-1};

  // The current server and its model under _server_lock; every reader that
  // needs no other field under that lock takes this copy.
  ServerSnapshot _server_snapshot() const;

  // ---- the supervisor's view of the engine (WhisperServerOwner) ----
  QString server_folder() const override;
  QString server_executable() const override;
  QString server_lock_file() const override;
  int listening_port() const override;
  int reserve_listening_port() override;
  bool listening_port_reserved() const override;
  const ServerTimings& server_timings() const override;
  const Clock& server_clock() const override;
  bool engine_running() const override;
  std::function<void()> runtime_verifier() const override;
  void set_local_runtime_error(std::exception_ptr error) override;
  std::recursive_mutex& server_lifecycle_lock() override;
  void _set_current_server(const std::shared_ptr<WhisperServerProcess>& process, const QString& model_path) override;
  std::shared_ptr<WhisperServerProcess> _forget_current_server(bool close_job) override;
  void _record_server_start_error(std::exception_ptr error) override;
  QString _model_load_lease_failure() const override;
  void report_engine_error(const QString& message) override;
  void report_fatal_error(std::exception_ptr error) override;
  void report_load_progress(int percent) override;

  // ---- voice-engine state and background start ----
  // Traces "whisper_server.<event>" of component "audio_engine".
  void _log_server_lifecycle(const QString& event, const Json& fields = Json::object(),
                             std::exception_ptr exc = nullptr) override;
  void _bootstrap_voice_engine();
  bool _start_server(const QString& model_path) override;
  bool _restart_server(const QString& model_path);

  // ---- model selection ----
  QString _select_model_path() const;

  // ---- private loopback endpoint ----
  // "/<prefix cleaned>-<32 random hexadecimal digits>".
  static QString _build_private_http_path(const QString& prefix);
  QString _private_inference_endpoint() const;
  // Only a success counts as up; anything else, or no number, does not.
  static bool _is_server_ready_status(const Json& status_code);

  // ---- server command line ----
  // Throws pv::Error "local_gpu_confirmation_required" when a GPU is wanted
  // and none was detected.
  QStringList _build_server_cmd(const QString& model_path) override;
  QStringList _server_environment(const QStringList& argv, QStringList environment) const override;
  ChildProcess::Options _hidden_subprocess_kwargs() const override;
  thread_fit::Wait _fit_server_threads(const QStringList& environment, const QString& model_path) override;
  // What a server of that model would get on load; wide says whether it
  // counts as a wide model.
  thread_fit::ThreadChoice _server_thread_choice(const thread_fit::MachineLoad& load, const QString& model_path,
                                                 bool& wide);

  // ---- start-up priority and affinity ----
  // The lowest-numbered processors of the launch mask, all but one or two.
  static std::uint64_t _startup_affinity_mask(std::uint64_t launch_mask);
  void _apply_server_startup_qos(const std::shared_ptr<WhisperServerProcess>& process) override;
  bool _restore_server_runtime_qos(const std::shared_ptr<WhisperServerProcess>& process) override;
  bool _finalize_server_startup_qos(const std::shared_ptr<WhisperServerProcess>& process, const QString& reason);
  bool _terminate_server_after_qos_restore_failure(const std::shared_ptr<WhisperServerProcess>& process,
                                                   const QString& reason);
  static bool _server_process_has_stopped(const WhisperServerProcess* process);
  void _forget_server_startup_qos(std::optional<std::int64_t> pid) override;

  // ---- model-load lease (one server start at a time per user) ----
  bool _acquire_model_load_lease(std::optional<double> timeout_seconds = std::nullopt) override;
  void _release_model_load_lease() override;

  // ---- compute mode and GPU ----
  bool _ensure_gpu_detected();
  // Detects the graphics processor if not done yet; false for a CPU-only server.
  // detect false: nothing is probed, and an unknown answer counts as none.
  bool _server_can_use_gpu(bool detect = true);
  bool _gpu_usable(bool detect);
  // "cpu" or "gpu" for a requested mode: "auto" follows what the server can use.
  QString _effective_compute_mode(const QString& requested);
  // Runs the probe and keeps the names it found; nullopt when the engine
  // stopped meanwhile (nothing kept).
  std::optional<bool> _detect_gpu();
  GpuDetector& _gpu_detector_instance();

  // ---- supervisor and kill-on-close job ----
  WhisperServerSupervisor& _whisper_supervisor_instance();
  void _remove_server_lock(std::optional<std::int64_t> expected_pid = std::nullopt, const QString& reason = {});
  std::vector<ServerCleanupEntry> _cleanup_previous_servers(bool force_scan = false);
  void _assign_process_to_kill_on_close_job(const std::shared_ptr<WhisperServerProcess>& process) override;
  // The caller holds _server_lock.
  void _close_server_job_locked(std::optional<std::int64_t> expected_pid = std::nullopt);
  void _close_server_job(std::optional<std::int64_t> expected_pid = std::nullopt) override;

  // ---- backend verification, readiness, availability ----
  bool _verify_local_backend(const std::shared_ptr<WhisperServerProcess>& process);
  Json _server_startup_diagnostics(const WhisperServerProcess* process) const;
  // Throws unless the process alone listens on the server's port: a
  // LoopbackHttpError when nobody does, pv::Error "port_shared" when another
  // process does too.
  void _check_port_owner(const WhisperServerProcess& process);
  // Status of GET / from the process's own listening socket; throws
  // LoopbackHttpError (a connection failure while another program or nobody
  // holds the port).
  int _probe_server_status(const WhisperServerProcess& process, double timeout);
  void _trace_probe_failure(const QString& event, std::exception_ptr error);
  // A server that exited before it was ready: forgotten (if still current),
  // its job closed, its lock removed, the lease released, the state failed.
  void _forget_exited_server(const std::shared_ptr<WhisperServerProcess>& process, const QString& lock_reason);
  bool _start_on_processor_after_gpu_failure(const Json& diagnostics);
  // Tells recognition_measured for a dictation the server answered.
  void _report_recognition_speed(const QString& wav_path, const QString& model_id,
                                 const std::shared_ptr<WhisperServerProcess>& process, double seconds);
  void _wait_for_server_ready(std::shared_ptr<WhisperServerProcess> process_ref, const QString& model_name,
                              double timeout = 30) override;
  void _wait_for_server_ready_impl(const std::shared_ptr<WhisperServerProcess>& process_ref, const QString& model_name,
                                   double timeout);
  bool _wait_until_server_ready_sync(double timeout = 20);
  bool _wait_until_server_ready_sync_impl(double timeout, bool& follow_replacement);
  // The current server when it runs, answers ready and computes where it
  // should; none otherwise.
  std::shared_ptr<WhisperServerProcess> _alive_server();
  bool _check_server_alive();
  // Running and answered ready once: when the liveness probe then fails,
  // it stopped answering.
  bool _stopped_answering(const std::shared_ptr<WhisperServerProcess>& process);
  bool _local_model_present() const;
  // The server program is gone from its folder or its runtime bundle.
  bool _local_server_missing() const;
  // Waits for a starting server, or cleans up and restarts a dead one.
  bool _heal_server();
  // Before every local request: true when a ready, verified server runs;
  // waits for a starting one, or cleans up and restarts a dead one. Given
  // the capture session of a live request, a fresh confirmation from that
  // dictation's press stands in for the health probe, as long as the same
  // server still runs and alone holds its port.
  bool _ensure_server_available(std::optional<std::int64_t> confirmed_session = std::nullopt);

  // ---- readiness confirmed at the press ----
  // Capture thread: has the server checked, off this thread, for the local
  // live dictation of session_id that starts now. Never throws.
  void _check_server_at_press(std::int64_t session_id);
  void _press_check_loop();
  // The check itself: the server confirmed ready, else, when it died,
  // healed and then confirmed. Never throws.
  ServerConfirmation _confirm_server_for_press(std::int64_t session_id);
  // Where the threads' waits of the idle server no longer fit the machine,
  // it is started again with fitting ones; never while a recognition holds
  // the slot. The server to confirm (none when the new one failed).
  std::shared_ptr<WhisperServerProcess> _refit_server_to_load(std::shared_ptr<WhisperServerProcess> process,
                                                              std::int64_t session_id);
  // Returns once the press's check of session_id is neither waiting nor
  // running, or the live side stops.
  void _wait_for_press_check(std::int64_t session_id);
  bool _server_confirmed_for(std::int64_t session_id);

  // ======================================================================
  // Inference side state and steps: the inference slot, live priority, the
  // live worker, local and remote recognition requests, the translation
  // preload control.
  // Locks: the inference slot first, its state lock second (both inside
  // _inference_slot). _live_inference_priority_lock and
  // _translation_preload_exclusion_lock are leaves held for one step; a
  // capture's hand-off lock is held only across that capture's hand-off and
  // the deletion of its WAV. The preload coordinator is told with no lock of
  // this side held.
  // ======================================================================
  InferenceSlot _inference_slot{[this] { _translation_preload_activity_changed(); }};
  std::mutex _translation_preload_exclusion_lock;  // _translation_preload_exclusions
  std::set<QString> _translation_preload_exclusions;
  std::unique_ptr<TranslationPreloadCoordinator> _translation_preload_coordinator;
  // Live tasks; a null entry is the stop marker.
  BlockingQueue<std::shared_ptr<LiveTranscriptionTask>> _live_transcription_queue;
  std::atomic<bool> _live_transcription_stop_event{false};
  std::mutex _live_worker_lock;  // guards _live_transcription_worker (the pointer, not the thread)
  std::unique_ptr<QThread> _live_transcription_worker;  // ParlovanceLiveTranscription
  bool _live_worker_on_demand = true;
  Guarded<std::shared_ptr<LiveTranscriptionTask>> _live_transcription_current_task;
  std::mutex _live_inference_priority_lock;  // the count and the file request registration
  int _live_inference_priority_count = 0;
  std::shared_ptr<LocalAudioFileRequest> _local_audio_file_request;
  Guarded<QString> _model_source{QStringLiteral("local")};
  // Made on the first remote live capture with voice activity detection and
  // kept; used on the live worker only.
  std::unique_ptr<SpeechDetector> _cloud_speech_detector;
  // Clock of the inference side (slot, request timing, awake time); tests
  // replace it with _set_inference_clock.
  const Clock* _inference_clock = &Clock::system();
  // The wait before a failed remote live segment is sent again; false when
  // cut short (tests shorten it).
  std::function<bool(const std::function<bool()>& cancelled)> _remote_segment_retry_wait;
  // Caps the socket wait of local requests (seconds; 0: none) so that tests
  // meet a read time-out without waiting for the real one.
  double _local_read_timeout_cap = 0.0;
  // Tests only: called on the live worker in the middle of deciding to
  // deliver a result, under the capture's hand-off lock.
  std::function<void(std::int64_t session_id)> _live_delivery_deciding;
  double _socket_read_timeout(int read_timeout) const;

  // ---- state and stop test ----
  void _set_inference_clock(const Clock& clock);
  // Awake seconds, none when the clock cannot be read.
  std::optional<double> _awake_time() const;
  // The engine no longer runs or the live worker was told to stop.
  bool _live_transcription_stopping() const;
  // The only emitter of text_recognized on this side; silent while stopping.
  void _emit_live_transcription_result(std::int64_t session_id, const QString& text);

  // ---- prompt and quota ----
  void _emit_cloud_quota(const Json& payload);
  QString _build_runtime_prompt(const std::optional<GlossarySnapshot>& snapshot = std::nullopt) const;

  // ---- inference slot ----
  double _acquire_inference_slot(const QString& mode, const QString& response_format = {});
  void _release_inference_slot(const QString& mode, double started_at, const QString& response_format = {});

  // ---- live priority ----
  void _queue_live_inference_priority();
  void _finish_live_inference_priority();

  // ---- live worker and queue ----
  void _set_live_transcription_state(const QString& state, std::int64_t session_id = 0,
                                     const Json& details = Json::object());
  static void _cleanup_live_capture_source(const LiveCapture& source);
  void _set_aside_queued_capture(const std::shared_ptr<LiveTranscriptionTask>& task);
  void _live_transcription_worker_loop();
  void _process_live_transcription_task(const std::shared_ptr<LiveTranscriptionTask>& task);
  // Waits for a worker that outlived stop (engine destruction only).
  void _join_live_transcription_worker();
  void _start_live_transcription_worker_locked();
  void _ensure_live_transcription_worker();
  QThread* _live_worker();

  // ---- live capture transcription ----
  QString _transcribe_capture(const LiveCapture& capture, std::int64_t session_id,
                              const std::optional<GlossarySnapshot>& glossary_snapshot, bool translation_allowed,
                              LiveCaptureHandoff& handoff);

  // ---- failed and unprocessed captures ----
  // Offers a failed capture to failed_live_capture_handler; never throws.
  std::optional<bool> _preserve_failed_live_capture(FailedLiveCapture& capture, std::int64_t session_id);
  // The same for a live capture record, once per capture through its
  // hand-off guard (when given); recovery_job_id is written back.
  std::optional<bool> _preserve_failed_live_capture(LiveCapture& capture, std::int64_t session_id,
                                                    LiveCaptureHandoff* handoff = nullptr);
  // The hand-off itself, with the capture's hand-off lock held: the handler
  // runs once per capture, later calls get its first answer. The handler
  // runs under that lock, so it must not wait for the thread that stops the
  // engine.
  std::optional<bool> _hand_off_capture_locked(LiveCapture& capture, std::int64_t session_id,
                                               LiveCaptureHandoff& handoff);
  // Neither leaves the capture WAV to anyone: a saved capture lives on as
  // its job's copy, and one that could not be saved is of no further use.
  void _preserve_local_capture(std::exception_ptr error, LiveCapture& capture, std::int64_t session_id,
                               const std::optional<GlossarySnapshot>& snapshot, bool translation_allowed,
                               LiveCaptureHandoff* handoff = nullptr);
  void _finish_unprocessed_live_capture(LiveCapture& capture, std::int64_t session_id, const QString& mode,
                                        const QString& code, std::exception_ptr error = nullptr,
                                        LiveCaptureHandoff* handoff = nullptr);

  // ---- local recognition request ----
  QString _select_live_response_format(bool translation_allowed = true) const;
  std::vector<HttpFormPart> _build_inference_files(const QByteArray& wav_bytes, const QString& prompt_text,
                                                   const QString& response_format = {}, bool vad_enabled = true);
  static std::vector<HttpFormPart> _build_audio_file_inference_files(
      const QString& file_name, const QByteArray& payload, const QString& mime_type, const QString& response_format,
      const QString& language, bool translate, const QString& prompt_text, bool vad_applied);

  // ---- failure tracing and server recovery ----
  // Traces the failure, may tell the user and restarts the server; attaches
  // the diagnostics to the failure. True when the user was told.
  bool _trace_and_recover_local_request_failure(std::exception_ptr exc, const QString& code, const QString& phase,
                                                double request_started_at, std::int64_t capture_session_id = 0,
                                                const Json& diagnostic_context = Json::object(),
                                                std::optional<double> request_awake_started_at = std::nullopt,
                                                bool notify_user = true);
  bool _emit_local_inference_error(const QString& code, std::int64_t capture_session_id = 0);
  bool _recover_local_server_after_request_failure(const QString& reason, std::int64_t capture_session_id = 0);

  // ---- live capture request paths ----
  LocalRecognition _request_local_live_capture_path(const QString& wav_path, const QString& prompt_text,
                                                    const QString& response_format, std::int64_t capture_session_id,
                                                    bool vad_enabled);
  // (speech-only WAV path, spans): none sends the capture unchanged, "" means
  // the capture holds no speech.
  std::pair<std::optional<QString>, silero_vad::SpeechSpans> _cloud_speech_only_capture(
      const QString& wav_path, std::int64_t capture_session_id);
  // One request to the remote recogniser of the model source (taken afresh):
  // a WAV file, or an Ogg Opus file for the broker. is_cancelled breaks the
  // request off while it waits for the reply.
  Json _remote_transcribe_file(const QString& path, bool ogg_opus, const QString& language,
                               const QString& target_language, const QString& response_format, double timeout,
                               const std::function<bool()>& is_cancelled);
  RemoteRecognition _request_remote_live_capture_path(const QString& wav_path, const QString& response_format,
                                                      bool translation_active, const std::optional<Json>& opus_plan);

  // ---- translation preload control ----
  void _cancel_translation_model_preload_request(const QString& reason = {});
  void _translation_preload_activity_changed();
  QString _translation_preload_blocking_reason();
  void _trace_translation_preload_event(const QString& event, const Json& fields,
                                        const std::exception* error = nullptr);

  // ======================================================================
  // Capture side state and steps (the engine thread unless noted).
  // ======================================================================
  BlockingQueue<CaptureQueueItem> _capture_requests;

  // Capture session state, guarded by _recording_state_lock (never held
  // across a call out, a queue put or a signal; taken after the native-audio
  // lock, never before it). is_recording and capture_source above too.
  std::mutex _recording_state_lock;
  std::int64_t _capture_session_id = 0;
  std::set<std::int64_t> _pending_capture_session_ids;
  std::set<std::int64_t> _discarded_capture_session_ids;
  std::int64_t _capture_request_in_progress_session_id = 0;
  // Requested by every change of the recording state: ends the capture's
  // read in progress at once. Renewed for each capture.
  std::stop_source _capture_read_stop;
  // Replaced whole on every change, never changed in place.
  std::shared_ptr<const std::set<std::int64_t>> _meeting_capture_session_ids =
      std::make_shared<const std::set<std::int64_t>>();

  // Engine-thread state of the open inputs.
  std::unique_ptr<AudioInputStream> stream;
  bool _sounddevice_runtime_lock_held = false;
  std::unique_ptr<LoopbackRecorder> loopback_recorder;
  std::unique_ptr<AudioInputStream> _system_audio_microphone_stream;
  bool _system_audio_microphone_requested = false;
  QByteArray _system_audio_microphone_backlog;
  bool _meeting_capture_active = false;
  std::optional<CaptureSetupFailure> _capture_setup_failure;
  mutable std::mutex _microphone_cache_lock;
  std::optional<MicrophoneCacheEntry> _cached_wasapi_microphone;
  // Mirrors of stream / loopback_recorder for the busy test on other threads.
  std::atomic<bool> _input_stream_open{false};
  std::atomic<bool> _loopback_open{false};

  // Working state of one accepted capture.
  struct CaptureWork {
    CaptureRequest request;
    QString wav_path;
    bool capture_enqueued = false;
    bool keep_capture_audio = false;
    std::int64_t sample_count = 0;
    std::unique_ptr<WavWriter> writer;
    std::shared_ptr<LiveCaptureEncoder> cloud_encoder;
    bool meeting_capture = false;
    std::int64_t chunk_count = 0;
    std::stop_token read_stop;
  };

  // ---- recording control ----
  bool _capture_request_is_active(std::int64_t session_id);
  bool _consume_discard_flag(std::int64_t session_id);
  void _finish_capture_request(std::int64_t session_id);

  // ---- capture loop ----
  void _run_capture_loop();
  void _serve_capture_request(CaptureRequest request);
  // A dictation recognised by the local server once it ends.
  bool _is_local_live_capture(const CaptureRequest& request);
  void _fail_capture_start(std::int64_t session_id, const QString& source);
  bool _capture_start(CaptureWork& work);
  void _capture_chunk_loop(CaptureWork& work);
  void _stop_and_hand_off(CaptureWork& work);
  void _capture_runtime_failure(CaptureWork& work, std::exception_ptr error);
  void _capture_clean_up(CaptureWork& work);
  // Appends the chunk; frames written. Throws std::invalid_argument for an
  // odd byte count.
  static std::int64_t _write_capture_chunk(WavWriter& writer, const QByteArray& chunk);
  // DC-free RMS level on a full scale of 1.0.
  static double _acoustic_rms(const QByteArray& chunk);

  // ---- microphone input stream ----
  bool _setup_audio_resilience(const QString& requested_source = {});
  static std::unique_ptr<AudioInputStream> _create_wasapi_input_stream(const DeviceLookup& found);
  bool _open_wasapi_input_stream(const QString& capture_source, const DeviceLookup& found);
  std::optional<QByteArray> _read_input_stream_chunk(const QString& capture_source, std::int64_t session_id,
                                                     std::stop_token stop);
  void _close_input_stream();
  void _release_sounddevice_runtime_lock();

  // ---- system-audio loopback ----
  static bool _is_default_system_audio_selection(const QString& label);
  std::optional<Speaker> _resolve_system_audio_speaker();
  bool _setup_system_audio_loopback();
  void _close_system_audio_loopback() noexcept;
  std::optional<QByteArray> _read_system_audio_chunk(std::stop_token stop);
  // 640 float frames by channels to mono PCM16 (mean, clip, round half even).
  static QByteArray _float_block_to_pcm16(const FloatBlock& block);

  // ---- microphone mix ----
  void _sync_system_audio_microphone();
  QByteArray _mix_system_audio_microphone(const QByteArray& chunk);
  void _close_system_audio_microphone() noexcept;

  // ---- microphone resolution and cache (any thread) ----
  static std::optional<long long> _safe_device_index(const Json& value);
  WasapiState _query_wasapi_state();
  static bool _refresh_sounddevice_snapshot();
  MicrophoneSelectionKey _microphone_cache_selection_key() const;
  static Json _microphone_cache_fingerprint(const Json& info);
  void _remember_wasapi_microphone(int target_id, const Json& info);
  std::optional<DeviceLookup> _get_cached_wasapi_microphone();
  // refresh_default: read the audio library's devices afresh before its
  // default input is taken.
  std::optional<DeviceLookup> _find_wasapi_device(bool allow_cached = true, bool refresh_default = false);
  std::optional<MicrophoneCacheEntry> _cached_wasapi_microphone_entry() const;
};

}  // namespace pv

Q_DECLARE_METATYPE(std::exception_ptr)
