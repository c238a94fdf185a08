#pragma once
// AudioFileController: turns staged audio and video files into transcripts.
// It keeps no job list of its own; the jobs live in AudioFileJobRepository.
// One owned worker thread, "ParlovanceAudioFileJobs", takes the oldest
// queued job, prepares the file, cuts it into segments, recognises them one
// by one (giving way to live dictation, retrying a transient failure once,
// storing a checkpoint after every segment), merges the result and reports
// progress and the outcome to the UI thread through the task queue only.
//
// The class is split over one source file per concern:
//   audio_file_controller.cpp           construction, texts, job commands
//   audio_file_controller_requests.cpp  request ids, admission, preparation
//   audio_file_controller_segments.cpp  segment recognition and checkpoints
//   audio_file_controller_progress.cpp  progress throttling and messages
//   audio_file_controller_results.cpp   result payloads, error map, hand-off
//   audio_file_controller_worker.cpp    the worker thread and the runner
//
// Locks: _job_worker_lock (worker start and exit) before the repository's
// own lock and the quota check; _job_progress_state_lock guards the four
// progress maps; _request_lock guards the request fields shared by the UI
// thread, the worker and the progress signal, held for one step each.
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/config/settings.h"
#include "core/engine/audio_engine_capture.h"
#include "core/history/history_service.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/media/audio_file_support.h"

namespace pv {

class AudioEngine;

// What the controller needs of the voice engine; AudioEngineFileRecognizer
// forwards to the real one.
class AudioFileRecognizer {
 public:
  virtual ~AudioFileRecognizer() = default;
  // One segment file, "verbose_json", language "auto", no translation.
  // Throws AudioFileTranscriptionPreempted when live dictation took over.
  virtual Json transcribe_audio_file(const QString& path, std::optional<double> timeout) = 0;
  virtual bool cancel_file_transcription() = 0;
  virtual bool live_inference_priority_active() = 0;
  virtual QString active_inference_mode() const = 0;
  virtual bool uses_remote_transcription() const = 0;
  virtual bool uses_cloud_transcription() const = 0;
  virtual Json local_transcription_choice(const QString& code) const = 0;
  virtual std::exception_ptr local_runtime_error() const = 0;
  virtual bool is_recording() = 0;
  virtual void begin_translation_preload_exclusion(const QString& token) = 0;
  virtual void end_translation_preload_exclusion(const QString& token) = 0;
};

// The audio-file page of the setup window.
class AudioFilePagePort {
 public:
  virtual ~AudioFilePagePort() = default;
  virtual void on_audio_file_transcription_finished(const Json& payload) = 0;
  virtual void select_audio_file_job(const QString& job_id) = 0;
};

// The setup window as the hand-off uses it.
class SetupWindowPort {
 public:
  virtual ~SetupWindowPort() = default;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void show_page(const QString& page) = 0;
  virtual void raise_and_activate() = 0;
};

class TrayIconPort {
 public:
  virtual ~TrayIconPort() = default;
  virtual void show_app_message(const QString& message, int timeout_ms, const QString& click_action) = 0;
};

class UpdateControllerPort {
 public:
  virtual ~UpdateControllerPort() = default;
  virtual bool is_locked(bool notify) = 0;
  virtual bool required() const = 0;
  virtual Json current_info() const = 0;
};

class RecordingControllerPort {
 public:
  virtual ~RecordingControllerPort() = default;
  virtual std::int64_t pending_session_id() const = 0;
  virtual bool is_live_capture_cancelled(std::int64_t session_id) = 0;
};

// Everything the application controller hands over. Callables left empty
// take the stated replacement.
struct AudioFileControllerDeps {
  // The live settings record, read afresh at every use.
  std::function<AppSettings()> settings;
  // The account's cloud quota test; empty: never exhausted.
  std::function<bool()> is_cloud_transcription_quota_exhausted;
  AudioFileRecognizer* audio_engine = nullptr;
  HistoryService* history_service = nullptr;
  // Puts (kind, payload) on the UI thread's background task queue.
  std::function<void(const QString& kind, const Json& payload)> task_queue;
  std::function<SetupWindowPort*()> window_provider;
  std::function<AudioFilePagePort*()> audio_page_provider;
  std::function<TrayIconPort*()> tray_icon_provider;
  std::function<UpdateControllerPort*()> update_controller_provider;
  std::function<RecordingControllerPort*()> recording_controller_provider;
  std::function<bool()> model_activation_running;
  std::function<void(const QString& page)> show_setup;
  std::function<void()> force_window_foreground;
  std::function<QString(const QString& key)> translate;
  HistoryService::Callback history_operation_completed;
  HistoryService::Callback usage_saving_completed;
  // Runs the callback later on the UI thread; empty: at once.
  std::function<void(int delay_ms, std::function<void()> callback)> defer;
  AudioFileJobRepository* job_repository = nullptr;
  // No job store, for a full disk: a file is refused in the disk-full words.
  bool job_storage_disk_full = false;
  // Shared with the application and recording controllers; null: own lock.
  std::recursive_mutex* local_model_lock = nullptr;
  // (message, missing components); empty: nothing missing.
  std::function<std::pair<QString, QStringList>()> local_model_error;
  // (components, reason, retry record) -> shown; empty: false.
  std::function<bool(const QStringList& components, const QString& reason, const Json& retry)>
      offer_local_model_install;

