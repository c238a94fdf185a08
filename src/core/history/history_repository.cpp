// HistoryRepository: location, schema, upgrade and recovery of history.db.
#include "core/history/history_repository.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <limits>
#include <system_error>
#include <vector>

#include "core/common/atomic_file.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "core/history/history_repository_sql.h"
#include "core/history/history_salvage.h"
#include "core/history/history_search_index.h"
#include "core/history/history_text.h"
#include "core/history/page_accounting.h"
#include "core/history/store_stamp.h"
#include "core/history/word_counts.h"
#include "platform/file_system.h"
#include "platform/idle_resources.h"

namespace pv {
namespace {

constexpr const char* CREATE_TRANSCRIPTIONS = R"sql(
CREATE TABLE IF NOT EXISTS transcriptions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    duration_seconds REAL NOT NULL DEFAULT 0,
    result_language TEXT NOT NULL DEFAULT '',
    source_language TEXT NOT NULL DEFAULT '',
    translation_target_language TEXT NOT NULL DEFAULT '',
    translated INTEGER NOT NULL DEFAULT 0,
    glossary_id TEXT NOT NULL DEFAULT '',
    glossary_name TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    segments_json TEXT NOT NULL DEFAULT '[]',
    original_text TEXT NOT NULL DEFAULT '',
    original_segments_json TEXT NOT NULL DEFAULT '[]',
    audio_filename TEXT NOT NULL DEFAULT '',
    waveform_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_transcriptions_created_at ON transcriptions(created_at DESC);
PRAGMA user_version = 2;
)sql";

constexpr const char* ADD_MEDIA_COLUMNS = R"sql(
ALTER TABLE transcriptions ADD COLUMN audio_filename TEXT NOT NULL DEFAULT '';
ALTER TABLE transcriptions ADD COLUMN waveform_json TEXT NOT NULL DEFAULT '[]';
PRAGMA user_version = 2;
)sql";

constexpr const char* CREATE_USAGE_SAVINGS = R"sql(
CREATE TABLE IF NOT EXISTS usage_savings (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    standardized_words REAL NOT NULL DEFAULT 0,
    duration_seconds REAL NOT NULL DEFAULT 0,
    saved_seconds REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_usage_savings_created_at ON usage_savings(created_at DESC);
PRAGMA user_version = 3;
)sql";

constexpr const char* CREATE_USAGE_TOTALS = R"sql(
CREATE TABLE IF NOT EXISTS usage_savings_totals (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    event_count INTEGER NOT NULL DEFAULT 0,
    word_count INTEGER NOT NULL DEFAULT 0,
    standardized_words REAL NOT NULL DEFAULT 0,
    duration_seconds REAL NOT NULL DEFAULT 0,
    timed_word_count INTEGER NOT NULL DEFAULT 0,
    timed_duration_seconds REAL NOT NULL DEFAULT 0,
    saved_seconds REAL NOT NULL DEFAULT 0,
    transcribed_file_count INTEGER NOT NULL DEFAULT 0
);
DELETE FROM usage_savings_totals;
)sql";

// Language of a stored row: source language, else result language.
QString row_language(const SqlRow& row) {
  const QString source = row["source_language"].to_text();
  return source.isEmpty() ? row["result_language"].to_text() : source;
}

// The deferred check goes through the file a piece at a time, so that a
// check cut short by a quit goes on at the next start where it stopped:
// each small table with its indexes whole, the transcriptions' indexes
// each walked through, then the transcriptions themselves by ranges of
// rows, every column read to its last overflow page, and last the
// accounting of every page of the file.
constexpr std::int64_t CHECK_ROWS_PER_STEP = 2000;
constexpr int CHECK_CACHE_KIB = 128;
constexpr const char* CHECK_PROGRESS_SUFFIX = ".check-progress";
constexpr std::int64_t CHECK_PROGRESS_MAX_BYTES = 4096;
constexpr const char* SALVAGE_PENDING_SUFFIX = ".salvage-pending";
constexpr qint64 COPY_CHUNK_BYTES = 1048576;

using history_salvage::quoted;

