#pragma once
// The audio-file job repository: every file transcription job in an SQLite
// database of its own (status, stage, progress, time left, export format,
// error, result, checkpoint), plus the recordings of live captures kept as
// the source of a later run.
//
// Every status change is one UPDATE guarded by the statuses the job may
// leave, so a request that comes too late writes nothing. All database work
// runs under one re-entrant lock on one connection the repository keeps open,
// each operation committed (or rolled back) as a whole.
//
// A checkpoint's completed segment results are rows of their own
// (audio_file_job_segments), one per segment, so that saving one more segment
// writes only that segment; checkpoint_json keeps the rest of the record with
// an empty "completed" in its place. Rows follow their job through triggers.
//
// Job record (JSON, these 20 keys in this order): id, source_value,
// source_name, status, stage, progress, created_at, started_at, updated_at,
// completed_at, export_format, duration_seconds, error_code, error_message,
// retry_count, sort_order, result, checkpoint, has_checkpoint, eta_seconds.
#include <QString>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/history/sqlite_storage.h"

namespace pv {

// A request the repository refuses; code() is the short snake_case code.
PV_DECLARE_ERROR(AudioFileJobRequestError);
// No job has the id; code() is "audio_file_job_not_found".
PV_DECLARE_ERROR(AudioFileJobNotFoundError);

}  // namespace pv

namespace pv::audio_file_jobs {

inline constexpr const char* STATUS_READY = "ready";
inline constexpr const char* STATUS_QUEUED = "queued";
inline constexpr const char* STATUS_PREPARING = "preparing";
inline constexpr const char* STATUS_TRANSCRIBING = "transcribing";
inline constexpr const char* STATUS_COMPLETED = "completed";
inline constexpr const char* STATUS_FAILED = "failed";
inline constexpr const char* STATUS_INTERRUPTED = "interrupted";
inline constexpr const char* STATUS_CANCELED = "canceled";

// Sorted, as every statement binds them.
inline const std::set<QString> ACTIVE_STATUSES = {"preparing", "transcribing"};
inline const std::set<QString> RETRYABLE_STATUSES = {"canceled", "failed", "interrupted"};
inline const std::set<QString> TERMINAL_STATUSES = {"canceled", "completed", "failed", "interrupted"};
inline const std::set<QString> SUPPORTED_EXPORT_FORMATS = {"docx", "json", "srt", "txt", "txt_timed", "vtt"};

inline constexpr int DEFAULT_TERMINAL_JOB_RETENTION = 200;
inline constexpr int AUDIO_FILE_JOBS_SCHEMA_VERSION = 4;
inline constexpr int DEFAULT_LIST_LIMIT = 250;
inline constexpr int MAX_LIST_LIMIT = 1000;
inline constexpr int SOURCE_NAME_LIMIT = 240;
inline constexpr int ERROR_CODE_LIMIT = 120;
inline constexpr int ERROR_MESSAGE_LIMIT = 1000;

// Error codes a job keeps.
inline constexpr const char* ERROR_APP_INTERRUPTED = "app_interrupted";
inline constexpr const char* ERROR_NO_RESULT = "no_result";

// "YYYY-MM-DDTHH:MM:SS+00:00" of a UTC time, whole seconds.
QString _utc_iso(std::chrono::system_clock::time_point when);
QString _utc_now_iso(const Clock& clock = Clock::system());
// Any value as an integer percentage 0..100 (halves to even; unreadable 0).
int _safe_progress(const Json& value);
// Compact JSON, non-ASCII kept, NaN/Infinity as bare words. Throws
// pv::Error("json_type_error") for a byte string anywhere in the value.
std::string _json_dumps(const Json& value);
// The parsed value (NaN/Infinity words accepted), or fallback for empty or
// malformed text.
Json _json_loads(const QString& text, const Json& fallback);
// A stage's own progress as the job's overall progress, 0..99.
int stage_overall_progress(const QString& stage, const Json& progress);
// Seconds left, 1..86400, or nullopt while no estimate can be made.
std::optional<int> estimate_eta_seconds(const QString& started_at, const Json& progress,
                                        std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// Parses an ISO 8601 date-time ("Z" and no offset both read as UTC).
std::optional<std::chrono::system_clock::time_point> _parse_iso_datetime(const QString& text);

}  // namespace pv::audio_file_jobs

namespace pv {

class AudioFileJobRepository {
 public:
  // Opens (creating, migrating or recovering) the database at path, or at
  // default_path(app_env) when path is empty, then prunes finished jobs.
  explicit AudioFileJobRepository(const QString& path = {}, const QString& app_env = QStringLiteral("prod"),
                                  const Clock& clock = Clock::system());
  AudioFileJobRepository(const AudioFileJobRepository&) = delete;
  AudioFileJobRepository& operator=(const AudioFileJobRepository&) = delete;

  static QString default_path(const QString& app_env = QStringLiteral("prod"));

  const QString& path() const { return _path; }
  bool recovered_from_corruption() const { return _recovered_from_corruption; }
  // The report of the shared compaction, unchanged.
  Json compact_if_needed();

  // ---- preserved live captures ----

  // "<database path without extension>-captures".
  QString capture_sources_dir() const;
  // The job's preserved capture path, or "" when its source is not one.
  QString capture_source_path(const Json& job) const;
  // Removes the job's preserved capture; never fails (other errors traced).
  void discard_capture_source(const Json& job) const;
  // Copies a live-capture WAV beside the database and creates a ready job
  // for the copy; the given WAV stays its owner's. Refuses any other path
  // with AudioFileJobRequestError "invalid_live_capture_source"; the media
  // store's errors pass unchanged.
  Json preserve_capture(const QString& wav_path, const QString& source_name);

