// HistoryRepository: deleting items, retention, names in use and compaction.
// The media folder is never touched here: removals hand back the recording
// names and the service deletes those files after the commit.
#include "core/crash/monitored_operation.h"
#include "core/history/history_repository.h"
#include "core/history/history_search_index.h"
#include "core/history/history_text.h"

namespace pv {
namespace {

// Reads column 0 of each row and nothing else, so a query passed here must select the file name
// first. Order and duplicates are kept.
QStringList names_of(const std::vector<SqlRow>& rows) {
  QStringList names;
  for (const SqlRow& row : rows) names << row[0].to_text();
  return names;
}

}  // namespace

// The name is looked up before the DELETE, since the row that holds it is gone afterwards. An
// unknown id gives {false, {}}, and a deleted item without a recording gives {true, {}}.
std::pair<bool, QStringList> HistoryRepository::delete_with_media(const QString& item_id) {
  return monitored_operation::run("desktop.history_delete", "history", Json{{"item_id", item_id}}, [&] {
    return _write([&](ClosingConnection& conn) {
      QStringList names;
      if (const auto row = conn.query_one("SELECT audio_filename FROM transcriptions WHERE id = ?", {item_id})) {
        const QString name = (*row)[0].to_text();
        if (!name.isEmpty()) names << name;
      }
      history_search_index::begin_own_write(conn);
      // The search index gets the same condition and argument as the DELETE below, so both cover
      // the same row. Change them together.
      history_search_index::forget_rows(conn, "id = ?", {item_id});
      const bool deleted = conn.execute("DELETE FROM transcriptions WHERE id = ?", {item_id}) != 0;
      history_search_index::end_own_write(conn);
      // Without a deleted row no name may go out, as the caller removes the files it is given.
      if (!deleted) names.clear();
      return std::make_pair(deleted, names);
    });
  });
}

bool HistoryRepository::delete_item(const QString& item_id) { return delete_with_media(item_id).first; }

std::pair<std::int64_t, QStringList> HistoryRepository::clear_with_media() {
  return monitored_operation::run("desktop.history_clear", "history", Json::object(), [&] {
    return _write([&](ClosingConnection& conn) {
      const QStringList names =
          names_of(conn.query("SELECT audio_filename FROM transcriptions WHERE audio_filename != ''"));
      history_search_index::begin_own_write(conn);
      history_search_index::clear(conn);
      // A negative result from execute is reported as zero removed items.
      const std::int64_t count = std::max<std::int64_t>(0, conn.execute("DELETE FROM transcriptions"));
      history_search_index::end_own_write(conn);
      return std::make_pair(count, names);
    });
  });
}

std::int64_t HistoryRepository::clear() { return clear_with_media().first; }

// The count covers all removed rows, the list only those with a recording: five old items of which
// two have audio give {5, two names}.
std::pair<std::int64_t, QStringList> HistoryRepository::prune_with_media(const Json& retention_days) {
  const int days = history::_normalize_retention_days(retention_days);
  // Zero days turns retention off, and nothing is written.
  if (days == 0) return {0, {}};
  // The cutoff is compared with created_at as text, which follows time only while both use the
  // same UTC form. With 30 days it lies 720 hours back, and an item stamped exactly at the cutoff
  // stays.
  const QString cutoff = history::_utc_iso(_clock.wall_now() - std::chrono::hours(24 * days));
  return _write([&](ClosingConnection& conn) {
    const QStringList names = names_of(conn.query(
        "SELECT audio_filename FROM transcriptions WHERE created_at < ? AND audio_filename != ''", {cutoff}));
    history_search_index::begin_own_write(conn);
    history_search_index::forget_rows(conn, "created_at < ?", {cutoff});
    const std::int64_t count =
        std::max<std::int64_t>(0, conn.execute("DELETE FROM transcriptions WHERE created_at < ?", {cutoff}));
    history_search_index::end_own_write(conn);
    return std::make_pair(count, names);
  });
}

std::int64_t HistoryRepository::prune(const Json& retention_days) { return prune_with_media(retention_days).first; }

QStringList HistoryRepository::media_filenames() {
  std::vector<SqlRow> rows;
  {
    rows = _use([](ClosingConnection& conn) {
      return conn.query("SELECT audio_filename FROM transcriptions WHERE audio_filename != ''");
    });
  }
  return names_of(rows);
}

std::int64_t HistoryRepository::count() {
  return _use([](ClosingConnection& conn) {
    // COUNT without GROUP BY yields one row even for an empty table, so the result is dereferenced
    // unchecked.
    return conn.query_one("SELECT COUNT(*) FROM transcriptions")->operator[](0).to_int();
  });
}

Json HistoryRepository::compact_if_needed(std::int64_t min_reclaim_bytes, double min_free_ratio) {
  // Waits before taking _lock, so that this call does not hold the lock during the wait.
  _await_integrity_check();
  std::lock_guard guard(_lock);
  _before_own_use();
  Json report;
  try {
    report = sqlite_storage::compact_sqlite_if_needed(_path, min_reclaim_bytes, min_free_ratio);
  } catch (const DatabaseError& error) {
    // The error is reported before the rethrow, while the caught object the pointer refers to
    // still exists.
    _after_own_use(&error);
    throw;
  }
  _after_own_use(nullptr);
  // Rewriting the file may renumber rowids, which the search rows refer to.
  if (report.value("compacted", false)) {
    _use([&](ClosingConnection& conn) {
      conn.begin_manual_transactions();
      _sync_derived(conn, /*rebuild=*/false);
    });
  }
  return report;
}

}  // namespace pv