// The pieces in a fixed order: (statement, whether it runs by row ranges).
std::vector<std::pair<std::string, bool>> check_pieces(ClosingConnection& conn) {
  std::vector<std::pair<std::string, bool>> pieces;
  for (const SqlRow& row : conn.query("SELECT name FROM sqlite_schema WHERE type = 'table' AND rootpage > 0 "
                                      "AND name != 'transcriptions' ORDER BY name"))
    pieces.emplace_back(("PRAGMA quick_check(" + quoted(row[0].to_text()) + ")").toStdString(), false);
  // Counting an index's first column reads every entry of that index; a
  // bare count(*) would take the smallest index instead.
  for (const SqlRow& row :
       conn.query("SELECT s.name, s.sql, (SELECT name FROM pragma_index_info(s.name) WHERE seqno = 0) "
                  "FROM sqlite_schema s WHERE s.type = 'index' AND s.tbl_name = 'transcriptions' "
                  "AND s.rootpage > 0 ORDER BY s.name")) {
    if (row[2].is_null()) {
      // An index on an expression: read through the table's own check.
      pieces.emplace_back("PRAGMA quick_check(transcriptions)", false);
      continue;
    }
    const QString sql = row[1].to_text();
    const qsizetype where = sql.lastIndexOf(QLatin1String(" WHERE "), -1, Qt::CaseInsensitive);
    pieces.emplace_back(("SELECT count(" + quoted(row[2].to_text()) + ") FROM transcriptions INDEXED BY " +
                         quoted(row[0].to_text()) + (where >= 0 ? sql.mid(where) : QString()))
                            .toStdString(),
                        false);
  }
  QStringList lengths;
  for (const SqlRow& row : conn.query("SELECT name FROM pragma_table_info('transcriptions')"))
    lengths << "length(CAST(" + quoted(row[0].to_text()) + " AS BLOB))";
  if (!lengths.isEmpty())
    pieces.emplace_back(("SELECT max(rowid), count(*), sum(" + lengths.join(QStringLiteral(" + ")) +
                         ") FROM (SELECT rowid, * FROM transcriptions WHERE rowid > ? ORDER BY rowid LIMIT " +
                         QString::number(CHECK_ROWS_PER_STEP) + ")")
                            .toStdString(),
                        true);
  // Free pages, pages no tree reaches and the header's free count.
  pieces.emplace_back(std::string(), false);
  return pieces;
}

}  // namespace

HistoryRepository::HistoryRepository(const QString& path, const QString& app_env, const Clock& clock,
                                     IntegrityCheck when)
    : _clock(clock), _defer_check(when == IntegrityCheck::DEFERRED) {
  const QString chosen = path.isEmpty() ? default_path(app_env) : path;
  _path = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
  const QString folder = QFileInfo(_path).absolutePath();
  try {
    file_system::make_private_folder(folder);
  } catch (const std::system_error& e) {
    throw HistoryFileError("history_folder_unavailable", "cannot create the history folder",
                           Json{{"errno", e.code().value()}});
  }
  own_names::free_database_names(_path);
  _initialize_with_recovery();
}


QString HistoryRepository::default_path(const QString& app_env) {
  const QString env = (app_env.isEmpty() ? QStringLiteral("prod") : app_env).trimmed().toLower();
  const QString suffix = env == QLatin1String("prod") ? QString() : QStringLiteral(".dev");
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath("history" + suffix + ".db");
}

HistoryRepository::~HistoryRepository() {
  try {
    std::lock_guard guard(_lock);
    if (_own_state) store_stamp::record(_path, *_own_state);
    // A check cut short goes on at the next start from where it stopped,
    // while nothing has written to the file since it began.
    CheckProgress progress;
    bool resumable = false;
    {
      std::lock_guard check(_check_lock);
      progress = _check_progress;
      resumable = !_written_during_check && progress != CheckProgress{};
    }
    const QString record = _path + QLatin1String(CHECK_PROGRESS_SUFFIX);
    const QByteArray state = store_stamp::file_state(_path);
    if (resumable && state.endsWith(" no-wal"))
      atomic_file::write_atomic(record,
                                state + '\n' + QByteArray::number(progress.piece) + ' ' +
                                    QByteArray::number(static_cast<qint64>(progress.after_rowid)) + '\n' +
                                    progress.pages + '\n',
                                false, 0600);
  } catch (...) {
  }
}

bool HistoryRepository::_account_pages(ClosingConnection& conn, CheckProgress& at,
                                       const std::function<bool()>& stopped) {
  // Pages still in the log are not in the file yet: they are put there
  // first, and where that cannot be, SQLite's own check reads through both.
  const auto logged = [&] { return QFileInfo(_path + QLatin1String("-wal")).size() > 0; };
  if (logged()) conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (logged()) {
    const auto result = conn.query_one("PRAGMA quick_check");
    return result && result->size() > 0 && (*result)[0].to_text().toLower() == QLatin1String("ok");
  }
  std::vector<std::uint32_t> roots;
  for (const SqlRow& row : conn.query("SELECT rootpage FROM sqlite_schema WHERE rootpage > 0"))
    roots.push_back(static_cast<std::uint32_t>(row[0].to_int()));
  page_accounting::Walk walk = page_accounting::Walk::from_text(at.pages).value_or(page_accounting::Walk{});
  const page_accounting::Verdict verdict = page_accounting::walk_pages(_path, roots, walk, [&] {
    at.pages = walk.to_text();
    return stopped && stopped();
  });
  at.pages = walk.to_text();
  return verdict != page_accounting::Verdict::DAMAGED;
}

