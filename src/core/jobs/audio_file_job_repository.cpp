// The job database (location, schema, migrations, recovery), job creation,
// queueing and options, listing, retention and pending work.

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <system_error>

#include "core/common/loose_value.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_salvage.h"
#include "core/history/history_text.h"
#include "core/jobs/audio_file_job_sql.h"
#include "core/jobs/audio_file_jobs.h"
#include "platform/file_system.h"

namespace pv {

using namespace audio_file_jobs;
using audio_file_job_sql::bind_statuses;
using audio_file_job_sql::placeholders;

namespace {

constexpr const char* CREATE_TABLE_V1 = R"sql(
CREATE TABLE IF NOT EXISTS audio_file_jobs (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    source_value TEXT NOT NULL,
    source_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT '',
    progress INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL,
    completed_at TEXT NOT NULL DEFAULT '',
    export_format TEXT NOT NULL DEFAULT 'txt',
    duration_seconds REAL NOT NULL DEFAULT 0,
    error_code TEXT NOT NULL DEFAULT '',
    error_message TEXT NOT NULL DEFAULT '',
    retry_count INTEGER NOT NULL DEFAULT 0,
    result_json TEXT NOT NULL DEFAULT '{}'
);
PRAGMA user_version = 1;
)sql";

// A checkpoint's completed results, one row per segment. The triggers drop
// them with their job and whenever its checkpoint is cleared, so every
// statement that clears checkpoint_json or deletes jobs stays whole.
constexpr const char* CHECKPOINT_SEGMENTS_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS audio_file_job_segments (
    job_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    result_json TEXT NOT NULL,
    PRIMARY KEY (job_id, position)
);
CREATE TRIGGER IF NOT EXISTS audio_file_job_segments_follow_delete
AFTER DELETE ON audio_file_jobs
BEGIN
    DELETE FROM audio_file_job_segments WHERE job_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS audio_file_job_segments_follow_clear
AFTER UPDATE OF checkpoint_json ON audio_file_jobs
WHEN NEW.checkpoint_json IN ('', '{}')
BEGIN
    DELETE FROM audio_file_job_segments WHERE job_id = OLD.id;
END;
)sql";

// One checkpoint of the log's pages folds it back (about 200 KB), and the
// file is cut back to this size afterwards.
constexpr int WAL_AUTOCHECKPOINT_PAGES = 48;
constexpr int WAL_SIZE_LIMIT_BYTES = 256 * 1024;
// The connection stays open for the program's life: its page cache is kept
// small (KiB; the store is small and the system caches the file anyway).
constexpr int PAGE_CACHE_KIB = 512;

constexpr const char* LIST_COLUMNS =
    "id, source_type, source_value, source_name, status, stage, progress, created_at, started_at, updated_at, "
    "completed_at, export_format, duration_seconds, error_code, error_message, retry_count, sort_order, "
    "checkpoint_json NOT IN ('', '{}') AS has_checkpoint";

constexpr const char* FINISHED_ORDER = "COALESCE(NULLIF(completed_at, ''), updated_at) DESC, rowid DESC";

QString new_job_id() { return QUuid::createUuid().toString(QUuid::Id128); }

QString text_field(const Json& record, const char* key) {
  return loose_value::text_form(record.is_object() && record.contains(key) ? record[key] : Json());
}

std::vector<QString> column_names(ClosingConnection& c) {
  std::vector<QString> names;
  for (const SqlRow& row : c.query("PRAGMA table_info(audio_file_jobs)")) names.push_back(row[1].to_text());
  return names;
}

bool has_column(ClosingConnection& c, const char* name) {
  const auto names = column_names(c);
  return std::find(names.begin(), names.end(), QLatin1String(name)) != names.end();
}

}  // namespace

// ---------------------------------------------------------------- database

