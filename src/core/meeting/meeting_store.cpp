#include "core/meeting/meeting_store.h"

#include <QDateTime>
#include <QDir>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <system_error>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/common/thread_group.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/file_system.h"

namespace pv {

using namespace meeting_store;

namespace {

constexpr const char* CREATE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL,
    source_name TEXT NOT NULL DEFAULT '',
    audio_path TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT '',
    progress INTEGER NOT NULL DEFAULT 0,
    error_code TEXT NOT NULL DEFAULT '',
    duration REAL NOT NULL DEFAULT 0,
    language TEXT NOT NULL DEFAULT '',
    result_json TEXT NOT NULL DEFAULT '{}'
)
)sql";

// list() shares rows among at most this many helper threads besides the
// caller, one helper for every ROWS_PER_LIST_HELPER rows.
constexpr std::size_t LIST_HELPERS = 7;
constexpr std::size_t ROWS_PER_LIST_HELPER = 8;

// The four members of a meeting result that are stored, in stored order.
constexpr const char* RESULT_MEMBERS[] = {"segments", "summary", "charts", "chart_images"};

Json member(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json();
}

// Compact, ", " and ": ", non-ASCII kept as itself so the text stays readable.
std::string stored_result_text(const Json& result) {
  Json stored = Json::object();
  for (const char* key : RESULT_MEMBERS) stored[key] = member(result, key);
  json_writer::Options options = json_writer::python_default();
  options.ensure_ascii = false;
  return json_writer::dump(stored, options);
}

}  // namespace

// ---------------------------------------------------------------- module