HistoryRepository::CheckProgress HistoryRepository::_take_check_progress() {
  // One record proves one open, as the stamp of a clean close does.
  const QString record = _path + QLatin1String(CHECK_PROGRESS_SUFFIX);
  const posix_file::OwnRead read = posix_file::read_own(record, CHECK_PROGRESS_MAX_BYTES);
  QFile::remove(record);
  if (!read.data) return {};
  const QList<QByteArray> lines = read.data->split('\n');
  if (lines.size() < 2 || lines[0] != store_stamp::file_state(_path)) return {};
  const QList<QByteArray> fields = lines[1].split(' ');
  bool piece_ok = false, rowid_ok = false;
  CheckProgress progress;
  if (fields.size() == 2) {
    progress.piece = fields[0].toLongLong(&piece_ok);
    progress.after_rowid = fields[1].toLongLong(&rowid_ok);
  }
  if (lines.size() > 2 && page_accounting::Walk::from_text(lines[2])) progress.pages = lines[2];
  return piece_ok && rowid_ok && progress.piece >= 0 ? progress : CheckProgress{};
}

ClosingConnection HistoryRepository::_connect() {
  ClosingConnection conn = sqlite_storage::connect_sqlite(_path, /*foreign_keys=*/true);
  // What is deleted leaves no words behind for a salvage to bring back.
  conn.execute("PRAGMA secure_delete = ON");
  return conn;
}

void HistoryRepository::_before_own_use() {
  // What took the file's place during the run is moved aside, and a file
  // of ours made again where it went: a missing table fails every write.
  std::error_code error;
  const std::optional<posix_file::Status> found = posix_file::stat(_path, error, /*follow_links=*/false);
  if (!found || !found->regular()) {
    if (found) own_names::free_database_names(_path);
    diag_trace::trace_event("storage", "history.file_replaced", Json{{"found", found ? "not_a_file" : "nothing"}});
    _own_state.reset();
    _initialize();
  }
  if (_own_state && store_stamp::file_state(_path) != *_own_state) _own_state.reset();
}

void HistoryRepository::_after_own_use(const DatabaseError* error) {
  if (error && (error->primary_code() == SQLITE_CORRUPT || error->primary_code() == SQLITE_NOTADB))
    _own_state.reset();
  if (_own_state) _own_state = store_stamp::file_state(_path);
}

void HistoryRepository::_initialize_with_recovery() {
  // A salvage that a quit cut short goes on from its copy.
  std::optional<QString> damaged = _unfinished_salvage();
  if (damaged) diag_trace::trace_event("storage", "history.salvage_resumed", Json::object());
  try {
    _initialize();
  } catch (const DatabaseError& error) {
    {
      std::lock_guard check(_check_lock);
      _check_pending = false;
    }
    damaged = sqlite_storage::preserve_corrupt_database(_path, std::current_exception());
    _kept_before = 0;
    diag_trace::trace_event("storage", "history.corruption_recovered", Json{{"database", "history"}}, &error);
    _initialize();
  }
  if (damaged) {
    _recovered_from_corruption = true;
    _mark_salvage_pending(*damaged);
    if (_defer_check) {
      // The fresh file serves at once; what reads of the old one follows.
      std::lock_guard check(_check_lock);
      _pending_salvage = damaged;
    } else if (_salvage_from(*damaged)) {
      _clear_salvage_mark();
    }
  }
  std::lock_guard guard(_lock);
  // An unchecked file is vouched for only once its check has passed, and a
  // fresh one once the salvage has filled it.
  if (!integrity_check_pending() && !salvage_pending()) _own_state = store_stamp::file_state(_path);
}

bool HistoryRepository::salvage_pending() {
  std::lock_guard check(_check_lock);
  return _pending_salvage.has_value();
}

void HistoryRepository::run_salvage() {
  std::optional<QString> damaged;
  {
    std::lock_guard check(_check_lock);
    damaged = _pending_salvage;
  }
  if (!damaged || _salvage_stopped) return;
  try {
    if (_salvage_media.starting) _salvage_media.starting();
    if (!_salvage_from(*damaged)) return;
    std::lock_guard guard(_lock);
    _own_state = store_stamp::file_state(_path);
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.salvage_failed", Json::object(), &error);
  } catch (...) {
    diag_trace::trace_event("storage", "history.salvage_failed");
  }
  _clear_salvage_mark();
  std::lock_guard check(_check_lock);
  _pending_salvage.reset();
}

void HistoryRepository::stop_salvage() { _salvage_stopped = true; }