  // Shutdown closes the HTTP session of a remote request in flight through
  // this; empty: remote requests end on their own time-out.
  std::function<void()> cancel_remote_request;
  // Monotonic time of the progress throttles and the waits, and the sleep of
  // the waits (seconds); tests drive both.
  const Clock* clock = nullptr;
  std::function<void(double seconds)> sleep;
  // Builds the segment plan of a prepared file (remote, provider); empty:
  // the plans of local, cloud and own-key recognition.
  std::function<Json(const QString& prepared_path, bool remote, const QString& provider)> build_segment_plan;
  // How long shutdown waits for the worker before it gives up waiting.
  double worker_join_timeout_seconds = 5.0;
  // Called on the worker each time it has run out of queued jobs, right
  // before it decides under its lock whether to end; tests queue a job
  // there to race that decision. Must not throw.
  std::function<void()> on_queue_drained;
};

// The pipeline stops quietly: the request was cancelled or shutdown stops it.
class _AudioFileJobCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "audio file job cancelled"; }
};

class _AudioFileCheckpointError : public Error {
 public:
  explicit _AudioFileCheckpointError(const std::string& message, std::exception_ptr cause = nullptr,
                                     std::source_location where = std::source_location::current())
      : Error("audio_file_checkpoint_error", message, Json::object(), std::move(cause), where) {}
  std::string class_name() const override { return "_AudioFileCheckpointError"; }
};

class _AudioFileSegmentTranscriptionError : public Error {
 public:
  _AudioFileSegmentTranscriptionError(bool timed_out, const QString& detail = {}, const QString& provider_code = {},
                                      std::exception_ptr cause = nullptr,
                                      std::source_location where = std::source_location::current());
  std::string class_name() const override { return "_AudioFileSegmentTranscriptionError"; }
  bool timed_out() const noexcept { return _timed_out; }
  const QString& provider_code() const noexcept { return _provider_code; }

 private:
  bool _timed_out;
  QString _provider_code;
};

namespace audio_file_controller {

inline constexpr double JOB_PROGRESS_EMIT_INTERVAL_SECONDS = 0.1;
inline constexpr double JOB_PROGRESS_PERSIST_INTERVAL_SECONDS = 0.75;
inline constexpr double LIVE_PRIORITY_POLL_SECONDS = 0.05;
inline constexpr int CLOUD_SEGMENT_SECONDS = 300;
inline constexpr int DEFAULT_REQUEST_TIMEOUT_SECONDS = 960;
inline constexpr std::int64_t MAX_OPENAI_AUDIO_BYTES = 24000000;
inline constexpr int COMPLETION_MESSAGE_TIMEOUT_MS = 8000;
inline const std::set<QString> _PENDING_AUDIO_FILE_JOB_STATUSES = {"queued", "preparing", "transcribing"};
// Failure codes of the local engine for which the user may change compute or
// model.
inline const std::set<QString> LOCAL_CHOICE_CODES = {"local_transcription_unavailable",
                                                     "gpu_out_of_memory",
                                                     "out_of_memory",
                                                     "local_transcription_timeout",
                                                     "local_model_too_slow",
                                                     "local_transcription_connect_timeout",
                                                     "transcription_engine_unavailable",
                                                     "local_transcription_connection_failed"};

// The last path component; slash and backslash both separate.
QString base_name(const QString& path);
// True when the failure's text names a time-out.
bool _is_timeout_error(const std::exception* exc);
// The default segment plan of a prepared file: 120 s locally, 300 s in the
// cloud, size-bounded without overlap for the user's own OpenAI key.
Json default_segment_plan(const QString& prepared_path, bool remote, const QString& provider);

}  // namespace audio_file_controller

