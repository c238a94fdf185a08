/*
 * Tests the history database through its whole life: built at the first start, upgraded from older
 * versions, checked after an unclean close, salvaged when damaged and moved aside when it is no
 * history at all. A test usually acts through a HistoryRepository and then reads the file over a
 * separate connection. The open checks turn on a stamp beside the file: a clean close writes it,
 * the next open uses it up, and without a fitting one the whole file is checked, at once or, when
 * deferred, in run_integrity_check. Closing order therefore matters, and a block such as { open();
 * } ends a repository so that its stamp exists before the test goes on. New rows are dated by a
 * fake clock, which keeps order and pruning repeatable.
 */
#include "core/history/history_repository.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/common/posix_file.h"
#include "core/history/history_errors.h"
#include "core/history/history_text.h"
#include "core/history/word_counts.h"
#include "store_damage.h"
#include "support/fake_clock.h"
#include "support/planted_kinds.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using sqlite_storage::connect_sqlite;

// Reads over a connection of its own, so it sees what has been committed to the file and nothing
// the repository merely holds. The query must give a row, since the first one is read without a
// test.
std::int64_t scalar(const QString& db, const std::string& sql) {
  return connect_sqlite(db).use([&](ClosingConnection& c) { return (*c.query_one(sql))[0].to_int(); });
}

QStringList columns(const QString& db, const std::string& table) {
  QStringList names;
  for (const SqlRow& row : connect_sqlite(db).query("PRAGMA table_info(" + table + ")")) names << row["name"].to_text();
  return names;
}

// A file that cannot be opened reads as empty.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class HistoryRepositoryTest : public testing::TempEnvTest {
 protected:
  QString db() const { return path("data/history.db"); }
  // Each call gives a new repository on the same file and the same clock; tests move that clock
  // afterwards and the repository follows it.
  HistoryRepository open() { return HistoryRepository(db(), "prod", clock); }

  // The transcriptions table of version 1, and of versions 2 to 5.
#define PV_V1_TRANSCRIPTION_COLUMNS                                                                    \
  "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, title TEXT NOT NULL, source_type TEXT NOT NULL, " \
  "source_name TEXT NOT NULL, created_at TEXT NOT NULL, duration_seconds REAL NOT NULL DEFAULT 0, "    \
  "result_language TEXT NOT NULL DEFAULT '', source_language TEXT NOT NULL DEFAULT '', "               \
  "translation_target_language TEXT NOT NULL DEFAULT '', translated INTEGER NOT NULL DEFAULT 0, "      \
  "glossary_id TEXT NOT NULL DEFAULT '', glossary_name TEXT NOT NULL DEFAULT '', text TEXT NOT NULL, " \
  "segments_json TEXT NOT NULL DEFAULT '[]', original_text TEXT NOT NULL DEFAULT '', "                 \
  "original_segments_json TEXT NOT NULL DEFAULT '[]'"
  // The macro leaves the column list open, so this version closes it at once while the next one
  // first adds its two media columns.
  static constexpr const char* V1_TRANSCRIPTIONS = PV_V1_TRANSCRIPTION_COLUMNS ");";
  static constexpr const char* V2_TRANSCRIPTIONS = PV_V1_TRANSCRIPTION_COLUMNS
      ", audio_filename TEXT NOT NULL DEFAULT '', waveform_json TEXT NOT NULL DEFAULT '[]');";

  // A version-2 or version-3 file with three transcriptions. Version 3 has
  // the usage rows its own upgrade made, plus one live event of its own.
  void make_old(int version, const std::string& extra_sql = "") {
    // No repository has run yet, so the folder has to be made by hand.
    QDir().mkpath(path("data"));
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      c.execute_script(std::string(V2_TRANSCRIPTIONS) +
                       "CREATE TABLE usage_savings (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, source_type TEXT "
                       "NOT NULL, standardized_words REAL NOT NULL DEFAULT 0, duration_seconds REAL NOT NULL "
                       "DEFAULT 0, saved_seconds REAL NOT NULL DEFAULT 0);" +
                       "CREATE INDEX idx_transcriptions_title ON transcriptions(title);" + extra_sql +
                       "PRAGMA user_version = " + std::to_string(version) + ";");
      // The three items differ in what a backfill must get right: "a" names only a result
      // language, "b" is a file whose source language differs from its result, and "c" has no
      // duration, no language and letters with accents.
      const char* insert =
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, "
          "result_language, source_language, text, original_text) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?)";
      c.execute(insert, {"a", "A", "ptt", "2024-05-01T10:00:00+00:00", 2.0, "en", "", "Hello brave new world", ""});
      c.execute(insert, {"b", "B", "file", "2024-05-02T10:00:00+00:00", 60.0, "en", "zh", "Bonjour", "你好世界"});
      c.execute(insert, {"c", "C", "record", "2024-05-03T10:00:00+00:00", 0.0, "", "", "Ünïcode Text", ""});
      // This row exists in both versions. Its 9.6 fits no calculation from two words, which lets a
      // test see that the upgrade left it alone.
      c.execute("INSERT INTO usage_savings VALUES ('history:c', '2024-05-03T10:00:00+00:00', 'record', 9.6, 0, 0)");
      // A version-2 file stops here, so "a" and "b" have no usage rows and the upgrade must make
      // them.
      if (version < 3) return;
      c.execute("INSERT INTO usage_savings VALUES ('history:a', '2024-05-01T10:00:00+00:00', 'ptt', 4.2, 2.0, 2.8)");
      c.execute("INSERT INTO usage_savings VALUES ('history:b', '2024-05-02T10:00:00+00:00', 'file', 1.4, 60, 0)");
      c.execute("INSERT INTO usage_savings VALUES ('u1', '2024-06-01T10:00:00+00:00', 'ptt', 4.4, 1.5, 3.0)");
    });
  }

  // value() throws when there is no such row, so a missing event fails the test instead of reading
  // as 0.
  std::int64_t word_count(const char* id) {
    return connect_sqlite(db())
        .query_one("SELECT word_count FROM usage_savings WHERE id = ?", {id})
        .value()[0]
        .to_int();
  }
  // The column is joined into the text, since only values can be bound.
  double real_column(const char* column, const char* id) {
    return connect_sqlite(db())
        .query_one(std::string("SELECT ") + column + " FROM usage_savings WHERE id = ?", {id})
        .value()[0]
        .to_double();
  }

  Json add(const Json& entry) {
    HistoryRepository repo = open();
    return repo.add(entry);
  }

  testing::FakeClock clock;
};

// ---------------------------------------------------------------- schema

TEST_F(HistoryRepositoryTest, FirstStartBuildsTheCurrentSchemaWithoutBackup) {
  HistoryRepository repo = open();
  EXPECT_FALSE(repo.recovered_from_corruption());
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 6);
  // The WAL mode is recorded in the file itself, so a new connection reports it too.
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA journal_mode")->operator[](0).to_text(), "wal");
  EXPECT_EQ(columns(db(), "transcriptions").size(), 21);
  // Columns 18 to 20 of 21. The order is part of the check because added columns go to the end of
  // the table.
  EXPECT_EQ(columns(db(), "transcriptions").mid(18).join(','), "search_text,typed,not_typed_reason");
  EXPECT_EQ(columns(db(), "usage_savings").last(), "word_count");
  // Comparing the text fixes the order of the keys and the kind of each number as well: counts are
  // whole, sums have a decimal point.
  EXPECT_EQ(repo.usage_savings_summary().dump(),
            R"({"event_count":0,"word_count":0,"standardized_words":0.0,"duration_seconds":0.0,"timed_word_count":0,)"
            R"("timed_duration_seconds":0.0,"saved_seconds":0.0,"transcribed_file_count":0})");
  EXPECT_EQ(QDir(path("data")).entryList({"*.backup-*"}, QDir::Files).size(), 0);
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA integrity_check")->operator[](0).to_text(), "ok");
}

// The start's orphan sweep asks for the rows with a recording; it must not
// read every row of a large history to find them.
TEST_F(HistoryRepositoryTest, RecordingNamesAreFoundWithoutReadingEveryRow) {
  HistoryRepository repo = open();
  repo.add(Json{{"text", "with"}, {"audio_filename", "a.wav"}});
  repo.add(Json{{"text", "without"}});
  EXPECT_EQ(repo.media_filenames(), QStringList{"a.wav"});
  // The plan's text names the index SQLite would use; a walk through the whole table would not
  // mention it.
  const auto plan = connect_sqlite(db()).query(
      "EXPLAIN QUERY PLAN SELECT audio_filename FROM transcriptions WHERE audio_filename != ''");
  ASSERT_FALSE(plan.empty());
  EXPECT_TRUE(plan.back()["detail"].to_text().contains("idx_transcriptions_audio"))
      << plan.back()["detail"].to_text().toStdString();
}

TEST_F(HistoryRepositoryTest, DefaultPathFollowsTheEnvironmentName) {
  struct Case {
    QString env;
    QString file;
  };
  // The environment name is trimmed and read without regard to case. "prod" and an empty name
  // share the plain file, and another name goes in before the suffix.
  for (const Case& c : {Case{" Prod ", "history.db"}, Case{"", "history.db"}, Case{"dev", "history.dev.db"}}) {
    const QString p = HistoryRepository::default_path(c.env);
    EXPECT_EQ(QFileInfo(p).fileName(), c.file) << c.env.toStdString();
    EXPECT_TRUE(p.startsWith(local_dir())) << p.toStdString();
  }
  // An empty path asks for the default one.
  HistoryRepository defaulted(QString(), "dev", clock);
  EXPECT_EQ(defaulted.path(), HistoryRepository::default_path("dev"));
  EXPECT_TRUE(QFileInfo::exists(defaulted.path()));
}

TEST_F(HistoryRepositoryTest, CurrentFileOnlyLosesTheOldTitleIndex) {
  { open(); }
  // Puts the old index into a file that is already at the current version. The next open must drop
  // it although no upgrade step runs, and without making a backup.
  connect_sqlite(db()).execute("CREATE INDEX idx_transcriptions_title ON transcriptions(title)");
  { open(); }
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_transcriptions_title'"), 0);
  EXPECT_EQ(QDir(path("data")).entryList({"*.backup-*"}, QDir::Files).size(), 0);
}