void HistoryRepository::_mark_salvage_pending(const QString& damaged_copy) {
  try {
    // With the items already copied, so that the salvage's end counts them.
    atomic_file::write_atomic(_path + QLatin1String(SALVAGE_PENDING_SUFFIX),
                              QFile::encodeName(QFileInfo(damaged_copy).fileName()) + '\n' +
                                  QByteArray::number(static_cast<qint64>(_kept_before)) + '\n',
                              false, 0600);
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.salvage_mark_failed", Json::object(), &error);
  }
}

std::optional<QString> HistoryRepository::_unfinished_salvage() {
  const posix_file::OwnRead read =
      posix_file::read_own(_path + QLatin1String(SALVAGE_PENDING_SUFFIX), CHECK_PROGRESS_MAX_BYTES);
  if (!read.data) return std::nullopt;
  // Only a set-aside copy of this file, beside it.
  const QList<QByteArray> lines = read.data->trimmed().split('\n');
  const QString name = QFile::decodeName(lines[0].trimmed());
  _kept_before = lines.size() > 1 ? std::max<qint64>(0, lines[1].trimmed().toLongLong()) : 0;
  const QFileInfo copy(QFileInfo(_path).dir(), name);
  if (name.contains(QLatin1Char('/')) || !name.startsWith(QFileInfo(_path).fileName() + QLatin1String(".corrupt-")) ||
      !copy.isFile() || copy.isSymLink()) {
    _clear_salvage_mark();
    return std::nullopt;
  }
  return copy.absoluteFilePath();
}

void HistoryRepository::_clear_salvage_mark() { QFile::remove(_path + QLatin1String(SALVAGE_PENDING_SUFFIX)); }

bool HistoryRepository::integrity_check_pending() {
  std::lock_guard check(_check_lock);
  return _check_pending;
}

void HistoryRepository::_await_integrity_check() {
  std::unique_lock check(_check_lock);
  _check_done.wait(check, [&] { return !_check_pending || _check_interrupted; });
  if (_check_pending || _check_interrupted) _written_during_check = true;
}

bool HistoryRepository::_check_interrupted_now() {
  std::lock_guard check(_check_lock);
  return _check_interrupted;
}

void HistoryRepository::interrupt_integrity_check() {
  std::lock_guard check(_check_lock);
  _check_interrupted = true;
  if (_check_db) sqlite3_interrupt(_check_db);
  _check_done.notify_all();
}

HistoryRepository::CheckOutcome HistoryRepository::run_integrity_check() {
  {
    std::lock_guard check(_check_lock);
    if (!_check_pending) return CheckOutcome::NONE_PENDING;
  }
  const auto finish = [&](CheckOutcome outcome) {
    {
      std::lock_guard check(_check_lock);
      _check_pending = false;
    }
    _check_done.notify_all();
    diag_trace::trace_event("storage", "history.integrity_check_done",
                            Json{{"outcome", outcome == CheckOutcome::PASSED        ? "passed"
                                             : outcome == CheckOutcome::RECOVERED ? "recovered"
                                                                                  : "interrupted"}});
    return outcome;
  };
  std::exception_ptr damage;
  bool checked = false;
  try {
    ClosingConnection conn = sqlite_storage::connect_sqlite(_path, /*foreign_keys=*/true);
    bool interrupted = false;
    {
      std::lock_guard check(_check_lock);
      interrupted = _check_interrupted;
      if (!interrupted) _check_db = conn.handle();
    }
    if (interrupted) return finish(CheckOutcome::INTERRUPTED);
    try {
      // Page headers and cell bounds of every page read are checked too.
      // Each page is read about once, so a cache of a few pages serves: the
      // default one would fill to 2 MB with a large file and stay held
      // while the program rests.
      conn.execute_script("PRAGMA cell_size_check = ON; PRAGMA cache_size = -" +
                          std::to_string(CHECK_CACHE_KIB) + ";");
      const auto pieces = check_pieces(conn);
      CheckProgress at;
      {
        std::lock_guard check(_check_lock);
        at = _check_progress;
      }
      const auto stopped = [&] {
        std::lock_guard check(_check_lock);
        _check_progress = at;
        return _check_interrupted;
      };
      for (; at.piece < static_cast<std::int64_t>(pieces.size()) && !damage && !stopped(); ++at.piece) {
        const auto& [sql, by_rows] = pieces[static_cast<size_t>(at.piece)];
        if (sql.empty()) {
          if (!_account_pages(conn, at, stopped)) {
            damage = std::make_exception_ptr(DatabaseIntegrityError("history database integrity check failed"));
            break;
          }
          if (_check_interrupted_now()) break;
          at.pages.clear();
          continue;
        }
        if (!by_rows) {
          const auto result = conn.query_one(sql);
          if (sql.starts_with("PRAGMA") &&
              (!result || result->size() == 0 || (*result)[0].to_text().toLower() != QLatin1String("ok")))
            damage = std::make_exception_ptr(DatabaseIntegrityError("history database integrity check failed"));
          continue;
        }
        SqlStatement step = conn.prepare(sql);
        for (;;) {
          const std::vector<SqlRow> rows = step.query({at.after_rowid});
          if (rows.empty() || rows[0][1].to_int() == 0) break;
          at.after_rowid = rows[0][0].to_int();
          if (stopped()) break;
        }
        if (_check_interrupted_now()) break;
        at.after_rowid = std::numeric_limits<std::int64_t>::min();
      }
      stopped();
      checked = !_check_interrupted_now() || damage;
    } catch (const DatabaseError& error) {
      // Damage the reading ran into counts as a failed check; an interrupt or
      // a passing fault leaves the file as it is, unchecked.
      if (error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB) {
        checked = true;
        damage = std::current_exception();
      }
    }
    {
      std::lock_guard check(_check_lock);
      _check_db = nullptr;
    }
    conn.close();
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.integrity_check_unavailable", Json::object(), &error);
  }
  // What the check read stays in the heap's free pages until given back.
  idle_resources::release_free_heap();
  if (!checked) return finish(CheckOutcome::INTERRUPTED);
  {
    std::lock_guard check(_check_lock);
    _check_progress = {};
  }
  std::unique_lock guard(_lock);
  if (!damage) {
    _sync_deferred_derived();
    _own_state = store_stamp::file_state(_path);
    return finish(CheckOutcome::PASSED);
  }
  // As at open: the damaged file is kept aside and a fresh one takes its
  // place; the writes held back go into it while what reads is copied in.
  try {
    const QString damaged = sqlite_storage::preserve_corrupt_database(_path, damage);
    _recovered_from_corruption = true;
    diag_trace::trace_event("storage", "history.corruption_recovered", Json{{"database", "history"}});
    _initialize();
    _sync_deferred_derived();
    guard.unlock();
    _mark_salvage_pending(damaged);
    {
      std::lock_guard check(_check_lock);
      _check_pending = false;
      _pending_salvage = damaged;
    }
    _check_done.notify_all();
    run_salvage();
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.recovery_failed", Json::object(), &error);
  }
  return finish(CheckOutcome::RECOVERED);
}

