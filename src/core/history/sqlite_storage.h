#pragma once
// The one way the stores (history, audio-file jobs, meetings) talk to SQLite:
// a connection with the shared settings whose scoped use always ends with a
// commit or roll-back and a close, the set-aside of a damaged file, file
// compaction, and the two errors the stores raise while opening.
//
// SQL text is always fixed by the caller; values travel as bound parameters.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pv {

// A bound parameter or a column value: NULL, integer, real, text or blob.
class SqlValue {
 public:
  using Variant = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;

  SqlValue() : _v(nullptr) {}
  SqlValue(std::nullptr_t) : _v(nullptr) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  SqlValue(T v) : _v(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : _v(v) {}
  SqlValue(QString v) : _v(std::move(v)) {}
  SqlValue(const char* v) : _v(QString::fromUtf8(v)) {}
  SqlValue(QByteArray v) : _v(std::move(v)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(_v); }
  bool is_text() const { return std::holds_alternative<QString>(_v); }
  // Conversions as SQLite would make them; NULL gives 0, 0.0 or "".
  std::int64_t to_int() const;
  double to_double() const;
  QString to_text() const;
  const Variant& value() const { return _v; }

 private:
  Variant _v;
};

// One result row, readable by position and by column name.
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : _names(std::move(names)), _values(std::move(values)) {}
  int size() const { return static_cast<int>(_values.size()); }
  const SqlValue& operator[](int index) const { return _values.at(static_cast<size_t>(index)); }
  // Throws pv::Error("sql_column_missing") for an unknown column name.
  const SqlValue& operator[](std::string_view name) const;
  // nullptr when the row has no column of that name.
  const SqlValue* find(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> _names;
  std::vector<SqlValue> _values;
};

// Every failure SQLite reports. sqlite_errorcode() is the extended result
// code; primary_code() its low 8 bits (SQLITE_CORRUPT 11, SQLITE_NOTADB 26).
class DatabaseError : public Error {
 public:
  DatabaseError(int sqlite_errorcode, std::string message, std::exception_ptr cause = nullptr,
                std::source_location where = std::source_location::current());
  int sqlite_errorcode() const noexcept { return _sqlite_errorcode; }
  int primary_code() const noexcept { return _sqlite_errorcode & 0xff; }
  std::string class_name() const override { return "DatabaseError"; }

 private:
  int _sqlite_errorcode;
};

// A health check that did not answer "ok"; always SQLITE_CORRUPT.
class DatabaseIntegrityError : public DatabaseError {
 public:
  explicit DatabaseIntegrityError(std::string message, std::source_location where = std::source_location::current());
  std::string class_name() const override { return "DatabaseIntegrityError"; }
};

// A file whose schema is newer than this program understands. Deliberately
// not a DatabaseError, so that recovery never sets such a file aside.
class UnsupportedSchemaVersionError : public Error {
 public:
  UnsupportedSchemaVersionError(const std::string& database, std::int64_t found, std::int64_t supported,
                                std::source_location where = std::source_location::current());
  const std::string& database() const noexcept { return _database; }
  std::int64_t found() const noexcept { return _found; }
  std::int64_t supported() const noexcept { return _supported; }
  std::string class_name() const override { return "UnsupportedSchemaVersionError"; }

 private:
  std::string _database;
  std::int64_t _found;
  std::int64_t _supported;
};

// A user-defined SQL function. It runs inside SQLite's C callback: an
// exception it throws becomes an SQL error of the statement.
using SqlFunction = std::function<SqlValue(const std::vector<SqlValue>& args)>;

class ClosingConnection;

// A statement prepared once and run again with new parameters, for one
// query repeated many times within an operation. It must be destroyed
// before its connection's operation ends.
class SqlStatement {
 public:
  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&&) = delete;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Like ClosingConnection::query, with the statement reset and bound anew.
  std::vector<SqlRow> query(const std::vector<SqlValue>& params = {});

 private:
  friend class ClosingConnection;
  SqlStatement(ClosingConnection& conn, sqlite3_stmt* stmt) : _conn(&conn), _stmt(stmt) {}

  ClosingConnection* _conn;
  sqlite3_stmt* _stmt;
};