TEST_F(HistoryRepositoryTest, NewerFileIsRefusedAndLeftUntouched) {
  QDir().mkpath(path("data"));
  // One version above the newest supported, which is 6.
  connect_sqlite(db()).use(
      [](ClosingConnection& c) { c.execute_script("CREATE TABLE x (a); PRAGMA user_version = 7;"); });
  const QByteArray before = read_all(db());
  try {
    open();
    // Reached only if the open succeeded. The try block is there because the message is checked
    // too, not just the type.
    FAIL();
  } catch (const UnsupportedSchemaVersionError& e) {
    EXPECT_STREQ(e.what(), "history schema version 7 is newer than supported version 6");
  }
  EXPECT_EQ(read_all(db()), before);
  // Neither a backup, a set-aside copy nor a journal file may be left beside the refused file.
  EXPECT_EQ(QDir(path("data")).entryList(QDir::Files), QStringList{"history.db"});
}

TEST_F(HistoryRepositoryTest, VersionThreeUpgradeBacksUpAndBackfillsEverything) {
  make_old(3);
  HistoryRepository repo = open();
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 6);
  const QStringList backups = QDir(path("data")).entryList({"history.db.backup-v3-*"}, QDir::Files);
  ASSERT_EQ(backups.size(), 1);
  // Only the length of the time stamp is compared, as its value depends on the moment of the run.
  EXPECT_EQ(backups[0].size(), QString("history.db.backup-v3-20250101-120000").size());
  // The copy still has the old version, so it was taken before the first upgrade step.
  EXPECT_EQ(scalar(path("data/" + backups[0]), "PRAGMA user_version"), 3);

  // Rows made from transcriptions count their words; others round theirs.
  EXPECT_EQ(word_count("history:a"), 4);
  // The count follows the source language "zh" and not the result language "en".
  EXPECT_EQ(word_count("history:b"), history::transcribed_word_count(Json("Bonjour"), "zh"));
  EXPECT_EQ(word_count("history:c"), 2);
  EXPECT_EQ(word_count("u1"), 4);                                  // round(4.4)
  EXPECT_EQ(real_column("standardized_words", "history:a"), 4.2);  // step 3 does not run again
  // The search text is the item's text, a line break and the original text, in lower case and
  // without accents. There is no original here, so it ends in the line break.
  EXPECT_EQ(
      connect_sqlite(db()).query_one("SELECT search_text FROM transcriptions WHERE id = 'c'").value()[0].to_text(),
      "unicode text\n");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_transcriptions_title'"), 0);

  // The totals row equals the sum of every event's contribution.
  const Json totals = repo.usage_savings_summary();
  // "0000" sorts before each stamp in the file, so the second call takes in all events and must
  // agree with the stored totals.
  EXPECT_EQ(totals, repo.usage_savings_summary("0000"));
  EXPECT_EQ(totals["event_count"], 3);  // a, c and u1 are live; b is a file
  EXPECT_EQ(totals["transcribed_file_count"], 1);
  EXPECT_EQ(totals["word_count"], 4 + 2 + 4);
  EXPECT_EQ(totals["timed_word_count"], 4 + 4);  // c has no duration
  // 2.8 from "a" and 3.0 from "u1".
  EXPECT_EQ(totals["saved_seconds"], 5.8);
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA integrity_check").value()[0].to_text(), "ok");
}

TEST_F(HistoryRepositoryTest, UsageBackfillUsesTheSourceLanguageAndKeepsExistingRows) {
  make_old(2);
  HistoryRepository repo = open();
  EXPECT_EQ(QDir(path("data")).entryList({"history.db.backup-v2-*"}, QDir::Files).size(), 1);
  // "a" has no source language, so its result language "en" is used; for "b" the source language
  // "zh" wins over "en".
  const Json estimate_a = history::estimate_time_saved(Json("Hello brave new world"), Json(2.0), "en");
  EXPECT_EQ(real_column("saved_seconds", "history:a"), estimate_a["saved_seconds"].get<double>());
  const Json estimate_b = history::estimate_time_saved(Json("Bonjour"), Json(60.0), "zh");
  EXPECT_EQ(real_column("standardized_words", "history:b"), estimate_b["standardized_words"].get<double>());
  EXPECT_EQ(real_column("standardized_words", "history:c"), 9.6);  // already there: left as it was
  EXPECT_EQ(word_count("history:c"), 2);
}

TEST_F(HistoryRepositoryTest, VersionOneFileGainsMediaColumns) {
  QDir().mkpath(path("data"));
  connect_sqlite(db()).use([](ClosingConnection& c) {
    c.execute_script(std::string(V1_TRANSCRIPTIONS) +
                     "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text) "
                     "VALUES ('old', 'Old', 'ptt', '', '2023-01-01T00:00:00+00:00', 'old words');"
                     "PRAGMA user_version = 1;");
  });
  HistoryRepository repo = open();
  const Json record = repo.get("old");
  EXPECT_EQ(record["audio_filename"], "");
  EXPECT_EQ(record["waveform"], Json::array());
  EXPECT_EQ(QDir(path("data")).entryList({"history.db.backup-v1-*"}, QDir::Files).size(), 1);
  // The one old item has been given a usage event of its own.
  EXPECT_EQ(repo.usage_savings_summary()["event_count"], 1);
  // Finding the item by its text shows that the upgrade filled the search text of rows that had
  // none.
  EXPECT_EQ(repo.list("OLD WORDS").size(), 1u);
}

// A file of the build before the typed mark: the same version, without its
// two columns. Every item stays, and none claims to have been typed or not.
TEST_F(HistoryRepositoryTest, AnEarlierBuildsFileKeepsEveryItemWithItsTypingUnknown) {
  {
    HistoryRepository repo = open();
    repo.add(Json{{"id", "ptt"}, {"text", "dictated words"}, {"source_type", "ptt"}});
    repo.add(Json{{"id", "file"}, {"text", "a transcribed file"}, {"source_type", "file"}});
  }
  // The repository is closed by now, so the columns go from a file nobody else has open.
  connect_sqlite(db()).execute_script(
      "ALTER TABLE transcriptions DROP COLUMN typed; ALTER TABLE transcriptions DROP COLUMN not_typed_reason;");
  // Makes sure the file really has the older shape before it is opened again.
  ASSERT_EQ(columns(db(), "transcriptions").last(), "search_text");

  HistoryRepository repo = open();
  EXPECT_EQ(columns(db(), "transcriptions").mid(19).join(','), "typed,not_typed_reason");
  // The columns are added without a new version, and so without a backup.
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 6);
  EXPECT_EQ(QDir(path("data")).entryList({"*.backup-*"}, QDir::Files).size(), 0);
  const Json items = repo.list();
  ASSERT_EQ(items.size(), 2u);
  for (const Json& item : items) {
    // Null stands for "not known" and must not be confused with false, which would claim that the
    // typing failed.
    EXPECT_TRUE(item["typed"].is_null()) << item.dump();
    EXPECT_EQ(item["not_typed_reason"], "");
  }
  EXPECT_EQ(repo.get("ptt")["text"], "dictated words");
  EXPECT_EQ(repo.list("DICTATED").size(), 1u);

  // The earlier build's own rows, written after this one added the columns,
  // read as unknown too.
  connect_sqlite(db()).execute_script(
      "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text) "
      "VALUES ('theirs', 'T', 'ptt', '', '2025-01-30T00:00:00+00:00', 'their words');");
  EXPECT_TRUE(repo.get("theirs")["typed"].is_null());
}

TEST_F(HistoryRepositoryTest, WhetherADictationWasTypedIsStoredWithItsReason) {
  struct Case {
    const char* name;
    Json typed;
    const char* reason;
    Json stored_typed;
    const char* stored_reason;
  };
  // A reason is kept only beside typed = false, and trimmed; with null or true it is dropped.
  const Case cases[] = {
      {"not told", Json(), "no_field", Json(), ""},
      {"typed, a stray reason dropped", Json(true), "no_field", Json(true), ""},
      {"not typed", Json(false), "no_keyboard_road", Json(false), "no_keyboard_road"},
      {"not typed, reason trimmed", Json(false), "  no_field \n", Json(false), "no_field"},
  };
  HistoryRepository repo = open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("item%1").arg(++n);
    Json entry{{"id", id}, {"text", "words"}, {"source_type", "ptt"}, {"not_typed_reason", c.reason}};
    // The key is left out altogether when nothing was told, as in an entry that knows nothing of
    // typing.
    if (!c.typed.is_null()) entry["typed"] = c.typed;
    const Json stored = repo.add(entry);
    EXPECT_EQ(stored["typed"], c.stored_typed);
    EXPECT_EQ(stored["not_typed_reason"], c.stored_reason);
    // The clock stands still, so the items share one stamp and the latest insert comes first.
    EXPECT_EQ(repo.list()[0]["typed"], c.stored_typed);
  }
  // Told after the write: the stored item changes, nothing else does.
  EXPECT_TRUE(repo.set_delivery("item1", false, "paste_failed"));
  EXPECT_EQ(repo.get("item1")["typed"], false);
  EXPECT_EQ(repo.get("item1")["not_typed_reason"], "paste_failed");
  EXPECT_EQ(repo.get("item1")["text"], "words");
  EXPECT_TRUE(repo.set_delivery("item3", true, "ignored"));
  EXPECT_EQ(repo.get("item3")["typed"], true);
  // The stored reason is emptied as well, so an item marked as typed cannot keep the reason of an
  // earlier failure.
  EXPECT_EQ(repo.get("item3")["not_typed_reason"], "");
  EXPECT_FALSE(repo.set_delivery("missing", false, "no_field"));
  // Telling of a missing item adds no row: four items went in and four remain.
  EXPECT_EQ(repo.count(), 4);
}

TEST_F(HistoryRepositoryTest, FailedUpgradeLeavesTheOldFileAndItsBackup) {
  // The last step cannot add a column that already exists: everything the
  // earlier steps did is rolled back with it.
  make_old(3, "ALTER TABLE transcriptions ADD COLUMN search_text TEXT NOT NULL DEFAULT '';");
  // The error reaches the caller, since a failed upgrade is neither hidden nor taken for damage.
  EXPECT_THROW(open(), DatabaseError);
  // Version, column and totals table are looked at separately, because each comes from a different
  // part of the upgrade and all must be gone.
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 3);
  EXPECT_FALSE(columns(db(), "usage_savings").contains("word_count"));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'usage_savings_totals'"), 0);
  // The backup is made before the upgrade begins and outlives its failure.
  EXPECT_EQ(QDir(path("data")).entryList({"history.db.backup-v3-*"}, QDir::Files).size(), 1);
  EXPECT_EQ(QDir(path("data")).entryList({"*.corrupt-*"}, QDir::Files).size(), 0);
}