void HistoryRepository::_sync_deferred_derived() {
  if (!std::exchange(_derived_deferred, false)) return;
  try {
    _connect().use([&](ClosingConnection& conn) {
      conn.begin_manual_transactions();
      _sync_derived(conn, /*rebuild=*/false);
    });
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.derived_sync_failed", Json::object(), &error);
  }
}

std::optional<HistoryRepository::Salvage> HistoryRepository::salvage() {
  std::lock_guard check(_check_lock);
  return _salvage;
}

void HistoryRepository::_fill_search_text(ClosingConnection& conn, std::int64_t after_rowid) {
  // Rows of a file from before the search column get their text here.
  for (const SqlRow& row : conn.query(
           "SELECT id, text, original_text FROM transcriptions WHERE rowid > ? AND search_text = ''", {after_rowid}))
    conn.execute("UPDATE transcriptions SET search_text = ? WHERE id = ?",
                 {history::_search_text(row["text"].to_text(), row["original_text"].to_text()), row["id"]});
}

bool HistoryRepository::_salvage_from(const QString& damaged_copy) {
  // What still reads goes into the fresh file; the copy stays as it was.
  std::int64_t kept = 0;
  const auto stopped = [this] { return _salvage_stopped.load(); };
  bool finished = true;
  // Reading a copy in the WAL mode makes its index file: only what was
  // there before stays beside it.
  QStringList made;
  for (const char* companion : {"-wal", "-shm"})
    if (!QFileInfo::exists(damaged_copy + companion)) made << damaged_copy + companion;
  std::optional<QString> extended;
  try {
    // A file cut short is read from a copy of its full length, and one with
    // a log from a copy with the log folded in.
    extended = history_salvage::extended_copy(damaged_copy);
    if (extended) diag_trace::trace_event("storage", "history.salvage_from_extended_copy", Json::object());
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.extended_copy_failed", Json::object(), &error);
  }
  try {
    const QString source = extended.value_or(damaged_copy);
    ClosingConnection damaged = sqlite_storage::connect_read_only(source);
    ClosingConnection conn = _connect();
    // Each batch is written under the repository's lock in a transaction
    // of its own: the operations of the running program go between them.
    // What comes in is listed and found by search at once.
    const history_salvage::InTurn in_turn = [&](const std::function<void()>& writes) {
      QStringList recordings;
      {
        std::lock_guard guard(_lock);
        const std::int64_t before = (*conn.query_one("SELECT coalesce(max(rowid), 0) FROM transcriptions"))[0].to_int();
        history_search_index::begin_own_write(conn);
        writes();
        _fill_search_text(conn, before);
        history_search_index::index_rows_after(conn, before);
        history_search_index::end_own_write(conn);
        conn.commit();
        if (_salvage_media.copied)
          for (const SqlRow& row : conn.query(
                   "SELECT audio_filename FROM transcriptions WHERE rowid > ? AND audio_filename != ''", {before}))
            recordings << row[0].to_text();
      }
      if (!recordings.isEmpty()) _salvage_media.copied(recordings);
    };
    kept = history_salvage::copy_readable_rows(damaged, conn, "transcriptions", stopped, in_turn);
    // Rows the table's tree no longer leads to. Not past a log of later
    // changes: its pages may have deleted what the file still holds.
    if (QFileInfo(source + "-wal").size() == 0)
      kept += history_salvage::copy_rows_from_pages(source, damaged, conn, "transcriptions", stopped, in_turn);
    history_salvage::copy_readable_rows(damaged, conn, "usage_savings", stopped, in_turn);
    damaged.close();
    // Cut short: the rest is copied at the next open, which also counts
    // and indexes what was copied.
    finished = !stopped();
    if (finished) {
      std::lock_guard guard(_lock);
      conn.use([&](ClosingConnection& conn) {
        _fill_search_text(conn, 0);
        conn.execute("DELETE FROM usage_savings_totals");
        conn.execute(std::string("INSERT INTO usage_savings_totals (singleton, ") +
                     history_sql::USAGE_TOTAL_COLUMNS + ") SELECT 1, " + history_sql::USAGE_AGGREGATE +
                     " FROM usage_savings");
        _sync_derived(conn, /*rebuild=*/true);
      });
    }
  } catch (const std::exception& error) {
    diag_trace::trace_event("storage", "history.salvage_failed", Json::object(), &error);
  }
  for (const QString& file : made) QFile::remove(file);
  if (extended) history_salvage::remove_copy(*extended);
  // What earlier runs of this salvage copied is skipped now, and counted.
  kept += _kept_before;
  if (!finished) {
    diag_trace::trace_event("storage", "history.salvage_stopped", Json{{"copied_items", kept}});
    _kept_before = kept;
    _mark_salvage_pending(damaged_copy);
    return false;
  }
  _kept_before = 0;
  {
    std::lock_guard check(_check_lock);
    _salvage = Salvage{kept, damaged_copy};
  }
  diag_trace::trace_event("storage", "history.salvaged", Json{{"kept_items", kept}});
  return true;
}