AudioFileJobRepository::AudioFileJobRepository(const QString& path, const QString& app_env, const Clock& clock)
    : _clock(clock) {
  const QString chosen = text_utils::trimmed(path).isEmpty() ? default_path(app_env) : path;
  _path = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
  const QString folder = QFileInfo(_path).absolutePath();
  try {
    file_system::make_private_folder(folder);
  } catch (const std::system_error& e) {
    throw Error("audio_file_jobs_folder_unavailable", "cannot create the folder " + folder.toStdString(),
                Json{{"errno", e.code().value()}});
  }
  // A FIFO, folder or link at a name of the database would fail every job.
  own_names::free_database_names(_path);
  _initialize_with_recovery();
  prune_terminal_jobs();
}

QString AudioFileJobRepository::default_path(const QString& app_env) {
  QString env = text_utils::trimmed(app_env).toLower();
  if (env.isEmpty()) env = QStringLiteral("prod");
  const QString name = QStringLiteral("audio-file-jobs") +
                       (env == QLatin1String("prod") ? QString() : QStringLiteral(".dev")) + QStringLiteral(".db");
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(name);
}

QString AudioFileJobRepository::_now_iso() const { return _utc_iso(_now()); }

ClosingConnection AudioFileJobRepository::_connect() { return sqlite_storage::connect_sqlite(_path); }

void AudioFileJobRepository::_before_own_use() {
  // What took the place of the database or a file beside it during the run
  // is moved aside (and told), and the database made again where it went:
  // a file of another kind, another file at its name, or none at all (a
  // database removed would take writes nowhere, or open empty).
  bool replaced = false;
  bool swapped = false;
  bool gone = false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code error;
    const std::optional<posix_file::Status> found =
        posix_file::stat(_path + QLatin1String(suffix), error, /*follow_links=*/false);
    if (found && !found->regular()) replaced = true;
    if (*suffix != '\0') continue;
    gone = !found;
    swapped = found && found->regular() && _identity &&
              (found->device != _identity->first || found->inode != _identity->second);
  }
  if (!replaced && !swapped && !gone) return;
  diag_trace::trace_event("storage", "audio_jobs.file_replaced",
                          Json{{"kind", swapped ? "other_file"
                                        : gone  ? "nothing"
                                                : "not_a_file"}});
  if (!swapped && !gone) {
    // Moved first: the connection's close removes the log by its name.
    own_names::free_database_names(_path);
    _held.reset();
    _initialize_with_recovery();
    return;
  }
  // The database went, but the connection still held reads its jobs. Its
  // close must neither fold its log in nor remove a log by its name.
  std::optional<ClosingConnection> before = std::move(_held);
  _held.reset();
  if (before && before->is_open()) sqlite3_db_config(before->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  own_names::free_database_names(_path);
  // What is left at the names (another file, the log of ours) goes aside.
  const QString tag = "replaced-" + sqlite_storage::local_file_timestamp();
  try {
    if (swapped) {
      file_system::SetAsideOptions options;
      options.companions = {QStringLiteral("-wal"), QStringLiteral("-shm")};
      file_system::set_aside(_path, tag, options);
    } else {
      for (const char* suffix : {"-wal", "-shm"})
        if (QFileInfo::exists(_path + QLatin1String(suffix)))
          file_system::set_aside(_path + QLatin1String(suffix), tag);
    }
  } catch (const std::system_error& e) {
    diag_trace::trace_event("storage", "audio_jobs.set_aside_failed", Json{{"errno", e.code().value()}});
  }
  _initialize_with_recovery();
  if (!before || !before->is_open()) return;
  try {
    // Every job comes along, the one in flight with its state.
    _connect().use([&](ClosingConnection& into) {
      for (const char* table : {"audio_file_jobs", "audio_file_job_segments"})
        history_salvage::copy_readable_rows(*before, into, QString::fromLatin1(table));
    });
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "audio_jobs.jobs_carry_failed", Json::object(), &error);
  }
}

ClosingConnection& AudioFileJobRepository::_connection() {
  _before_own_use();
  if (!_held || !_held->is_open()) {
    ClosingConnection c = _connect();
    c.query("PRAGMA wal_autocheckpoint = " + std::to_string(WAL_AUTOCHECKPOINT_PAGES));
    c.query("PRAGMA journal_size_limit = " + std::to_string(WAL_SIZE_LIMIT_BYTES));
    c.execute("PRAGMA cache_size = -" + std::to_string(PAGE_CACHE_KIB));
    // A commit records a finished segment; one lost to a power cut would be
    // recognised and paid for again, so each commit waits for the disk.
    c.execute("PRAGMA synchronous = FULL");
    _held.emplace(std::move(c));
  }
  return *_held;
}

