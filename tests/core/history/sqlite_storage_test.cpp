#include "core/history/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "core/common/disk_space.h"
#include "support/full_disk.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using sqlite_storage::compact_sqlite_if_needed;
using sqlite_storage::connect_sqlite;
using sqlite_storage::preserve_corrupt_database;

class SqliteStorageTest : public testing::TempEnvTest {
 protected:
  QString db_path() const { return path("store.db"); }

  std::int64_t count_rows(const QString& file) {
    return connect_sqlite(file).use(
        [](ClosingConnection& c) { return c.query_one("SELECT COUNT(*) FROM t")->operator[](0).to_int(); });
  }

  // A database in auto-vacuum NONE mode with `rows` rows of 1 KiB, of which
  // the first `deleted` are removed again, leaving free pages.
  void make_database(int rows, int deleted) {
    connect_sqlite(db_path()).use([&](ClosingConnection& c) {
      c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
      for (int i = 0; i < rows; ++i) c.execute("INSERT INTO t (body) VALUES (?)", {QByteArray(1024, 'x')});
      c.execute("DELETE FROM t WHERE id <= ?", {deleted});
    });
  }
};

TEST_F(SqliteStorageTest, ConnectionAppliesSharedSettings) {
  auto c = connect_sqlite(db_path(), /*foreign_keys=*/true);
  EXPECT_EQ(c.query_one("PRAGMA busy_timeout")->operator[](0).to_int(), 5000);
  EXPECT_EQ(c.query_one("PRAGMA foreign_keys")->operator[](0).to_int(), 1);
  EXPECT_EQ(c.query_one("PRAGMA synchronous")->operator[](0).to_int(), 1);  // NORMAL
  auto plain = connect_sqlite(db_path());
  EXPECT_EQ(plain.query_one("PRAGMA foreign_keys")->operator[](0).to_int(), 0);
  const auto row = plain.query_one("SELECT 1 AS one, 'x' AS two");
  EXPECT_EQ((*row)["two"].to_text(), "x");
  EXPECT_EQ((*row)[0].to_int(), 1);
  EXPECT_EQ(row->find("three"), nullptr);
}

// A store stays open at rest: after its first reads it holds the pages it
// read, not a block set aside for more (SQLite's default reserves 20 pages,
// about 87 KiB, per connection).
TEST_F(SqliteStorageTest, AnOpenConnectionHoldsOnlyThePagesItRead) {
  make_database(4, 0);
  const sqlite3_int64 before = sqlite3_memory_used();
  auto c = connect_sqlite(db_path());
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM t")->operator[](0).to_int(), 4);
  const sqlite3_int64 held = sqlite3_memory_used() - before;
  EXPECT_LT(held, 48 * 1024);
}

TEST_F(SqliteStorageTest, ConnectFailsInMissingFolder) {
  try {
    connect_sqlite(path("missing/x.db"));
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(QFileInfo::exists(path("missing")));
}

// SQLite says "disk I/O error" for many a write that failed for space: the
// system's error number is what tells a full disk from damage.
TEST_F(SqliteStorageTest, AWriteOnAFullDiskCarriesTheSystemsErrorNumber) {
  testing::FullDisk disk;
  if (const QString why = disk.mount(path("full")); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  const QString file = path("full/store.db");
  // As the history keeps it: the write-ahead log and its index are made
  // at the next write, on the full disk.
  connect_sqlite(file).use([](ClosingConnection& c) {
    c.query("PRAGMA journal_mode = WAL");
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
  });
  disk.fill();
  try {
    connect_sqlite(file).use([](ClosingConnection& c) {
      for (int i = 0; i < 64; ++i) c.execute("INSERT INTO t (body) VALUES (?)", {QByteArray(64 * 1024, 'x')});
    });
    FAIL() << "written on a full disk";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.attributes().value("errno", 0), ENOSPC) << e.what() << " " << e.sqlite_errorcode();
    EXPECT_TRUE(disk_space::is_disk_full(e)) << e.what();
  }
}

TEST_F(SqliteStorageTest, ScopeCommitsOnSuccessAndRollsBackOnError) {
  connect_sqlite(db_path()).use([](ClosingConnection& c) {
    c.execute("CREATE TABLE t (id TEXT PRIMARY KEY)");
    c.execute("INSERT INTO t VALUES (?)", {"a"});
  });
  EXPECT_EQ(count_rows(db_path()), 1);

  auto c = connect_sqlite(db_path());
  EXPECT_THROW(c.use([](ClosingConnection& conn) {
    conn.execute("INSERT INTO t VALUES (?)", {"b"});
    conn.execute("INSERT INTO t VALUES (?)", {"a"});  // primary-key violation
  }),
               DatabaseError);
  EXPECT_FALSE(c.is_open());
  EXPECT_EQ(count_rows(db_path()), 1);
}

TEST_F(SqliteStorageTest, ImplicitModeBeginsOnlyBeforeDataStatementsAndScriptsCommit) {
  auto c = connect_sqlite(db_path());
  c.execute("CREATE TABLE t (id INTEGER)");
  EXPECT_FALSE(c.in_transaction());
  c.query("SELECT * FROM t");
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.execute("INSERT INTO t VALUES (1), (2)"), 2);
  EXPECT_TRUE(c.in_transaction());
  EXPECT_EQ(c.execute("UPDATE t SET id = 3 WHERE id = 99"), 0);
  c.execute_script("CREATE TABLE u (x); INSERT INTO u VALUES (1);");
  EXPECT_FALSE(c.in_transaction());  // the script committed the insert first
  c.close();
  EXPECT_EQ(count_rows(db_path()), 2);
}