void HistoryRepository::_initialize() {
  std::lock_guard guard(_lock);
  // Reading the whole file costs about half a second at 100,000 items. A
  // file that still matches the stamp of our last clean close was checked
  // then and written by us alone since.
  const bool existed = QFileInfo::exists(_path);
  const store_stamp::Proof proof = store_stamp::take(_path);
  const CheckProgress progress = _take_check_progress();
  // Closing a connection that may write folds the log beside the file into
  // it: a log left by a crash is checked before that.
  if (existed && proof != store_stamp::Proof::UNCHANGED) _set_aside_stray_log();
  _connect().use([&](ClosingConnection& conn) {
    const std::int64_t version = conn.query_one("PRAGMA user_version")->operator[](0).to_int();
    if (version > HISTORY_SCHEMA_VERSION)
      throw UnsupportedSchemaVersionError("history", version, HISTORY_SCHEMA_VERSION);
    // Tables in a file of no version: another program's store, or ours with
    // its header lost. Either way not a new history to build in.
    if (version == 0 && conn.query_one("SELECT 1 FROM sqlite_schema LIMIT 1"))
      throw DatabaseIntegrityError("history database has tables but no version");
    if (proof != store_stamp::Proof::UNCHANGED) {
      if (existed)
        diag_trace::trace_event(
            "storage", "history.integrity_check",
            Json{{"reason", proof == store_stamp::Proof::NO_STAMP ? "no_clean_close" : "changed_since_close"}});
      // An upgrade rewrites rows: only a file of this version waits.
      if (existed && _defer_check && version == HISTORY_SCHEMA_VERSION) {
        if (progress != CheckProgress{})
          diag_trace::trace_event("storage", "history.integrity_check_resumed",
                                  Json{{"piece", progress.piece}, {"after_rowid", progress.after_rowid}});
        std::lock_guard check(_check_lock);
        _check_pending = true;
        _check_progress = progress;
      } else {
        const auto check = conn.query_one("PRAGMA quick_check");
        // SQLite's check leaves the free pages and the accounting out when
        // the first table it meets is a virtual one, as the search side is.
        CheckProgress whole;
        if (!check || check->size() == 0 || (*check)[0].to_text().toLower() != QLatin1String("ok") ||
            !_account_pages(conn, whole, {}))
          throw DatabaseIntegrityError("history database integrity check failed");
      }
    }
    conn.execute("PRAGMA journal_mode = WAL");
    if (version != 0 && version < HISTORY_SCHEMA_VERSION) _backup_database(conn, version);
    _migrate(conn, version);
  });
}

