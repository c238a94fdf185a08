// AudioFileController: request numbering, admission, cancellation marks,
// preparation and progress publishing.
#include <QFileInfo>
#include <cmath>

#include "core/diagnostics/diag_trace.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_controller_detail.h"

namespace pv {

using audio_file_controller::detail::error_text;
using audio_file_controller::detail::trace;
using namespace audio_file_controller;

namespace audio_file_controller::detail {

// Being noexcept lets this run inside catch handlers, as the progress code below does; an
// exception escaping trace_event would end the process.
void trace(std::string_view event, const Json& payload, const std::exception* exc) noexcept {
  diag_trace::trace_event("main", event, payload, exc);
}

}  // namespace audio_file_controller::detail

QString audio_file_controller::base_name(const QString& path) {
  // lastIndexOf gives -1 for a missing separator, so a bare name has cut = -1 and comes back whole
  // from mid(0). With mixed separators the later one wins: "C:\a/b.wav" gives "b.wav". A path
  // ending in a separator gives an empty string.
  const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  return path.mid(cut + 1);
}

namespace {

// The extension of the last path component, lower case with its dot; ""
// for a name that has no dot other than leading ones.
QString traced_extension(const QString& path) {
  const QString name = base_name(path);
  // Skips the leading dots, so that a dot counts as an extension separator only after some other
  // character.
  qsizetype first = 0;
  while (first < name.size() && name[first] == u'.') ++first;
  const qsizetype dot = name.lastIndexOf(u'.');
  // ".profile" has first = 1 and dot = 0 and yields "", while "talk.final.MP3" yields ".mp3". A
  // name made only of dots leaves first at the end of the string and yields "" too.
  return dot >= first && first < name.size() && dot > 0 ? name.mid(dot).toLower() : QString();
}

int clamp_percent(int value) { return std::clamp(value, 0, 100); }

}  // namespace

// ---- request fields ----

bool AudioFileController::audio_file_transcription_inflight() const {
  std::lock_guard lock(_request_lock);
  return _audio_file_transcription_inflight;
}

std::int64_t AudioFileController::active_request_id() const {
  std::lock_guard lock(_request_lock);
  return _audio_file_active_request_id;
}

QString AudioFileController::_request_job_id(std::int64_t request_id) const {
  std::lock_guard lock(_request_lock);
  const auto found = _request_job_ids.find(request_id);
  // An unknown request gives an empty id, which progress publishing takes as "no stored job" and
  // then skips persistence and throttling.
  return found == _request_job_ids.end() ? QString() : found->second;
}

void AudioFileController::_set_request_job_id(std::int64_t request_id, const QString& job_id) {
  std::lock_guard lock(_request_lock);
  _request_job_ids[request_id] = job_id;
}

void AudioFileController::_set_request_segment_progress(std::int64_t request_id, int completed, int total) {
  std::lock_guard lock(_request_lock);
  // Overwrites the previous pair; on_whisper_inference_progress reads it to scale one segment's
  // percentage to the whole file.
  _request_segment_progress[request_id] = {completed, total};
}

bool AudioFileController::_job_removed(const QString& job_id) const {
  std::lock_guard lock(_request_lock);
  return _removed_job_ids.contains(job_id);
}

std::pair<std::int64_t, QString> AudioFileController::_active_request_job() const {
  // The id and its job are read under one lock, so the pair can't mix two requests.
  std::lock_guard lock(_request_lock);
  const auto found = _request_job_ids.find(_audio_file_active_request_id);
  return {_audio_file_active_request_id, found == _request_job_ids.end() ? QString() : found->second};
}

void AudioFileController::_clear_active_request(std::int64_t request_id) {
  std::lock_guard lock(_request_lock);
  // Only the request that is still active is cleared, so a late call for an older id leaves a
  // newer request running. Zero means "none active" and is ignored.
  if (request_id > 0 && _audio_file_active_request_id == request_id) {
    _audio_file_transcription_inflight = false;
    _audio_file_active_request_id = 0;
  }
}

bool AudioFileController::finalize_background_result(std::int64_t request_id) {
  std::lock_guard lock(_request_lock);
  // The mark is read before it is erased below, so the cancelled answer is given once: a second
  // call with the same id returns false unless the request was marked again.
  const bool cancelled = request_id > 0 && _audio_file_cancelled_request_ids.contains(request_id);
  if (request_id > 0 && request_id == _audio_file_active_request_id) {
    _audio_file_transcription_inflight = false;
    _audio_file_active_request_id = 0;
  }
  if (cancelled) _audio_file_cancelled_request_ids.erase(request_id);
  return cancelled;
}

// ---- admission ----

bool AudioFileController::_live_quota_is_exhausted() {
  // Quota matters only while the engine uses cloud transcription; in other modes the quota
  // callback isn't even called.
  if (!_deps.audio_engine || !_deps.audio_engine->uses_cloud_transcription()) return false;
  return _deps.is_cloud_transcription_quota_exhausted && _deps.is_cloud_transcription_quota_exhausted();
}

bool AudioFileController::_finish_start_error(const QString& source_path, const QString& message, const QString& code) {
  // Stored before the page is looked up, so the code is available to last_start_error_code() even
  // when no page exists.
  _last_start_error_code = code.trimmed();
  if (AudioFilePagePort* page = audio_page()) {
    page->on_audio_file_transcription_finished(
        Json{{"ok", false}, {"file_path", source_path}, {"error", message.trimmed()}, {"error_code", code.trimmed()}});
  }
  // The constant false lets the validation refuse with a single return statement.
  return false;
}

bool AudioFileController::_validate_audio_file_transcription_start(const QString& source_path) {
  UpdateControllerPort* updates = update_controller();
  // The checks run in a fixed order and the first one that fails decides the code: a file refused
  // for an update never reaches the recording or quota tests.
  if (updates && updates->is_locked(true)) {
    return _finish_start_error(source_path, _start_refusal(QStringLiteral("update_required")), QStringLiteral("update_required"));
  }
  if (source_path.isEmpty()) return _finish_start_error(source_path, _start_refusal(QStringLiteral("empty_source")), QStringLiteral("empty_source"));
  // With a job repository a running request is no obstacle to a new file; without one, only a
  // single request is admitted at a time.
  if (audio_file_transcription_inflight() && !_deps.job_repository) return false;
  RecordingControllerPort* recording = recording_controller();
  const bool live_pending = recording && recording->pending_session_id() != 0;
  const bool model_busy = _deps.model_activation_running && _deps.model_activation_running();
  // Tested ahead of the combined check below, so an active recording reports "recording_active"
  // and not the more general "runtime_busy".
  if (_deps.audio_engine && _deps.audio_engine->is_recording()) {
    return _finish_start_error(source_path, _start_refusal(QStringLiteral("recording_active")), QStringLiteral("recording_active"));
  }
  if (live_pending || model_busy) {
    return _finish_start_error(source_path, _start_refusal(QStringLiteral("runtime_busy")), QStringLiteral("runtime_busy"));
  }
  if (_live_quota_is_exhausted()) {
    return _finish_start_error(source_path, _live_quota_exhausted_message(), QStringLiteral("quota_exceeded"));
  }
  return true;
}

// ---- one request ----

std::int64_t AudioFileController::_begin_audio_file_transcription_request(const QString& source_path) {
  std::int64_t request_id = 0;
  {
    std::lock_guard lock(_request_lock);
    // Pre-increment makes the first id 1, which keeps 0 free for "no request". The flag and the
    // active id change under the same lock, so the progress signal can't see a request in flight
    // paired with the previous id.
    request_id = ++_audio_file_transcription_request_seq;
    _audio_file_transcription_inflight = true;
    _audio_file_active_request_id = request_id;
  }
  trace("audio_file.start_requested", {{"request_id", request_id},
                                       {"source_type", "file"},
                                       {"file_name", base_name(source_path)},
                                       {"extension", traced_extension(source_path)}});
  return request_id;
}

bool AudioFileController::_is_audio_file_request_cancelled(std::int64_t request_id, const QString& stage) {
  bool cancelled = _job_stop.load();
  {
    std::lock_guard lock(_request_lock);
    // Testing consumes the mark. The caller that gets true has to stop there, because the next
    // test of the same id is false unless shutdown has begun; the stop flag, by contrast, stays in
    // force for every request.
    if (_audio_file_cancelled_request_ids.erase(request_id) > 0) cancelled = true;
  }
  if (!cancelled) return false;
  // The stage becomes part of the event name: "prepare" traces "audio_file.cancelled_prepare".
  trace(("audio_file.cancelled_" + stage).toStdString(), {{"request_id", request_id}});
  return true;
}

audio_file_support::PreparedAudio AudioFileController::_prepare_audio_file_request(std::int64_t request_id,
                                                                                   const QString& source_path) {
  _publish_audio_file_progress(request_id, QStringLiteral("prepare"), 0);
  trace("audio_file.prepare_started", {{"request_id", request_id}});
  // A conversion in progress is killed when shutdown stops the worker.
  auto prepared = audio_file_support::prepare_audio_file_for_whisper(source_path, [this] { return _job_stop.load(); });
  trace("audio_file.prepare_completed", {{"request_id", request_id},
                                         {"source_extension", prepared.source_extension},
                                         {"used_ffmpeg", prepared.used_ffmpeg}});
  // Reached only when preparation returned normally; an exception leaves the stage below 100. A
  // value of 100 passes both the persistence and the message throttle.
  _publish_audio_file_progress(request_id, QStringLiteral("prepare"), 100);
  return prepared;
}

// ---- progress ----

void AudioFileController::on_whisper_inference_progress(int progress) {
  try {
    std::int64_t request_id = 0;
    std::optional<std::pair<int, int>> segment;
    bool has_job = false;
    {
      // Copies what is needed and releases the lock before the engine is called and progress is
      // published. _publish_audio_file_progress takes this non-recursive mutex again through
      // _request_job_id, so it must not be held there.
      std::lock_guard lock(_request_lock);
      if (!_audio_file_transcription_inflight) return;
      request_id = _audio_file_active_request_id;
      const auto found = _request_segment_progress.find(request_id);
      if (found != _request_segment_progress.end()) segment = found->second;
      has_job = _request_job_ids.contains(request_id);
    }
    // Inference progress in any other mode, such as live dictation, must not move the file job's
    // bar.
    if (!_deps.audio_engine || _deps.audio_engine->active_inference_mode() != QStringLiteral("audio_file")) return;
    const int p = clamp_percent(progress);
    int stage_progress = p;
    if (segment) {
      const int total = std::max(1, segment->second);
      const int completed = std::clamp(segment->first, 0, total);
      // Finished segments count whole and the current one by its share: 2 of 5 done with p = 50
      // gives (2 + 0.5) / 5 * 100 = 50. The last segment at p = 100 would give 100 and is capped
      // at 99, so segment progress alone never reports the stage as complete.
      const double share = (completed + p / 100.0) / total * 100.0;
      stage_progress = std::min(99, static_cast<int>(std::nearbyint(share)));
    }
    if (!_deps.job_repository || !has_job) return;
    _publish_audio_file_progress(request_id, QStringLiteral("transcribe"), stage_progress);
  } catch (const std::exception& e) {
    trace("audio_file.progress_failed", {{"error", error_text(e)}}, &e);
  }
}

void AudioFileController::_publish_audio_file_progress(std::int64_t request_id, const QString& raw_stage,
                                                       int raw_progress) {
  const QString stage = raw_stage.trimmed().toLower();
  const int progress = clamp_percent(raw_progress);
  {
    std::lock_guard lock(_job_progress_state_lock);
    const auto last = _request_progress.find(request_id);
    // Within one stage progress only rises, so repeated or lower values end here. A different
    // stage passes at any value: "transcribe" 0 is accepted after "prepare" 100.
    if (last != _request_progress.end() && last->second.first == stage && progress <= last->second.second) return;
    _request_progress[request_id] = {stage, progress};
  }
  const QString job_id = _request_job_id(request_id);
  Json record = Json::object();
  if (_deps.job_repository && !job_id.isEmpty()) {
    const double now = _clock().monotonic_seconds();
    Json runtime = Json::object();
    double last_persisted = 0.0;
    {
      std::lock_guard lock(_job_progress_state_lock);
      const auto found = _job_progress_runtime.find(job_id);
      if (found != _job_progress_runtime.end()) runtime = found->second;
      const auto persisted = _job_progress_last_persisted_at.find(job_id);
      if (persisted != _job_progress_last_persisted_at.end()) last_persisted = persisted->second;
    }
    // The first update, a stage change and 100 are written at once, others at most every 0.75 s.
    // With the last write at 10.0, an update at 10.5 stays in memory and one at 10.75 is stored.
    const bool should_persist = runtime.empty() || loose_value::member_text(runtime, "stage") != stage ||
                                progress >= 100 || now - last_persisted >= JOB_PROGRESS_PERSIST_INTERVAL_SECONDS;
    if (should_persist) {
      try {
        record = _deps.job_repository->update_progress(job_id, stage, progress);
      } catch (const std::exception& e) {
        // A write that fails because the job was removed meanwhile is expected and ends quietly.
        // Any other failure is traced, and the emptied record sends the update through the
        // in-memory path below, so the UI still hears of it.
        if (_job_removed(job_id)) return;
        trace("audio_file.job_progress_persist_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
        record = Json::object();
      }
      // The repository did not apply the update, so the cached state for this job is dropped and
      // no message goes out. A record without the key counts as applied.
      if (!record.empty() && !record.value("progress_applied", true)) {
        _clear_job_progress_state(job_id);
        return;
      }
    }
    if (record.empty()) {
      // The maximum keeps the overall value from falling back: with 30 cached and 28 computed, 30
      // is kept.
      const int overall =
          std::max(static_cast<int>(loose_value::integer_reading(runtime.value("progress", Json(0))).value_or(0)),
                   audio_file_jobs::stage_overall_progress(stage, progress));
      const QString started_at = loose_value::member_text(runtime, "started_at");
      const auto eta = audio_file_jobs::estimate_eta_seconds(started_at, overall, _clock().wall_now());
      record = Json{{"id", job_id},
                    {"status", loose_value::member_text(runtime, "status")},
                    {"stage", stage},
                    {"progress", overall},
                    {"started_at", started_at},
                    {"eta_seconds", eta ? Json(*eta) : Json(nullptr)}};
    }
    const int overall = static_cast<int>(loose_value::integer_reading(record.value("progress", Json(0))).value_or(0));
    // Held to the end of this block, so the message below is queued without the lock.
    std::lock_guard lock(_job_progress_state_lock);
    _job_progress_runtime[job_id] = record;
    // Also set after a failed write, so a failing store is normally tried again only after the
    // interval, not on every update.
    if (should_persist) _job_progress_last_persisted_at[job_id] = now;
    const auto emitted = _job_progress_last_emitted.find(job_id);
    // A job with no message yet starts with an empty stage, so its first named stage is sent at
    // once.
    const auto [last_stage, last_overall, last_at] = emitted == _job_progress_last_emitted.end()
                                                         ? std::tuple<QString, int, double>{QString(), -1, 0.0}
                                                         : emitted->second;
    (void)last_overall;
    const bool should_emit =
        last_stage != stage || progress >= 100 || overall >= 99 || now - last_at >= JOB_PROGRESS_EMIT_INTERVAL_SECONDS;
    // Only the message is skipped; the cached record above already holds the new value for the
    // next update.
    if (!should_emit) return;
    _job_progress_last_emitted[job_id] = {stage, overall, now};
  }
  // A request without a job arrives here unthrottled, with an empty job id, overall progress 0 and
  // a null estimate.
  _put(QStringLiteral("audio_file_progress"),
       Json{{"request_id", request_id},
            {"stage", stage},
            {"progress", progress},
            {"job_id", job_id},
            {"overall_progress", record.empty() ? Json(0) : record.value("progress", Json(0))},
            {"eta_seconds", record.value("eta_seconds", Json(nullptr))}});
}

}  // namespace pv