class AudioFileController {
 public:
  explicit AudioFileController(AudioFileControllerDeps deps);
  // Stops the worker and joins it, however long that takes.
  ~AudioFileController();
  AudioFileController(const AudioFileController&) = delete;
  AudioFileController& operator=(const AudioFileController&) = delete;

  // ---- providers, read afresh each time ----
  SetupWindowPort* setup_window() const;
  AudioFilePagePort* audio_page() const;
  TrayIconPort* tray_icon() const;
  UpdateControllerPort* update_controller() const;
  RecordingControllerPort* recording_controller() const;
  AudioFileJobRepository* job_repository() const { return _deps.job_repository; }

  // ---- job commands (UI thread) ----
  Json list_audio_file_jobs();
  bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format = QStringLiteral("txt"));
  // The stop code of the last stage or launch refused by the checks or the
  // job store ("disk_full", "runtime_busy", ...); empty after one that went
  // through, or that waits for the user's answer to a question.
  QString last_start_error_code() const { return _last_start_error_code; }
  bool launch_audio_file_job(const QString& job_id);
  bool update_audio_file_job_options(const QString& job_id, const std::optional<QString>& export_format = std::nullopt);
  Json select_audio_file_job_result(const QString& job_id);
  bool cancel_audio_file_transcription(const QString& job_id = {});
  bool remove_audio_file_job(const QString& job_id);
  void resume_pending_jobs();
  // Marks the running job interrupted, stops the worker (cutting the request
  // in flight) and joins it within the bound.
  void prepare_shutdown();
  bool has_pending_audio_file_work();
  bool cloud_quota_paused();
  // The audio engine's failed-capture handler: true kept as a job, false
  // not kept, none when the capture was cancelled.
  std::optional<bool> preserve_live_capture(FailedLiveCapture& capture, std::int64_t session_id);

  // ---- request bookkeeping (result pump) ----
  std::int64_t active_request_id() const;
  bool finalize_background_result(std::int64_t request_id);
  bool _live_quota_is_exhausted();

  // ---- progress (any thread) ----
  void on_whisper_inference_progress(int progress);

  // ---- completion hand-off (UI thread) ----
  bool should_notify_completion();
  void notify_completion(const Json& payload);
  void record_history(const Json& payload);
  void on_tray_message_action(const QString& action);
  void show_audio_file_setup(const QString& job_id = {});

  // ---- worker ----
  void _ensure_job_worker();
  bool job_worker_running();
  void set_local_choice_paused(bool paused) { _local_choice_paused = paused; }
  bool local_choice_paused() const { return _local_choice_paused; }
  void _publish_jobs_snapshot();
  // Installed by the application controller after construction.
  std::function<bool(const QString& job_id)> local_transcription_preflight;

  // ---- steps, exposed for tests ----
  QString _ui_text(const QString& key, const QString& fallback) const;
  QString _generic_error() const;
  QString _start_refusal(const QString& code) const;
  QString _live_quota_exhausted_message() const;
  bool _finish_start_error(const QString& source_path, const QString& message, const QString& code = {});
  bool _validate_audio_file_transcription_start(const QString& source_path);
  std::int64_t _begin_audio_file_transcription_request(const QString& source_path);
  bool _is_audio_file_request_cancelled(std::int64_t request_id, const QString& stage);
  audio_file_support::PreparedAudio _prepare_audio_file_request(std::int64_t request_id, const QString& source_path);
  Json _transcribe_prepared_audio_file(std::int64_t request_id, const audio_file_support::PreparedAudio& prepared);
  Json _segment_checkpoint(std::int64_t request_id);
  // Stores the newest of completed in the job's checkpoint for plan.
  void _save_segment_checkpoint(std::int64_t request_id, const Json& plan, const Json& completed);
  void _wait_for_live_inference_priority(std::int64_t request_id, const QString& phase);
  void _publish_audio_file_progress(std::int64_t request_id, const QString& stage, int progress);
  Json _build_audio_file_success_payload(std::int64_t request_id, const QString& source_path,
                                         const std::optional<audio_file_support::PreparedAudio>& prepared,
                                         const Json& transcription_payload);
  void _attach_history_audio(Json& payload, const std::optional<audio_file_support::PreparedAudio>& prepared);
  void _publish_audio_file_result(const Json& payload);
  std::pair<QString, QString> _public_audio_file_error(const std::exception* exc, const QString& stage) const;
  void _publish_audio_file_error(std::int64_t request_id, const QString& source_path, std::exception_ptr exc,
                                 const QString& stage);
  void _clear_job_progress_state(const QString& job_id);
  void _run_persistent_job_queue();
  void _run_audio_file_transcription_job(std::int64_t request_id, const QString& source_path);
  // Request fields, for tests and the application controller.
  bool audio_file_transcription_inflight() const;
  QString _request_job_id(std::int64_t request_id) const;
  void _set_request_job_id(std::int64_t request_id, const QString& job_id);
  void _set_request_segment_progress(std::int64_t request_id, int completed, int total);
  bool _job_removed(const QString& job_id) const;
  bool _stop_requested() const { return _job_stop.load(); }

 private:
  AppSettings _settings() const;
  const Clock& _clock() const { return *_deps.clock; }
  void _sleep(double seconds) const { _deps.sleep(seconds); }
  void _put(const QString& kind, const Json& payload) const;
  // Refuses source for a full disk: said at once, and in the files page.
  bool _refuse_for_full_disk(const QString& source);
  QString _last_start_error_code;  // UI thread
  // The segment attempt cycle; the answer, or none for a partial delivery.
  std::optional<Json> _recognise_segment(std::int64_t request_id, const Json& segment, int position, int total,
                                         bool remote, const Json& completed, std::exception_ptr& partial_failure);
  // The running job's request id and job id (0, "" when none).
  std::pair<std::int64_t, QString> _active_request_job() const;
  void _clear_active_request(std::int64_t request_id);
  // Stops and joins the worker; false when it outlived the bound.
  bool _stop_job_worker(double timeout_seconds);

  AudioFileControllerDeps _deps;
  std::recursive_mutex _own_local_model_lock;
  std::recursive_mutex* _local_model_lock;

  std::recursive_mutex _job_worker_lock;  // the two flags below and the thread
  bool _job_worker_running = false;
  bool _cloud_quota_paused = false;
  std::unique_ptr<QThread> _job_worker_thread;

  // One step at a time on the request fields.
  mutable std::mutex _request_lock;
  std::map<std::int64_t, QString> _request_job_ids;
  std::map<std::int64_t, std::pair<int, int>> _request_segment_progress;  // (completed, total)
  std::set<QString> _removed_job_ids;
  bool _audio_file_transcription_inflight = false;
  std::int64_t _audio_file_transcription_request_seq = 0;
  std::int64_t _audio_file_active_request_id = 0;
  std::set<std::int64_t> _audio_file_cancelled_request_ids;

  std::recursive_mutex _job_progress_state_lock;  // the four maps below
  std::map<std::int64_t, std::pair<QString, int>> _request_progress;
  std::map<QString, Json> _job_progress_runtime;
  std::map<QString, double> _job_progress_last_persisted_at;
  std::map<QString, std::tuple<QString, int, double>> _job_progress_last_emitted;

  std::atomic<bool> _job_shutdown{false};
  std::atomic<bool> _local_choice_paused{false};
  // Raised by shutdown: every cancellation test and wait reads it.
  std::atomic<bool> _job_stop{false};
};

// Forwards the controller's engine calls to the real voice engine. The
// capture flag comes from the engine unless a reader is handed over.
class AudioEngineFileRecognizer : public AudioFileRecognizer {
 public:
  explicit AudioEngineFileRecognizer(AudioEngine& engine, std::function<bool()> is_recording = {})
      : _engine(engine), _is_recording(std::move(is_recording)) {}
  Json transcribe_audio_file(const QString& path, std::optional<double> timeout) override;
  bool cancel_file_transcription() override;
  bool live_inference_priority_active() override;
  QString active_inference_mode() const override;
  bool uses_remote_transcription() const override;
  bool uses_cloud_transcription() const override;
  Json local_transcription_choice(const QString& code) const override;
  std::exception_ptr local_runtime_error() const override;
  bool is_recording() override;
  void begin_translation_preload_exclusion(const QString& token) override;
  void end_translation_preload_exclusion(const QString& token) override;

 private:
  AudioEngine& _engine;
  std::function<bool()> _is_recording;
};

}  // namespace pv
