/*
 * Wraps SQLite connections so that rows, bound values and failures travel as C++ values and
 * exceptions. SQL passes from a connection to a prepared statement, which may open a transaction,
 * binds the parameters and steps until done; each row is copied out, so results outlive the
 * statement. Whether a transaction is open is asked of SQLite itself, while one flag on the
 * connection selects manual mode, where a commit or roll-back at once begins the next transaction.
 * Work left uncommitted is rolled back on close. The functions at the end open stores with various
 * settings, compact them and move damaged ones aside.
 */
#include "core/history/sqlite_storage.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/file_system.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

// The connection's own text names the table or constraint involved, but it describes only the
// latest failure there. It is used when that failure is still rc; otherwise the generic text for
// the code stands in.
std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The error with the system's error number behind it, when SQLite has one:
// a write on a full disk is told as "disk I/O error", and only ENOSPC says
// what happened.
DatabaseError database_error(sqlite3* db, int code, std::string message) {
  DatabaseError error(code, std::move(message));
  if (const int err = db != nullptr ? sqlite3_system_errno(db) : 0; err != 0) error.attributes()["errno"] = err;
  return error;
}

// Prefers the connection's extended code when its low 8 bits agree with rc: rc 10 with a stored
// 778 raises 778, since 778 & 0xff is 10. A stored code of another family belongs to a different
// call and is ignored. Call it before anything else touches the connection, or the detail is lost.
[[noreturn]] void raise(sqlite3* db, int rc) {
  const int code =
      db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_extended_errcode(db) : rc;
  throw database_error(db, code, message_of(db, rc));
}

// Owns one prepared statement.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing null does nothing, so this also holds when preparing failed or the text held no
  // statement.
  ~Statement() { sqlite3_finalize(stmt); }
};

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  // Checked before binding because a parameter left unbound would silently be read as NULL.
  if (expected != static_cast<int>(params.size())) {
    throw DatabaseError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                          std::to_string(expected) + ", and there are " +
                                          std::to_string(params.size()) + " supplied.");
  }
  // SQLite numbers parameters from 1 and the vector from 0, hence i + 1 in each call.
  for (int i = 0; i < expected; ++i) {
    const auto& v = params[static_cast<size_t>(i)].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<QString>(&v)) {
      // The UTF-8 bytes die at the end of this branch, before the statement is stepped, so
      // SQLITE_TRANSIENT has SQLite take its own copy. The length is passed explicitly, so the
      // text is not cut at an embedded NUL.
      const QByteArray utf8 = s->toUtf8();
      rc = sqlite3_bind_text64(stmt, i + 1, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<QByteArray>(&v)) {
      rc = sqlite3_bind_blob64(stmt, i + 1, b->constData(), static_cast<sqlite3_uint64>(b->size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) raise(db, rc);
  }
}

SqlValue value_of(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_value_double(value));
    case SQLITE_TEXT: {
      // The text is fetched before its length: asking for UTF-8 may convert the value, and
      // sqlite3_value_bytes then counts the converted bytes. The QString copies them, as SQLite's
      // buffer does not last.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return SqlValue(QString::fromUtf8(text, sqlite3_value_bytes(value)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_value_blob(value));
      return SqlValue(QByteArray(data, sqlite3_value_bytes(value)));
    }
    default:
      return SqlValue();
  }
}

SqlValue column_of(sqlite3_stmt* stmt, int i) { return value_of(sqlite3_column_value(stmt, i)); }

// First keyword of a statement, upper-cased, after blanks and comments.
std::string first_keyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    // The cast matters: a plain char may be negative for non-ASCII bytes, which std::isspace does
    // not accept.
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t nl = sql.find('\n', i);
      // A comment that never ends consumes the rest of the text, so the keyword comes out empty.
      // "-- note", a line break and "insert into t" give "INSERT".
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

