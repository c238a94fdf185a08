// The live transcription worker and its queue, and the routines that end a
// live capture without delivered text (failed-capture hand-off, local
// failure, unprocessed capture).
#include <QThread>
#include <chrono>

#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/thread_name.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_media.h"
#include "platform/idle_resources.h"

namespace pv {
namespace {

// Bounds a single wait only. When it runs out, the worker loop gets an empty optional and waits
// again.
constexpr auto WORKER_IDLE_WAIT = std::chrono::hours(1);

}  // namespace

// ---------------------------------------------------------------- worker

void AudioEngine::start_live_transcription_worker() {
  // The lock makes the check for a running worker and the creation of a new one a single step, so
  // that two starts cannot each create a thread.
  std::lock_guard guard(_live_worker_lock);
  _start_live_transcription_worker_locked();
}

// Must be called with _live_worker_lock held. A worker that still runs is kept and its stop flag
// stays as it is, so a start during an unfinished stop does not revive it.
void AudioEngine::_start_live_transcription_worker_locked() {
  if (_live_transcription_worker && _live_transcription_worker->isRunning()) return;
  // The reset below destroys the old thread object, and Qt aborts the program when a QThread is
  // destroyed before it has finished.
  if (_live_transcription_worker) _live_transcription_worker->wait();
  // Cleared after the old worker is gone and before the new one runs: a worker that found the flag
  // set would set its captures aside instead of transcribing them.
  _live_transcription_stop_event.store(false);
  _live_transcription_worker.reset(QThread::create([this] {
    thread_name::set_current_thread_name(QStringLiteral("ParlovanceLiveTranscription"));
    _live_transcription_worker_loop();
  }));
  _live_transcription_worker->setObjectName(QStringLiteral("ParlovanceLiveTranscription"));
  _live_transcription_worker->start();
  diag_trace::trace_event("audio_engine", "live_transcription.worker_started");
}

// The worker starts with the first capture: an engine that never
// transcribes live never runs it. A stop already under way wins.
void AudioEngine::_ensure_live_transcription_worker() {
  std::lock_guard guard(_live_worker_lock);
  // Tests whether a worker object exists, not whether it runs. A worker that has ended is replaced
  // by start_live_transcription_worker, not from here.
  if (!_live_worker_on_demand || _live_transcription_worker || _live_transcription_stop_event.load()) return;
  _start_live_transcription_worker_locked();
}

// The lock covers reading the pointer, not its use. The engine keeps ownership, and a later start
// that replaces an ended worker destroys the object.
QThread* AudioEngine::_live_worker() {
  std::lock_guard guard(_live_worker_lock);
  return _live_transcription_worker.get();
}

// The order matters: raise the flag, set waiting captures aside, send the stop marker, wait at
// most timeout seconds, then offer the capture that a still busy worker holds. With the flag up
// first, enqueue_live_transcription refuses new captures while the queue is being emptied.
void AudioEngine::stop_live_transcription_worker(double timeout) {
  _live_transcription_stop_event.store(true);
  _set_live_transcription_state(QStringLiteral("stopping"));
  // Drained tasks are out of the worker's reach, so the calling thread hands them off. Null
  // entries are stop markers from an earlier stop.
  for (auto& task : _live_transcription_queue.drain()) {
    if (!task) continue;
    try {
      _set_aside_queued_capture(task);
    } catch (...) {
    }
    _finish_live_inference_priority();
  }
  // Put in after the drain, which would otherwise have removed it. It wakes a worker that waits on
  // an empty queue.
  _live_transcription_queue.put(nullptr);

  QThread* worker = _live_worker();
  // A stop called on the worker thread itself must not wait, or the thread would wait for its own
  // end.
  const bool other_thread = worker && QThread::currentThread() != worker;
  if (other_thread && worker->isRunning() && timeout > 0.0) {
    worker->wait(QDeadlineTimer(static_cast<qint64>(timeout * 1000.0)));
  }
  const bool alive = worker && worker->isRunning();
  if (const auto task = _live_transcription_current_task.get(); task && alive) {
    // The worker still holds this capture: hand it over unless the worker
    // has already settled its fate; it disposes of the WAV afterwards.
    std::lock_guard guard(task->handoff->lock);
    if (!task->handoff->worker_settled) {
      // The worker may be using task->capture at this moment, so the job id is written into a
      // copy. The shared hand-off record keeps the id for the worker.
      LiveCapture copy = task->capture;
      _hand_off_capture_locked(copy, task->session_id, *task->handoff);
    }
  }
  if (!alive) _set_live_transcription_state(QStringLiteral("idle"));
}

// Unlike the stop, this wait has no time limit.
void AudioEngine::_join_live_transcription_worker() {
  QThread* worker = _live_worker();
  if (!worker || QThread::currentThread() == worker) return;
  // An engine whose capture loop failed was never stopped: stop the worker.
  if (worker->isRunning() && !_live_transcription_stop_event.load()) stop_live_transcription_worker(0.0);
  worker->wait();
}

// Takes over the capture and returns true only when it was queued. A refusal because of a stop
// cleans up the capture and emits no result; a capture without a WAV emits an empty result, so
// that its session still gets an answer.
bool AudioEngine::enqueue_live_transcription(LiveCapture capture, std::int64_t capture_session_id,
                                             bool translation_allowed,
                                             std::optional<GlossarySnapshot> glossary_snapshot) {
  const bool has_audio = !history_media::managed_live_capture_path(capture.wav_path).isEmpty();
  const std::int64_t chunk_count = std::max<std::int64_t>(0, capture.chunk_count);
  if (_live_transcription_stop_event.load() || !is_running.load()) {
    _cleanup_live_capture_source(capture);
    return false;
  }
  if (!has_audio) {
    diag_trace::trace_event("audio_engine", "live_transcription.skipped.empty_buffer",
                            {{"session_id", capture_session_id}});
    _emit_live_transcription_result(capture_session_id, QString());
    return false;
  }
  _set_live_transcription_state(QStringLiteral("queued"), capture_session_id, {{"frame_count", chunk_count}});
  auto task = std::make_shared<LiveTranscriptionTask>();
  task->session_id = capture_session_id;
  task->capture = std::move(capture);
  // The glossary is fixed when the capture is queued, so a change made while it waits does not
  // affect it.
  task->glossary_snapshot = glossary_snapshot.value_or(active_glossary_snapshot.get());
  task->translation_allowed = translation_allowed;
  // Announced before the put, because the worker can take the task and call
  // _finish_live_inference_priority before put has returned.
  _queue_live_inference_priority();
  try {
    _ensure_live_transcription_worker();
    _live_transcription_queue.put(std::move(task));
  } catch (...) {
    // No worker will finish a task that was not queued, so the announcement is withdrawn here.
    _finish_live_inference_priority();
    throw;
  }
  return true;
}

// Only traces the state and stores nothing. A blank state becomes idle.
void AudioEngine::_set_live_transcription_state(const QString& state, std::int64_t session_id, const Json& details) {
  QString clean = state.trimmed();
  if (clean.isEmpty()) clean = QStringLiteral("idle");
  Json payload = {{"state", clean}, {"session_id", session_id}};
  // Details are written last, so one named state or session_id would replace the value above.
  if (details.is_object())
    for (auto it = details.begin(); it != details.end(); ++it) payload[it.key()] = it.value();
  diag_trace::trace_event("audio_engine", "live_transcription.state_changed", payload);
}

void AudioEngine::_cleanup_live_capture_source(const LiveCapture& source) {
  if (source.cloud_encoder) source.cloud_encoder->close();
  history_media::delete_live_capture_wav(source.wav_path);
}

// Settles a capture that will not be transcribed: one drained by a stop, or one the worker took
// after the stop flag was raised.
void AudioEngine::_set_aside_queued_capture(const std::shared_ptr<LiveTranscriptionTask>& task) {
  // The hand-off copies the WAV before the clean-up deletes it.
  LiveCapture copy = task->capture;
  std::lock_guard guard(task->handoff->lock);
  task->handoff->worker_settled = true;
  _hand_off_capture_locked(copy, task->session_id, *task->handoff);
  _cleanup_live_capture_source(task->capture);
}

void AudioEngine::_live_transcription_worker_loop() {
  for (;;) {
    std::optional<std::shared_ptr<LiveTranscriptionTask>> item = _live_transcription_queue.get(WORKER_IDLE_WAIT);
    // An empty optional is a wait that ran out; a null task inside a filled one is the stop
    // marker.
    if (!item) continue;
    const std::shared_ptr<LiveTranscriptionTask> task = std::move(*item);
    if (!task) break;  // the stop marker
    try {
      // The worker can take a task just before a stop drains the queue, so the flag is read again
      // here.
      if (_live_transcription_stop_event.load()) {
        _set_aside_queued_capture(task);
      } else {
        _process_live_transcription_task(task);
      }
    } catch (...) {
    }
    // Runs for transcribed, failed and set-aside tasks alike, matching the one announcement made
    // when each was queued.
    _finish_live_inference_priority();
    // The request and its answer's parse ran deep, and the blocks they
    // freed last sit in this thread's cache: not kept until the next.
    idle_resources::release_thread_cache();
    idle_resources::release_unused_stack();
  }
}

void AudioEngine::_process_live_transcription_task(const std::shared_ptr<LiveTranscriptionTask>& task) {
  const std::int64_t session_id = task->session_id;
  // Published so that stop_live_transcription_worker can find the capture in progress and offer it
  // when its wait runs out.
  _live_transcription_current_task.set(task);
  try {
    _set_live_transcription_state(QStringLiteral("transcribing"), session_id,
                                  {{"frame_count", task->capture.chunk_count}});
    transcribe(task->capture, session_id, task->glossary_snapshot, task->translation_allowed, task->handoff);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    {
      // Settling and deleting under one lock leaves a stop two cases: it gets the lock first and
      // offers the WAV while it exists, or it finds worker_settled and leaves the capture alone.
      std::lock_guard guard(task->handoff->lock);
      task->handoff->worker_settled = true;
      _cleanup_live_capture_source(task->capture);
    }
    if (!_live_transcription_stopping()) {
      audio_engine_inference::with_exception(error, [&](const std::exception* e) {
        diag_trace::trace_event("audio_engine", "live_transcription.worker_failed",
                                {{"session_id", session_id},
                                 {"error_type", e ? error_class_name(*e) : std::string("unknown")},
                                 {"error", e ? audio_engine_inference::error_text_of(*e) : QString()}},
                                e);
      });
      _emit_live_transcription_result(session_id, QString());
    }
  }
  _live_transcription_current_task.set(nullptr);
  // With two captures waiting and no stop, the state returns to queued after the first and to idle
  // after the second.
  if (_live_transcription_stop_event.load()) {
    _set_live_transcription_state(QStringLiteral("stopping"), session_id);
  } else if (_live_transcription_queue.empty()) {
    _set_live_transcription_state(QStringLiteral("idle"));
  } else {
    _set_live_transcription_state(QStringLiteral("queued"));
  }
}

// ---------------------------------------------------------------- failed and unprocessed captures

std::optional<bool> AudioEngine::_preserve_failed_live_capture(FailedLiveCapture& capture, std::int64_t session_id) {
  // True means saved, false means not saved, and an empty optional is traced by the callers as
  // cancelled. A missing handler and a handler that throws both give false, so an empty answer can
  // only come from the handler itself.
  try {
    if (!failed_live_capture_handler) return false;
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

// Must be called with handoff.lock held.
std::optional<bool> AudioEngine::_hand_off_capture_locked(LiveCapture& capture, std::int64_t session_id,
                                                          LiveCaptureHandoff& handoff) {
  // Example: a stop offers its copy and obtains a job id. When the worker then fails, its own
  // capture still has an empty id and receives the stored one here, although the handler is not
  // asked again.
  if (capture.recovery_job_id.isEmpty()) capture.recovery_job_id = handoff.recovery_job_id;
  // A second stop, or the worker ending a request that the stop gave up on,
  // must not offer the same capture again.
  if (handoff.handed_over) return handoff.answer;
  FailedLiveCapture record{capture.wav_path, capture.source, capture.recovery_job_id};
  const std::optional<bool> saved = _preserve_failed_live_capture(record, session_id);
  capture.recovery_job_id = record.recovery_job_id;
  if (!record.recovery_job_id.isEmpty()) handoff.recovery_job_id = record.recovery_job_id;
  // Set whatever the answer was, so a refused or cancelled capture is not offered again either.
  handoff.handed_over = true;
  handoff.answer = saved;
  return saved;
}

std::optional<bool> AudioEngine::_preserve_failed_live_capture(LiveCapture& capture, std::int64_t session_id,
                                                               LiveCaptureHandoff* handoff) {
  if (handoff) {
    std::lock_guard guard(handoff->lock);
    return _hand_off_capture_locked(capture, session_id, *handoff);
  }
  // Without a hand-off record nothing remembers the offer, and each call asks the handler anew.
  FailedLiveCapture record{capture.wav_path, capture.source, capture.recovery_job_id};
  const std::optional<bool> saved = _preserve_failed_live_capture(record, session_id);
  capture.recovery_job_id = record.recovery_job_id;
  return saved;
}

// A null error stands for missing local models and is reported with phase preflight; otherwise
// code and phase come from the exception.
void AudioEngine::_preserve_local_capture(std::exception_ptr error, LiveCapture& capture, std::int64_t session_id,
                                          const std::optional<GlossarySnapshot>& snapshot, bool translation_allowed,
                                          LiveCaptureHandoff* handoff) {
  // Comes first because the trace and the signal below both report whether the audio was saved.
  const std::optional<bool> saved = _preserve_failed_live_capture(capture, session_id, handoff);
  const Json context =
      desktop_incidents::action_context("audio_engine", "transcribe.local_failed", {{"session_id", session_id}});
  capture.action_id = json::string_or(context, "action_id");

  QString code = QStringLiteral("local_models_required");
  QString phase = QStringLiteral("preflight");
  if (error) {
    code = audio_engine_inference::error_code_of(error);
    if (code.isEmpty()) code = QStringLiteral("local_transcription_failed");
    phase = QStringLiteral("unknown");
    // Rethrown to recover the type: only LocalWhisperInferenceError carries a phase, such as read
    // for a read time-out. Other types leave it unknown.
    try {
      std::rethrow_exception(error);
    } catch (const LocalWhisperInferenceError& e) {
      phase = QString::fromStdString(e.phase());
    } catch (...) {
    }
  }
  const char* event = error ? "transcribe.local_failed" : "transcribe.local_models_required";
  audio_engine_inference::with_exception(error, [&](const std::exception* e) {
    diag_trace::trace_event("audio_engine", event,
                            {{"session_id", session_id},
                             {"code", code},
                             {"phase", phase},
                             {"mode", "local"},
                             {"cancelled", !saved.has_value()},
                             {"audio_preserved", saved == true}},
                            e);
  });
  // A cancelled capture is traced, but no failure is signalled for it.
  if (!saved.has_value()) return;

  Json payload = {{"action_id", capture.action_id}};
  const Json choice = local_transcription_choice(code);
  for (const char* key : {"kind", "signature", "model_path", "code"}) payload[key] = json::member(choice, key);
  payload["saved"] = saved == true;
  payload["job_id"] = capture.recovery_job_id;
  // Keeps the capture together with the glossary and translation flag of this request, so that a
  // retry can run under the same terms.
  payload["live_retry"] = {{"capture", capture.to_dict()},
                           {"glossary_snapshot", snapshot ? snapshot->to_dict() : Json(nullptr)},
                           {"translation_allowed", translation_allowed}};
  emit local_transcription_failed(session_id, payload);
}

void AudioEngine::_finish_unprocessed_live_capture(LiveCapture& capture, std::int64_t session_id, const QString& mode,
                                                   const QString& code, std::exception_ptr error,
                                                   LiveCaptureHandoff* handoff) {
  const std::optional<bool> saved = _preserve_failed_live_capture(capture, session_id, handoff);
  // A request that succeeded without usable text is traced as completed, not as a failure.
  if (code == QLatin1String("no_result")) {
    diag_trace::trace_event(
        "audio_engine", "transcribe.completed",
        {{"session_id", session_id}, {"mode", mode}, {"meaningful", false}, {"audio_preserved", saved == true}});
  } else {
    // Stays 0 when the error is null or of neither remote type; dynamic_cast of a null pointer
    // gives null.
    int status_code = 0;
    bool byok_error = false;
    audio_engine_inference::with_exception(error, [&](const std::exception* e) {
      if (const auto* byok = dynamic_cast<const OpenAIByokError*>(e)) {
        byok_error = true;
        status_code = byok->status_code();
      } else if (const auto* cloud = dynamic_cast<const CloudTranscriptionError*>(e)) {
        status_code = cloud->status_code();
      }
    });
    // The mode is tested before the error type, so an OpenAIByokError in cloud mode still traces
    // as transcribe.cloud_failed.
    const char* event = mode == QLatin1String("cloud") ? "transcribe.cloud_failed"
                        : byok_error                   ? "transcribe.byok_failed"
                                                       : "transcribe.failed";
    audio_engine_inference::with_exception(error, [&](const std::exception* e) {
      diag_trace::trace_event("audio_engine", event,
                              {{"session_id", session_id},
                               {"code", code},
                               {"status_code", status_code},
                               {"mode", mode},
                               {"cancelled", !saved.has_value()},
                               {"audio_preserved", saved == true}},
                              e);
    });
  }
  // The job id goes along only when the audio was saved; otherwise an empty string is sent.
  if (saved.has_value()) {
    emit live_capture_unprocessed(session_id, mode, code, *saved ? capture.recovery_job_id : QString());
  }
  // Emitted for cancelled captures too, and after the signal above.
  _emit_live_transcription_result(session_id, QString());
}

}  // namespace pv
