#pragma once
// HistoryRepository owns history.db: every stored transcription and the
// usage statistics. Construction opens, checks and upgrades the file (a
// damaged file is set aside and replaced). Every operation takes the one
// re-entrant lock and works on a fresh connection.
#include <QDate>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/history/sqlite_storage.h"

namespace pv {

class HistoryRepository {
 public:
  static constexpr int HISTORY_SCHEMA_VERSION = 6;
  static constexpr int MAX_HISTORY_TITLE_LENGTH = 180;
  static constexpr int DEFAULT_LIST_LIMIT = 250;
  static constexpr int MAX_LIST_LIMIT = 1000;

  // When the whole-file check of a file not closed cleanly by us runs: in
  // the constructor, or later through run_integrity_check() while reads go
  // on and writes wait for it.
  enum class IntegrityCheck { AT_OPEN, DEFERRED };
  // The outcome of a deferred check.
  enum class CheckOutcome { NONE_PENDING, PASSED, RECOVERED, INTERRUPTED };

  // An empty path means default_path(app_env). Throws the open's errors
  // (UnsupportedSchemaVersionError, DatabaseError, HistoryFileError).
  explicit HistoryRepository(const QString& path = {}, const QString& app_env = QStringLiteral("prod"),
                             const Clock& clock = Clock::system(), IntegrityCheck when = IntegrityCheck::AT_OPEN);
  HistoryRepository(const HistoryRepository&) = delete;
  HistoryRepository& operator=(const HistoryRepository&) = delete;
  // Stamps the file when only this repository wrote to it since it was
  // checked, so that the next open can skip the whole-file check.
  ~HistoryRepository();

  // history.db in the local data folder ("history.dev.db" outside "prod").
  static QString default_path(const QString& app_env = QStringLiteral("prod"));

  const QString& path() const { return _path; }
  // True when a damaged file was set aside and a fresh one took its place.
  bool recovered_from_corruption() const { return _recovered_from_corruption; }
  // What the fresh file kept of a damaged one: the items that still read,
  // and where the damaged copy now is.
  struct Salvage {
    std::int64_t kept_items = 0;
    QString damaged_copy;
  };
  // Empty until a damaged file was set aside and what reads of it copied.
  std::optional<Salvage> salvage();
  // With the check deferred, a file found damaged is set aside and a fresh
  // one serves at once; what still reads of it is copied in behind (by
  // run_salvage() for damage found at open). True until that is done.
  bool salvage_pending();
  // Copies the pending salvage in batches that other operations go between;
  // returns at once when none is pending. Never throws. A salvage cut short
  // by stop_salvage() stays pending, and the next open goes on with it.
  void run_salvage();
  // What a salvage tells its owner of the recordings: starting, before it
  // copies anything (at its start and each time it goes on), and copied,
  // after each batch, with the recordings the items it brought in name.
  // Called on the salvage's thread, never under the repository's lock; they
  // must not throw.
  struct SalvageMediaListener {
    std::function<void()> starting;
    std::function<void(const QStringList& recordings)> copied;
  };
  // Set before any salvage or check runs (the salvage reads it unlocked).
  void set_salvage_media_listener(SalvageMediaListener listener) { _salvage_media = std::move(listener); }
  // Ends a running salvage after its current batch (from any thread): what
  // it has not copied yet stays in the set-aside copy for the next open.
  void stop_salvage();

  // Whether a deferred check is still to finish; writes wait while it is.
  bool integrity_check_pending();
  // Reads the whole file on a connection of its own. A damaged file is set
  // aside and replaced by a fresh one, as at open. Then the waiting writes
  // go on. Returns at once when nothing is pending.
  CheckOutcome run_integrity_check();
  // Cuts a running check short (from any thread); the file stays unchecked
  // and is checked again at the next open.
  void interrupt_integrity_check();

  // ---- records ----
  // Stores one history entry; returns its history record. Throws
  // HistoryValueError("empty_transcription") and database errors.
  Json add(const Json& record);
  // History summaries, newest first, optionally filtered by an accent- and
  // case-free search of titles and texts. limit 0 means 250; at most 1000.
  Json list(const QString& query = {}, std::int64_t limit = DEFAULT_LIST_LIMIT);
  // The history record; HistoryLookupError("history_item_not_found").
  Json get(const QString& item_id);
  // New title (cleaned, at most 180 characters); returns the record.
  Json rename(const QString& item_id, const QString& title);
  // Whether the item's dictation was typed, and a short code of why not;
  // false when no such item is stored.
  bool set_delivery(const QString& item_id, bool typed, const QString& reason);

  static Json _row_to_summary(const SqlRow& row);
  static Json _row_to_record(const SqlRow& row);

  // ---- deletion, retention, compaction ----
  // (deleted, recording names of the removed rows)
  std::pair<bool, QStringList> delete_with_media(const QString& item_id);
  bool delete_item(const QString& item_id);
  std::pair<std::int64_t, QStringList> clear_with_media();
  std::int64_t clear();
  // Removes items older than 1, 7, 30 or 90 days; other values keep all.
  std::pair<std::int64_t, QStringList> prune_with_media(const Json& retention_days);
  std::int64_t prune(const Json& retention_days);
  QStringList media_filenames();
  std::int64_t count();
  Json compact_if_needed(std::int64_t min_reclaim_bytes = sqlite_storage::DEFAULT_MIN_RECLAIM_BYTES,
                         double min_free_ratio = sqlite_storage::DEFAULT_MIN_FREE_RATIO);