// The counterpart of value_of for what a user function returns. Text and blobs are copied by
// SQLite, because value is a temporary of call_function.
void result_of(sqlite3_context* ctx, const SqlValue& value) {
  const auto& v = value.value();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    sqlite3_result_null(ctx);
  } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
    sqlite3_result_int64(ctx, *n);
  } else if (const auto* d = std::get_if<double>(&v)) {
    sqlite3_result_double(ctx, *d);
  } else if (const auto* s = std::get_if<QString>(&v)) {
    const QByteArray utf8 = s->toUtf8();
    sqlite3_result_text64(ctx, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
  } else if (const auto* b = std::get_if<QByteArray>(&v)) {
    sqlite3_result_blob64(ctx, b->constData(), static_cast<sqlite3_uint64>(b->size()), SQLITE_TRANSIENT);
  }
}

// The bridge from SQLite's C callback to the SqlFunction that create_function registered as user
// data. No exception may unwind through SQLite's C frames, so both handlers turn it into an error
// result, which makes the running statement fail.
void call_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<SqlFunction*>(sqlite3_user_data(ctx));
  try {
    std::vector<SqlValue> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(value_of(argv[i]));
    result_of(ctx, (*fn)(args));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "user-defined function raised an error", -1);
  }
}

// SQLite gives each connection's page cache 20 pages at its first read, in
// one block held until the connection closes (about 87 KiB for a store
// kept open at rest): pages are taken one by one instead, as they are read.
// Only possible before the library's first use.
void configure_library_once() {
  // A static local runs the call once, even with several threads opening connections. SQLite
  // refuses the setting after it has been initialized; the result is ignored, as opening works
  // either way.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
  (void)configured;
}

sqlite3* open_raw(const QString& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  configure_library_once();
  sqlite3* db = nullptr;
  const QByteArray name = QFile::encodeName(path);
  const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error details and must be
    // closed. The error is therefore built first and the handle closed after; db is null only when
    // SQLite could not allocate it.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    DatabaseError error = database_error(db, code, message_of(db, rc));
    sqlite3_close_v2(db);
    throw error;
  }
  // From here on, calls return extended codes directly, which DatabaseError stores and reduces to
  // the primary code on request.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, sqlite_storage::BUSY_TIMEOUT_MS);
  // SQLite 3.46 and later set aside a lookaside block of about 48 KiB per
  // connection as it opens, held until it closes; Debian 12's build has
  // none, and the stores here were no slower for it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  return db;
}

std::int64_t int_pragma(ClosingConnection& conn, std::string_view sql) {
  const auto row = conn.query_one(sql);
  return row && row->size() > 0 ? (*row)[0].to_int() : 0;
}

}  // namespace

// ---------------------------------------------------------------- values

std::int64_t SqlValue::to_int() const {
  // A real loses its fraction toward zero, so -2.7 gives -2. NULL and blobs fall through to 0.
  if (const auto* n = std::get_if<std::int64_t>(&_v)) return *n;
  if (const auto* d = std::get_if<double>(&_v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<QString>(&_v)) return s->trimmed().toLongLong();
  return 0;
}

double SqlValue::to_double() const {
  if (const auto* n = std::get_if<std::int64_t>(&_v)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&_v)) return *d;
  if (const auto* s = std::get_if<QString>(&_v)) return s->trimmed().toDouble();
  return 0.0;
}

QString SqlValue::to_text() const {
  if (const auto* s = std::get_if<QString>(&_v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&_v)) return QString::number(*n);
  // 17 significant digits are enough to read back the same double, at the price of a longer text:
  // 0.1 becomes "0.10000000000000001".
  if (const auto* d = std::get_if<double>(&_v)) return QString::number(*d, 'g', 17);
  if (const auto* b = std::get_if<QByteArray>(&_v)) return QString::fromUtf8(*b);
  return {};
}

// A linear, case-sensitive search; when a join yields two columns of the same name, the first one
// wins. The pointer refers into this row and is valid only while the row lives.
const SqlValue* SqlRow::find(std::string_view name) const {
  for (size_t i = 0; i < _names->size(); ++i)
    if ((*_names)[i] == name) return &_values[i];
  return nullptr;
}

const SqlValue& SqlRow::operator[](std::string_view name) const {
  if (const SqlValue* v = find(name)) return *v;
  throw Error("sql_column_missing", "no such column in result row: " + std::string(name));
}

// ---------------------------------------------------------------- errors

