#pragma once
// The meetings of the application: one row per meeting in meetings.db and one
// folder per meeting (capture audio, chart images) beside it. The store is the
// only writer of the database; every operation opens, uses and closes its own
// connection, so a change is visible at once on every thread.
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/history/sqlite_storage.h"

namespace pv {

// get() of an id without a row; attributes hold "meeting_id".
PV_DECLARE_ERROR(MeetingNotFoundError);

namespace meeting_store {

inline constexpr const char* STATUS_PROCESSING = "processing";
inline constexpr const char* STATUS_READY = "ready";
inline constexpr const char* STATUS_FAILED = "failed";

inline constexpr const char* DATABASE_NAME = "meetings.db";

// True for the ids create() makes: exactly 32 lower-case hexadecimal digits.
// Anything else never reaches a path or a statement.
bool is_meeting_id(const QString& meeting_id);

// Current UTC time as "YYYY-MM-DDTHH:MM:SS+00:00": fixed width, so the text
// order of created_at is the time order.
QString _now();

}  // namespace meeting_store

class MeetingStore {
 public:
  // Creates the root, checks the database and makes the table; a damaged
  // database is set aside and replaced by an empty one.
  explicit MeetingStore(const QString& root);
  MeetingStore(const MeetingStore&) = delete;
  MeetingStore& operator=(const MeetingStore&) = delete;

  // The meetings root of an environment: "meetings" for "prod" (also empty),
  // "meetings-dev" otherwise, in the local user data folder. Creates nothing.
  static QString default_root(const QString& app_env = QStringLiteral("prod"));

  const QString& root() const { return _root; }
  const QString& path() const { return _path; }

  // The meeting's folder; creates nothing. Throws Error("meeting_id_invalid")
  // for anything but a meeting id, so no folder outside the root is named.
  QString folder(const QString& meeting_id) const;

  // A new "processing" meeting with its folder; returns its record. A folder
  // that cannot be made fails it with Error("meeting_folder_unavailable")
  // and no row.
  Json create(const QString& source, const QString& source_name, const QString& audio_path);
  // The record; MeetingNotFoundError when no row has that id.
  Json get(const QString& meeting_id);
  // Every record, newest first.
  Json list();

  // Updates of an id without a row change nothing and report nothing.
  void set_progress(const QString& meeting_id, const QString& stage, double progress);
  void set_audio_path(const QString& meeting_id, const QString& audio_path);
  void complete(const QString& meeting_id, const Json& result);
  void fail(const QString& meeting_id, const QString& error_code, double duration = 0.0);
  void restart(const QString& meeting_id);

  // Ids the worker must take up after a start, oldest first: meetings still
  // processing, and ready live meetings whose capture is not yet compressed.
  QStringList unfinished();

  // Removes the row, then (only when a row went) the folder with its content.
  // ("delete" is a keyword.)
  void remove(const QString& meeting_id);

  // One row in, one meeting record out. A stored result that does not parse
  // leaves the record without result fields and is traced.
  static Json _row(const SqlRow& row);

  // Test hook: where create() takes its ids (default: random).
  void _set_id_source_for_testing(std::function<QString()> source) { _id_source = std::move(source); }

 private:
  // The root made private, what lies at its name instead moved aside.
  void _make_root();
  // Makes the folder and database again where they went during the run.
  // Under _lock.
  void _reclaim_names();
  void _initialize();
  // One UPDATE of the named columns; values bound in the order of the names.
  void _update(const QString& meeting_id, const std::vector<std::pair<const char*, SqlValue>>& values);

  QString _root;
  QString _path;
  std::function<QString()> _id_source;
  // Serialises the database work of one operation at a time.
  std::recursive_mutex _lock;
};

}  // namespace pv