// A file of no version that holds tables is not a new history: another
// program's store stays as it was, and our items with a lost version come back.
TEST_F(HistoryRepositoryTest, AFileOfNoVersionWithTablesIsNeverBuiltIn) {
  struct Case {
    const char* name;
    const char* script;
    std::int64_t kept;
  };
  for (const Case& c : {Case{"another store", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');", 0},
                        Case{"ours, its version lost", "PRAGMA user_version = 0;", 2}}) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("data")));
    // The second case begins as a real history of two items, closed before its version is taken
    // away.
    if (c.kept > 0) {
      HistoryRepository repo = open();
      repo.add(Json{{"text", "one"}});
      repo.add(Json{{"text", "two"}});
    }
    // Connecting creates the file when there is none, so the first case gets a store that has
    // never been a history.
    connect_sqlite(db()).execute_script(c.script);
    HistoryRepository repo = open();
    // The flag is also set when the file was no history at all, not only for damaged pages.
    EXPECT_TRUE(repo.recovered_from_corruption());
    EXPECT_EQ(repo.count(), c.kept);
    const QStringList aside = QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const QString copy = path("data/" + aside[0]);
    // The copy must be the file found: ours has the usage table, the other program's store does
    // not.
    EXPECT_EQ(scalar(copy, "SELECT count(*) FROM sqlite_schema WHERE name = 'usage_savings'"), c.kept > 0 ? 1 : 0);
  }
}

TEST_F(HistoryRepositoryTest, DamagedFileIsSetAsideAndReplaced) {
  // 4096 equal bytes have no SQLite header, so the damage shows as soon as the file is read.
  write_file("data/history.db", QByteArray(4096, 'z'));
  // Set up before the open, which is when the event is recorded.
  testing::TraceCapture traces;
  HistoryRepository repo = open();
  const auto recovered = traces.named("history.corruption_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].component, "storage");
  EXPECT_EQ(recovered[0].payload["database"], "history");
  EXPECT_EQ(recovered[0].error_type, "DatabaseError");
  EXPECT_TRUE(repo.recovered_from_corruption());
  const QStringList aside = QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files, QDir::Name);
  ASSERT_EQ(aside.size(), 1);
  // The damaged file is moved and not repaired, so its bytes are still the ones written above.
  EXPECT_EQ(read_all(path("data/" + aside[0])), QByteArray(4096, 'z'));
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 6);
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA integrity_check")->operator[](0).to_text(), "ok");
  EXPECT_EQ(repo.count(), 0);
}

// ---------------------------------------------------------------- open check

// The whole-file check is skipped only when a clean close stamped the file
// and nothing changed it since; every change made behind our back, between
// runs or during one, brings the check back and is handled as before.
class HistoryOpenCheckTest : public HistoryRepositoryTest {
 protected:
  QString stamp_file() const { return db() + ".clean-close"; }

  // Opens, reporting whether the whole-file check ran and why.
  std::pair<std::unique_ptr<HistoryRepository>, std::string> open_checked() {
    // Listens only while the repository is being opened, so later events do not mix in.
    testing::TraceCapture traces;
    auto repo = std::make_unique<HistoryRepository>(db(), "prod", clock);
    const auto checks = traces.named("history.integrity_check");
    // An empty reason means that no check ran. The repository is handed over still open, and the
    // caller decides when it closes.
    return {std::move(repo), checks.empty() ? "" : checks[0].payload["reason"].get<std::string>()};
  }

  // A store of a few dozen pages, closed cleanly.
  void make_clean_store() {
    { open(); }
    // These rows go in past the repository, so the stamp from the open above no longer fits. The
    // open after it checks the file, and its close leaves a fresh stamp.
    connect_sqlite(db()).use([](ClosingConnection& c) {
      for (int i = 0; i < 40; ++i)
        c.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
                  "VALUES (?, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', ?, ?)",
                  {"item" + QString::number(i), QString(600, QChar('a' + i % 26)), QString(600, QChar('a' + i % 26))});
    });
    { open(); }
  }


 public:
  // Public because the case tables take its address by way of this class, which a test class
  // derived from it may not do for a protected member.
  void damage_a_data_page() { testing::damage_a_data_page(db()); }

  // A sound change, in contrast to the damage above: the row is whole and its search text is
  // filled in, so the check must pass and a search must find it.
  void write_behind_our_back() {
    connect_sqlite(db()).use([](ClosingConnection& c) {
      c.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
                "VALUES ('theirs', 'Theirs', 'ptt', '', '2020-01-01T00:00:00+00:00', 'their words', 'their words\n')");
    });
  }
};

TEST_F(HistoryOpenCheckTest, CleanCloseLetsTheNextOpenSkipTheCheck) {
  make_clean_store();
  ASSERT_TRUE(QFile::exists(stamp_file()));
  // The second round shows that a run with its own writes, a rename and a search still closes
  // cleanly.
  for (int run = 0; run < 2; ++run) {
    auto [repo, reason] = open_checked();
    EXPECT_EQ(reason, "") << run;
    // The stamp proves one open only: a kill from here on leaves none.
    EXPECT_FALSE(QFile::exists(stamp_file()));
    repo->add(Json{{"text", "written by us"}});
    repo->rename(QString::fromStdString(repo->list("written")[0]["id"].get<std::string>()), "Ours");
    repo->list("a");
  }
  // Opened once more after the last round, whose writes must not have spoiled the stamp.
  EXPECT_EQ(open_checked().second, "");
}

TEST_F(HistoryOpenCheckTest, ChangesBehindOurBackBringTheCheckBack) {
  struct Case {
    const char* name;
    void (HistoryOpenCheckTest::*change)();
    bool during_run;
    const char* reason;
    bool recovered;
  };
  // The two reasons mark the moment of the change. Between runs a stamp exists but no longer fits
  // the file; during a run the repository notices the change, and its close writes no stamp.
  const Case cases[] = {
      {"damaged between runs", &HistoryOpenCheckTest::damage_a_data_page, false, "changed_since_close", true},
      {"written by another program between runs", &HistoryOpenCheckTest::write_behind_our_back, false,
       "changed_since_close", false},
      {"damaged while we ran", &HistoryOpenCheckTest::damage_a_data_page, true, "no_clean_close", true},
      {"written by another program while we ran", &HistoryOpenCheckTest::write_behind_our_back, true,
       "no_clean_close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern also catches the stamp, the journal files and the copies set aside in the round
    // before.
    for (const QString& name : QDir(path("data")).entryList({"history.db*"}, QDir::Files))
      QFile::remove(path("data/" + name));
    make_clean_store();
    if (c.during_run) {
      auto [repo, reason] = open_checked();
      // The run has to begin with a trusted file, or the later check would prove nothing about the
      // change made during it.
      ASSERT_EQ(reason, "");
      (this->*c.change)();
      // Our own write afterwards hides nothing; the close is clean.
      repo->add_usage_saving(Json{{"source_type", "ptt"}, {"text", "ours after theirs"}});
    } else {
      (this->*c.change)();
    }
    auto [repo, reason] = open_checked();
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(repo->recovered_from_corruption(), c.recovered);
    // A foreign write alone must not cost the file its place: only real damage leaves a set-aside
    // copy.
    EXPECT_EQ(QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files).size(), c.recovered ? 1 : 0);
    EXPECT_EQ(repo->list("their words").size(), c.recovered ? 0u : 1u);
  }
}

TEST_F(HistoryOpenCheckTest, KillDuringWritesLeavesNoStampAndTheStoreIsChecked) {
  make_clean_store();
  // Opened before the fork, so the child writes through a repository it inherited while this one
  // stays open.
  auto repo = std::make_unique<HistoryRepository>(db(), "prod", clock);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The loop has no end, so the child cannot return into the test framework; only the signal
    // stops it.
    for (int i = 0;; ++i) repo->add(Json{{"text", "written before the kill " + QString::number(i)}});
  }
  const auto written = [&] { return scalar(db(), "SELECT COUNT(*) FROM transcriptions"); };
  // 40 rows are there from the start, so 50 means that the child has committed at least ten.
  const bool some = testing::wait_until([&] { return written() >= 50; });
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(some);
  // Counted after the child is gone, so the number can no longer grow.
  const std::int64_t committed = written();
  // Ours saw the file change behind it, so its own close stamps nothing.
  repo.reset();
  EXPECT_FALSE(QFile::exists(stamp_file()));
  auto [reopened, reason] = open_checked();
  EXPECT_EQ(reason, "no_clean_close");
  EXPECT_FALSE(reopened->recovered_from_corruption());
  EXPECT_GE(reopened->count(), committed);
  // The 40 rows of the prepared store do not hold this text, so what remains must be the child's,
  // and the search side must know all of it.
  EXPECT_EQ(reopened->list("written before the kill", 1000).size(), static_cast<size_t>(reopened->count() - 40));
}

// A file not closed cleanly opens for reading at once when its check is
// deferred; writes made meanwhile wait for the check and land in the file
// that is kept: the same one when it passes, a fresh one when it was damaged.
TEST_F(HistoryOpenCheckTest, DeferredCheckReadsAtOnceAndHoldsWritesForTheFileThatIsKept) {
  struct Case {
    const char* name;
    void (HistoryOpenCheckTest::*change)();
    HistoryRepository::CheckOutcome outcome;
    std::int64_t fewest_rows_after, most_rows_after;
  };
  // The damaged page's rows are lost; what still reads is kept.
  const Case cases[] = {
      {"sound, no clean close", nullptr, HistoryRepository::CheckOutcome::PASSED, 41, 41},
      {"damaged between runs", &HistoryOpenCheckTest::damage_a_data_page, HistoryRepository::CheckOutcome::RECOVERED,
       31, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& name : QDir(path("data")).entryList({"history.db*"}, QDir::Files))
      QFile::remove(path("data/" + name));
    make_clean_store();
    // Damage alone makes the stamp unfit; the sound store needs its stamp removed for a check to
    // be due.
    if (c.change)
      (this->*c.change)();
    else
      QFile::remove(stamp_file());
    // Deferred means that the constructor returns before the whole file has been checked.
    HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    ASSERT_TRUE(repo.integrity_check_pending());
    // Nothing has been judged yet, not even for the damaged file.
    EXPECT_FALSE(repo.recovered_from_corruption());
    if (!c.change) {
      EXPECT_EQ(repo.count(), 40);
    }
    // Needs a thread of its own: the write waits for the check, which this thread is about to run.
    std::thread writer([&] { repo.add(Json{{"id", "during"}, {"text", "written during the check"}}); });
    EXPECT_EQ(repo.run_integrity_check(), c.outcome);
    writer.join();
    EXPECT_FALSE(repo.integrity_check_pending());
    EXPECT_EQ(repo.recovered_from_corruption(), c.change != nullptr);
    EXPECT_GE(repo.count(), c.fewest_rows_after);
    EXPECT_LE(repo.count(), c.most_rows_after);
    // Whichever file is kept, the waiting write must be in it.
    EXPECT_EQ(repo.get("during")["text"], "written during the check");
    EXPECT_EQ(QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files).size(), c.change ? 1u : 0u);
    // A check is owed once for an open; asking again does nothing.
    EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::NONE_PENDING);
  }
  // A passed check vouches for the file: the next open skips it.
  EXPECT_EQ(open_checked().second, "");
}