DatabaseError::DatabaseError(int sqlite_errorcode, std::string message, std::exception_ptr cause,
                             std::source_location where)
    : Error("database_error", std::move(message), Json{{"sqlite_errorcode", sqlite_errorcode}}, std::move(cause),
            where),
      _sqlite_errorcode(sqlite_errorcode) {}

// The fixed code lets preserve_corrupt_database treat a failed health check just like corruption
// that SQLite itself reported.
DatabaseIntegrityError::DatabaseIntegrityError(std::string message, std::source_location where)
    : DatabaseError(SQLITE_CORRUPT, std::move(message), nullptr, where) {}

namespace {
// Gives, for example, "history schema version 7 is newer than supported version 5"; an empty name
// is replaced by "database".
std::string schema_message(const std::string& database, std::int64_t found, std::int64_t supported) {
  return (database.empty() ? std::string("database") : database) + " schema version " + std::to_string(found) +
         " is newer than supported version " + std::to_string(supported);
}
}  // namespace

UnsupportedSchemaVersionError::UnsupportedSchemaVersionError(const std::string& database, std::int64_t found,
                                                             std::int64_t supported, std::source_location where)
    : Error("unsupported_schema_version", schema_message(database, found, supported),
            Json{{"database", database.empty() ? std::string("database") : database},
                 {"found", found},
                 {"supported", supported}},
            nullptr, where),
      _database(database.empty() ? std::string("database") : database),
      _found(found),
      _supported(supported) {}

// ---------------------------------------------------------------- connection

ClosingConnection::ClosingConnection(sqlite3* db) : _db(db) {}

// Leaves the source closed, so its destructor does nothing. A SqlStatement keeps the address of
// the connection that prepared it, so one prepared before a move still points at the emptied
// source and its query throws.
ClosingConnection::ClosingConnection(ClosingConnection&& other) noexcept
    : _db(std::exchange(other._db, nullptr)), _manual(other._manual) {}

ClosingConnection& ClosingConnection::operator=(ClosingConnection&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is closed first, which rolls back any open transaction there.
    close();
    _db = std::exchange(other._db, nullptr);
    _manual = other._manual;
  }
  return *this;
}

ClosingConnection::~ClosingConnection() { close(); }

// SQLite switches autocommit off while a transaction is open. Asking it, rather than keeping a
// flag, stays right when a script issues its own BEGIN or an error makes SQLite roll back by
// itself.
bool ClosingConnection::in_transaction() const { return _db != nullptr && sqlite3_get_autocommit(_db) == 0; }

void ClosingConnection::begin_if_needed(std::string_view sql) {
  // In manual mode a transaction is already open, and SQLite rejects a BEGIN inside another.
  if (_manual || in_transaction()) return;
  const std::string kw = first_keyword(sql);
  if (kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE") execute_script("BEGIN");
}

SqlStatement ClosingConnection::prepare(std::string_view sql) {
  if (_db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in NUL. Only the first statement of
  // the text is compiled; execute_script is the way to run several. Blank or comment-only text
  // succeeds with a null statement, for which query returns no rows.
  const int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise(_db, rc);
  }
  return SqlStatement(*this, stmt);
}

// The temporary statement is finalized as this returns; the rows hold copies and do not depend on
// it.
std::vector<SqlRow> ClosingConnection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  return prepare(sql).query(params);
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : _conn(other._conn), _stmt(std::exchange(other._stmt, nullptr)) {}

SqlStatement::~SqlStatement() { sqlite3_finalize(_stmt); }

std::vector<SqlRow> SqlStatement::query(const std::vector<SqlValue>& params) {
  sqlite3* db = _conn->_db;
  if (db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  if (_stmt == nullptr) return {};
  // Comes before the first step so that the write falls inside the transaction, which then stays
  // open until commit, rollback or close.
  _conn->begin_if_needed(sqlite3_sql(_stmt));
  // SQLite refuses to bind to a statement that is still mid-run, as an earlier failed query can
  // leave it, so the reset comes before the binding. Its return value only repeats that earlier
  // error and is ignored.
  sqlite3_reset(_stmt);
  sqlite3_clear_bindings(_stmt);
  bind_all(db, _stmt, params);
  const int columns = sqlite3_column_count(_stmt);
  std::shared_ptr<std::vector<std::string>> names;
  std::vector<SqlRow> rows;
  int rc;
  while ((rc = sqlite3_step(_stmt)) == SQLITE_ROW) {
    // Names are collected once, at the first row, and shared by all rows of the result instead of
    // being copied into each.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < columns; ++i) {
        const char* n = sqlite3_column_name(_stmt, i);
        names->emplace_back(n != nullptr ? n : "");
      }
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) values.push_back(column_of(_stmt, i));
    rows.emplace_back(names, std::move(values));
  }
  if (rc != SQLITE_DONE) raise(db, rc);
  // Leaves no read open between runs.
  sqlite3_reset(_stmt);
  return rows;
}