TEST_F(SqliteStorageTest, ManualModeKeepsScriptsInsideOneTransaction) {
  {
    auto c = connect_sqlite(db_path());
    c.begin_manual_transactions();
    EXPECT_TRUE(c.in_transaction());
    c.execute_script("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1); PRAGMA user_version = 4;");
    EXPECT_TRUE(c.in_transaction());
    // closing without commit rolls all of it back
  }
  auto c = connect_sqlite(db_path());
  EXPECT_EQ(c.query_one("PRAGMA user_version")->operator[](0).to_int(), 0);
  EXPECT_TRUE(c.query("SELECT name FROM sqlite_master WHERE name = 't'").empty());
  c.begin_manual_transactions();
  c.execute_script("CREATE TABLE t (id INTEGER);");
  c.commit();
  EXPECT_TRUE(c.in_transaction());  // the next transaction begins at once
  c.close();
  EXPECT_EQ(count_rows(db_path()), 0);
}

TEST_F(SqliteStorageTest, PreparedStatementRunsAgainWithFreshBindings) {
  auto c = connect_sqlite(db_path());
  c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  SqlStatement insert = c.prepare("INSERT INTO t VALUES (?, ?)");
  insert.query({1, "one"});
  EXPECT_TRUE(c.in_transaction());  // data statements still begin one
  insert.query({2, nullptr});
  EXPECT_THROW(insert.query({1, "again"}), DatabaseError);
  insert.query({3, "three"});  // usable after a failed run
  SqlStatement names = c.prepare("SELECT name FROM t WHERE id >= ? ORDER BY id");
  const struct {
    int from;
    std::vector<QString> names;
  } cases[] = {{1, {"one", "", "three"}}, {3, {"three"}}, {4, {}}, {2, {"", "three"}}};
  for (const auto& [from, expected] : cases) {
    std::vector<QString> got;
    for (const SqlRow& row : names.query({from})) got.push_back(row["name"].to_text());
    EXPECT_EQ(got, expected) << from;
  }
  EXPECT_TRUE(names.query({2})[0][0].is_null());  // the earlier run's binding is not kept
  EXPECT_THROW(names.query({}), DatabaseError);
  EXPECT_THROW(c.prepare("SELECT * FROM missing"), DatabaseError);
}

TEST_F(SqliteStorageTest, UserFunctionsAndTheirErrors) {
  auto c = connect_sqlite(db_path());
  c.create_function("twice", 1, true,
                    [](const std::vector<SqlValue>& a) { return SqlValue(a[0].to_text() + a[0].to_text()); });
  c.create_function("boom", 0, false,
                    [](const std::vector<SqlValue>&) -> SqlValue { throw std::runtime_error("bad"); });
  EXPECT_EQ(c.query_one("SELECT twice(?)", {"ab"})->operator[](0).to_text(), "abab");
  EXPECT_THROW(c.query("SELECT boom()"), DatabaseError);
  EXPECT_THROW(c.query("SELECT ?", {}), DatabaseError);  // missing binding
}