void HistoryRepository::_set_aside_stray_log() {
  const QString log = _path + QLatin1String("-wal");
  if (QFileInfo(log).size() == 0) return;
  // What the file alone holds, and what the file read with the log holds;
  // neither connection can write, so nothing is folded in.
  struct View {
    std::int64_t version = 0;
    bool ours = false;
    bool sound = false;
    std::int64_t pages = 0;
    std::int64_t items = 0;
  };
  const auto read = [](ClosingConnection conn, bool check) {
    View view;
    view.version = (*conn.query_one("PRAGMA user_version"))[0].to_int();
    view.ours =
        conn.query_one("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'transcriptions'").has_value();
    view.pages = (*conn.query_one("PRAGMA page_count"))[0].to_int();
    if (view.ours) view.items = (*conn.query_one("SELECT count(*) FROM transcriptions"))[0].to_int();
    if (check) {
      const auto result = conn.query_one("PRAGMA quick_check");
      view.sound = result && result->size() > 0 && (*result)[0].to_text().toLower() == QLatin1String("ok");
    }
    return view;
  };
  View alone;
  try {
    alone = read(sqlite_storage::connect_file_alone(_path), false);
  } catch (const DatabaseError&) {
    return;  // the file alone is no store: its log may be all it has
  }
  // A file with none of our tables may have them all in its own log still.
  if (!alone.ours) return;
  View joined;
  try {
    joined = read(sqlite_storage::connect_read_only(_path), true);
  } catch (const DatabaseError& error) {
    // A lock or a folder that cannot be written says nothing of the log.
    if (error.primary_code() != SQLITE_CORRUPT && error.primary_code() != SQLITE_NOTADB) return;
  }
  // Only a compaction makes a file shorter, and it keeps every item: a log
  // that would cut the file and lose items is an older copy's.
  const bool older_copy = joined.pages < alone.pages && joined.items < alone.items;
  if (joined.ours && joined.sound && joined.version >= alone.version && !older_copy) return;
  // Damage in the file itself is for the salvage to read out, log and all.
  try {
    if (!read(sqlite_storage::connect_file_alone(_path), true).sound) return;
  } catch (const DatabaseError&) {
    return;
  }
  // Another store's log, or an older copy's: the file and its log go aside
  // as they were, and the file alone, which is whole, stays the history.
  file_system::SetAsideOptions options;
  options.first_counter = 1;
  options.companions = {QStringLiteral("-wal"), QStringLiteral("-shm")};
  QString aside;
  try {
    aside = file_system::set_aside(_path, "corrupt-" + sqlite_storage::local_file_timestamp(), options);
  } catch (const std::system_error& e) {
    throw HistoryFileError("history_log_set_aside_failed", e.code().message(), Json{{"errno", e.code().value()}});
  }
  const QString temporary = _path + QLatin1String(".tmp-") + history::new_uuid_hex();
  try {
    history_media::copy_file_in_blocks(aside, temporary, COPY_CHUNK_BYTES, /*sync=*/true, {}, "history_copy_failed",
                                       0600);
    file_system::move_without_replacing(temporary, _path);
    atomic_file::sync_directory(QFileInfo(_path).absolutePath());
  } catch (const std::exception& error) {
    // Without room for a copy the file itself comes back, without the log.
    QFile::remove(temporary);
    diag_trace::trace_event("storage", "history.stray_log_copy_failed", Json::object(), &error);
    file_system::move_without_replacing(aside, _path);
    aside += QLatin1String("-wal");
  }
  _recovered_from_corruption = true;
  {
    std::lock_guard check(_check_lock);
    _salvage = Salvage{alone.items, aside};
  }
  diag_trace::trace_event("storage", "history.stray_log_set_aside",
                          Json{{"kept_items", alone.items},
                               {"log_version", joined.version},
                               {"log_has_history", joined.ours},
                               {"log_checked", joined.sound}});
}

void HistoryRepository::_backup_database(ClosingConnection& conn, std::int64_t version) {
  const QString target = _path + ".backup-v" + QString::number(version) + "-" + sqlite_storage::local_file_timestamp();
  conn.backup_to(target);
}