std::optional<SqlRow> ClosingConnection::query_one(std::string_view sql, const std::vector<SqlValue>& params) {
  // All rows are fetched even though one is kept, so a large result is better limited in the SQL.
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t ClosingConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  const std::int64_t before = _db != nullptr ? sqlite3_total_changes64(_db) : 0;
  // Runs to completion, so the counters read below are final. On a closed connection this throws,
  // which is why the later calls need no null check.
  query(sql, params);
  const std::string kw = first_keyword(sql);
  if (kw != "INSERT" && kw != "UPDATE" && kw != "DELETE" && kw != "REPLACE") return 0;
  // total_changes is exact even when the statement changed nothing, where
  // sqlite3_changes would still report the previous statement's count; but
  // it also counts the rows that triggers changed, which sqlite3_changes
  // leaves out.
  return sqlite3_total_changes64(_db) == before ? 0 : sqlite3_changes64(_db);
}

void ClosingConnection::execute_script(std::string_view sql) {
  if (_db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  const std::string kw = first_keyword(sql);
  // Pending implicit writes are committed before the script, so a script that fails later does not
  // undo them. BEGIN is exempt because begin_if_needed and the manual-mode calls send it through
  // here.
  if (!_manual && kw != "BEGIN" && in_transaction()) commit();
  // The copy supplies the terminating NUL that the loop and the prepare call with length -1 rely
  // on.
  const std::string text(sql);
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    Statement st;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(_db, cursor, -1, &st.stmt, &tail);
    if (rc != SQLITE_OK) raise(_db, rc);
    // tail points just past the statement compiled, so each round takes the next one; st is
    // finalized at the end of the round. Statements that ran before a failing one keep their
    // effect unless a transaction is rolled back.
    cursor = tail;
    // A comment or blank stretch compiles to no statement, yet the cursor has already moved past
    // it.
    if (st.stmt == nullptr) continue;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) raise(_db, rc);
  }
}

void ClosingConnection::commit() {
  if (_db == nullptr) return;
  if (in_transaction()) {
    // Sent directly, not through execute_script: in the default mode that would see an open
    // transaction and call commit again without end. If COMMIT fails, for example because the
    // database is busy, the exception leaves before a new BEGIN, and the transaction may still be
    // open.
    const int rc = sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(_db, rc);
  }
  if (_manual) execute_script("BEGIN");
}

void ClosingConnection::rollback() {
  if (_db == nullptr) return;
  // Some errors make SQLite roll back on its own; a further ROLLBACK would then fail, so it is
  // sent only when a transaction is open.
  if (in_transaction()) {
    const int rc = sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(_db, rc);
  }
  if (_manual) execute_script("BEGIN");
}

