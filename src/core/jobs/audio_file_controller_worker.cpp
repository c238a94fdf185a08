// AudioFileController: the worker thread "ParlovanceAudioFileJobs" and the
// per-request runner.
#include <QDeadlineTimer>

#include "core/common/thread_name.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/engine/audio_engine_inference.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_controller_detail.h"

namespace pv {

using audio_file_controller::detail::error_text;
using audio_file_controller::detail::trace;
using namespace audio_file_controller;

namespace {

// Runs queued file jobs one at a time on a single background thread. _ensure_job_worker starts the
// thread, which loops in _run_persistent_job_queue: it takes the next queued job from the
// repository, checks engine, model and quota, and hands the job to
// _run_audio_file_transcription_job to prepare, recognise and publish. The running flag, the quota
// pause and the thread handle change together under _job_worker_lock, so a launch and an ending
// worker cannot miss each other.
Json failure_fields(const std::exception& e) {
  return Json{{"error_type", error_class_name(e)}, {"error", error_text(e)}};
}

}  // namespace

// Reads the flag, not the thread: after it turns false the thread may still be returning.
bool AudioFileController::job_worker_running() {
  std::lock_guard lock(_job_worker_lock);
  return _job_worker_running;
}

// May be called again and again: it does nothing while a worker runs, during shutdown or while the
// local choice is pending.
void AudioFileController::_ensure_job_worker() {
  if (!_deps.job_repository || _job_shutdown || _local_choice_paused) return;
  std::lock_guard lock(_job_worker_lock);
  if (_job_worker_running) return;
  // The quota is asked only after a pause. Without one the worker starts anyway, and its loop
  // fails the first job if the quota is used up.
  if (_cloud_quota_paused && _live_quota_is_exhausted()) return;
  _cloud_quota_paused = false;
  _job_worker_running = true;
  // The previous worker cleared its flag as its last step: it has ended or
  // is about to, so this wait is short.
  if (_job_worker_thread) {
    // Waiting with the lock held cannot deadlock: the old worker takes this lock for the last time
    // when it clears the flag.
    _job_worker_thread->wait();
    _job_worker_thread.reset();
  }
  try {
    _job_worker_thread.reset(QThread::create([this] {
      thread_name::set_current_thread_name(QStringLiteral("ParlovanceAudioFileJobs"));
      try {
        _run_persistent_job_queue();
      } catch (...) {
        // The loop handles every failure itself; this only keeps the thread
        // from ending the process.
        std::lock_guard lock(_job_worker_lock);
        _job_worker_running = false;
      }
    }));
    _job_worker_thread->setObjectName(QStringLiteral("ParlovanceAudioFileJobs"));
    _job_worker_thread->start();
  } catch (const std::exception& e) {
    // A later launch may try again.
    _job_worker_thread.reset();
    _job_worker_running = false;
    trace("audio_file.job_worker_start_failed", failure_fields(e), &e);
  }
}

// Only waits and raises no stop flag itself. A negative timeout waits without limit; false means
// the thread was still running when the time ran out.
bool AudioFileController::_stop_job_worker(double timeout_seconds) {
  std::unique_ptr<QThread> thread;
  {
    std::lock_guard lock(_job_worker_lock);
    // The handle is taken out so that the wait happens without the lock, which the worker needs in
    // order to finish.
    thread = std::move(_job_worker_thread);
  }
  if (!thread) return true;
  if (timeout_seconds < 0) {
    thread->wait();
    return true;
  }
  // Seconds become whole milliseconds: 1.5 gives 1500, and 0 only checks whether the thread has
  // ended.
  if (thread->wait(QDeadlineTimer(static_cast<qint64>(timeout_seconds * 1000)))) return true;
  // Joined later, before the controller goes away.
  std::lock_guard lock(_job_worker_lock);
  if (!_job_worker_thread) {
    _job_worker_thread = std::move(thread);
  } else {
    // A new thread took the place meanwhile. It could start only after this one had cleared its
    // flag, so the wait is short even under the lock.
    thread->wait();
  }
  return false;
}

// The outer loop decides whether the thread lives on, the inner one runs a job per pass. A pass
// must move its job out of the queued status, or next_queued would offer the same job again.
void AudioFileController::_run_persistent_job_queue() {
  while (true) {
    bool worker_failed = false;
    bool paused_for_quota = false;
    QString current_job_id;
    try {
      // These flags are looked at between jobs only; a job already running has its own cancel
      // checks.
      while (!_job_shutdown && !_local_choice_paused) {
        const std::optional<Json> job = _deps.job_repository->next_queued();
        if (!job) break;
        current_job_id = loose_value::member_text(*job, "id");
        if (_settings().model_source == QStringLiteral("local") && _deps.audio_engine &&
            _deps.audio_engine->local_runtime_error()) {
          _deps.job_repository->fail(current_job_id, QStringLiteral("transcription_engine_unavailable"), QString());
          _publish_jobs_snapshot();
          continue;
        }
        const auto [model_message, components] = _deps.local_model_error();
        (void)components;
        if (!model_message.isEmpty()) {
          _deps.job_repository->fail(current_job_id, QStringLiteral("local_transcription_model_missing"),
                                     model_message);
          _publish_jobs_snapshot();
          continue;
        }
        if (_live_quota_is_exhausted()) {
          // Only this job fails; the others stay queued. With three waiting, one gets
          // quota_exceeded and two remain until a launch finds quota again.
          paused_for_quota = true;
          _deps.job_repository->fail(current_job_id, QStringLiteral("quota_exceeded"), QString());
          _publish_jobs_snapshot();
          break;
        }
        const QString source_path = loose_value::member_text(*job, "source_value");
        const std::int64_t request_id = _begin_audio_file_transcription_request(source_path);
        // Bound before the run starts, because the incident lookup and the runner's last step find
        // the job through the request id.
        _set_request_job_id(request_id, current_job_id);
        // Holds a failure back until the request's state is cleared below; only then is it thrown
        // on to the outer handler.
        std::exception_ptr escaped;
        try {
          _deps.job_repository->mark_started(current_job_id, QStringLiteral("prepare"));
          _publish_jobs_snapshot();
          desktop_incidents::correlated_action(
              "file", "request_id", Json{{"request_id", request_id}},
              [&] { _run_audio_file_transcription_job(request_id, source_path); },
              [this](const Json& value) -> Json {
                // An unreadable request id is looked up as 0; a request without a job gives null.
                const QString job = _request_job_id(loose_value::integer_reading(value).value_or(0));
                return job.isEmpty() ? Json() : Json(job);
              });
        } catch (const AudioFileJobRequestError& e) {
          // A job that left the queue after next_queued read it, for instance through unqueue_job,
          // is passed over and does not count as a worker failure.
          if (std::string(e.code()) != "audio_file_job_not_queued") escaped = std::current_exception();
        } catch (...) {
          escaped = std::current_exception();
        }
        // Per-job clean-up.
        try {
          // Read afresh: a status that is still active means the run ended without recording an
          // outcome, as a cancelled one does.
          const Json now = _deps.job_repository->get(current_job_id);
          if (audio_file_jobs::ACTIVE_STATUSES.contains(loose_value::member_text(now, "status"))) {
            // A run that shutdown stopped keeps its job resumable.
            if (_job_stop.load()) {
              _deps.job_repository->interrupt(current_job_id);
            } else {
              _deps.job_repository->cancel(current_job_id);
            }
          }
        } catch (const AudioFileJobNotFoundError&) {
        } catch (const AudioFileJobRequestError&) {
        }
        {
          std::lock_guard lock(_request_lock);
          _request_job_ids.erase(request_id);
          _request_segment_progress.erase(request_id);
          // Forgotten only now, since the runner asks at its end whether the job was removed.
          _removed_job_ids.erase(current_job_id);
        }
        {
          std::lock_guard lock(_job_progress_state_lock);
          _request_progress.erase(request_id);
        }
        _clear_active_request(request_id);
        _publish_jobs_snapshot();
        if (escaped) std::rethrow_exception(escaped);
        // The job is settled; a later failure to read the queue must not mark it as failed.
        current_job_id.clear();
      }
    } catch (...) {
      // Rules out a restart below, so a lasting fault does not spin; the remaining jobs wait for
      // the next launch.
      worker_failed = true;
      audio_engine_inference::with_exception(std::current_exception(), [](const std::exception* e) {
        trace("audio_file.job_worker_failed", e ? failure_fields(*e) : Json{{"error_type", "unknown"}, {"error", ""}},
              e);
      });
      if (!current_job_id.isEmpty()) {
        try {
          _deps.job_repository->fail(current_job_id, QStringLiteral("worker_failure"), QString());
          _publish_jobs_snapshot();
        } catch (const std::exception& recovery) {
          Json fields = failure_fields(recovery);
          fields["job_id"] = current_job_id;
          trace("audio_file.job_worker_recovery_failed", fields, &recovery);
        }
      }
    }
    // Called without the worker lock and with the flag still set. It also runs after a failure or
    // quota pause, when jobs may remain, and again for each further round.
    if (_deps.on_queue_drained) _deps.on_queue_drained();
    // Exit or go on in this same thread: the decision and the flag change
    // happen under the worker lock, so a launch racing with the end either
    // sees the flag cleared or has its job seen here.
    std::lock_guard lock(_job_worker_lock);
    bool restart = false;
    try {
      restart = !worker_failed && !paused_for_quota && !_local_choice_paused &&
                _deps.job_repository->next_queued().has_value();
    } catch (const std::exception& e) {
      trace("audio_file.job_worker_restart_check_failed", failure_fields(e), &e);
    }
    if (restart && !_job_shutdown) continue;
    _cloud_quota_paused = paused_for_quota;
    _job_worker_running = false;
    return;
  }
}

// Takes one request through preparation, recognition and publishing. Cancellation travels as an
// exception and publishes nothing here, which leaves the job's status to the caller's clean-up.
void AudioFileController::_run_audio_file_transcription_job(std::int64_t request_id, const QString& source_path) {
  std::optional<audio_file_support::PreparedAudio> prepared;
  // Request 7 gives "audio_file:7"; the same text must end the exclusion that it began.
  const QString token = QStringLiteral("audio_file:%1").arg(request_id);
  if (_deps.audio_engine) _deps.audio_engine->begin_translation_preload_exclusion(token);
  try {
    if (_is_audio_file_request_cancelled(request_id, QStringLiteral("before_prepare"))) throw _AudioFileJobCancelled();
    prepared = _prepare_audio_file_request(request_id, source_path);
    if (_is_audio_file_request_cancelled(request_id, QStringLiteral("before_whisper"))) throw _AudioFileJobCancelled();
    const Json recognised = _transcribe_prepared_audio_file(request_id, *prepared);
    Json result = _build_audio_file_success_payload(request_id, source_path, prepared, recognised);
    result["source_type"] = "file";
    result["source_name"] = base_name(source_path);
    // Comes before publishing because it works on the result; a result without text gets no
    // history audio.
    if (!loose_value::member_text(result, "text").isEmpty()) _attach_history_audio(result, prepared);
    _publish_audio_file_result(result);
  } catch (const _AudioFileJobCancelled&) {
  } catch (const std::exception& e) {
    // A run that shutdown stopped publishes nothing.
    if (!_job_stop.load()) {
      // The type of the error picks the stage reported: AudioFileSupportError counts as "prepare",
      // anything else as "worker".
      const bool media = dynamic_cast<const AudioFileSupportError*>(&e) != nullptr;
      try {
        _publish_audio_file_error(request_id, source_path, std::current_exception(),
                                  media ? QStringLiteral("prepare") : QStringLiteral("worker"));
      } catch (...) {
        // The rethrow skips the end of the function, so the prepared audio and the exclusion are
        // released here too.
        audio_file_support::cleanup_prepared_audio(prepared);
        if (_deps.audio_engine) _deps.audio_engine->end_translation_preload_exclusion(token);
        throw;
      }
    }
  }
  audio_file_support::cleanup_prepared_audio(prepared);
  const QString job_id = _request_job_id(request_id);
  // A job removed during its run loses its recording only now, when the run has finished with it.
  // The repository deletes only its own captures, so a file the user chose stays.
  if (!job_id.isEmpty() && _job_removed(job_id) && _deps.job_repository) {
    _deps.job_repository->discard_capture_source(Json{{"id", job_id}, {"source_value", source_path}});
  }
  if (_deps.audio_engine) _deps.audio_engine->end_translation_preload_exclusion(token);
}

}  // namespace pv