// A connection that belongs to one thread for one operation.
//
// Implicit-transaction mode (the default): a deferred BEGIN is issued before
// INSERT, UPDATE, DELETE or REPLACE when no transaction is open; scripts
// commit first. Manual mode: a transaction is always open; commit and
// roll-back start the next one; scripts run inside it.
class ClosingConnection {
 public:
  explicit ClosingConnection(sqlite3* db);
  ClosingConnection(ClosingConnection&& other) noexcept;
  ClosingConnection& operator=(ClosingConnection&& other) noexcept;
  ClosingConnection(const ClosingConnection&) = delete;
  ClosingConnection& operator=(const ClosingConnection&) = delete;
  ~ClosingConnection();

  // Prepares one statement to run with SqlStatement::query.
  SqlStatement prepare(std::string_view sql);
  // Runs one statement to completion and returns every row it produced.
  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // The first row, or nullopt; the statement still runs to completion.
  std::optional<SqlRow> query_one(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs one statement to completion; returns its changed-row count (0 for
  // statements that change no rows).
  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs a multi-statement script exactly as written.
  void execute_script(std::string_view sql);

  void commit();
  void rollback();
  // Switches to manual-transaction mode, beginning a transaction at once.
  void begin_manual_transactions();
  bool manual_transactions() const { return _manual; }
  bool in_transaction() const;

  void create_function(const std::string& name, int arg_count, bool deterministic, SqlFunction fn);
  // Copies the whole database into a new plain connection on target_path in
  // one pass (SQLite's online backup).
  void backup_to(const QString& target_path);

  // Rolls back whatever is open and closes. Safe to call twice.
  void close() noexcept;
  bool is_open() const { return _db != nullptr; }
  sqlite3* handle() const { return _db; }

  // One unit of work: fn(*this); commit when it returns, roll back when it or
  // the commit throws; always close. The error continues unchanged.
  template <class F>
  decltype(auto) use(F&& fn) {
    try {
      if constexpr (std::is_void_v<decltype(fn(*this))>) {
        fn(*this);
        commit();
        close();
      } else {
        auto result = fn(*this);
        commit();
        close();
        return result;
      }
    } catch (...) {
      abandon();
      throw;
    }
  }

 private:
  friend class SqlStatement;
  void abandon() noexcept;
  void begin_if_needed(std::string_view sql);

  sqlite3* _db = nullptr;
  bool _manual = false;
};

namespace sqlite_storage {

inline constexpr std::int64_t DEFAULT_MIN_RECLAIM_BYTES = 2097152;
inline constexpr double DEFAULT_MIN_FREE_RATIO = 0.25;
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Opens path (created when missing; its folder must exist) with a 5 s busy
// wait, synchronous NORMAL and, when asked, foreign keys on.
ClosingConnection connect_sqlite(const QString& path, bool foreign_keys = false);

// Opens a plain connection (busy wait only, no PRAGMA): backups, compaction.
ClosingConnection connect_plain(const QString& path);
// Opens an existing file for reading only: a damaged copy being read out.
// A log beside it is read with it, never folded in.
ClosingConnection connect_read_only(const QString& path);
// Opens the file alone for reading, as if no log lay beside it.
ClosingConnection connect_file_alone(const QString& path);

// Gives free pages back to the file system when enough of them are free;
// returns the report {"compacted", "reason", "reclaim_bytes",
// "remaining_free_pages"}. Errors reach the caller.
Json compact_sqlite_if_needed(const QString& path, std::int64_t min_reclaim_bytes = DEFAULT_MIN_RECLAIM_BYTES,
                              double min_free_ratio = DEFAULT_MIN_FREE_RATIO);

// Moves a damaged database and its "-wal"/"-shm" companions aside as
// "<path>.corrupt-<local time>[-N]<suffix>". Rethrows error unchanged unless
// it is a corruption or not-a-database failure. Returns the new path.
QString preserve_corrupt_database(const QString& path, const std::exception_ptr& error);

// Local time as "%Y%m%d-%H%M%S", used in backup and set-aside names.
QString local_file_timestamp();

}  // namespace sqlite_storage
}  // namespace pv