void AudioFileJobRepository::_abandon_connection() noexcept {
  if (!_held) return;
  try {
    _held->rollback();
  } catch (...) {
    _held.reset();
  }
}

Json AudioFileJobRepository::compact_if_needed() {
  std::lock_guard guard(_lock);
  // The compaction rewrites the file on a connection of its own.
  _held.reset();
  return sqlite_storage::compact_sqlite_if_needed(_path);
}

void AudioFileJobRepository::_initialize_with_recovery() {
  try {
    _initialize();
  } catch (const DatabaseError& e) {
    // Rethrows unless the file is damaged; then it is moved aside.
    sqlite_storage::preserve_corrupt_database(_path, std::current_exception());
    _recovered_from_corruption = true;
    diag_trace::trace_event("storage", "audio_jobs.corruption_recovered", Json{{"database", "audio_jobs"}}, &e);
    _initialize();
  }
  // The file that is ours from here on: another at its name is not.
  std::error_code error;
  const std::optional<posix_file::Status> found = posix_file::stat(_path, error, /*follow_links=*/false);
  _identity.reset();
  if (found) _identity.emplace(found->device, found->inode);
}

void AudioFileJobRepository::_initialize() {
  // A connection of its own, closed before a damaged file is moved aside.
  std::lock_guard guard(_lock);
  _held.reset();
  _connect().use([&](ClosingConnection& c) {
    std::int64_t version = c.query_one("PRAGMA user_version")->operator[](0).to_int();
    if (version > AUDIO_FILE_JOBS_SCHEMA_VERSION)
      throw UnsupportedSchemaVersionError("audio-file jobs", version, AUDIO_FILE_JOBS_SCHEMA_VERSION);
    const auto check = c.query("PRAGMA quick_check");
    if (check.empty() || check.front()[0].to_text().toLower() != QLatin1String("ok"))
      throw DatabaseIntegrityError("audio-file jobs database integrity check failed");
    c.query("PRAGMA journal_mode = WAL");

    // Each step can run again after an interruption: column additions look
    // first, index changes are conditional, the fill only takes rows <= 0.
    if (version < 1) {
      c.execute_script(CREATE_TABLE_V1);
      version = 1;
    }
    if (version < 2) {
      if (!has_column(c, "sort_order"))
        c.execute("ALTER TABLE audio_file_jobs ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0");
      c.execute("UPDATE audio_file_jobs SET sort_order = rowid WHERE sort_order <= 0");
      c.execute_script(
          "CREATE INDEX IF NOT EXISTS idx_audio_file_jobs_queue_order ON audio_file_jobs(status, sort_order);"
          "PRAGMA user_version = 2;");
      version = 2;
    }
    if (version < 3) {
      if (!has_column(c, "checkpoint_json"))
        c.execute("ALTER TABLE audio_file_jobs ADD COLUMN checkpoint_json TEXT NOT NULL DEFAULT '{}'");
      c.execute_script("PRAGMA user_version = 3;");
      version = 3;
    }
    if (version < 4) {
      c.execute_script(
          "CREATE INDEX IF NOT EXISTS idx_audio_file_jobs_sort_order ON audio_file_jobs(sort_order);"
          "PRAGMA user_version = 4;");
      version = 4;
    }
    c.execute_script(
        "DROP INDEX IF EXISTS idx_audio_file_jobs_queue;"
        "DROP INDEX IF EXISTS idx_audio_file_jobs_updated;");
    c.execute_script(CHECKPOINT_SEGMENTS_SCHEMA);
    _move_checkpoint_entries_to_rows(c);

    // Jobs found running were cut off by the end of the last run.
    std::vector<SqlValue> params{STATUS_INTERRUPTED, _now_iso()};
    bind_statuses(params, ACTIVE_STATUSES);
    c.execute(
        "UPDATE audio_file_jobs SET status = ?, stage = '', updated_at = ?, error_code = 'app_interrupted', "
        "error_message = '' WHERE status IN (" +
            placeholders(ACTIVE_STATUSES.size()) + ")",
        params);
  });
}