void HistoryRepository::_migrate(ClosingConnection& conn, std::int64_t version) {
  conn.begin_manual_transactions();
  // The upgrade steps rewrite rows without keeping the derived structures.
  const bool upgrading = version < HISTORY_SCHEMA_VERSION;
  if (version < 1) {
    conn.execute_script(CREATE_TRANSCRIPTIONS);
    version = 2;
  }
  if (version < 2) conn.execute_script(ADD_MEDIA_COLUMNS);
  if (version < 3) {
    conn.execute_script(CREATE_USAGE_SAVINGS);
    const auto rows = conn.query(
        "SELECT id, created_at, source_type, text, duration_seconds, result_language, source_language "
        "FROM transcriptions");
    for (const SqlRow& row : rows) {
      const Json estimate = history::estimate_time_saved(Json(row["text"].to_text()),
                                                         Json(row["duration_seconds"].to_double()), row_language(row));
      conn.execute(
          "INSERT OR IGNORE INTO usage_savings (id, created_at, source_type, standardized_words, duration_seconds, "
          "saved_seconds) VALUES (?, ?, ?, ?, ?, ?)",
          {"history:" + row["id"].to_text(), row["created_at"].to_text(), row["source_type"].to_text(),
           estimate["standardized_words"].get<double>(), estimate["duration_seconds"].get<double>(),
           estimate["saved_seconds"].get<double>()});
    }
  }
  if (version < 4) {
    conn.execute("ALTER TABLE usage_savings ADD COLUMN word_count INTEGER NOT NULL DEFAULT 0");
    conn.execute("UPDATE usage_savings SET word_count = MAX(0, CAST(ROUND(standardized_words) AS INTEGER))");
    const auto rows = conn.query("SELECT id, text, result_language, source_language FROM transcriptions");
    for (const SqlRow& row : rows) {
      const std::int64_t words = history::transcribed_word_count(Json(row["text"].to_text()), row_language(row));
      conn.execute("UPDATE usage_savings SET word_count = ? WHERE id = ?", {words, "history:" + row["id"].to_text()});
    }
    conn.execute("PRAGMA user_version = 4");
    version = 4;
  }
  if (version < 5) {
    conn.execute_script(CREATE_USAGE_TOTALS);
    conn.execute(std::string("INSERT INTO usage_savings_totals (singleton, ") + history_sql::USAGE_TOTAL_COLUMNS +
                 ") SELECT 1, " + history_sql::USAGE_AGGREGATE + " FROM usage_savings");
    conn.execute("PRAGMA user_version = 5");
  }
  if (version < 6) {
    conn.execute("ALTER TABLE transcriptions ADD COLUMN search_text TEXT NOT NULL DEFAULT ''");
    const auto rows = conn.query("SELECT id, text, original_text FROM transcriptions");
    for (const SqlRow& row : rows) {
      conn.execute("UPDATE transcriptions SET search_text = ? WHERE id = ?",
                   {history::_search_text(row["text"].to_text(), row["original_text"].to_text()), row["id"]});
    }
    conn.execute("PRAGMA user_version = 6");
  }
  // Whether a dictation was typed. Added without a new version: a build
  // without these columns still opens the file, and its rows read as
  // unknown.
  const auto has_column = [&](const char* name) {
    return conn.query_one("SELECT 1 FROM pragma_table_info('transcriptions') WHERE name = ?", {name}).has_value();
  };
  if (!has_column("typed")) conn.execute("ALTER TABLE transcriptions ADD COLUMN typed INTEGER");
  if (!has_column("not_typed_reason"))
    conn.execute("ALTER TABLE transcriptions ADD COLUMN not_typed_reason TEXT NOT NULL DEFAULT ''");
  // Narrow structures that make search and the daily totals fast. The
  // version stays 6: files keep opening in builds without them, and the
  // writes of such builds are repaired here at the next open.
  // Another program's writes are looked for behind the start, with the
  // check that such writes bring: reading them through would hold the start.
  bool deferred = false;
  {
    std::lock_guard check(_check_lock);
    deferred = _check_pending && !upgrading;
  }
  if (deferred && history_search_index::written_by_others(conn)) {
    history_search_index::ensure(conn, /*rebuild=*/false, /*check_drift=*/false);
    _ensure_usage_slots(conn, /*rebuild=*/false, /*check_drift=*/false);
    _derived_deferred = true;
  } else {
    _sync_derived(conn, upgrading);
  }
  conn.execute("DROP INDEX IF EXISTS idx_transcriptions_title");
  // The orphan sweep at each start asks for the few rows with a recording;
  // without this it reads every wide row of the table.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_transcriptions_audio ON transcriptions(audio_filename) "
      "WHERE audio_filename != ''");
}

void HistoryRepository::_sync_derived(ClosingConnection& conn, bool rebuild) {
  // The whole-store checks run only when another program wrote since the
  // last open; our own writes keep both structures in step.
  const bool check_drift = rebuild || history_search_index::written_by_others(conn);
  history_search_index::ensure(conn, rebuild, check_drift);
  _ensure_usage_slots(conn, rebuild, check_drift);
  history_search_index::mark_checked(conn);
}

}  // namespace pv