// A large history whose check a quit cuts short at every start: each start
// goes on where the last one stopped, so the check ends after a bounded
// number of starts, and passes. A change to the file between two starts, or
// a write before the check ended, starts it again from the beginning.
TEST_F(HistoryOpenCheckTest, ACheckCutShortAtEveryStartGoesOnWhereItStopped) {
  // With more than 400 characters each, the texts alone come to over 40 MB, which is what makes
  // the check long enough to cut short.
  constexpr int ITEMS = 100000;
  { open(); }
  connect_sqlite(db()).use([&](ClosingConnection& c) {
    // The recursion counts from 0 up to the bound value, so binding ITEMS - 1 gives ITEMS rows in
    // a single statement.
    c.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
              "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
              "SELECT 'item' || i, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', "
              "'item number ' || i || ' ' || printf('%.*c', 400, 'a'), 'item number ' || i FROM n",
              {ITEMS - 1});
  });
  { open(); }
  // One start: the check runs for `for_ms`, then the quit cuts it short.
  const auto start = [&](int for_ms, bool write_first = false) {
    testing::TraceCapture traces;
    auto repo = std::make_unique<HistoryRepository>(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    EXPECT_TRUE(repo->integrity_check_pending());
    HistoryRepository::CheckOutcome outcome{};
    // The check gets its own thread so that this one can interrupt it after the given time, as a
    // quit would.
    std::thread check([&] { outcome = repo->run_integrity_check(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
    repo->interrupt_integrity_check();
    // Comes after the interruption, when writes no longer wait, so it changes a file whose check
    // has not ended.
    if (write_first) repo->add(Json{{"text", "written as the check was cut short"}});
    // The thread uses the repository and the outcome, so it must end before either is touched.
    check.join();
    repo.reset();
    const auto resumed = traces.named("history.integrity_check_resumed");
    return std::pair{outcome, !resumed.empty()};
  };
  // Without its stamp the file owes a check, the one that all the starts below share.
  QFile::remove(stamp_file());
  // The whole check takes longer than a start gives it.
  ASSERT_EQ(start(20).first, HistoryRepository::CheckOutcome::INTERRUPTED);
  int starts = 1;
  for (HistoryRepository::CheckOutcome outcome{}; outcome != HistoryRepository::CheckOutcome::PASSED; ++starts) {
    // Ends the test if the starts make no headway and the loop would run on for good.
    ASSERT_LT(starts, 200) << "the check never ends";
    const auto [ended, resumed] = start(20);
    // Each start after the first must report that it picked up an earlier check.
    EXPECT_TRUE(resumed);
    outcome = ended;
  }
  std::cout << "the check ended at start " << starts << "\n";
  // Two starts would not show that progress is carried on more than once.
  EXPECT_GT(starts, 2);
  // Passed: the next open trusts the file.
  EXPECT_EQ(open_checked().second, "");

  struct Case {
    const char* name;
    bool change_between;
    bool write_first;
  };
  for (const Case c : {Case{"the file changed between starts", true, false},
                       Case{"a write before the check ended", false, true}}) {
    SCOPED_TRACE(c.name);
    QFile::remove(stamp_file());
    ASSERT_EQ(start(20, c.write_first).first, HistoryRepository::CheckOutcome::INTERRUPTED);
    if (c.change_between) write_behind_our_back();
    // The progress noted for the file as it was is no longer valid, so this start must not resume.
    EXPECT_FALSE(start(20).second);
    // Carries the check through to its end, so the next case does not inherit a half-finished one.
    while (start(20).first != HistoryRepository::CheckOutcome::PASSED) {
    }
  }
}

// Damage in any part the check goes through piece by piece is found: a
// page of the items, of one of their indexes, of the search side.
TEST_F(HistoryOpenCheckTest, ThePiecewiseCheckFindsDamageInEveryKindOfPage) {
  // sqlite_autoindex_transcriptions_1 is the index SQLite makes by itself for the text primary
  // key.
  const char* const objects[] = {"transcriptions", "idx_transcriptions_created_at", "sqlite_autoindex_transcriptions_1",
                                 "usage_savings"};
  for (const char* object : objects) {
    SCOPED_TRACE(object);
    for (const QString& name : QDir(path("data")).entryList({"history.db*"}, QDir::Files))
      QFile::remove(path("data/" + name));
    {
      // The block closes the repository before the file is damaged by hand, so its pages are in
      // the main file and not in the journal.
      HistoryRepository repo(db(), "prod", clock);
      for (int i = 0; i < 400; ++i) {
        repo.add(Json{{"text", QString(300, QChar('a' + i % 26)) + QString::number(i)}});
        repo.add_usage_saving(Json{{"id", "u" + QString::number(i)}, {"created_at", "2021-01-01T00:00:00+00:00"},
                                   {"source_type", "ptt"}, {"standardized_words", 3.0}});
      }
    }
    // Hides the function of the same name in this test, because these queries bind values.
    const auto scalar = [&](const char* sql, const std::vector<SqlValue>& params) {
      return connect_sqlite(db()).use([&](ClosingConnection& conn) { return (*conn.query_one(sql, params))[0].to_int(); });
    };
    // dbstat lists the pages of each table and index. The last leaf belongs to the object alone,
    // while page 1 also holds the file header and the schema, which the next line rules out.
    const std::int64_t page = scalar("SELECT max(pageno) FROM dbstat WHERE name = ? AND pagetype = 'leaf'", {object});
    ASSERT_GT(page, 1);
    // The term "? * 0" adds nothing; it takes up the value the helper binds.
    const std::int64_t page_size = scalar("SELECT ? * 0 + page_size FROM pragma_page_size", {0});
    {
      QFile file(db());
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      // SQLite counts pages from 1, so page n begins at (n - 1) * page_size.
      file.seek((page - 1) * page_size);
      // Overwrites the start of the page, where its header lies. The first byte tells the kind of
      // page, and 0xff is no valid kind.
      file.write(QByteArray(64, '\xff'));
    }
    QFile::remove(stamp_file());
    HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    // Opening reads some pages itself and may already meet the damage; then no check is left to
    // run. Either way the file must be recovered.
    if (!repo.recovered_from_corruption()) {
      ASSERT_TRUE(repo.integrity_check_pending());
      EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::RECOVERED);
    }
    EXPECT_TRUE(repo.recovered_from_corruption());
  }
}

// Big-endian fields of a database file, read and written in place.
std::uint32_t file_u32(const QString& file, qint64 at) {
  QFile f(file);
  // A file that cannot be opened or positioned reads as 0.
  if (!f.open(QIODevice::ReadOnly) || !f.seek(at)) return 0;
  const QByteArray b = f.read(4);
  std::uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being widened as negative numbers. The bytes 00 00 10
  // 00 give 4096.
  for (const char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}
void put_bytes(const QString& file, qint64 at, const QByteArray& bytes) {
  QFile f(file);
  // ReadWrite leaves the rest of the file alone; opened for writing only, QFile would empty it
  // first.
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.seek(at));
  ASSERT_EQ(f.write(bytes), bytes.size());
}
QByteArray u32_bytes(std::uint32_t v) {
  const char bytes[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                        static_cast<char>(v)};
  // The length is given because the bytes may hold zeros, which would end a plain C string.
  return QByteArray(bytes, 4);
}
// SQLite's own whole-file check. It takes a check whose first table is
// virtual (the search side's) for the check of that table alone, which
// leaves out the free pages and the accounting: a copy without those rows
// of the schema is checked whole.
bool quick_check_passes(const QString& file) {
  // Works on a copy, since the schema is about to be edited and the file under test must stay as
  // planted.
  const QString probe = file + ".probe";
  QFile::remove(probe);
  EXPECT_TRUE(QFile::copy(file, probe));
  // In the schema table a virtual table has no pages of its own and so a rootpage of 0; the type
  // condition spares views and triggers, which have 0 there too.
  connect_sqlite(probe).execute_script(
      "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE type = 'table' AND rootpage = 0; "
      "PRAGMA writable_schema = OFF;");
  // A new connection reads the edited schema afresh.
  const bool ok = connect_sqlite(probe).query_one("PRAGMA quick_check")->operator[](0).to_text() == "ok";
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(probe + suffix);
  return ok;
}

// Each kind of damage SQLite's own check finds in the file's page
// accounting is found by the check after an unclean close too, and the
// file is salvaged; what SQLite's check lets pass passes here as well.
TEST_F(HistoryOpenCheckTest, TheCheckAfterAnUncleanCloseJudgesAsSQLitesOwnCheck) {
  // The byte offsets below are worked out for pages of this size.
  constexpr qint64 PAGE = 4096;
  const QString sound = path("sound.db");
  // Finds the nth page of a kind within one table or index, counted from 0 along the tree.
  const auto page_of = [&](const QString& file, const char* object, const char* type, int nth) {
    return connect_sqlite(file).use([&](ClosingConnection& c) {
      return static_cast<std::uint32_t>(
          (*c.query_one("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY path LIMIT 1 OFFSET ?",
                        {object, type, nth}))[0]
              .to_int());
    });
  };
  struct Case {
    const char* name;
    std::function<void(const QString&)> plant;
    bool damaged;
  };
  // The offsets are those of SQLite's file header: 28 holds the number of pages, 32 the first page
  // of the free list and 36 the number of free pages. In a free-list page, byte 8 begins the list
  // of free leaves, so writing 2 there declares a used page free.
  const Case cases[] = {
      {"sound", [](const QString&) {}, false},
      {"a free leaf at a used page",
       [&](const QString& f) { put_bytes(f, (file_u32(f, 32) - 1) * PAGE + 8, u32_bytes(2)); }, true},
      {"an orphan page",
       [&](const QString& f) {
         // One more page is declared and appended as zeros. No table, index or free list leads to
         // it.
         const std::uint32_t pages = file_u32(f, 28);
         put_bytes(f, 28, u32_bytes(pages + 1));
         put_bytes(f, pages * PAGE, QByteArray(PAGE, '\0'));
       },
       true},
      {"a wrong free count", [&](const QString& f) { put_bytes(f, 36, u32_bytes(file_u32(f, 36) + 1)); }, true},
      {"a bad index entry",
       [&](const QString& f) {
         const qint64 page = (page_of(f, "idx_transcriptions_created_at", "leaf", 2) - 1) * PAGE;
         // An index leaf has a header of 8 bytes, followed by two-byte pointers to its entries.
         // The upper half of the four bytes read at 8 is the first pointer, and the byte it leads
         // to begins that entry's payload length.
         put_bytes(f, page + (file_u32(f, page + 8) >> 16), QByteArray(1, '\x7f'));
       },
       true},
      {"index entries out of order",
       [&](const QString& f) {
         const qint64 page = (page_of(f, "idx_transcriptions_created_at", "leaf", 2) - 1) * PAGE;
         const std::uint32_t pointers = file_u32(f, page + 8);
         // Swaps the first two pointers. Both entries stay whole and only their order is wrong,
         // which SQLite's quick check does not report, so this check must let it pass too.
         put_bytes(f, page + 8, u32_bytes((pointers << 16) | (pointers >> 16)));
       },
       false},
      {"a cut overflow chain",
       [&](const QString& f) { put_bytes(f, (page_of(f, "transcriptions", "overflow", 1) - 1) * PAGE, u32_bytes(0)); },
       true},
  };
  // With auto-vacuum a file also has pointer-map pages, which record the parent of other pages and
  // which the accounting must take into account.
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "with pointer maps" : "without pointer maps");
    for (const QString& name : QDir(path("data")).entryList({"history.db*"}, QDir::Files))
      QFile::remove(path("data/" + name));
    { open(); }
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      // 3000 items with rising stamps, enough for the created_at index to have the third leaf that
      // two of the cases change.
      c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
          "SELECT 'item' || i, 'Transcription', 'ptt', '', printf('2021-01-01T00:%05d', i), "
          "'item number ' || i || ' ' || printf('%.*c', 300, 'a'), 'item number ' || i FROM n");
      // A text of 20000 characters does not fit on a page of 4096 bytes and goes on in a chain of
      // overflow pages. The first four bytes of each give the next one, so the last case ends the
      // chain at its second page by writing 0.
      c.execute(
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
          "VALUES ('big', 'Transcription', 'ptt', '', '2022-01-01T00:00:00', ?, 'big')",
          {QString(20000, QChar('b'))});
    });
    // An existing file takes on the new auto-vacuum setting only when it is rebuilt, hence the
    // VACUUM.
    if (mapped) sqlite_storage::connect_plain(db()).execute_script("PRAGMA auto_vacuum = INCREMENTAL; VACUUM;");
    // A third deleted: its pages go to the list of free pages.
    connect_sqlite(db()).use(
        [](ClosingConnection& c) { c.execute("DELETE FROM transcriptions WHERE rowid BETWEEN 1000 AND 1999"); });
    { open(); }
    const std::int64_t items = scalar(db(), "SELECT count(*) FROM transcriptions");
    // The count includes the page that holds the list. More than one means there is also a leaf
    // entry for the first plant to overwrite.
    ASSERT_GT(file_u32(db(), 36), 1u) << "the file has free pages";
    // QFile::copy does not replace an existing file, and the first round leaves one here.
    QFile::remove(sound);
    ASSERT_TRUE(QFile::copy(db(), sound));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (const QString& name : QDir(path("data")).entryList({"history.db*"}, QDir::Files))
        QFile::remove(path("data/" + name));
      // Only the database is copied and the old stamp has been removed, so each case owes a check,
      // the sound one included.
      ASSERT_TRUE(QFile::copy(sound, db()));
      c.plant(db());
      // Ties the table to SQLite's own verdict: a plant that missed its mark fails here and not as
      // an error of the repository.
      ASSERT_EQ(!quick_check_passes(db()), c.damaged) << "the plant is what SQLite's check says it is";
      HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
      // Some plants may be met while the file is being opened; the others must be found by the
      // deferred check.
      if (!repo.recovered_from_corruption()) {
        ASSERT_TRUE(repo.integrity_check_pending());
        EXPECT_EQ(repo.run_integrity_check(),
                  c.damaged ? HistoryRepository::CheckOutcome::RECOVERED : HistoryRepository::CheckOutcome::PASSED);
      }
      EXPECT_EQ(repo.recovered_from_corruption(), c.damaged);
      // The salvage keeps what reads; at most the item on the cut chain is lost.
      EXPECT_GE(repo.count(), items - 1);
      if (!c.damaged) {
        EXPECT_EQ(repo.count(), items);
      }
    }
  }
}