  // ---- creation, queueing, options ----

  Json create(const Json& job);
  bool queue_ready_job(const QString& job_id);
  Json unqueue_job(const QString& job_id);
  Json update_options(const QString& job_id, const std::optional<QString>& export_format = std::nullopt);
  Json get(const QString& job_id);

  // ---- listing, retention, pending work ----

  // Every unfinished file job in queue order, then the newest finished ones
  // up to the limit (0 or nullopt: 250; clamped to 1..1000).
  Json list(std::optional<std::int64_t> limit = audio_file_jobs::DEFAULT_LIST_LIMIT);
  // Deletes the finished jobs beyond the newest keep (nullopt or negative:
  // 0), sparing failed, interrupted and canceled preserved captures; then
  // removes the deleted jobs' preserved captures. Returns how many went.
  int prune_terminal_jobs(std::optional<std::int64_t> keep = audio_file_jobs::DEFAULT_TERMINAL_JOB_RETENTION);
  bool has_pending_work();

  // ---- runs ----

  std::optional<Json> next_queued();
  Json mark_started(const QString& job_id, const QString& stage);
  // The short progress record {id, status, stage, progress, started_at,
  // progress_applied, eta_seconds}.
  Json update_progress(const QString& job_id, const QString& stage, const Json& stage_progress);
  Json complete(const QString& job_id, const Json& result);
  Json save_checkpoint(const QString& job_id, const Json& checkpoint);
  // Stores one completed segment result at position of the job's checkpoint,
  // with head as the rest of the record (its "completed" is ignored): results
  // before position stay, later ones go. Refuses like save_checkpoint and
  // returns nothing, so a long job's cost per segment stays flat.
  void save_checkpoint_entry(const QString& job_id, const Json& head, std::int64_t position, const Json& entry);

  // ---- ends ----

  Json fail(const QString& job_id, const QString& error_code = {}, const QString& error_message = {});
  Json cancel(const QString& job_id);
  Json interrupt(const QString& job_id);
  int resume_interrupted();
  Json retry(const QString& job_id);
  bool delete_job(const QString& job_id);

  // A row as the job record; now feeds the time-left estimate.
  static Json _row_to_job(const SqlRow& row, std::chrono::system_clock::time_point now);

 private:
  void _initialize_with_recovery();
  void _initialize();
  QString _now_iso() const;
  std::chrono::system_clock::time_point _now() const { return _clock.wall_now(); }
  // Runs fn on the repository's connection under the lock: committed when fn
  // returns, rolled back when it or the commit throws.
  template <class F>
  decltype(auto) _in_scope(F&& fn) {
    std::lock_guard guard(_lock);
    ClosingConnection& c = _connection();
    try {
      if constexpr (std::is_void_v<decltype(fn(c))>) {
        fn(c);
        c.commit();
      } else {
        auto result = fn(c);
        c.commit();
        return result;
      }
    } catch (...) {
      _abandon_connection();
      throw;
    }
  }
  // A new connection to the database.
  ClosingConnection _connect();
  // The connection every operation shares, opened on first use. Its
  // write-ahead log is folded back into the file whenever it passes a few
  // hundred kilobytes and when the connection closes, so it never grows.
  ClosingConnection& _connection();
  // Makes the database again where something else took its place.
  void _before_own_use();
  // Rolls back what is open; a connection that cannot is closed, to be
  // opened afresh by the next operation.
  void _abandon_connection() noexcept;
  // The stored results of the job's checkpoint, in order.
  static std::vector<SqlRow> _checkpoint_entry_rows(ClosingConnection& c, const QString& job_id);
  // Puts the results read back into the job record's checkpoint.
  static void _attach_checkpoint_entries(Json& job, const std::vector<SqlRow>& entries);
  // Stores checkpoint's completed results as the job's rows (replacing all of
  // them) and returns the record to keep in checkpoint_json.
  static Json _store_checkpoint_entries(ClosingConnection& c, const QString& job_id, Json checkpoint);
  // Moves completed results still inside checkpoint_json (files written
  // before results had rows of their own) into rows.
  static void _move_checkpoint_entries_to_rows(ClosingConnection& c);
  // One UPDATE guarded by the job id and the statuses it may leave; the
  // number of rows it changed.
  std::int64_t _guarded_update(ClosingConnection& c, const std::string& assignments, std::vector<SqlValue> values,
                               const QString& job_id, const std::set<QString>& from_statuses);
  // fail, cancel and interrupt: the update, a prune when it wrote, the record.
  Json _end_job(const QString& job_id, const std::string& assignments, std::vector<SqlValue> values,
                const std::set<QString>& from_statuses);
  // ready <-> queued; the number of rows changed.
  std::int64_t _move_between(const QString& job_id, const char* from_status, const char* to_status,
                             bool refuse_when_unchanged);

  QString _path;
  const Clock& _clock;
  // Serialises all database work of this repository.
  std::recursive_mutex _lock;
  bool _recovered_from_corruption = false;
  // Under _lock.
  std::optional<ClosingConnection> _held;
  // Device and inode of the database made or opened last; under _lock.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> _identity;
};

}  // namespace pv