bool meeting_store::is_meeting_id(const QString& meeting_id) {
  if (meeting_id.size() != 32) return false;
  for (const QChar ch : meeting_id) {
    const char16_t c = ch.unicode();
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

QString meeting_store::_now() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+00:00");
}

// ---------------------------------------------------------------- construction

MeetingStore::MeetingStore(const QString& root) : _root(root), _path(QDir(root).filePath(DATABASE_NAME)) {
  // What lies at the root's or the database's names instead of ours is
  // moved aside, and the store starts afresh.
  _make_root();
  // Meeting folders made before they were kept private.
  for (const QString& name : QDir(_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
    if (!is_meeting_id(name)) continue;
    try {
      file_system::make_private_folder(QDir(_root).filePath(name));
    } catch (const std::system_error&) {
      // Left as it is; the root folder keeps others out.
    }
  }
  own_names::free_database_names(_path);
  try {
    _initialize();
  } catch (const DatabaseError& e) {
    // Rethrows unless the file is damaged; then it is moved aside.
    sqlite_storage::preserve_corrupt_database(_path, std::current_exception());
    diag_trace::trace_event("storage", "meetings.corruption_recovered", Json{{"database", "meetings"}}, &e);
    _initialize();
  }
}

QString MeetingStore::default_root(const QString& app_env) {
  QString env = text_utils::trimmed(app_env).toLower();
  if (env.isEmpty()) env = QStringLiteral("prod");
  const QString name = env == QLatin1String("prod") ? QStringLiteral("meetings") : QStringLiteral("meetings-dev");
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(name);
}

void MeetingStore::_initialize() {
  sqlite_storage::connect_sqlite(_path).use([](ClosingConnection& c) {
    const auto check = c.query("PRAGMA quick_check");
    if (check.empty() || check.front().size() == 0 || check.front()[0].to_text().toLower() != QLatin1String("ok"))
      throw DatabaseIntegrityError("meetings database integrity check failed");
    c.execute_script(CREATE_TABLE);
  });
}

QString MeetingStore::folder(const QString& meeting_id) const {
  if (!is_meeting_id(meeting_id)) throw Error("meeting_id_invalid", "not a meeting id");
  return QDir(_root).filePath(meeting_id);
}

// ---------------------------------------------------------------- reading

Json MeetingStore::_row(const SqlRow& row) {
  Json record = Json::object();
  // Columns in table order; progress an integer, duration a real number.
  for (const char* name : {"id", "created_at", "title", "source", "source_name", "audio_path", "status", "stage"})
    record[name] = row[name].to_text();
  record["progress"] = row["progress"].to_int();
  record["error_code"] = row["error_code"].to_text();
  record["duration"] = row["duration"].to_double();
  record["language"] = row["language"].to_text();

  // Read as stored bytes when the query asked for them, saving two text
  // conversions of a long transcript.
  const SqlValue& stored_value = row["result_json"];
  const QByteArray* bytes = std::get_if<QByteArray>(&stored_value.value());
  const QByteArray utf8 = bytes ? *bytes : stored_value.to_text().toUtf8();
  if (utf8.isEmpty()) return record;
  std::optional<Json> stored = json::try_parse(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  if (!stored || !stored->is_object()) {
    // One damaged row must not hide every other meeting.
    diag_trace::trace_event("meeting", "result_unreadable", Json{{"meeting_id", record["id"]}});
    return record;
  }
  for (auto& [key, value] : stored->items()) record[key] = std::move(value);
  return record;
}

Json MeetingStore::get(const QString& meeting_id) {
  std::optional<SqlRow> row;
  if (is_meeting_id(meeting_id)) {
    std::lock_guard guard(_lock);
    row = sqlite_storage::connect_sqlite(_path).use(
        [&](ClosingConnection& c) { return c.query_one("SELECT * FROM meetings WHERE id = ?", {meeting_id}); });
  }
  if (!row)
    throw MeetingNotFoundError("meeting_not_found", "meeting not found: " + meeting_id.toStdString(),
                               Json{{"meeting_id", meeting_id}});
  return _row(*row);
}

Json MeetingStore::list() {
  std::vector<SqlRow> rows;
  {
    std::lock_guard guard(_lock);
    rows = sqlite_storage::connect_sqlite(_path).use([](ClosingConnection& c) {
      return c.query(
          "SELECT id, created_at, title, source, source_name, audio_path, status, stage, progress, error_code, "
          "duration, language, CAST(result_json AS BLOB) AS result_json FROM meetings ORDER BY created_at DESC");
    });
  }
  // Parsing the stored results is nearly all the work of a long list, and
  // each row stands alone: a few short-lived threads share the rows.
  std::vector<Json> built(rows.size());
  std::atomic<std::size_t> next{0};
  const auto build = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) built[i] = _row(rows[i]);
  };
  const std::size_t helpers = std::min<std::size_t>(
      {LIST_HELPERS, rows.size() / ROWS_PER_LIST_HELPER, std::max(1U, std::thread::hardware_concurrency()) - 1});
  if (helpers > 0) {
    ThreadGroup group;
    for (std::size_t k = 0; k < helpers; ++k) group.start(QStringLiteral("ParlovanceMeetingList"), build);
    build();
    group.join_all();
  } else {
    build();
  }
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(built.size());
  for (Json& record : built) records.push_back(std::move(record));
  return records;
}

QStringList MeetingStore::unfinished() {
  std::lock_guard guard(_lock);
  const auto rows = sqlite_storage::connect_sqlite(_path).use([](ClosingConnection& c) {
    return c.query(
        "SELECT id FROM meetings WHERE status = ? OR (status = ? AND source = 'live' AND audio_path LIKE '%.wav') "
        "ORDER BY created_at",
        {STATUS_PROCESSING, STATUS_READY});
  });
  QStringList ids;
  for (const SqlRow& row : rows) ids << row[0].to_text();
  return ids;
}

// ---------------------------------------------------------------- writing

void MeetingStore::_make_root() {
  own_names::free_folder_name(_root);
  try {
    file_system::make_private_folder(_root);
  } catch (const std::system_error& e) {
    throw Error("meetings_folder_unavailable", "cannot create the folder " + _root.toStdString(),
                Json{{"errno", e.code().value()}});
  }
}

void MeetingStore::_reclaim_names() {
  std::error_code error;
  if (const auto found = posix_file::stat(_path, error, /*follow_links=*/false); found && found->regular()) return;
  // The folder or its database went, or something took their place, during
  // the run: moved aside, and both made again.
  diag_trace::trace_event("storage", "meetings.store_replaced", Json::object());
  _make_root();
  own_names::free_database_names(_path);
  _initialize();
}

Json MeetingStore::create(const QString& source, const QString& source_name, const QString& audio_path) {
  {
    std::lock_guard guard(_lock);
    _reclaim_names();
  }
  const QString id = _id_source ? _id_source() : QUuid::createUuid().toString(QUuid::Id128);
  // Without its folder the meeting could only fail later: no row either.
  try {
    file_system::make_private_folder(folder(id));
  } catch (const std::system_error& e) {
    throw Error("meeting_folder_unavailable", "cannot create the meeting folder: " + std::string(e.what()),
                Json{{"errno", e.code().value()}});
  }
  {
    std::lock_guard guard(_lock);
    sqlite_storage::connect_sqlite(_path).use([&](ClosingConnection& c) {
      c.execute(
          "INSERT INTO meetings (id, created_at, source, source_name, audio_path, status) VALUES (?, ?, ?, ?, ?, ?)",
          {id, _now(), source, source_name, audio_path, STATUS_PROCESSING});
    });
  }
  return get(id);
}

void MeetingStore::_update(const QString& meeting_id, const std::vector<std::pair<const char*, SqlValue>>& values) {
  if (!is_meeting_id(meeting_id)) return;
  // The column names come from this file only; every value is bound.
  std::string sql = "UPDATE meetings SET ";
  std::vector<SqlValue> params;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += values[i].first;
    sql += " = ?";
    params.push_back(values[i].second);
  }
  sql += " WHERE id = ?";
  params.emplace_back(meeting_id);
  std::lock_guard guard(_lock);
  sqlite_storage::connect_sqlite(_path).use([&](ClosingConnection& c) { c.execute(sql, params); });
}