// The record of a salvage cut short names a copy beside the history: a
// name that leads elsewhere, through a folder or a link, is not read from,
// and the record goes.
// A salvage cut short after its first batch and finished at the next open
// counts the items of both runs in what it tells.
TEST_F(HistoryOpenCheckTest, AResumedSalvageCountsTheItemsOfEveryRun) {
  // Enough items for a salvage to need more than one batch, so stopping after the first leaves
  // work undone.
  constexpr int ITEMS = 1200;
  { open(); }
  connect_sqlite(db()).use([](ClosingConnection& c) {
    for (int i = 0; i < ITEMS; ++i)
      c.execute(
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text, "
          "audio_filename) VALUES (?, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', ?, '', ?)",
          {"item" + QString::number(i), QString(300, QChar('a' + i % 26)), "rec" + QString::number(i) + ".wav"});
  });
  testing::damage_a_data_page(db(), -1);
  QFile::remove(stamp_file());
  std::int64_t first_run = 0;
  {
    HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    // The second callback runs after each batch, and stopping from there ends the salvage with its
    // first batch kept.
    repo.set_salvage_media_listener({{}, [&](const QStringList&) { repo.stop_salvage(); }});
    // The check finds the damage and goes straight on to the salvage, which the listener cuts
    // short.
    repo.run_integrity_check();
    ASSERT_TRUE(repo.salvage_pending());
    // Read before the repository closes, to compare with the total after the second run.
    first_run = repo.count();
  }
  ASSERT_GT(first_run, 0);
  // Opened without deferring, so the rest of the salvage is done by the time the constructor
  // returns.
  HistoryRepository repo = open();
  ASSERT_TRUE(repo.salvage());
  EXPECT_GT(repo.count(), first_run);
  // A count begun anew at the second run would fall short of the items by those of the first.
  EXPECT_EQ(repo.salvage()->kept_items, repo.count());
}

TEST_F(HistoryOpenCheckTest, ASalvageRecordNamingAnythingButACopyBesideTheFileIsDropped) {
  // A valid history with items of its own, outside the data folder. If it were read, its items
  // would turn up in the search below.
  const QString elsewhere = path("elsewhere.db");
  {
    HistoryRepository other(elsewhere, "prod", clock);
    for (int i = 0; i < 5; ++i) other.add(Json{{"text", "not ours " + QString::number(i)}});
  }
  struct Case {
    const char* name;
    QString mark;
    std::function<void()> place;
  };
  // The folder's name begins like that of a set-aside copy, so looking at the beginning alone
  // would accept the path.
  const QString folder = path("data/history.db.corrupt-folder");
  const Case cases[] = {
      {"a name holding a slash", "history.db.corrupt-folder/copy.db",
       [&] {
         QDir().mkpath(folder);
         ASSERT_TRUE(QFile::copy(elsewhere, folder + "/copy.db"));
       }},
      {"a link", "history.db.corrupt-link",
       [&] { ASSERT_TRUE(QFile::link(elsewhere, path("data/history.db.corrupt-link"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    make_clean_store();
    // Placed after the store is made, because the round begins by clearing the whole folder.
    c.place();
    // Imitates the record an interrupted salvage leaves: the name of the copy and a line break.
    write_file("data/history.db.salvage-pending", QFile::encodeName(c.mark) + '\n');
    HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    EXPECT_FALSE(repo.salvage_pending());
    EXPECT_FALSE(QFile::exists(db() + ".salvage-pending"));
    EXPECT_TRUE(repo.list("not ours").empty());
    // The history itself is sound and keeps its 40 items; only the record is dropped.
    EXPECT_EQ(repo.count(), 40);
  }
}

TEST_F(HistoryOpenCheckTest, AnInterruptedCheckLetsWritesGoOnAndLeavesTheFileUnchecked) {
  make_clean_store();
  QFile::remove(stamp_file());
  {
    HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
    ASSERT_TRUE(repo.integrity_check_pending());
    // Interrupted before the check has even begun. Without this, the write on the next line would
    // wait for a check that this same thread runs later.
    repo.interrupt_integrity_check();
    repo.add(Json{{"id", "late"}, {"text", "written while closing"}});
    // The request made earlier still counts, so the check ends at once instead of starting over.
    EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::INTERRUPTED);
  }
  EXPECT_FALSE(QFile::exists(stamp_file()));
  auto [reopened, reason] = open_checked();
  EXPECT_EQ(reason, "no_clean_close");
  // 40 prepared items and the late one: an unfinished check costs no data.
  EXPECT_EQ(reopened->count(), 41);
}

// ---------------------------------------------------------------- size

// What the process has read through read() and pread(), SQLite's page
// reads among them.
std::int64_t bytes_read() {
  // rchar counts bytes handed to the process even when they come from the system's cache, so a
  // second reading of the same file counts like the first.
  QFile io(QStringLiteral("/proc/self/io"));
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : io.readAll().split('\n'))
    if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
  // Returned when the counter is missing. Two such readings differ by 0, which the test turns into
  // a failure.
  return -1;
}

class HistorySizeTest : public HistoryRepositoryTest {
 protected:
  // A history of `items` dictations of a few sentences, each with its
  // usage event, the newest 50 with a recording, closed cleanly.
  QString make_history(int items) {
    // The size is part of the path, so a small and a large history can stand side by side.
    const QString file = path(QStringLiteral("sized/%1/history.db").arg(items));
    QDir().mkpath(QFileInfo(file).absolutePath());
    { HistoryRepository repo(file, "prod", clock); }
    connect_sqlite(file).use([&](ClosingConnection& c) {
      // Item i is dated i * 300 seconds after a fixed start, so the higher number is the newer
      // item, and i > ?1 - 50 picks the newest 50 for a recording.
      c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text, "
                "audio_filename) SELECT 'item' || i, 'Transcription', 'ptt', '', "
                "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 300, 'unixepoch'), "
                "'words ' || i || printf('%.*c', 240, 'w'), 'words ' || i, "
                "CASE WHEN i > ?1 - 50 THEN 'item' || i || '.ogg' ELSE '' END FROM n",
                {items});
      // Event ids have the "history:" form of those an upgrade makes from items.
      c.execute("INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) "
                "SELECT 'history:' || id, created_at, 'ptt', 3 FROM transcriptions");
    });
    // Brings the search side and the usage slots in step.
    { HistoryRepository repo(file, "prod", clock); }
    return file;
  }
};

// The start, the History page's first page and the start's sweep read no
// more of a history four times as large: no count, no scan of a whole
// table or index grows with the items.
TEST_F(HistorySizeTest, TheStartAndTheFirstPageReadNoMoreOfALargerHistory) {
  struct Operation {
    const char* name;
    std::function<void(const QString& file)> run;
  };
  // Each operation opens and closes its own repository, so the cost of the open is part of what is
  // measured.
  const Operation operations[] = {
      {"the open of a history closed cleanly", [&](const QString& file) { HistoryRepository repo(file, "prod", clock); }},
      {"the first page of the list", [&](const QString& file) {
         HistoryRepository repo(file, "prod", clock);
         // The default page of 250 items, the same for both sizes.
         ASSERT_EQ(repo.list().size(), 250u);
       }},
      {"the recordings the start keeps", [&](const QString& file) {
         HistoryRepository repo(file, "prod", clock);
         repo.media_filenames();
       }},
      {"the usage totals", [&](const QString& file) {
         HistoryRepository repo(file, "prod", clock);
         repo.usage_savings_summary();
       }},
  };
  const QString small = make_history(5000), large = make_history(20000);
  // The comparison means something only if the larger file really is much larger.
  ASSERT_GT(QFileInfo(large).size(), 3 * QFileInfo(small).size());
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    std::int64_t read[2] = {};
    for (int i = 0; i < 2; ++i) {
      // The operation before closed each store cleanly: no open checks it.
      const std::int64_t before = bytes_read();
      operation.run(i == 0 ? small : large);
      read[i] = bytes_read() - before;
    }
    // A reading of 0 would mean that the counter did not work, and then the comparison below would
    // prove nothing.
    ASSERT_GT(read[0], 0);
    // Half as much again is allowed for deeper trees; reading in proportion to the items would
    // come to about four times.
    EXPECT_LT(read[1], read[0] * 3 / 2) << read[0] << " bytes against " << read[1];
  }
}

// A start after another program wrote to a large history reads little of
// it: the search side is brought in step behind the start, with the check,
// and then finds what the other program wrote.
TEST_F(HistorySizeTest, AStartAfterAnotherProgramWroteLeavesTheRebuildBehindIt) {
  const QString file = make_history(20000);
  // Written after the clean close, so the stamp no longer fits and the search side does not know
  // the row.
  connect_sqlite(file).use([](ClosingConnection& c) {
    c.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
              "VALUES ('theirs', 'Theirs', 'ptt', '', '2030-01-01T00:00:00+00:00', 'their own words', "
              "'their own words')");
  });
  const std::int64_t before = bytes_read();
  HistoryRepository repo(file, "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
  const std::int64_t read = bytes_read() - before;
  // A rebuild during the start would have to go through the items and so read far more than a
  // quarter of the file.
  EXPECT_LT(read, QFileInfo(file).size() / 4) << read << " bytes read by the start";
  ASSERT_TRUE(repo.integrity_check_pending());
  ASSERT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::PASSED);
  // The row can be found only now that the check has also brought the search side in step.
  const Json found = repo.list("their own words");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "theirs");
}

