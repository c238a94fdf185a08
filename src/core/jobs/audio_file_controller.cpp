// AudioFileController: construction, interface texts and the job commands.
#include "core/jobs/audio_file_controller.h"

#include <QDateTime>
#include <QFileInfo>
#include <thread>

#include "core/common/disk_space.h"
#include "core/diagnostics/diag_trace.h"
#include "core/jobs/audio_file_controller_detail.h"
#include "core/media/audio_file_segments.h"
#include "core/transcript/transcription_payload.h"

namespace pv {

using audio_file_controller::detail::error_text;
using audio_file_controller::detail::trace;

namespace {

// A missing job or a status change the repository refused.
bool is_repository_refusal(const Error& e) {
  // The job commands turn these two into a plain false; other errors of the repository are storage
  // trouble and are passed on or reported.
  return dynamic_cast<const AudioFileJobNotFoundError*>(&e) || dynamic_cast<const AudioFileJobRequestError*>(&e);
}

}  // namespace

// The texts are normalised here so that later comparisons need not do it: a provider code "
// Quota_Exceeded " is kept as "quota_exceeded", while the detail is trimmed but keeps its case.
_AudioFileSegmentTranscriptionError::_AudioFileSegmentTranscriptionError(bool timed_out, const QString& detail,
                                                                         const QString& provider_code,
                                                                         std::exception_ptr cause,
                                                                         std::source_location where)
    : Error("audio_file_segment_transcription_error", detail.trimmed().toStdString(), Json::object(), std::move(cause),
            where),
      _timed_out(timed_out),
      _provider_code(provider_code.trimmed().toLower()) {}

// Fills in the dependencies that are called without a check. The others, such as the repository,
// the engine and the providers, may stay empty and are tested at each use, so a new call to one of
// them needs its own test.
AudioFileController::AudioFileController(AudioFileControllerDeps deps) : _deps(std::move(deps)) {
  if (!_deps.settings) _deps.settings = [] { return AppSettings{}; };
  // Without a scheduler the callback runs at once, inside the call that defers it, and the delay
  // is ignored. Code that defers must therefore not hold a lock its callback takes.
  if (!_deps.defer) _deps.defer = [](int, std::function<void()> callback) { callback(); };
  // An empty message means that no local model is missing, so launch_audio_file_job() goes on.
  if (!_deps.local_model_error) _deps.local_model_error = [] { return std::pair<QString, QStringList>{}; };
  if (!_deps.offer_local_model_install) _deps.offer_local_model_install = [](auto&&...) { return false; };
  if (!_deps.clock) _deps.clock = &Clock::system();
  if (!_deps.sleep) {
    _deps.sleep = [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
    };
  }
  if (!_deps.build_segment_plan) _deps.build_segment_plan = audio_file_controller::default_segment_plan;
  // A lock handed in is shared with its other users, so a launch excludes them too; otherwise the
  // controller's own lock only keeps launches of this object apart.
  _local_model_lock = _deps.local_model_lock ? _deps.local_model_lock : &_own_local_model_lock;
}

AudioFileController::~AudioFileController() {
  // Both flags are set before the engine is cancelled, so a worker that wakes from the cancelled
  // request can already see that it has to end.
  _job_shutdown = true;
  _job_stop = true;
  bool worker = false;
  {
    // The lock covers only the look at the thread pointer and is released before the engine call
    // and the join, neither of which should run under it.
    std::lock_guard lock(_job_worker_lock);
    worker = _job_worker_thread != nullptr;
  }
  // A worker still in a local request is cut loose before the join.
  if (worker && _deps.audio_engine) {
    // A destructor that lets an exception out ends the process, so a failed cancel is swallowed
    // and the join still follows.
    try {
      _deps.audio_engine->cancel_file_transcription();
    } catch (const std::exception&) {
    }
  }
  _stop_job_worker(-1.0);
}

// This and the four getters below ask their provider on every call and keep nothing, since the
// object behind it may come and go. Each returns null without a provider, so callers check the
// result each time.
SetupWindowPort* AudioFileController::setup_window() const {
  return _deps.window_provider ? _deps.window_provider() : nullptr;
}
AudioFilePagePort* AudioFileController::audio_page() const {
  return _deps.audio_page_provider ? _deps.audio_page_provider() : nullptr;
}
TrayIconPort* AudioFileController::tray_icon() const {
  return _deps.tray_icon_provider ? _deps.tray_icon_provider() : nullptr;
}
UpdateControllerPort* AudioFileController::update_controller() const {
  return _deps.update_controller_provider ? _deps.update_controller_provider() : nullptr;
}
RecordingControllerPort* AudioFileController::recording_controller() const {
  return _deps.recording_controller_provider ? _deps.recording_controller_provider() : nullptr;
}

AppSettings AudioFileController::_settings() const { return _deps.settings(); }

// Without a queue the event is dropped silently; no command depends on its delivery.
void AudioFileController::_put(const QString& kind, const Json& payload) const {
  if (_deps.task_queue) _deps.task_queue(kind, payload);
}

// ---- interface texts ----

QString AudioFileController::_ui_text(const QString& key, const QString& fallback) const {
  // A translator that gives the key itself back counts as having no text, as does a blank answer.
  // For "generic_error" the result "generic_error" therefore yields the English fallback.
  const QString text = _deps.translate ? _deps.translate(key).trimmed() : QString();
  return !text.isEmpty() && text != key ? text : fallback;
}

QString AudioFileController::_generic_error() const {
  return _ui_text(QStringLiteral("generic_error"), QStringLiteral("An error occurred."));
}

// Why a file was not added, in the page's words: the page may be the only
// place that says it.
QString AudioFileController::_start_refusal(const QString& code) const {
  // Maps a refusal code to its translation key and English text. "runtime_busy", for instance,
  // looks up "audio_file_start_runtime_busy" and falls back to the sentence beside it. The key and
  // the code may differ, as for "transcription_engine_unavailable", and a code not listed gets the
  // generic error.
  static const std::map<QString, std::pair<const char*, const char*>> refusals = {
      {"recording_active",
       {"audio_file_start_recording_active", "A dictation is being recorded. Add the file once it has ended."}},
      {"runtime_busy",
       {"audio_file_start_runtime_busy",
        "Parlovance is finishing a dictation or loading a model. Try again in a moment."}},
      {"update_required",
       {"audio_file_start_update_required", "Parlovance must be updated before it can transcribe files."}},
      {"empty_source", {"audio_file_start_empty_source", "No file was chosen."}},
      {"queue_storage",
       {"audio_file_start_queue_storage", "The file could not be added to the list of jobs. Try again."}},
      {"transcription_engine_unavailable",
       {"audio_file_start_engine_unavailable", "The recognition engine is not available."}},
  };
  const auto found = refusals.find(code);
  if (found == refusals.end()) return _generic_error();
  return _ui_text(QString::fromLatin1(found->second.first), QString::fromUtf8(found->second.second));
}

QString AudioFileController::_live_quota_exhausted_message() const {
  const QString generic = _generic_error();
  return _ui_text(QStringLiteral("audio_file_live_quota_exhausted_message"), generic);
}

// ---- snapshot and progress reset ----

void AudioFileController::_publish_jobs_snapshot() {
  if (!_deps.job_repository) return;
  Json jobs;
  // A failing list is only traced. The commands publish after their change is stored, and a
  // snapshot that cannot be read must not turn a finished change into a failure.
  // list_audio_file_jobs() has no such guard and lets the exception through.
  try {
    jobs = _deps.job_repository->list();
  } catch (const std::exception& e) {
    trace("audio_file.jobs_snapshot_failed", {{"error", error_text(e)}}, &e);
    return;
  }
  _put(QStringLiteral("audio_file_jobs"), Json{{"jobs", std::move(jobs)}});
}

void AudioFileController::_clear_job_progress_state(const QString& job_id) {
  if (job_id.isEmpty()) return;
  // The three maps are cleared under one lock so that no reader holding it sees a job half
  // forgotten. Cancelling and removing a job both end here.
  std::lock_guard lock(_job_progress_state_lock);
  _job_progress_runtime.erase(job_id);
  _job_progress_last_persisted_at.erase(job_id);
  _job_progress_last_emitted.erase(job_id);
}

// ---- job commands ----

Json AudioFileController::list_audio_file_jobs() {
  return _deps.job_repository ? _deps.job_repository->list() : Json::array();
}

// Reports the full disk twice: as an event of its own carrying the text key, and as the start
// error of this source with the code "disk_full".
bool AudioFileController::_refuse_for_full_disk(const QString& source) {
  _put(QStringLiteral("disk_full"), Json{{"text_key", "audio_file_disk_full"}});
  return _finish_start_error(source, _ui_text(QStringLiteral("audio_file_disk_full"), _generic_error()),
                             QStringLiteral("disk_full"));
}

// Adds files as ready jobs, all or none, and starts no worker: a job waits until
// launch_audio_file_job() queues it. Paths are trimmed, and blanks and repeats dropped, so "
// a.wav", "a.wav" and "" give one job. Only the text is compared, so two spellings of one path
// count as two files.
bool AudioFileController::stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) {
  QStringList sources;
  for (const QString& entry : file_paths) {
    const QString source = entry.trimmed();
    if (!source.isEmpty() && !sources.contains(source)) sources.append(source);
  }
  _last_start_error_code.clear();
  if (!_deps.job_repository) {
    if (sources.isEmpty()) return false;
    // With no repository the cause decides the message: storage that failed for lack of space gets
    // the disk message, anything else the general storage one. The empty list is turned away first
    // because first() needs an entry.
    if (_deps.job_storage_disk_full) return _refuse_for_full_disk(sources.first());
    return _finish_start_error(sources.first(), _start_refusal(QStringLiteral("queue_storage")),
                               QStringLiteral("queue_storage"));
  }
  if (sources.isEmpty()) return false;
  // Every file is validated before the first job is created, so one refused file leaves nothing
  // behind from the others.
  for (const QString& source : sources) {
    if (!_validate_audio_file_transcription_start(source)) return false;
  }
  _last_start_error_code.clear();
  QStringList created;
  try {
    for (const QString& source : sources) {
      const Json job = _deps.job_repository->create(Json{{"source_value", source},
                                                         {"source_name", audio_file_controller::base_name(source)},
                                                         {"export_format", export_format},
                                                         {"initial_status", audio_file_jobs::STATUS_READY}});
      created.append(loose_value::member_text(job, "id"));
    }
  } catch (const std::exception& e) {
    // Takes back the jobs made so far: if the third create() throws, the first two are deleted.
    // Each deletion has its own try, so one that fails does not keep the rest from being removed.
    for (const QString& id : created) {
      try {
        _deps.job_repository->delete_job(id);
      } catch (const std::exception&) {
      }
    }
    trace("audio_file.jobs_stage_failed", {{"error", error_text(e)}}, &e);
    if (disk_space::is_disk_full(e)) return _refuse_for_full_disk(sources.first());
    return _finish_start_error(sources.first(), _start_refusal(QStringLiteral("queue_storage")), QStringLiteral("queue_storage"));
  }
  _publish_jobs_snapshot();
  return true;
}