void ClosingConnection::begin_manual_transactions() {
  if (_db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  if (_manual) return;
  // Must precede setting _manual: with the flag already set, commit would issue a BEGIN itself and
  // the one below would fail as nested.
  commit();
  _manual = true;
  execute_script("BEGIN");
}

void ClosingConnection::create_function(const std::string& name, int arg_count, bool deterministic, SqlFunction fn) {
  if (_db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  // SQLite takes ownership of this heap copy and deletes it through the last callback when the
  // function is replaced or the connection closes.
  auto* holder = new SqlFunction(std::move(fn));
  // Pass deterministic only for functions that give the same result for the same arguments, since
  // SQLite may then reuse results and allow the function in indexes.
  const int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
  const int rc = sqlite3_create_function_v2(_db, name.c_str(), arg_count, flags, holder, &call_function, nullptr,
                                            nullptr, [](void* p) { delete static_cast<SqlFunction*>(p); });
  // On failure SQLite has already called the destructor on holder.
  if (rc != SQLITE_OK) raise(_db, rc);
}

void ClosingConnection::backup_to(const QString& target_path) {
  if (_db == nullptr) throw DatabaseError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  ClosingConnection target = sqlite_storage::connect_plain(target_path);
  sqlite3_backup* backup = sqlite3_backup_init(target._db, "main", _db, "main");
  // Failures to start a backup are recorded on the target connection, not on the source.
  if (backup == nullptr) raise(target._db, sqlite3_errcode(target._db));
  // -1 copies all remaining pages in one step, and success is SQLITE_DONE. SQLITE_OK would mean
  // pages are left, so it is turned into SQLITE_ERROR below rather than thrown as "not an error".
  const int rc = sqlite3_backup_step(backup, -1);
  // Finished before the result is checked, so the backup object is released on both paths and
  // before the target closes.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const int code = rc == SQLITE_OK ? SQLITE_ERROR : rc;
    throw DatabaseError(code, sqlite3_errstr(code));
  }
  target.close();
}

void ClosingConnection::abandon() noexcept {
  // The result is ignored: this runs while use passes on an earlier error, which must not be
  // replaced.
  if (_db != nullptr && sqlite3_get_autocommit(_db) == 0) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
  close();
}

void ClosingConnection::close() noexcept {
  if (_db == nullptr) return;
  if (sqlite3_get_autocommit(_db) == 0) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
  // With a statement still unfinalized, close_v2 postpones the real closing until that statement
  // is finalized, where sqlite3_close would refuse.
  sqlite3_close_v2(_db);
  _db = nullptr;
  _manual = false;
}

// ---------------------------------------------------------------- module functions

namespace sqlite_storage {

ClosingConnection connect_plain(const QString& path) { return ClosingConnection(open_raw(path)); }

ClosingConnection connect_read_only(const QString& path) { return ClosingConnection(open_raw(path, SQLITE_OPEN_READONLY)); }

// The path becomes a URI, so characters with a meaning there are percent-encoded and only the
// slashes kept: "a?b.db" turns into "a%3Fb.db" and cannot be taken for the start of the options.
// Use it only while nobody writes the file, since SQLite does not watch an immutable file for
// changes.
ClosingConnection connect_file_alone(const QString& path) {
  // SQLite reads an immutable file without its log and takes no lock.
  const QByteArray uri = "file:" + QFile::encodeName(path).toPercentEncoding("/") + "?immutable=1";
  return ClosingConnection(open_raw(QString::fromLatin1(uri), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
}

// An empty path, one starting with ":" such as ":memory:", and "file:" URIs skip the file
// preparation, because they do not name a plain file on disk.
ClosingConnection connect_sqlite(const QString& path, bool foreign_keys) {
  // The stores hold the user's words: the file exists 0600 before SQLite
  // opens it, so its journals take the same mode.
  if (!path.isEmpty() && !path.startsWith(u':') && !path.startsWith(QLatin1String("file:"))) {
    file_system::create_private_file(path);
    for (const char* companion : {"-wal", "-shm", "-journal"}) file_system::make_private_file(path + companion);
  }
  ClosingConnection conn(open_raw(path));
  // A failing PRAGMA leaves through the connection's destructor, which closes it.
  conn.execute("PRAGMA busy_timeout = 5000");
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // made here, before any work begins.
  if (foreign_keys) conn.execute("PRAGMA foreign_keys = ON");
  conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

Json compact_sqlite_if_needed(const QString& path, std::int64_t min_reclaim_bytes, double min_free_ratio) {
  const QString target = QFileInfo(path).absoluteFilePath();
  Json report = Json::object();
  // Tested before connecting, because connect_plain would create a missing file.
  if (path.isEmpty() || !QFileInfo(target).isFile()) {
    report["compacted"] = false;
    report["reason"] = "missing";
    return report;
  }
  ClosingConnection conn = connect_plain(target);
  const std::int64_t page_size = int_pragma(conn, "PRAGMA page_size");
  const std::int64_t page_count = int_pragma(conn, "PRAGMA page_count");
  const std::int64_t free_pages = int_pragma(conn, "PRAGMA freelist_count");
  // With 4096-byte pages, 600 free of 2000, reclaim is 2457600 bytes and the share 0.3. Both pass
  // the default limits of 2097152 and 0.25, and the disk check then asks for twice the file size,
  // 16384000 bytes.
  const std::int64_t reclaim = std::max<std::int64_t>(0, page_size * free_pages);
  const double free_share = page_count > 0 ? static_cast<double>(free_pages) / static_cast<double>(page_count) : 0.0;

  auto declined = [&](const char* reason) {
    report["compacted"] = false;
    report["reason"] = reason;
    report["reclaim_bytes"] = reclaim;
    return report;
  };
  // A negative minimum counts as 0. With both limits at 0, compaction goes ahead even when no page
  // is free.
  if (reclaim < std::max<std::int64_t>(0, min_reclaim_bytes)) return declined("below_size");
  // Ratios outside the range are pulled in, so 1.5 acts as 1.0; NaN acts as 0 and declines
  // nothing.
  const double ratio = std::isnan(min_free_ratio) ? 0.0 : std::clamp(min_free_ratio, 0.0, 1.0);
  if (free_share < ratio) return declined("below_ratio");

  std::error_code ec;
  const auto size = fs::file_size(fs::path(QFile::encodeName(target).toStdString()), ec);
  if (ec) throw Error("compaction_failed", "cannot read database size: " + ec.message(), Json{{"errno", ec.value()}});
  struct statvfs vfs {};
  if (::statvfs(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), &vfs) != 0)
    throw Error("compaction_failed", "cannot read free disk space", Json{{"errno", errno}});
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so space reserved for
  // root is left out.
  const auto free_disk = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  const auto db_size = static_cast<std::int64_t>(size);
  // VACUUM builds a full copy and then writes it back through a journal or log, which can take
  // about twice the file's size. The same bound is applied to the incremental path.
  if (free_disk < std::max(2 * db_size, reclaim)) return declined("insufficient_disk");

  std::string reason;
  // 2 is SQLite's incremental mode, where free pages can be cut off the file without rebuilding
  // it.
  if (int_pragma(conn, "PRAGMA auto_vacuum") == 2) {
    conn.query("PRAGMA incremental_vacuum(" + std::to_string(free_pages) + ")");
    conn.commit();
    reason = "incremental";
  } else {
    // On an existing database the new mode takes effect only with the VACUUM that follows on the
    // same connection. VACUUM fails inside a transaction; none is open, since execute begins one
    // only for data changes. Later runs then take the incremental branch.
    conn.execute("PRAGMA auto_vacuum = INCREMENTAL");
    conn.execute("VACUUM");
    reason = "migrated";
  }
  const std::int64_t remaining = int_pragma(conn, "PRAGMA freelist_count");
  conn.close();
  report["compacted"] = true;
  report["reason"] = reason;
  report["reclaim_bytes"] = reclaim;
  report["remaining_free_pages"] = remaining;
  return report;
}

QString local_file_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a result. The formatted
  // text has 15 characters and fits the buffer.
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return QString::fromLatin1(buffer);
}

// Needs a non-null error. Rethrowing is the way to learn the type behind an exception_ptr;
// anything that is not a DatabaseError, such as UnsupportedSchemaVersionError, leaves code at 0
// and is passed on with the file untouched. The primary code is compared, so extended forms match
// too: 267 & 0xff is 11, SQLITE_CORRUPT.
QString preserve_corrupt_database(const QString& path, const std::exception_ptr& error) {
  int code = 0;
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseError& e) {
    code = e.primary_code();
  } catch (...) {
  }
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) std::rethrow_exception(error);

  // One name for all three files; a counter keeps an earlier set-aside of
  // the same second from being replaced.
  file_system::SetAsideOptions options;
  options.first_counter = 1;
  // The log moves along because it may hold changes not yet in the main file, and because it would
  // otherwise lie beside the next database created at path.
  options.companions = {QStringLiteral("-wal"), QStringLiteral("-shm")};
  // The main file is there: opening it is what failed.
  return file_system::set_aside(path, "corrupt-" + local_file_timestamp(), options);
}

}  // namespace sqlite_storage
}  // namespace pv