void MeetingStore::set_progress(const QString& meeting_id, const QString& stage, double progress) {
  const double whole = std::isfinite(progress) ? std::trunc(progress) : 0.0;
  const int clamped = static_cast<int>(std::clamp(whole, 0.0, 100.0));
  _update(meeting_id, {{"stage", stage}, {"progress", clamped}});
}

void MeetingStore::set_audio_path(const QString& meeting_id, const QString& audio_path) {
  _update(meeting_id, {{"audio_path", audio_path}});
}

void MeetingStore::complete(const QString& meeting_id, const Json& result) {
  const Json summary_value = member(result, "summary");
  const Json summary = loose_value::tests_empty(summary_value) ? Json::object() : summary_value;
  const QString title = text_utils::trimmed(loose_value::member_text(summary, "title"));
  // Unreadable or non-finite durations count as unknown rather than failing
  // the completion of a processed meeting.
  const std::optional<double> reading = loose_value::float_reading(member(result, "duration"));
  const double duration = reading && std::isfinite(*reading) ? *reading : 0.0;
  const QString language = loose_value::member_text(result, "language");
  _update(meeting_id, {{"status", STATUS_READY},
                       {"stage", ""},
                       {"progress", 100},
                       {"error_code", ""},
                       {"title", title},
                       {"duration", duration},
                       {"language", language},
                       {"result_json", QString::fromStdString(stored_result_text(result))}});
}

void MeetingStore::fail(const QString& meeting_id, const QString& error_code, double duration) {
  const QString code = error_code.isEmpty() ? QStringLiteral("generic") : error_code;
  _update(meeting_id, {{"status", STATUS_FAILED},
                       {"stage", ""},
                       {"error_code", code},
                       {"duration", std::isfinite(duration) ? duration : 0.0}});
}

void MeetingStore::restart(const QString& meeting_id) {
  _update(meeting_id, {{"status", STATUS_PROCESSING}, {"stage", ""}, {"progress", 0}, {"error_code", ""}});
}

void MeetingStore::remove(const QString& meeting_id) {
  if (!is_meeting_id(meeting_id)) return;
  std::int64_t removed = 0;
  {
    std::lock_guard guard(_lock);
    removed = sqlite_storage::connect_sqlite(_path).use(
        [&](ClosingConnection& c) { return c.execute("DELETE FROM meetings WHERE id = ?", {meeting_id}); });
  }
  // Only a meeting this store knew gets its folder removed; links inside are
  // removed, never followed.
  if (removed > 0) QDir(folder(meeting_id)).removeRecursively();
}

}  // namespace pv