TEST_F(SqliteStorageTest, ErrorKindsAndMessages) {
  const DatabaseIntegrityError integrity("history database integrity check failed");
  EXPECT_EQ(integrity.sqlite_errorcode(), SQLITE_CORRUPT);
  EXPECT_NE(dynamic_cast<const DatabaseError*>(&integrity), nullptr);

  const UnsupportedSchemaVersionError unnamed("", 9, 6);
  EXPECT_EQ(unnamed.database(), "database");
  EXPECT_STREQ(unnamed.what(), "database schema version 9 is newer than supported version 6");
  const UnsupportedSchemaVersionError history("history", 7, 6);
  EXPECT_STREQ(history.what(), "history schema version 7 is newer than supported version 6");
  EXPECT_EQ(dynamic_cast<const DatabaseError*>(static_cast<const Error*>(&history)), nullptr);
}

TEST_F(SqliteStorageTest, BackupCopiesWholeDatabase) {
  connect_sqlite(db_path()).use([](ClosingConnection& c) {
    c.execute("CREATE TABLE t (id INTEGER)");
    c.execute("INSERT INTO t VALUES (1), (2), (3)");
  });
  connect_sqlite(db_path()).use([&](ClosingConnection& c) { c.backup_to(path("copy.db")); });
  EXPECT_EQ(count_rows(path("copy.db")), 3);
}

TEST_F(SqliteStorageTest, CompactionReportsMissingWithoutCreatingFiles) {
  for (const QString& p : {path("absent.db"), QString(), root()}) {
    const Json report = compact_sqlite_if_needed(p);
    EXPECT_EQ(report.dump(), R"({"compacted":false,"reason":"missing"})") << p.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(path("absent.db")));
}

TEST_F(SqliteStorageTest, CompactionThresholds) {
  make_database(100, 0);
  struct Case {
    std::int64_t bytes;
    double ratio;
    const char* reason;
  };
  // No free pages: below the default size, and below any positive ratio.
  for (const Case& c : {Case{sqlite_storage::DEFAULT_MIN_RECLAIM_BYTES, 0.25, "below_size"},
                        Case{0, 0.25, "below_ratio"}, Case{-5, 5.0, "below_ratio"}}) {
    const Json r = compact_sqlite_if_needed(db_path(), c.bytes, c.ratio);
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["reclaim_bytes"], 0);
    EXPECT_FALSE(r["compacted"].get<bool>());
  }
  // Both thresholds 0: even a database without free pages is vacuumed.
  const Json r = compact_sqlite_if_needed(db_path(), 0, -1.0);
  EXPECT_EQ(r["reason"], "migrated");
  EXPECT_EQ(r["remaining_free_pages"], 0);
}

TEST_F(SqliteStorageTest, CompactionMigratesThenReleasesIncrementally) {
  make_database(3000, 2500);
  const std::int64_t before = QFileInfo(db_path()).size();
  Json first = compact_sqlite_if_needed(db_path());
  EXPECT_EQ(first["reason"], "migrated");
  EXPECT_TRUE(first["compacted"].get<bool>());
  EXPECT_GE(first["reclaim_bytes"].get<std::int64_t>(), sqlite_storage::DEFAULT_MIN_RECLAIM_BYTES);
  EXPECT_EQ(first["remaining_free_pages"], 0);
  EXPECT_LT(QFileInfo(db_path()).size(), before / 2);
  EXPECT_EQ(connect_sqlite(db_path()).query_one("PRAGMA auto_vacuum")->operator[](0).to_int(), 2);

  connect_sqlite(db_path()).use([](ClosingConnection& c) {
    for (int i = 0; i < 3000; ++i) c.execute("INSERT INTO t (body) VALUES (?)", {QByteArray(1024, 'y')});
  });
  connect_sqlite(db_path()).use([](ClosingConnection& c) { c.execute("DELETE FROM t"); });
  const Json second = compact_sqlite_if_needed(db_path());
  EXPECT_EQ(second["reason"], "incremental");
  EXPECT_EQ(second["remaining_free_pages"], 0);
}

TEST_F(SqliteStorageTest, ExactThresholdsPass) {
  make_database(400, 300);
  auto c = connect_sqlite(db_path());
  const auto page_size = c.query_one("PRAGMA page_size")->operator[](0).to_int();
  const auto pages = c.query_one("PRAGMA page_count")->operator[](0).to_int();
  const auto free_pages = c.query_one("PRAGMA freelist_count")->operator[](0).to_int();
  c.close();
  ASSERT_GT(free_pages, 0);
  const Json r = compact_sqlite_if_needed(db_path(), page_size * free_pages,
                                          static_cast<double>(free_pages) / static_cast<double>(pages));
  EXPECT_EQ(r["reason"], "migrated");
}

