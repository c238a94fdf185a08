// A job's run (start, progress, checkpoints, completion) and its other ends
// (failure, cancellation, interruption, resumption, retry, deletion).
#include <utility>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/history/history_text.h"
#include "core/jobs/audio_file_job_sql.h"
#include "core/jobs/audio_file_jobs.h"

namespace pv {

using namespace audio_file_jobs;
using audio_file_job_sql::bind_statuses;
using audio_file_job_sql::placeholders;

namespace {

// The trimmed, lower-case form is both stored and compared, so " Transcribe " is kept as
// "transcribe" and selects STATUS_TRANSCRIBING.
QString normalized_stage(const QString& stage) { return text_utils::trimmed(stage).toLower(); }

// The status a stage names, or "" for a stage that names none.
QString status_of_stage(const QString& stage) {
  if (stage == QLatin1String("prepare")) return STATUS_PREPARING;
  if (stage == QLatin1String("transcribe")) return STATUS_TRANSCRIBING;
  return {};
}

// Presence is tested, not the number: a null partial_until_seconds counts as a full result, while
// 0 counts as partial. complete() and retry() share this test, so a result stored as partial is
// also one that may run again.
bool is_partial(const Json& result) {
  return result.is_object() && result.contains("partial_until_seconds") && !result["partial_until_seconds"].is_null();
}

// complete() and retry() take an empty text to mean that nothing was recognised; because of the
// trim, a text of blanks counts as empty too.
QString result_text(const Json& result) {
  return text_utils::trimmed(
      loose_value::text_form(result.is_object() && result.contains("text") ? result["text"] : Json()));
}

}  // namespace

// Checks the status and writes in one statement, so a job that has left from_statuses in the
// meantime is not overwritten. Returns the number of changed rows; 0 covers both an unknown id and
// a status outside the set. The assignments go into the SQL as they are, so they must be fixed
// text with a "?" for each outside value.
std::int64_t AudioFileJobRepository::_guarded_update(ClosingConnection& c, const std::string& assignments,
                                                     std::vector<SqlValue> values, const QString& job_id,
                                                     const std::set<QString>& from_statuses) {
  // The binding order follows the "?" marks in the statement: the caller's values for the
  // assignments, then the id, then the statuses.
  values.emplace_back(job_id);
  bind_statuses(values, from_statuses);
  return c.execute("UPDATE audio_file_jobs SET " + assignments + " WHERE id = ? AND status IN (" +
                       placeholders(from_statuses.size()) + ")",
                   values);
}

// ---------------------------------------------------------------- runs

std::optional<Json> AudioFileJobRepository::next_queued() {
  // Filled in the same scope as the row, so that the job and its completed results are read
  // together. The job is merely read here; it stays queued until mark_started() claims it.
  std::vector<SqlRow> entries;
  std::optional<SqlRow> row = _in_scope([&](ClosingConnection& c) {
    // Jobs with the same sort_order are taken by rowid, which keeps the choice definite.
    std::optional<SqlRow> found = c.query_one(
        "SELECT * FROM audio_file_jobs WHERE source_type = ? AND status = ? ORDER BY sort_order ASC, rowid ASC "
        "LIMIT 1",
        {"file", STATUS_QUEUED});
    if (found) entries = _checkpoint_entry_rows(c, (*found)["id"].to_text());
    return found;
  });
  if (!row) {
    // Nothing queued: the worker ends and the store is quiet until the
    // user's next file; its connection (some 30 KiB and three open files)
    // is opened again then.
    std::lock_guard guard(_lock);
    _held.reset();
    return std::nullopt;
  }
  Json job = _row_to_job(*row, _now());
  // The checkpoint column holds an empty "completed" array once its entries live in rows; this
  // puts the real results back before the worker sees the job.
  _attach_checkpoint_entries(job, entries);
  return job;
}

// Claims a queued job and resets what belongs to the previous run. started_at and progress restart
// together, because the time-left estimate divides one by the other. A stage other than
// "transcribe" gives STATUS_PREPARING but is still stored under its own name.
Json AudioFileJobRepository::mark_started(const QString& job_id, const QString& stage) {
  const QString name = normalized_stage(stage.isEmpty() ? QStringLiteral("prepare") : stage);
  const QString status = name == QLatin1String("transcribe") ? STATUS_TRANSCRIBING : STATUS_PREPARING;
  const QString now = _now_iso();
  _in_scope([&](ClosingConnection& c) {
    // The checkpoint stays: a job queued again resumes from it.
    const std::int64_t changed = _guarded_update(
        c,
        "status = ?, stage = ?, progress = 0, started_at = ?, updated_at = ?, completed_at = '', error_code = '', "
        "error_message = '', result_json = '{}'",
        {status, name, now, now}, job_id, {STATUS_QUEUED});
    // A second start of the same job ends here, since the first one moved it out of STATUS_QUEUED.
    // An unknown id gives the same error.
    if (changed == 0) throw AudioFileJobRequestError("audio_file_job_not_queued");
  });
  return get(job_id);
}

// Returns a small status record, not the whole job. A job that is no longer active is not an
// error: the record then carries the stored state with progress_applied false, which lets the
// caller notice a cancellation. An unknown id throws.
Json AudioFileJobRepository::update_progress(const QString& job_id, const QString& stage, const Json& stage_progress) {
  const QString name = normalized_stage(stage);
  const QString named_status = status_of_stage(name);
  struct State {
    QString status, stage;
    int progress = 0;
    QString started_at;
    bool applied = false;
  };
  const State state = _in_scope([&](ClosingConnection& c) {
    auto read = [&] {
      std::optional<SqlRow> row =
          c.query_one("SELECT status, stage, progress, started_at FROM audio_file_jobs WHERE id = ?", {job_id});
      if (!row) throw AudioFileJobNotFoundError("audio_file_job_not_found");
      return *row;
    };
    const SqlRow stored = read();
    // Progress never goes down within a run, whatever stage is reported.
    const int overall = std::max(static_cast<int>(stored[2].to_int()), stage_overall_progress(name, stage_progress));
    // A stage that names no status keeps the stored one. If that is an ended status, the guarded
    // update below matches no row, so it is not written back.
    const QString status = named_status.isEmpty() ? stored[0].to_text() : named_status;
    const std::int64_t changed = _guarded_update(c, "status = ?, stage = ?, progress = ?, updated_at = ?",
                                                 {status, name, overall, _now_iso()}, job_id, ACTIVE_STATUSES);
    if (changed > 0) return State{status, name, overall, stored[3].to_text(), true};
    // The update was refused, so the row is read again to report the state as it is after the
    // refusal, not the one read before it.
    const SqlRow now_stored = read();
    return State{now_stored[0].to_text(), now_stored[1].to_text(),
                 _safe_progress(now_stored[2].is_null() ? Json() : Json(now_stored[2].to_double())),
                 now_stored[3].to_text(), false};
  });
  const std::optional<int> eta = estimate_eta_seconds(state.started_at, state.progress, _now());
  return Json{{"id", job_id},
              {"status", state.status},
              {"stage", state.stage},
              {"progress", state.progress},
              {"started_at", state.started_at},
              {"progress_applied", state.applied},
              {"eta_seconds", eta ? Json(*eta) : Json()}};
}

// Stores the result and ends an active run. If the job has left the active statuses, for example
// by cancel(), the result is dropped, the recording is kept and the job is returned as it stands.
Json AudioFileJobRepository::complete(const QString& job_id, const Json& result) {
  Json working = result.is_object() ? result : Json::object();
  // Read before the update, since both the name rule below and the later discard of the recording
  // need the job as it was.
  const Json prior = get(job_id);
  // A preserved capture keeps its own name, whatever name the result brought.
  if (!capture_source_path(prior).isEmpty()) working["source_name"] = prior["source_name"];

  // Keys with a leading underscore and binary values are left out of the stored result. This
  // filter covers the top level; bytes nested deeper make _json_dumps throw before the row is
  // changed.
  Json stored = Json::object();
  for (auto it = working.begin(); it != working.end(); ++it)
    if (!it.key().starts_with('_') && !it->is_binary()) stored[it.key()] = *it;
  const bool partial = is_partial(working);
  const QString name =
      text_utils::trimmed(loose_value::text_form(working.contains("source_name") ? working["source_name"] : Json()));
  const double duration =
      history::_safe_seconds(working.contains("duration_seconds") ? working["duration_seconds"] : Json());
  const QString now = _now_iso();

  const std::int64_t changed = _in_scope([&](ClosingConnection& c) {
    // A partial result keeps its checkpoint, so the rest can be recognised
    // by a later retry.
    return _guarded_update(
        c,
        "status = ?, stage = '', progress = 100, updated_at = ?, completed_at = ?, duration_seconds = ?, "
        "source_name = CASE WHEN ? = '' THEN source_name ELSE ? END, error_code = '', error_message = '', "
        "result_json = ?, checkpoint_json = CASE WHEN ? THEN checkpoint_json ELSE '{}' END",
        {STATUS_COMPLETED, now, now, duration, name, text_utils::left_code_points(name, SOURCE_NAME_LIMIT),
         QString::fromStdString(_json_dumps(stored)), partial ? 1 : 0},
        job_id, ACTIVE_STATUSES);
  });
  // The recording is discarded after the update has succeeded, so a refused completion cannot cost
  // the user the audio.
  if (changed > 0) {
    // A partial or empty result keeps the recording for another run.
    if (!result_text(working).isEmpty() && !partial) discard_capture_source(prior);
    prune_terminal_jobs();
  }
  return get(job_id);
}

namespace {

// The checkpoint record without its completed results, as checkpoint_json
// keeps it.
void write_checkpoint_head(ClosingConnection& c, const QString& job_id, const Json& head, const QString& now) {
  // STATUS_CANCELED is accepted as well, so a checkpoint that arrives just after a cancellation is
  // still kept for a retry. For other statuses the throw also stops the caller before it touches
  // the entry rows.
  const std::int64_t changed = c.execute(
      "UPDATE audio_file_jobs SET checkpoint_json = ?, updated_at = ? WHERE id = ? AND status IN (?, ?, ?, ?)",
      {QString::fromStdString(_json_dumps(head)), now, job_id, STATUS_PREPARING, STATUS_TRANSCRIBING, STATUS_CANCELED,
       STATUS_QUEUED});
  if (changed == 0) throw AudioFileJobRequestError("audio_file_job_checkpoint_locked");
}

void insert_checkpoint_entry(ClosingConnection& c, const QString& job_id, std::int64_t position, const Json& entry) {
  c.execute("INSERT OR REPLACE INTO audio_file_job_segments (job_id, position, result_json) VALUES (?, ?, ?)",
            {job_id, position, QString::fromStdString(_json_dumps(entry))});
}

// An empty "completed" array also counts as having entries; callers that need at least one must
// test for that themselves.
bool has_entries(const Json& checkpoint) {
  return checkpoint.is_object() && checkpoint.contains("completed") && checkpoint["completed"].is_array();
}

}  // namespace

// The order by position matters, because _attach_checkpoint_entries rebuilds the array from the
// row order alone.
std::vector<SqlRow> AudioFileJobRepository::_checkpoint_entry_rows(ClosingConnection& c, const QString& job_id) {
  return c.query("SELECT result_json FROM audio_file_job_segments WHERE job_id = ? ORDER BY position", {job_id});
}

void AudioFileJobRepository::_attach_checkpoint_entries(Json& job, const std::vector<SqlRow>& entries) {
  if (entries.empty()) return;
  Json completed = Json::array();
  // An unreadable entry becomes an empty object instead of being skipped, so the later entries
  // keep their index: the second of three bad gives [a, {}, c].
  for (const SqlRow& row : entries) completed.push_back(_json_loads(row[0].to_text(), Json::object()));
  job["checkpoint"]["completed"] = std::move(completed);
}

// Replaces the job's entry rows and returns the checkpoint with its array emptied. {"completed":
// [a, b], "x": 1} becomes rows 0 and 1 and the head {"completed": [], "x": 1}. The old rows go
// even when the new checkpoint has no entries, so none of them can be attached to it later.
Json AudioFileJobRepository::_store_checkpoint_entries(ClosingConnection& c, const QString& job_id, Json checkpoint) {
  c.execute("DELETE FROM audio_file_job_segments WHERE job_id = ?", {job_id});
  if (!has_entries(checkpoint)) return checkpoint;
  const Json completed = std::exchange(checkpoint["completed"], Json::array());
  for (std::size_t i = 0; i < completed.size(); ++i)
    insert_checkpoint_entry(c, job_id, static_cast<std::int64_t>(i), completed[i]);
  return checkpoint;
}

// Moves entries still held inside checkpoint_json into rows. It can run repeatedly, and it leaves
// status and updated_at alone.
void AudioFileJobRepository::_move_checkpoint_entries_to_rows(ClosingConnection& c) {
  for (const SqlRow& row :
       c.query("SELECT id, checkpoint_json FROM audio_file_jobs WHERE checkpoint_json NOT IN ('', '{}')")) {
    const Json checkpoint = _json_loads(row[1].to_text(), Json());
    // A head that was already moved has an empty array and must be skipped: storing it again would
    // first delete the job's rows and then insert nothing.
    if (!has_entries(checkpoint) || checkpoint["completed"].empty()) continue;
    const QString id = row[0].to_text();
    const Json head = _store_checkpoint_entries(c, id, checkpoint);
    c.execute("UPDATE audio_file_jobs SET checkpoint_json = ? WHERE id = ?",
              {QString::fromStdString(_json_dumps(head)), id});
  }
}

// Replaces the whole checkpoint. A value that is not an object is stored as {} and clears the
// entry rows with it.
Json AudioFileJobRepository::save_checkpoint(const QString& job_id, const Json& checkpoint) {
  const Json copy = checkpoint.is_object() ? checkpoint : Json::object();
  const QString now = _now_iso();
  _in_scope([&](ClosingConnection& c) {
    Json head = copy;
    if (has_entries(head)) head["completed"] = Json::array();
    // The head goes first because its status check guards the rows: on a locked job it throws
    // before anything is deleted.
    write_checkpoint_head(c, job_id, head, now);
    _store_checkpoint_entries(c, job_id, copy);
  });
  return get(job_id);
}

// Adds one result without rewriting the earlier ones, which save_checkpoint() would do. An array
// inside head is ignored and stored empty.
void AudioFileJobRepository::save_checkpoint_entry(const QString& job_id, const Json& head, std::int64_t position,
                                                   const Json& entry) {
  Json stored = head.is_object() ? head : Json::object();
  stored["completed"] = Json::array();
  const QString now = _now_iso();
  _in_scope([&](ClosingConnection& c) {
    write_checkpoint_head(c, job_id, stored, now);
    // Results from this position on belong to an earlier pass. With rows 0 to 5 and position 3,
    // rows 0 to 2 stay and the new entry becomes the last.
    c.execute("DELETE FROM audio_file_job_segments WHERE job_id = ? AND position >= ?", {job_id, position});
    insert_checkpoint_entry(c, job_id, position, entry);
  });
}

// ---------------------------------------------------------------- ends

Json AudioFileJobRepository::_end_job(const QString& job_id, const std::string& assignments,
                                      std::vector<SqlValue> values, const std::set<QString>& from_statuses) {
  // The values are moved out of the capture, so this lambda can do its work just once. A job
  // outside from_statuses is left alone without an error, and the caller gets its present state.
  const std::int64_t changed = _in_scope(
      [&](ClosingConnection& c) { return _guarded_update(c, assignments, std::move(values), job_id, from_statuses); });
  if (changed > 0) prune_terminal_jobs();
  return get(job_id);
}

Json AudioFileJobRepository::fail(const QString& job_id, const QString& error_code, const QString& error_message) {
  const QString now = _now_iso();
  std::set<QString> from = ACTIVE_STATUSES;
  // A job may fail before it was ever started, so queued jobs are accepted beside the active ones.
  from.insert(STATUS_QUEUED);
  // The checkpoint stays for a later retry.
  return _end_job(job_id, "status = ?, stage = '', updated_at = ?, completed_at = ?, error_code = ?, error_message = ?",
                  {STATUS_FAILED, now, now, text_utils::left_code_points(error_code, ERROR_CODE_LIMIT),
                   text_utils::left_code_points(error_message, ERROR_MESSAGE_LIMIT)},
                  from);
}

// Ends waiting and interrupted jobs as well as running ones. Progress and checkpoint are not
// touched, and an earlier error code is cleared.
Json AudioFileJobRepository::cancel(const QString& job_id) {
  const QString now = _now_iso();
  std::set<QString> from = ACTIVE_STATUSES;
  from.insert({STATUS_READY, STATUS_QUEUED, STATUS_INTERRUPTED});
  return _end_job(job_id,
                  "status = ?, stage = '', updated_at = ?, completed_at = ?, error_code = '', error_message = ''",
                  {STATUS_CANCELED, now, now}, from);
}

// Marks a pause rather than an end, so completed_at stays empty. The checkpoint remains for
// resume_interrupted(), which looks for this status.
Json AudioFileJobRepository::interrupt(const QString& job_id) {
  return _end_job(job_id,
                  "status = ?, stage = '', updated_at = ?, completed_at = '', error_code = ?, error_message = ''",
                  {STATUS_INTERRUPTED, _now_iso(), ERROR_APP_INTERRUPTED}, ACTIVE_STATUSES);
}

// Puts interrupted file jobs back in the queue and returns how many. The emptied started_at
// suppresses a time-left estimate while they wait; the kept progress is shown until mark_started()
// sets it to 0.
int AudioFileJobRepository::resume_interrupted() {
  const QString now = _now_iso();
  const std::int64_t changed = _in_scope([&](ClosingConnection& c) {
    // Progress, checkpoint and retry count stay: a resumption is no retry.
    return c.execute(
        "UPDATE audio_file_jobs SET status = ?, stage = '', started_at = '', completed_at = '', error_code = '', "
        "error_message = '', updated_at = ? WHERE source_type = ? AND status = ?",
        {STATUS_QUEUED, now, "file", STATUS_INTERRUPTED});
  });
  return static_cast<int>(std::max<std::int64_t>(0, changed));
}

// Queues an ended job again, with its progress and result cleared and its retry count raised.
Json AudioFileJobRepository::retry(const QString& job_id) {
  const QString now = _now_iso();
  _in_scope([&](ClosingConnection& c) {
    std::set<QString> from = RETRYABLE_STATUSES;
    // A completed job whose result is partial or empty still has audio to
    // recognise (the rest, or its kept recording): it may run again.
    const std::optional<SqlRow> row =
        c.query_one("SELECT status, result_json FROM audio_file_jobs WHERE id = ?", {job_id});
    if (row && (*row)[0].to_text() == QLatin1String(STATUS_COMPLETED)) {
      const Json stored = _json_loads((*row)[1].to_text(), Json::object());
      // The status is added to a local copy of the set, so the exception holds for this job alone.
      if (is_partial(stored) || result_text(stored).isEmpty()) from.insert(STATUS_COMPLETED);
    }
    // The CASE reads the error code as it was before this statement: only a
    // run that found nothing to recognise starts over without its checkpoint.
    const std::int64_t changed = _guarded_update(
        c,
        "status = ?, stage = '', progress = 0, started_at = '', updated_at = ?, completed_at = '', error_code = '', "
        "error_message = '', result_json = '{}', retry_count = retry_count + 1, "
        "checkpoint_json = CASE WHEN error_code = 'no_result' THEN '{}' ELSE checkpoint_json END",
        {STATUS_QUEUED, now}, job_id, from);
    if (changed == 0) throw AudioFileJobRequestError("audio_file_job_not_retryable");
  });
  return get(job_id);
}

// Returns false for an unknown id and throws for an active job, whose worker may still be using
// the recording.
bool AudioFileJobRepository::delete_job(const QString& job_id) {
  std::optional<Json> removed;
  const bool deleted = _in_scope([&](ClosingConnection& c) {
    // Read before the DELETE, because source_value is needed afterwards to find the recording.
    const std::optional<SqlRow> row =
        c.query_one("SELECT id, source_value, status FROM audio_file_jobs WHERE id = ?", {job_id});
    if (row && ACTIVE_STATUSES.count((*row)[2].to_text())) throw AudioFileJobRequestError("audio_file_job_active");
    const bool gone = c.execute("DELETE FROM audio_file_jobs WHERE id = ?", {job_id}) > 0;
    if (gone && row)
      removed =
          Json{{"id", (*row)[0].to_text()}, {"source_value", (*row)[1].to_text()}, {"status", (*row)[2].to_text()}};
    return gone;
  });
  // The recording goes only after the row.
  if (removed) discard_capture_source(*removed);
  return deleted;
}

}  // namespace pv