// The whole-file check of a history goes through it with a page cache of
// its own kept small: what it holds while it runs does not grow with the
// history, and a check still running at rest costs little memory.
TEST_F(HistorySizeTest, TheCheckHoldsLittleMemoryWhateverTheHistorysSize) {
  const QString file = make_history(20000);
  // The file must be well above the 1 MiB allowed below, or even a check holding all of it could
  // pass.
  ASSERT_GT(QFileInfo(file).size(), 4 << 20);
  // Removing the stamp makes a check due on an otherwise sound file.
  QFile::remove(file + ".clean-close");
  HistoryRepository repo(file, "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
  ASSERT_TRUE(repo.integrity_check_pending());
  sqlite3_int64 at_start = 0, peak = 0;
  // The reset flag sets the recorded peak to the present use, so the second reading shows the
  // highest point of the check alone.
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &at_start, &peak, /*resetFlag=*/1);
  EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::PASSED);
  sqlite3_int64 now = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
  // SQLite's default cache alone is 2000 KiB.
  EXPECT_LT(peak - at_start, 1 << 20) << peak - at_start << " bytes at the peak";
}

// ---------------------------------------------------------------- records

// Something planted at the history's names is moved aside for the user's
// notice, unchanged, and a fresh history starts in its place.
TEST_F(HistoryRepositoryTest, WhatIsPlantedAtTheFileIsSetAsideAndAFreshHistoryStarts) {
  using testing::Planted;
  struct Case {
    const char* suffix;
    Planted kind;
  };
  std::vector<Case> cases;
  for (const Planted kind : testing::ALL_PLANTED) cases.push_back({"", kind});
  // The journal's name is tried as well, because SQLite opens that file by name beside the
  // database.
  for (const Planted kind : {Planted::FIFO, Planted::ZERO_LINK, Planted::FOLDER}) cases.push_back({"-wal", kind});
  // File modes do not keep root from reading, so the unreadable file ends differently for root.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("history.db") + c.suffix + " as " + testing::planted_name(c.kind));
    QDir(path("data")).removeRecursively();
    // Throws away notices of the round before, so the last check sees only this plant.
    posix_file::take_set_aside();
    const QString name = db() + c.suffix;
    ASSERT_TRUE(testing::plant(name, c.kind));
    std::unique_ptr<HistoryRepository> repo;
    ASSERT_NO_THROW(repo = std::make_unique<HistoryRepository>(db(), "prod", clock));
    // The write must work as well, since a repository that merely opened could still lack its
    // tables.
    repo->add(Json{{"text", "words after the start"}});
    EXPECT_EQ(repo->count(), 1);
    if (c.kind == Planted::MODE_000 && root) {
      // Readable to root after all: what it holds is no history, kept aside as damage.
      EXPECT_EQ(QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files).size(), 1);
      continue;
    }
    testing::expect_set_aside_as_planted(name, c.kind);
  }
}

// Something put at the file's name during a run (the file itself gone) is
// moved aside at the next operation, and that operation is kept in a fresh
// history rather than failing for want of its tables.
TEST_F(HistoryRepositoryTest, WhatTakesTheFilesPlaceDuringARunIsSetAsideAndTheNextItemKept) {
  using testing::Planted;
  struct Case {
    std::optional<Planted> kind;  // none: the file is only removed
  };
  const Case cases[] = {{Planted::FIFO}, {Planted::ZERO_LINK}, {Planted::FOLDER}, {std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind ? testing::planted_name(*c.kind) : "nothing");
    QDir(path("data")).removeRecursively();
    posix_file::take_set_aside();
    // Opened before the swap and kept open, so the repository holds a connection to a file that no
    // longer has its name.
    HistoryRepository repo = open();
    repo.add(Json{{"text", "before"}});
    if (c.kind)
      ASSERT_TRUE(testing::plant(db(), *c.kind));
    else
      ASSERT_TRUE(QFile::remove(db()));
    EXPECT_EQ(repo.add(Json{{"text", "after"}})["text"], "after");
    // Only the new item: "before" went with the removed file.
    EXPECT_EQ(repo.count(), 1);
    EXPECT_EQ(repo.list().size(), 1u);
    if (c.kind) {
      testing::expect_set_aside_as_planted(db(), *c.kind);
    } else {
      // A file that is merely gone leaves nothing to move aside, so there must be no notice.
      EXPECT_TRUE(posix_file::take_set_aside().empty());
    }
  }
}