// A store and its journal left open to others by an earlier version are the
// user's alone once opened again, whichever bit was open.
TEST_F(SqliteStorageTest, OpeningTightensALooseStoreAndItsWriteAheadLog) {
  connect_sqlite(db_path()).execute("CREATE TABLE t (x)");
  for (const mode_t mode : {0604, 0640, 0602, 0620, 0601, 0610}) {
    write_file("store.db-wal", "");  // an empty log is a valid one
    for (const QString& file : {db_path(), db_path() + "-wal"})
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
    // Checked while open: the last connection to close may remove the log.
    const auto store = connect_sqlite(db_path());
    for (const QString& file : {db_path(), db_path() + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file.toStdString() << " " << std::oct << mode;
    }
  }
}

TEST_F(SqliteStorageTest, PreserveRethrowsOtherErrorsAndTouchesNothing) {
  write_file("store.db", "x");
  const auto busy = std::make_exception_ptr(DatabaseError(SQLITE_BUSY, "database is locked"));
  EXPECT_THROW(preserve_corrupt_database(db_path(), busy), DatabaseError);
  const auto other = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_THROW(preserve_corrupt_database(db_path(), other), std::runtime_error);
  EXPECT_EQ(QDir(root()).entryList({"store.db*"}, QDir::Files), QStringList{"store.db"});
}

TEST_F(SqliteStorageTest, PreserveMovesFilesUnderOneStampAndNeverReplacesAnEarlierSetAside) {
  write_file("store.db", "main");
  write_file("store.db-wal", "wal");
  write_file("store.db-shm", "shm");
  const auto corrupt = std::make_exception_ptr(DatabaseError(SQLITE_CORRUPT | (1 << 8), "malformed"));
  preserve_corrupt_database(db_path(), corrupt);
  QStringList moved = QDir(root()).entryList({"store.db*"}, QDir::Files, QDir::Name);
  ASSERT_EQ(moved.size(), 3);
  const QString stem = moved[0];
  EXPECT_TRUE(stem.startsWith("store.db.corrupt-"));
  EXPECT_EQ(stem.size(), QString("store.db.corrupt-20250101-120000").size());
  EXPECT_EQ(moved[1], stem + "-shm");
  EXPECT_EQ(moved[2], stem + "-wal");

  // Another set-aside whose stamp is already taken (as within the same
  // second) gets a counter instead of replacing the earlier files.
  const QDateTime now = QDateTime::currentDateTime();
  for (int s = 0; s < 3; ++s) {
    const QString taken = "store.db.corrupt-" + now.addSecs(s).toString("yyyyMMdd-HHmmss");
    if (!QFileInfo::exists(path(taken))) write_file(taken, "earlier");
  }
  write_file("store.db", "second");
  preserve_corrupt_database(db_path(), std::make_exception_ptr(DatabaseIntegrityError("bad")));
  EXPECT_FALSE(QFileInfo::exists(db_path()));
  const QStringList counted = QDir(root()).entryList({"store.db.corrupt-*-1"}, QDir::Files);
  ASSERT_EQ(counted.size(), 1);
  QFile second(path(counted[0]));
  ASSERT_TRUE(second.open(QIODevice::ReadOnly));
  EXPECT_EQ(second.readAll(), "second");
  QFile first(path(stem));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), "main");
}

// Another process's writer must stay out while one connection holds the
// write lock, even after this process opens a second connection: closing
// any descriptor on the file would drop every POSIX lock the process holds.
TEST_F(SqliteStorageTest, SecondConnectionKeepsTheFirstOnesLock) {
  auto first = connect_sqlite(db_path());
  first.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
  first.execute("BEGIN IMMEDIATE");
  first.execute("INSERT INTO t (body) VALUES (?)", {QByteArray("held")});
  auto second = connect_sqlite(db_path());

  const auto other_write = [&] {
    QProcess writer;
    writer.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-bail"), QStringLiteral("-cmd"), QStringLiteral(".timeout 0"), db_path(),
                  QStringLiteral("BEGIN IMMEDIATE; INSERT INTO t (body) VALUES ('other'); COMMIT;")});
    return writer.waitForFinished(30000) && writer.exitStatus() == QProcess::NormalExit ? writer.exitCode() : -1;
  };
  EXPECT_GT(other_write(), 0) << "another process wrote while this one held the lock";
  first.execute("COMMIT");
  EXPECT_EQ(count_rows(db_path()), 1);
  // The same write goes through once the lock is released: the lock alone
  // kept it out (whatever words the tool's release puts to it).
  EXPECT_EQ(other_write(), 0);
  EXPECT_EQ(count_rows(db_path()), 2);
}

}  // namespace
}  // namespace pv