// ---------------------------------------------------------------- creation, queueing, options

Json AudioFileJobRepository::create(const Json& job) {
  const Json request = job.is_object() ? job : Json::object();
  const QString source_value = text_utils::trimmed(text_field(request, "source_value"));
  if (source_value.isEmpty()) throw AudioFileJobRequestError("empty_source");
  QString id = text_field(request, "id");
  if (id.isEmpty()) id = new_job_id();
  const QString now = _now_iso();
  QString initial_status = text_utils::trimmed(text_field(request, "initial_status")).toLower();
  if (initial_status.isEmpty()) initial_status = STATUS_QUEUED;
  if (initial_status != QLatin1String(STATUS_READY) && initial_status != QLatin1String(STATUS_QUEUED))
    throw AudioFileJobRequestError("audio_file_job_invalid_initial_status");
  const QString source_name =
      text_utils::left_code_points(text_utils::trimmed(text_field(request, "source_name")), SOURCE_NAME_LIMIT);
  QString export_format = text_utils::trimmed(text_field(request, "export_format")).toLower();
  if (export_format.isEmpty()) export_format = QStringLiteral("txt");
  const double duration = history::_safe_seconds(
      request.is_object() && request.contains("duration_seconds") ? request["duration_seconds"] : Json());

  _in_scope([&](ClosingConnection& c) {
    // Read and insert under one lock: two creates never share a place.
    const std::int64_t sort_order =
        c.query_one("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM audio_file_jobs")->operator[](0).to_int();
    c.execute(
        "INSERT INTO audio_file_jobs (id, source_type, source_value, source_name, status, created_at, updated_at, "
        "export_format, sort_order, duration_seconds) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, "file", source_value, source_name, initial_status, now, now, export_format, sort_order, duration});
  });
  return get(id);
}

std::int64_t AudioFileJobRepository::_move_between(const QString& job_id, const char* from_status,
                                                   const char* to_status, bool refuse_when_unchanged) {
  const QString now = _now_iso();
  return _in_scope([&](ClosingConnection& c) {
    const std::int64_t changed = c.execute(
        "UPDATE audio_file_jobs SET status = ?, stage = '', progress = 0, started_at = '', updated_at = ?, "
        "completed_at = '', error_code = '', error_message = '', result_json = '{}' WHERE id = ? AND status = ?",
        {to_status, now, job_id, from_status});
    if (changed == 0 && refuse_when_unchanged) throw AudioFileJobRequestError("audio_file_job_not_queued");
    return changed;
  });
}

bool AudioFileJobRepository::queue_ready_job(const QString& job_id) {
  return _move_between(job_id, STATUS_READY, STATUS_QUEUED, false) > 0;
}

Json AudioFileJobRepository::unqueue_job(const QString& job_id) {
  _move_between(job_id, STATUS_QUEUED, STATUS_READY, true);
  return get(job_id);
}

Json AudioFileJobRepository::update_options(const QString& job_id, const std::optional<QString>& export_format) {
  const Json current = get(job_id);
  QString selected =
      text_utils::trimmed(export_format ? *export_format : text_field(current, "export_format")).toLower();
  if (selected.isEmpty()) selected = QStringLiteral("txt");
  if (!SUPPORTED_EXPORT_FORMATS.count(selected)) throw AudioFileJobRequestError("audio_file_job_export_format_invalid");
  const QString now = _now_iso();
  _in_scope([&](ClosingConnection& c) {
    // Every status may change its format; only a vanished job refuses.
    if (c.execute("UPDATE audio_file_jobs SET export_format = ?, updated_at = ? WHERE id = ?",
                  {selected, now, job_id}) == 0)
      throw AudioFileJobRequestError("audio_file_job_options_locked");
  });
  return get(job_id);
}

Json AudioFileJobRepository::get(const QString& job_id) {
  std::vector<SqlRow> entries;
  std::optional<SqlRow> row = _in_scope([&](ClosingConnection& c) {
    std::optional<SqlRow> found = c.query_one("SELECT * FROM audio_file_jobs WHERE id = ?", {job_id});
    if (found) entries = _checkpoint_entry_rows(c, job_id);
    return found;
  });
  if (!row) throw AudioFileJobNotFoundError("audio_file_job_not_found");
  Json job = _row_to_job(*row, _now());
  _attach_checkpoint_entries(job, entries);
  return job;
}

// ---------------------------------------------------------------- listing, retention, pending work

Json AudioFileJobRepository::list(std::optional<std::int64_t> limit) {
  std::int64_t effective = limit.value_or(0);
  if (effective == 0) effective = DEFAULT_LIST_LIMIT;
  effective = std::clamp<std::int64_t>(effective, 1, MAX_LIST_LIMIT);
  const std::string terminal = placeholders(TERMINAL_STATUSES.size());
  std::vector<SqlRow> rows = _in_scope([&](ClosingConnection& c) {
    std::vector<SqlValue> params{"file"};
    bind_statuses(params, TERMINAL_STATUSES);
    std::vector<SqlRow> out = c.query(std::string("SELECT ") + LIST_COLUMNS +
                                          " FROM audio_file_jobs WHERE source_type = ? AND status NOT IN (" + terminal +
                                          ") ORDER BY sort_order ASC, rowid ASC",
                                      params);
    const std::int64_t room = std::max<std::int64_t>(0, effective - static_cast<std::int64_t>(out.size()));
    if (room > 0) {
      params.push_back(room);
      for (SqlRow& row : c.query(std::string("SELECT ") + LIST_COLUMNS +
                                     " FROM audio_file_jobs WHERE source_type = ? AND status IN (" + terminal +
                                     ") ORDER BY " + FINISHED_ORDER + " LIMIT ?",
                                 params))
        out.push_back(std::move(row));
    }
    return out;
  });
  const auto now = _now();
  Json jobs = Json::array();
  for (const SqlRow& row : rows) jobs.push_back(_row_to_job(row, now));
  return jobs;
}

int AudioFileJobRepository::prune_terminal_jobs(std::optional<std::int64_t> keep) {
  const std::int64_t to_keep = std::max<std::int64_t>(0, keep.value_or(0));
  std::vector<Json> expired = _in_scope([&](ClosingConnection& c) {
    // The write lock first, so nothing changes between the read and the delete.
    c.execute_script("BEGIN IMMEDIATE");
    std::vector<SqlValue> params;
    bind_statuses(params, TERMINAL_STATUSES);
    const auto rows = c.query("SELECT id, source_value, status FROM audio_file_jobs WHERE status IN (" +
                                  placeholders(TERMINAL_STATUSES.size()) + ") ORDER BY " + FINISHED_ORDER,
                              params);
    std::vector<Json> gone;
    std::int64_t kept = 0;
    for (const SqlRow& row : rows) {
      Json candidate{{"id", row[0].to_text()}, {"source_value", row[1].to_text()}, {"status", row[2].to_text()}};
      // A failed, interrupted or canceled preserved capture may still run
      // again: it is never pruned and does not count.
      const bool eligible =
          row[2].to_text() == QLatin1String(STATUS_COMPLETED) || capture_source_path(candidate).isEmpty();
      if (!eligible) continue;
      if (kept < to_keep) {
        ++kept;
        continue;
      }
      gone.push_back(std::move(candidate));
    }
    for (const Json& job : gone) c.execute("DELETE FROM audio_file_jobs WHERE id = ?", {text_field(job, "id")});
    return gone;
  });
  // Recordings go only after their rows are gone for good.
  for (const Json& job : expired) discard_capture_source(job);
  return static_cast<int>(expired.size());
}

bool AudioFileJobRepository::has_pending_work() {
  return _in_scope([&](ClosingConnection& c) {
    std::vector<SqlValue> params{"file", STATUS_QUEUED};
    bind_statuses(params, ACTIVE_STATUSES);
    return c
        .query_one("SELECT 1 FROM audio_file_jobs WHERE source_type = ? AND status IN (?, " +
                       placeholders(ACTIVE_STATUSES.size()) + ") LIMIT 1",
                   params)
        .has_value();
  });
}

}  // namespace pv