TEST_F(HistoryRepositoryTest, MinimalEntryIsStoredWithItsDefaults) {
  HistoryRepository repo = open();
  // The text is trimmed at both ends and its Windows line break becomes a plain one, while the
  // break between the lines stays.
  const Json record = repo.add(Json{{"text", "  first line\r\nsecond  "}});
  const QStringList keys = [&] {
    QStringList k;
    for (const auto& item : record.items()) k << QString::fromStdString(item.key());
    return k;
  }();
  // The order of the keys is checked along with their names.
  EXPECT_EQ(keys.join(','),
            "id,title,source_type,source_name,created_at,duration_seconds,result_language,source_language,"
            "translation_target_language,translated,glossary_name,has_audio,waveform,excerpt,typed,not_typed_reason,"
            "glossary_id,text,"
            "segments,original_text,original_segments,audio_filename");
  EXPECT_EQ(record["text"], "first line\nsecond");
  EXPECT_EQ(record["title"], "Transcription");
  EXPECT_EQ(record["source_type"], "file");
  // An entry without an id is given one of 32 characters.
  EXPECT_EQ(record["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(record["created_at"], "2025-01-31T00:00:00+00:00");  // the injected clock
  EXPECT_EQ(record["duration_seconds"], 0.0);
  EXPECT_EQ(record["translated"], false);
  EXPECT_EQ(record["has_audio"], false);
  // The excerpt turns the line break into a space, which the stored text keeps.
  EXPECT_EQ(record["excerpt"], "first line second");
  auto conn = connect_sqlite(db());
  const auto row =
      conn.query_one("SELECT segments_json, original_segments_json, waveform_json, search_text FROM transcriptions");
  EXPECT_EQ((*row)[0].to_text(), "[]");
  EXPECT_EQ((*row)[1].to_text(), "[]");
  EXPECT_EQ((*row)[2].to_text(), "[]");
  // The last line break separates the text from the original text, which is empty here.
  EXPECT_EQ((*row)[3].to_text(), "first line\nsecond\n");
  // Text that is empty after trimming is refused, and so is an entry that holds nothing.
  EXPECT_THROW(repo.add(Json{{"text", " \r\n "}}), HistoryValueError);
  EXPECT_THROW(repo.add(Json()), HistoryValueError);
}

TEST_F(HistoryRepositoryTest, ColumnsAreCleanedCutAndNormalised) {
  HistoryRepository repo = open();
  // 200 characters lie above the limit of 180 that title, source name and glossary name are cut
  // to; the text has no such limit.
  const QString long_text(200, 'x');
  const Json record = repo.add(Json{{"text", long_text},
                                    {"title", long_text},
                                    {"source_name", long_text},
                                    {"glossary_name", long_text},
                                    {"glossary_id", " g1 "},
                                    {"source_type", "  PTT "},
                                    {"result_language", " EN "},
                                    {"duration_seconds", 1.23456},
                                    {"translated", "yes"},
                                    {"segments", Json::parse(R"([{"text": "été", "start": 0, "end": 1}])")},
                                    {"audio_filename", "a.wav"},
                                    {"waveform", Json::array({0.5, 2})}});
  EXPECT_EQ(record["title"].get<std::string>().size(), 180u);
  EXPECT_EQ(record["source_name"].get<std::string>().size(), 180u);
  EXPECT_EQ(record["glossary_name"].get<std::string>().size(), 180u);
  EXPECT_EQ(record["text"].get<std::string>().size(), 200u);
  // The glossary id is kept as given, spaces included, unlike the type and the language, which are
  // trimmed and put in lower case.
  EXPECT_EQ(record["glossary_id"], " g1 ");
  EXPECT_EQ(record["source_type"], "ptt");
  EXPECT_EQ(record["result_language"], "en");
  EXPECT_EQ(record["duration_seconds"], 1.235);
  EXPECT_EQ(record["translated"], true);
  EXPECT_EQ(record["has_audio"], true);
  // The waveform is stored as it came, with its 2, and limited to 1.0 when it is read; the stored
  // text below still shows the 2.
  EXPECT_EQ(record["waveform"].dump(), "[0.5,1.0]");
  const auto stored = connect_sqlite(db()).query_one("SELECT segments_json, waveform_json FROM transcriptions");
  // Segments are brought into one form before they are stored: fixed key order, times with a
  // decimal point and accents written out.
  EXPECT_EQ((*stored)[0].to_text(), QString::fromUtf8(R"([{"start": 0.0, "end": 1.0, "text": "été"}])"));
  EXPECT_EQ((*stored)[1].to_text(), "[0.5, 2]");

  // An unknown, an empty and a missing type all become "file".
  for (const Json& type : {Json("other"), Json(""), Json()}) {
    Json entry{{"text", "t"}};
    if (!type.is_null()) entry["source_type"] = type;
    EXPECT_EQ(repo.add(entry)["source_type"], "file") << type.dump();
  }
  // A duration that is no number counts as 0 and does not refuse the item.
  EXPECT_EQ(repo.add(Json{{"text", "t"}, {"duration_seconds", "abc"}})["duration_seconds"], 0.0);
}

TEST_F(HistoryRepositoryTest, GivenIdIsKeptAndADuplicateIsRefused) {
  HistoryRepository repo = open();
  // The number becomes the text "42", which the next line then meets as a duplicate.
  EXPECT_EQ(repo.add(Json{{"id", 42}, {"text", "first"}})["id"], "42");
  EXPECT_THROW(repo.add(Json{{"id", "42"}, {"text", "second"}}), DatabaseError);
  // The refused second item has not replaced the first.
  EXPECT_EQ(repo.get("42")["text"], "first");
}

TEST_F(HistoryRepositoryTest, ListLimitsAreClamped) {
  HistoryRepository repo = open();
  connect_sqlite(db()).use([](ClosingConnection& c) {
    // One row more than the highest limit, so a list without a cap would show 1001.
    for (int i = 0; i < 1001; ++i)
      c.execute(
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text) "
          "VALUES (?, 't', 'ptt', '', '2025-01-01T00:00:00+00:00', 'x')",
          {QString::number(i)});
  });
  struct Case {
    std::int64_t limit;
    size_t expected;
  };
  // 0 stands for the default of 250, a negative limit is raised to 1, and 5000 is cut to 1000.
  for (const Case& c : {Case{0, 250}, Case{250, 250}, Case{-5, 1}, Case{5000, 1000}})
    EXPECT_EQ(repo.list("", c.limit).size(), c.expected) << c.limit;
  EXPECT_EQ(repo.list().size(), 250u);
  // Same created_at: the later insert comes first.
  EXPECT_EQ(repo.list("", 2)[0]["id"], "1000");
}

TEST_F(HistoryRepositoryTest, SearchIgnoresAccentsAndCaseAndFollowsRenames) {
  HistoryRepository repo = open();
  // A second passes before each item, so their stamps differ and newest first is a fixed order.
  clock.advance(1);
  repo.add(Json{{"id", "title"}, {"title", "École"}, {"text", "nothing here"}});
  clock.advance(1);
  repo.add(Json{{"id", "text"}, {"text", "Les écoles ferment"}});
  clock.advance(1);
  repo.add(Json{{"id", "none"}, {"text", "unrelated"}});
  const auto ids = [&](const QString& q) {
    QStringList out;
    for (const Json& s : repo.list(q)) out << QString::fromStdString(s["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids("ECOLE"), (QStringList{"text", "title"}));
  // The same letter written as an E with a combining accent must match as the single character
  // does.
  EXPECT_EQ(ids(QString::fromUtf8("E\u0301COLE")), (QStringList{"text", "title"}));
  // A query of spaces counts as no query and lists everything.
  EXPECT_EQ(ids("  "), (QStringList{"none", "text", "title"}));
  EXPECT_EQ(ids("%"), QStringList());  // no SQL wildcards
  repo.rename("none", "Ecole du soir");
  // The renamed item is found by its new title at once, so renaming keeps the search side up to
  // date.
  EXPECT_EQ(ids("ecole").size(), 3);
}

TEST_F(HistoryRepositoryTest, SearchLeavesOutHalvesOfSurrogatePairs) {
  HistoryRepository repo = open();
  clock.advance(1);
  repo.add(Json{{"id", "question"}, {"text", "Is it done?"}});
  clock.advance(1);
  repo.add(Json{{"id", "answer"}, {"text", "Because"}});
  const auto ids = [&](const QString& q) {
    QStringList out;
    for (const Json& s : repo.list(q)) out << QString::fromStdString(s["id"].get<std::string>());
    return out;
  };
  // The first half of a surrogate pair, which is no character on its own.
  const QChar lone(0xD800);
  EXPECT_EQ(ids(QString(lone)), (QStringList{"answer", "question"}));  // as no query, not as "?"
  // The half is dropped and the rest of the query still searched, whether it stands at the end or,
  // as below, at the beginning.
  EXPECT_EQ(ids("BE" + QString(lone)), QStringList{"answer"});
  EXPECT_EQ(ids(QString(lone) + "done"), QStringList{"question"});
}

TEST_F(HistoryRepositoryTest, SearchExcerptWindows) {
  HistoryRepository repo = open();
  const QString filler = QString("abcdefghij").repeated(30);  // 300 characters without "xyz"
  // Clears the history first, so the single item added is the one that list() returns, whatever
  // the round before left.
  const auto excerpt = [&](const QString& text, const QString& original, const QString& query) {
    HistoryRepository r = open();
    r.clear();
    r.add(Json{{"title", "t"}, {"text", text}, {"original_text", original}});
    return QString::fromStdString(r.list(query)[0]["excerpt"].get<std::string>());
  };
  const QString at10 = filler.left(10) + "xyz" + filler.mid(10);
  // The match at 10 is too near the beginning for the window to move, so the first 120 characters
  // are shown without an ellipsis.
  EXPECT_EQ(excerpt(at10, "", "xyz"), at10.left(120));
  const QString at100 = filler.left(100) + "xyz" + filler.mid(100);
  // The window begins 24 characters before the match, 100 - 24 = 76, and an ellipsis marks the
  // part left out.
  EXPECT_EQ(excerpt(at100, "", "xyz"), QString::fromUtf8("\u2026 ") + at100.mid(76, 120));
  const QString long_query = "xyz" + QString(97, 'q');
  const QString with_long = filler.left(100) + long_query + filler.mid(100);
  // A long match widens the window so that it is shown whole: 24 + 100 + 24 = 148 characters.
  EXPECT_EQ(excerpt(with_long, "", long_query), QString::fromUtf8("\u2026 ") + with_long.mid(76, 148));
  // Title-only match: the beginning; a match in both texts: from the original.
  EXPECT_EQ(excerpt("line one\nline two", "", "t"), "line one line two");
  EXPECT_EQ(excerpt("translated xyz", "original xyz", "xyz"), "original xyz");
  // Without a query the original text comes first as well.
  EXPECT_EQ(excerpt("plain text", "the original", ""), "the original");
}

TEST_F(HistoryRepositoryTest, ReadAndRenameErrors) {
  HistoryRepository repo = open();
  // An empty id is treated like one that does not exist.
  for (const QString& id : {QString(), QString("missing")}) EXPECT_THROW(repo.get(id), HistoryLookupError);
  repo.add(Json{{"id", "x"}, {"text", "body"}});
  try {
    // A title that is empty after trimming is refused with its own code, before the rename reaches
    // the item.
    repo.rename("x", "  \n ");
    FAIL();
  } catch (const HistoryValueError& e) {
    EXPECT_EQ(e.code(), "empty_title");
  }
  EXPECT_THROW(repo.rename("missing", "T"), HistoryLookupError);
  const Json renamed = repo.rename("x", "  New name ");
  EXPECT_EQ(renamed["title"], "New name");
  // The whole record comes back, with everything but the title as it was.
  EXPECT_EQ(renamed["text"], "body");
  EXPECT_EQ(repo.list("new name").size(), 1u);
}

// ---------------------------------------------------------------- deletion

TEST_F(HistoryRepositoryTest, DeletionHandsBackRecordingNames) {
  HistoryRepository repo = open();
  // The first value tells whether an item was deleted, the second names the recordings that
  // nothing refers to any more and whose files the caller can remove.
  EXPECT_EQ(repo.delete_with_media("nope"), std::make_pair(false, QStringList()));
  repo.add(Json{{"id", "plain"}, {"text", "a"}});
  repo.add(Json{{"id", "voiced"}, {"text", "b"}, {"audio_filename", "voiced.wav"}});
  repo.add(Json{{"id", "third"}, {"text", "c"}});
  EXPECT_EQ(repo.media_filenames(), QStringList{"voiced.wav"});
  EXPECT_EQ(repo.delete_with_media("plain"), std::make_pair(true, QStringList()));
  EXPECT_EQ(repo.delete_with_media("plain"), std::make_pair(false, QStringList()));
  // A deleted id is free again; this brings the history to three items for the count below.
  repo.add(Json{{"id", "plain"}, {"text", "a"}});
  EXPECT_EQ(repo.clear_with_media(), std::make_pair(std::int64_t{3}, QStringList{"voiced.wav"}));
  // Clearing an empty history is no error and gives 0.
  EXPECT_EQ(repo.clear_with_media(), std::make_pair(std::int64_t{0}, QStringList()));
  EXPECT_EQ(repo.count(), 0);
  repo.add(Json{{"id", "v"}, {"text", "b"}, {"audio_filename", "v.wav"}});
  EXPECT_TRUE(repo.delete_item("v"));
}

TEST_F(HistoryRepositoryTest, PruneDeletesOnlyStrictlyOlderItems) {
  HistoryRepository repo = open();
  // The fake clock moves only when told to, so the stamps below and the pruning share the same
  // moment.
  const auto now = clock.wall_now();
  const auto stamp = [&](std::chrono::seconds back) { return history::_utc_iso(now - back); };
  const auto week = std::chrono::hours(24 * 7);
  // Exactly a week old, on the boundary itself, and to be kept.
  repo.add(Json{{"id", "boundary"}, {"text", "a"}, {"created_at", stamp(week)}});
  repo.add(Json{{"id", "older"},
                {"text", "b"},
                {"created_at", stamp(week + std::chrono::seconds(1))},
                {"audio_filename", "o.wav"}});
  repo.add(Json{{"id", "new"}, {"text", "c"}});
  repo.add_usage_saving(Json{{"source_type", "ptt"}, {"word_count", 3}});
  const Json before = repo.usage_savings_summary();
  // Values that are not an offered number of days delete nothing, while the text "7" is read as
  // the number. So a broken setting cannot empty the history.
  for (const Json& days : {Json(0), Json(2), Json(-7), Json(365), Json("abc")})
    EXPECT_EQ(repo.prune_with_media(days), std::make_pair(std::int64_t{0}, QStringList())) << days.dump();
  EXPECT_EQ(repo.prune_with_media(Json("7")), std::make_pair(std::int64_t{1}, QStringList{"o.wav"}));
  EXPECT_NO_THROW(repo.get("boundary"));
  clock.advance(60.0 * 60 * 24 * 31);
  // After 31 more days "boundary" and "new" are both past the limit of 30.
  EXPECT_EQ(repo.prune(Json(30)), 2);
  // Pruned items keep their share in the usage totals.
  EXPECT_EQ(repo.usage_savings_summary(), before);
}

TEST_F(HistoryRepositoryTest, CompactionGoesThroughTheSharedRoutine) {
  HistoryRepository repo = open();
  // A new history is too small to be worth compacting; with both limits at 0 the size no longer
  // stops the routine.
  EXPECT_EQ(repo.compact_if_needed()["reason"], "below_size");
  EXPECT_EQ(repo.compact_if_needed(0, 0.0)["reason"], "migrated");
}

// ---------------------------------------------------------------- usage

TEST_F(HistoryRepositoryTest, UsageEventsAreCleanedAndCountedOnce) {
  HistoryRepository repo = open();
  // Shows how each field is cleaned: the type is trimmed and put in lower case, 3.9 words are cut
  // to 3, a number given as text is read, the duration is rounded to thousandths and negative
  // savings become 0.
  const Json first = repo.add_usage_saving(Json{{"id", "e1"},
                                                {"source_type", " PTT "},
                                                {"word_count", 3.9},
                                                {"standardized_words", "4.4"},
                                                {"duration_seconds", 1.23456},
                                                {"saved_seconds", -2}});
  EXPECT_EQ(first.dump(), R"({"id":"e1","created_at":"2025-01-31T00:00:00+00:00","source_type":"ptt","word_count":3,)"
                          R"("standardized_words":4.4,"duration_seconds":1.235,"saved_seconds":0.0})");
  // The id is already there. The call answers with the new numbers, but the stored event stays, as
  // the total of 5 words below shows.
  EXPECT_EQ(repo.add_usage_saving(Json{{"id", "e1"}, {"source_type", "ptt"}, {"word_count", 100}})["word_count"], 100);
  repo.add_usage_saving(Json{{"source_type", "FILE"}, {"word_count", "7"}, {"duration_seconds", 9}});
  // Negative words become 0, yet the event itself is counted.
  repo.add_usage_saving(Json{{"source_type", "record"}, {"word_count", -5}, {"duration_seconds", 0}});
  repo.add_usage_saving(Json{{"word_count", 50}});                          // "unknown": no total
  repo.add_usage_saving(Json{{"source_type", "   "}, {"word_count", 50}});  // "": no total
  repo.add_usage_saving(Json{{"source_type", "system_audio"}, {"word_count", 2}});
  // e1, the file, the record, the two without a usable type and the system audio: the second e1
  // added no row.
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_savings"), 6);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_savings WHERE source_type = ''"), 1);
  const Json summary = repo.usage_savings_summary();
  // Three live events with 3 + 0 + 2 words. Only e1 has a duration, so the timed sums are its own,
  // and the file appears solely in its own count.
  EXPECT_EQ(summary.dump(),
            R"({"event_count":3,"word_count":5,"standardized_words":4.4,"duration_seconds":1.235,"timed_word_count":3,)"
            R"("timed_duration_seconds":1.235,"saved_seconds":0.0,"transcribed_file_count":1})");
  // A blank start means no limit and must give the same result as a start before all events.
  EXPECT_EQ(repo.usage_savings_summary("  "), summary);
  EXPECT_EQ(repo.usage_savings_summary("0000"), summary);
  EXPECT_EQ(repo.usage_savings_summary("2099-01-01T00:00:00+00:00")["event_count"], 0);

  // A number with a fraction is cut, but text must be a whole number to be accepted here.
  EXPECT_THROW(repo.add_usage_saving(Json{{"word_count", "7.5"}}), HistoryValueError);
  EXPECT_THROW(repo.add_usage_saving(Json{{"standardized_words", "many"}}), HistoryValueError);
  EXPECT_THROW(repo.add_usage_saving(Json{{"word_count", Json::array({1})}}), HistoryValueError);
  // A refused event leaves no row behind.
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_savings"), 6);
}

TEST_F(HistoryRepositoryTest, UsageCreatedAtMustBeTheUtcStampForm) {
  HistoryRepository repo = open();
  EXPECT_EQ(repo.add_usage_saving(Json{{"created_at", "2024-03-01T10:00:00+00:00"}})["created_at"],
            "2024-03-01T10:00:00+00:00");
  // Each of these is replaced by the time of the clock and not refused: a word, a date alone, a
  // "Z" in place of the offset, and a month and day that do not exist.
  for (const char* bad : {"yesterday", "2024-03-01", "2024-03-01T10:00:00Z", "2024-13-45T10:00:00+00:00"})
    EXPECT_EQ(repo.add_usage_saving(Json{{"created_at", bad}})["created_at"], "2025-01-31T00:00:00+00:00") << bad;
}

class UsageTimeZoneTest : public HistoryRepositoryTest {
 protected:
  void SetUp() override {
    HistoryRepositoryTest::SetUp();
    // Set after the base class has prepared the environment; tzset then makes the C library read
    // the new zone.
    env.set("TZ", "America/New_York");
    ::tzset();
  }
  void TearDown() override { HistoryRepositoryTest::TearDown(); }
  ~UsageTimeZoneTest() override { ::tzset(); }  // after env restored TZ
};

TEST_F(UsageTimeZoneTest, DailyTotalsFollowLocalCalendarDays) {
  HistoryRepository repo = open();
  EXPECT_EQ(repo.first_usage_year(), 2025);  // no events: this year
  // 23:30 on 31 December in New York is 04:30 UTC on 1 January.
  repo.add_usage_saving(
      Json{{"created_at", "2025-01-01T04:30:00+00:00"}, {"source_type", "ptt"}, {"saved_seconds", 2.5}});
  repo.add_usage_saving(
      Json{{"created_at", "2024-12-31T15:00:00+00:00"}, {"source_type", "file"}, {"saved_seconds", 9}});
  repo.add_usage_saving(Json{{"created_at", "2025-01-01T06:00:00+00:00"}, {"source_type", "unknown"}});
  const Json year = repo.daily_usage_savings_between(QDate(2024, 1, 1), QDate(2024, 12, 31));
  // Both the late dictation and the file, at 10:00 local time, fall on 31 December. The file is
  // counted as an event, but its 9 seconds are not added.
  EXPECT_EQ(year.dump(), R"({"2024-12-31":{"event_count":2,"saved_seconds":2.5}})");
  const Json next = repo.daily_usage_savings_between(QDate(2025, 1, 1), QDate(2025, 12, 31));
  // 06:00 UTC is 01:00 in New York, so this event belongs to the new year. Its unknown type still
  // counts as an event.
  EXPECT_EQ(next.dump(), R"({"2025-01-01":{"event_count":1,"saved_seconds":0.0}})");
  // A range that ends before it begins gives an empty object.
  EXPECT_EQ(repo.daily_usage_savings_between(QDate(2025, 1, 2), QDate(2025, 1, 1)), Json::object());
  // The year is taken from the local date; the earlier dictation alone would give 2025 in UTC.
  EXPECT_EQ(repo.first_usage_year(), 2024);
  // An older row whose date SQLite cannot read is passed over.
  connect_sqlite(db()).execute(
      "INSERT INTO usage_savings (id, created_at, source_type) VALUES ('bad', '0000-garbage', 'ptt')");
  EXPECT_EQ(repo.first_usage_year(), 2024);
}

}  // namespace
// A salvage tells its owner before it copies anything, and after each batch
// names the recordings of the items it brought in: together, every
// recording the kept items name, each once.
TEST_F(HistoryOpenCheckTest, ASalvageNamesTheRecordingsOfWhatItCopiesBatchByBatch) {
  {
    HistoryRepository repo(db(), "prod", clock);
    // One item in four has a recording, which makes 50 names, and the long texts spread the items
    // over many pages.
    for (int i = 0; i < 200; ++i)
      repo.add(Json{{"text", QString(600, QChar('a' + i % 26))},
                    {"audio_filename", i % 4 == 0 ? "rec" + QString::number(i) + ".wav" : QString()}});
  }
  damage_a_data_page();
  HistoryRepository repo(db(), "prod", clock, HistoryRepository::IntegrityCheck::DEFERRED);
  // The listener's functions refer to these variables, so they are declared before it is set.
  int starts = 0;
  int batches = 0;
  QStringList told;
  repo.set_salvage_media_listener({[&] {
                                     EXPECT_TRUE(told.isEmpty()) << "told of a copy before the start";
                                     ++starts;
                                   },
                                   [&](const QStringList& recordings) {
                                     ++batches;
                                     told += recordings;
                                   }});
  // Found as the file opened, or by the check behind it.
  if (repo.salvage_pending())
    repo.run_salvage();
  else
    EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::RECOVERED);
  ASSERT_FALSE(repo.salvage_pending());
  EXPECT_EQ(starts, 1);
  // More than one batch is needed to show that the names arrive in parts.
  EXPECT_GT(batches, 1);
  QStringList named = repo.media_filenames();
  // Enough of the 50 recordings must survive the damaged page for the comparison to mean
  // something.
  ASSERT_GT(named.size(), 30);
  // The batches and the query may name the recordings in different orders, so both lists are
  // sorted. A name told twice would still make them differ.
  named.sort();
  told.sort();
  EXPECT_EQ(told.join(' ').toStdString(), named.join(' ').toStdString());
}

}  // namespace pv