  // ---- usage statistics ----
  // Stores one usage event (an id already stored is ignored) and adds it to
  // the running totals in the same transaction; returns the cleaned event.
  Json add_usage_saving(const Json& event);
  // All-time totals, or the aggregate of events at or after `since`.
  Json usage_savings_summary(const QString& since = {});
  // Local year of the earliest readable event; this year when there is none.
  int first_usage_year();
  // Local day ("2025-01-31") -> {"event_count", "saved_seconds"}.
  Json daily_usage_savings_between(const QDate& start_day, const QDate& end_day);

 private:
  ClosingConnection _connect();
  // One operation: the lock, one connection in one scope, and the watch
  // on the file that decides whether a clean close may stamp it.
  template <class F>
  decltype(auto) _use(F&& fn) {
    std::lock_guard guard(_lock);
    _before_own_use();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, ClosingConnection&>>) {
        _connect().use(fn);
        _after_own_use(nullptr);
      } else {
        auto result = _connect().use(fn);
        _after_own_use(nullptr);
        return result;
      }
    } catch (const DatabaseError& error) {
      _after_own_use(&error);
      throw;
    } catch (...) {
      _after_own_use(nullptr);
      throw;
    }
  }
  // A file that changed between two of our operations was written by
  // another program: it is no longer vouched for.
  void _before_own_use();
  // Takes the file's state after our own work; damage seen ends the trust.
  void _after_own_use(const DatabaseError* error);
  // A write: waits for a pending integrity check first.
  template <class F>
  decltype(auto) _write(F&& fn) {
    _await_integrity_check();
    return _use(std::forward<F>(fn));
  }
  void _await_integrity_check();
  bool _check_interrupted_now();
  // Where a deferred check that was cut short stopped: the piece it was
  // on, and within the rows, the last rowid read.
  struct CheckProgress {
    std::int64_t piece = 0;
    std::int64_t after_rowid = std::numeric_limits<std::int64_t>::min();
    QByteArray pages;  // where the walk through the file's pages stands
    bool operator==(const CheckProgress&) const = default;
  };
  // The record a quit during the check left, when the file has not changed
  // since; removed either way.
  CheckProgress _take_check_progress();
  // Goes on with the accounting of the file's pages from at; false when it
  // finds damage. Asks stopped() between its steps.
  bool _account_pages(ClosingConnection& conn, CheckProgress& at, const std::function<bool()>& stopped);
  void _initialize_with_recovery();
  void _initialize();
  // After an unclean close: a log beside the file that does not read as
  // its own (another store's, an older copy's) goes aside with the file as
  // it was, and the file alone stays the history, told as a salvage.
  void _set_aside_stray_log();
  // Copies what still reads of the set-aside copy into the fresh file;
  // false when stop_salvage() cut it short.
  bool _salvage_from(const QString& damaged_copy);
  // Gives the rows past after_rowid that lack it their search text.
  void _fill_search_text(ClosingConnection& conn, std::int64_t after_rowid);
  // The set-aside copy whose salvage has not ended is named beside the file
  // until it ends, so that one cut short goes on at the next open.
  void _mark_salvage_pending(const QString& damaged_copy);
  std::optional<QString> _unfinished_salvage();
  void _clear_salvage_mark();
  void _migrate(ClosingConnection& conn, std::int64_t version);
  void _backup_database(ClosingConnection& conn, std::int64_t version);
  // The search side and the usage slots: dropped triggers of an earlier
  // build, then built or repaired when missing or out of step.
  static void _sync_derived(ClosingConnection& conn, bool rebuild);
  // Usage events summed per UTC quarter hour, for the daily totals.
  static void _ensure_usage_slots(ClosingConnection& conn, bool rebuild, bool check_drift);
  // Recounts the quarter hour of one stamp after an event was written.
  static void _refresh_usage_slot(ClosingConnection& conn, const QString& created_at);

  QString _path;
  const Clock& _clock;
  // Serialises every operation of this repository, the open included.
  std::recursive_mutex _lock;
  std::atomic<bool> _recovered_from_corruption{false};
  bool _defer_check = false;
  // Guards _check_pending, _check_db, _salvage and _pending_salvage; writes
  // wait on _check_done.
  std::mutex _check_lock;
  std::condition_variable _check_done;
  bool _check_pending = false;
  bool _check_interrupted = false;
  CheckProgress _check_progress;
  // Another program wrote since the last open: the search side and the
  // usage slots are brought in step once the check has passed. Under _lock.
  bool _derived_deferred = false;
  // Brings them in step where that waited for the check; under _lock.
  void _sync_deferred_derived();
  // A write went ahead of a check cut short: what it checked is not
  // carried over.
  bool _written_during_check = false;
  sqlite3* _check_db = nullptr;
  std::optional<Salvage> _salvage;
  // The set-aside copy still to be read out, while the salvage has not ended.
  std::optional<QString> _pending_salvage;
  std::atomic<bool> _salvage_stopped{false};
  // Items copied by earlier runs of the pending salvage; read and written
  // only by the open and the salvage, which never run at once.
  std::int64_t _kept_before = 0;
  SalvageMediaListener _salvage_media;
  // The file as our last operation left it, while every change since its
  // check was ours; empty once another program or damage got in between.
  std::optional<QByteArray> _own_state;
};

}  // namespace pv