bool AudioFileController::launch_audio_file_job(const QString& raw_job_id) {
  // Held until the job is queued and the worker started, so nobody sharing this lock can change
  // the local model between the checks below and the queueing.
  std::lock_guard model_lock(*_local_model_lock);
  const QString job_id = raw_job_id.trimmed();
  _last_start_error_code.clear();
  if (!_deps.job_repository || job_id.isEmpty()) return false;
  bool queued = false;
  try {
    const Json job = _deps.job_repository->get(job_id);
    // Passing: nothing for the page, but a command line must not wait on it.
    if (_deps.model_activation_running && _deps.model_activation_running()) {
      _last_start_error_code = QStringLiteral("runtime_busy");
      return false;
    }
    const QString status = loose_value::member_text(job, "status");
    const QString source = loose_value::member_text(job, "source_value");
    const bool ready = status == audio_file_jobs::STATUS_READY;
    // A completed job whose result is partial or empty still has work left.
    bool partial_completed = false;
    // A completed job may run again only when something is missing. A result with text and
    // "partial_until_seconds" qualifies, as does one with blank text or no result object at all;
    // one with text and no such mark does not.
    if (status == audio_file_jobs::STATUS_COMPLETED) {
      const Json& result = job.contains("result") ? job["result"] : Json();
      partial_completed = !result.is_object() || result.contains("partial_until_seconds") ||
                          loose_value::member_text(result, "text").trimmed().isEmpty();
    }
    // A job in another state, such as one already queued or running, is turned away without an
    // error text or code.
    if (!ready && !audio_file_jobs::RETRYABLE_STATUSES.contains(status) && !partial_completed) return false;
    const auto [message, components] = _deps.local_model_error();
    if (!message.isEmpty()) {
      // When the install offer is taken up, the launch ends without an error, as the offer now
      // speaks to the user; the job id goes along with it. With no components to install, or an
      // offer declined, the message becomes the start error.
      if (!components.isEmpty() && _deps.offer_local_model_install(components, message, Json{{"job_id", job_id}})) {
        return false;
      }
      return _finish_start_error(source, message, QStringLiteral("local_transcription_model_missing"));
    }
    // The engine's own error matters only when the settings choose the local model; a job for
    // another source goes on in spite of it.
    if (_settings().model_source == QStringLiteral("local") && _deps.audio_engine &&
        _deps.audio_engine->local_runtime_error()) {
      return _finish_start_error(source, _start_refusal(QStringLiteral("transcription_engine_unavailable")), QStringLiteral("transcription_engine_unavailable"));
    }
    // An optional check: unset it is skipped, and when it says no the launch ends here with no
    // error set by this method.
    if (local_transcription_preflight && !local_transcription_preflight(job_id)) return false;
    if (_live_quota_is_exhausted()) {
      return _finish_start_error(source, _live_quota_exhausted_message(), QStringLiteral("quota_exceeded"));
    }
    // The two roads report differently: queue_ready_job() answers with a bool, while retry()
    // counts as queued unless it throws. Either way the snapshot goes out, and a false answer then
    // ends the launch before a worker is started.
    if (ready) {
      queued = _deps.job_repository->queue_ready_job(job_id);
    } else {
      _deps.job_repository->retry(job_id);
      queued = true;
    }
    _publish_jobs_snapshot();
  } catch (const Error& e) {
    // Only a missing job or a refused status change becomes false; other errors, such as a failing
    // store, go on to the caller.
    if (!is_repository_refusal(e)) throw;
    trace("audio_file.job_launch_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
    return false;
  }
  if (!queued) return false;
  // Cleared before the worker starts, because has_pending_audio_file_work() reports no waiting
  // jobs while this is set.
  _local_choice_paused = false;
  _ensure_job_worker();
  return true;
}

bool AudioFileController::update_audio_file_job_options(const QString& raw_job_id,
                                                        const std::optional<QString>& export_format) {
  const QString job_id = raw_job_id.trimmed();
  if (!_deps.job_repository || job_id.isEmpty()) return false;
  try {
    _deps.job_repository->update_options(job_id, export_format);
  } catch (const Error& e) {
    if (!is_repository_refusal(e)) throw;
    trace("audio_file.job_options_update_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
    return false;
  }
  _publish_jobs_snapshot();
  return true;
}

// Returns the stored result, or an empty object when there is nothing to show. A cancelled job
// without a result still shows what was done: its finished segments are merged from the
// checkpoint. With three segments completed before the cancel, the text of those three comes back.
Json AudioFileController::select_audio_file_job_result(const QString& job_id) {
  if (!_deps.job_repository) return Json::object();
  Json job;
  try {
    job = _deps.job_repository->get(job_id);
  } catch (const AudioFileJobNotFoundError&) {
    return Json::object();
  }
  Json result = job.contains("result") && job["result"].is_object() ? job["result"] : Json::object();
  const Json checkpoint =
      job.contains("checkpoint") && job["checkpoint"].is_object() ? job["checkpoint"] : Json::object();
  const Json completed = checkpoint.value("completed", Json::array());
  if (result.empty() && loose_value::member_text(job, "status") == audio_file_jobs::STATUS_CANCELED &&
      completed.is_array() && !completed.empty()) {
    // Built afresh at each call and not written to the job, so the checkpoint stays as it is.
    const Json merged =
        audio_file_segments::merge_audio_segment_results(completed, checkpoint.value("duration_seconds", Json(0.0)));
    result = Json{{"text", loose_value::member_text(merged, "text").trimmed()},
                  {"language", transcription_payload::extract_transcription_language(merged)},
                  {"segments", transcription_payload::extract_transcription_segments(merged)},
                  {"source_name", loose_value::member_text(job, "source_name")}};
  }
  // The id is added only to a result that has content; otherwise an empty result would no longer
  // be recognised as empty.
  if (!result.empty() && !result.contains("job_id")) result["job_id"] = job.value("id", Json(""));
  return result;
}

// What happens depends on the job. A queued one is only taken out of the queue, the one being
// transcribed has its request cancelled, and any other gives false. An empty id means whatever
// request is running; its job is then looked up by the request id.
bool AudioFileController::cancel_audio_file_transcription(const QString& raw_job_id) {
  QString job_id = raw_job_id.trimmed();
  if (_deps.job_repository && !job_id.isEmpty()) {
    Json job;
    try {
      job = _deps.job_repository->get(job_id);
    } catch (const AudioFileJobNotFoundError&) {
      return false;
    }
    if (loose_value::member_text(job, "status") == audio_file_jobs::STATUS_QUEUED) {
      try {
        _deps.job_repository->unqueue_job(job_id);
      } catch (const AudioFileJobNotFoundError&) {
        return false;
      } catch (const AudioFileJobRequestError&) {
        return false;
      }
      _publish_jobs_snapshot();
      return true;
    }
    if (_active_request_job().second != job_id) return false;
  }
  std::int64_t request_id = 0;
  {
    // The running request is marked cancelled and cleared in one step under the lock, so a second
    // cancel finds nothing in flight and returns false. An id of 0 means no request and is not
    // recorded.
    std::lock_guard lock(_request_lock);
    if (!_audio_file_transcription_inflight) return false;
    request_id = _audio_file_active_request_id;
    if (request_id > 0) _audio_file_cancelled_request_ids.insert(request_id);
    _audio_file_transcription_inflight = false;
    _audio_file_active_request_id = 0;
    if (job_id.isEmpty()) {
      const auto found = _request_job_ids.find(request_id);
      if (found != _request_job_ids.end()) job_id = found->second;
    }
  }
  if (_deps.job_repository && !job_id.isEmpty()) {
    // A job that is gone or refuses the change does not stop the cancel: the request has already
    // been given up above, and the engine must still be told.
    try {
      _deps.job_repository->cancel(job_id);
    } catch (const AudioFileJobNotFoundError&) {
    } catch (const AudioFileJobRequestError&) {
    }
    _clear_job_progress_state(job_id);
    _publish_jobs_snapshot();
  }
  try {
    // Comes last, when the request is already on record as cancelled. The method returns true even
    // if the engine had nothing to interrupt or threw, since that record is what counts.
    const bool interrupted = _deps.audio_engine && _deps.audio_engine->cancel_file_transcription();
    trace("audio_file.cancel_requested", {{"request_id", request_id}, {"request_interrupted", interrupted}});
  } catch (const std::exception&) {
  }
  return true;
}

// Brings the job to rest before deleting it: a queued job is cancelled first, an active one has
// its request cancelled, and a job in any other status is deleted straight away.
bool AudioFileController::remove_audio_file_job(const QString& raw_job_id) {
  const QString job_id = raw_job_id.trimmed();
  if (!_deps.job_repository || job_id.isEmpty()) return false;
  Json job;
  try {
    job = _deps.job_repository->get(job_id);
  } catch (const AudioFileJobNotFoundError&) {
    return false;
  }
  const QString status = loose_value::member_text(job, "status");
  if (status == audio_file_jobs::STATUS_QUEUED) {
    try {
      _deps.job_repository->cancel(job_id);
    } catch (const AudioFileJobNotFoundError&) {
      return false;
    } catch (const AudioFileJobRequestError&) {
      return false;
    }
  } else if (audio_file_jobs::ACTIVE_STATUSES.contains(status)) {
    {
      std::lock_guard lock(_request_lock);
      // Marked before the cancel, so that the run can see the removal as soon as it is
      // interrupted. If the cancel fails the job stays, and the mark is taken back.
      _removed_job_ids.insert(job_id);
    }
    if (!cancel_audio_file_transcription(job_id)) {
      std::lock_guard lock(_request_lock);
      _removed_job_ids.erase(job_id);
      return false;
    }
  }
  bool deleted = false;
  try {
    deleted = _deps.job_repository->delete_job(job_id);
  } catch (const std::exception& e) {
    trace("audio_file.job_remove_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
    return false;
  }
  _clear_job_progress_state(job_id);
  _publish_jobs_snapshot();
  // False when the repository deleted nothing, though the progress state is cleared and the
  // snapshot sent in that case too.
  return deleted;
}

void AudioFileController::resume_pending_jobs() {
  // Undoes the flags of prepare_shutdown(). They must be down before _ensure_job_worker(), or the
  // new worker would find itself told to stop. A failure to resume interrupted jobs is traced, and
  // the worker is started all the same for those that wait.
  _job_shutdown = false;
  _job_stop = false;
  if (!_deps.job_repository) return;
  try {
    _deps.job_repository->resume_interrupted();
  } catch (const std::exception& e) {
    trace("audio_file.job_resume_failed", {{"error", error_text(e)}}, &e);
  }
  _publish_jobs_snapshot();
  _ensure_job_worker();
}

void AudioFileController::prepare_shutdown() {
  _job_shutdown = true;
  if (_deps.job_repository) {
    const QString job_id = _active_request_job().second;
    if (!job_id.isEmpty()) {
      try {
        _deps.job_repository->interrupt(job_id);
      } catch (const std::exception& e) {
        trace("audio_file.job_interrupt_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
      }
    }
    _publish_jobs_snapshot();
  }
  // The job is marked before the run is stopped, so the run publishes
  // nothing and the job keeps its checkpoint for the next start.
  _job_stop = true;
  try {
    if (_deps.audio_engine) _deps.audio_engine->cancel_file_transcription();
    if (_deps.cancel_remote_request) _deps.cancel_remote_request();
  } catch (const std::exception& e) {
    trace("audio_file.shutdown_cancel_failed", {{"error", error_text(e)}}, &e);
  }
  // The wait is bounded so that a stuck request cannot hold up the quit. A worker that outlasts it
  // is only traced here; the destructor asks it to stop once more.
  if (!_stop_job_worker(_deps.worker_join_timeout_seconds)) {
    trace("audio_file.job_worker_join_timeout", {{"timeout_seconds", _deps.worker_join_timeout_seconds}});
  }
}

// A running request counts even while the local choice is paused; waiting jobs do not. If the
// repository cannot be read, a running worker is taken as the sign of work.
bool AudioFileController::has_pending_audio_file_work() {
  if (audio_file_transcription_inflight()) return true;
  if (_local_choice_paused) return false;
  if (!_deps.job_repository) return false;
  try {
    return _deps.job_repository->has_pending_work();
  } catch (const std::exception& e) {
    trace("audio_file.jobs_busy_check_failed", {{"error", error_text(e)}}, &e);
    return job_worker_running();
  }
}

bool AudioFileController::cloud_quota_paused() {
  std::lock_guard lock(_job_worker_lock);
  // True only once the pause has taken hold: while the worker or a request still runs, the answer
  // is no.
  return _cloud_quota_paused && !_job_worker_running && !audio_file_transcription_inflight();
}

// Keeps a failed live recording as a job. Nullopt means the user cancelled the capture and nothing
// is to be kept, false that it is not preserved, true that it is. Exceptions of the repository
// reach the caller.
std::optional<bool> AudioFileController::preserve_live_capture(FailedLiveCapture& capture, std::int64_t session_id) {
  RecordingControllerPort* recording = recording_controller();
  if (recording && recording->is_live_capture_cancelled(session_id)) return std::nullopt;
  if (!_deps.job_repository) return false;
  // A capture that already has its job is not stored again, so a repeated call makes no duplicate;
  // it only tells whether the job's audio file still exists.
  if (!capture.recovery_job_id.isEmpty()) {
    const Json job = _deps.job_repository->get(capture.recovery_job_id);
    return QFileInfo(loose_value::member_text(job, "source_value")).isFile();
  }
  const QString key = capture.source == QStringLiteral("system_audio")
                          ? QStringLiteral("history_live_system_audio_title")
                          : QStringLiteral("history_live_ptt_title");
  const QString title = (_deps.translate ? _deps.translate(key) : key) + QStringLiteral(" \u2014 ") +
                        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const Json job = _deps.job_repository->preserve_capture(capture.wav_path, title);
  capture.recovery_job_id = loose_value::member_text(job, "id");
  recording = recording_controller();
  // Asked again because a cancel may have come while the recording was being stored; the new job
  // is then deleted before a snapshot could show it. The controller is fetched anew, as it may
  // have changed meanwhile.
  if (recording && recording->is_live_capture_cancelled(session_id)) {
    _deps.job_repository->delete_job(capture.recovery_job_id);
    return std::nullopt;
  }
  _publish_jobs_snapshot();
  return true;
}

}  // namespace pv
