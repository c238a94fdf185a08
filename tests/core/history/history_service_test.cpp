/*
 * Runs HistoryService against real SQLite files and real recordings in a temporary folder and
 * checks what is left in the database, the media folder and the set-aside copies. Most tests
 * follow one path: build a store, close it, age, damage or replace something on disk, start a
 * service on it, and compare counts, file lists and traces. The tests that repair behind the start
 * use the DEFERRED check, register a listener and wait for the check before they look at the
 * result. Later tests cover payloads, staged recordings, background workers and usage events
 * through the public calls and a few underscore-named ones. Files must be closed before they are
 * changed, because an open connection may still hold or rewrite what the test alters.
 */
#include "core/history/history_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QtEndian>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "core/history/history_text.h"
#include "held_statement.h"
#include "store_damage.h"
#include "support/full_disk.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"
#include "wav_fixture.h"

namespace pv {
namespace {

using sqlite_storage::connect_sqlite;

// Shared paths and builders for the tests. The paths lie below the temporary folder of
// TempEnvTest, so whatever a service sets aside can be found by listing the data folder.
class HistoryServiceTest : public testing::TempEnvTest {
 protected:
  // The service is given this database path alone and finds the media folder beside it; the first
  // start-up test pins that with root_dir().
  QString db() const { return path("data/history.db"); }
  QString media() const { return path("data/history-media"); }

  // The service takes ownership of the repository, so destroying the service closes the database
  // too. A restart is played by letting one service go out of scope before calling this again.
  std::unique_ptr<HistoryService> make() {
    return std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(db()));
  }
  // The path comes from the program's own capture folder, so the service treats the file as a live
  // capture that it may delete. 16000 frames last 1.0 second, as the copy test below confirms.
  QString live_wav(int frames = 16000) {
    return testing::write_wav(history_media::create_live_capture_wav_path(), testing::tone(frames, 0.5));
  }
  // A recording outside the capture folder, used for staging. Its default of 8000 frames lasts 0.5
  // seconds, so it can be told apart from a live capture by its duration.
  QString plain_wav(const QString& name, int frames = 8000) {
    return testing::write_wav(path(name), testing::tone(frames, 0.5));
  }
  // The smallest payload that gets stored. Its 3.0 seconds differ from the 1.0 and 0.5 seconds of
  // the recordings above, so a stored duration shows which source won.
  static Json ok_payload(const char* text = "hello there") {
    return Json{{"ok", true}, {"text", text}, {"source_type", "ptt"}, {"duration_seconds", 3.0}};
  }
  // A start whose check runs behind it; what it tells lands in told and report.
  std::unique_ptr<HistoryService> start_deferred(std::atomic<int>& told, Json& report) {
    // DEFERRED lets the constructor return while the check is still to come; callers must wait for
    // it before they read told or report.
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(
        db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
    // The listener keeps references to told and report, so both must outlive the service; the
    // callers declare them first. The report is stored before told goes up, so a reader who sees
    // the count also finds the report.
    service->set_integrity_failure_listener([&](const Json& r) {
      report = r;
      ++told;
    });
    return service;
  }
  // Lists plain files only, sorted by name, so subfolders such as salvage-pending do not count as
  // recordings in place.
  QStringList media_files() const { return QDir(media()).entryList(QDir::Files, QDir::Name); }
  // Any deletion of transcriptions now fails, as a broken database would.
  void forbid_deletes() {
    // The trigger is stored in the database itself, so it also stops the connections of a service
    // that is already open. It stays until a test drops it.
    connect_sqlite(db()).execute_script(
        "CREATE TRIGGER no_delete BEFORE DELETE ON transcriptions BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  // Dated 2000, so a retention of 7 or 30 days covers it while items stored during the test stay.
  // The temporary repository is closed again when the statement ends.
  void add_old_item() {
    HistoryRepository(db()).add(Json{{"id", "old"}, {"text", "old"}, {"created_at", "2000-01-01T00:00:00+00:00"}});
  }
};

// Moves both the access and the modification time back by the given seconds. Callers add 10 to the
// staleness limit so that a file is clearly past it and not right on the edge.
void age(const QString& path, std::int64_t seconds) {
  const std::time_t when = std::time(nullptr) - seconds;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// ---------------------------------------------------------------- start-up

TEST_F(HistoryServiceTest, StartUpSweepsStaleCapturesAndOrphans) {
  {
    // The first service ends with this block, so the stale files below are planted while no
    // service is running and the second start is the one that meets them.
    auto service = make();
    service->record_transcription(Json{{"ok", true}, {"text", "kept"}, {"_history_audio_path", live_wav()}});
  }
  // Made after the first service is gone and then aged, as a capture left by a run that ended
  // before storing it.
  const QString stale = live_wav();
  age(stale, history_media::STALE_HISTORY_TEMP_SECONDS + 10);
  const QString orphan = testing::write_bytes(media() + "/orphan.wav", "x");
  age(orphan, history_media::STALE_HISTORY_TEMP_SECONDS + 10);
  ASSERT_EQ(media_files().size(), 2);
  // The kept recording is made just as old as the orphan. It must then survive because an item
  // names it, not because it is too young to be swept.
  for (const QString& f : media_files()) age(media() + "/" + f, history_media::STALE_HISTORY_TEMP_SECONDS + 10);
  auto service = make();
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_FALSE(QFileInfo::exists(orphan));
  EXPECT_EQ(media_files().size(), 1);  // the recording an item names stays
  EXPECT_EQ(service->media_store().root_dir(), media());
}

// Covers a database with nothing readable in it, opened without the deferred check, so the outcome
// can be examined as soon as make() returns.
TEST_F(HistoryServiceTest, RecoveredDatabaseSetsTheMediaFolderAside) {
  testing::write_bytes(media() + "/old.wav", "x");
  // 2048 letters lack the header every SQLite file starts with, so the whole file is unusable and
  // kept_items must come out as 0.
  write_file("data/history.db", QByteArray(2048, 'z'));
  auto service = make();
  EXPECT_TRUE(media_files().isEmpty());
  // The folder is renamed beside the old one and not emptied, so old.wav can still be recovered by
  // hand.
  EXPECT_EQ(QDir(path("data")).entryList({"history-media.corrupt-*"}, QDir::Dirs).size(), 1);
  // Nothing of it reads; the user still hears of it, and where it went.
  Json report;
  // The damage was found before any listener existed. The report is kept for the first one that
  // registers and handed over within this call, since the next line reads it without waiting.
  service->set_integrity_failure_listener([&](const Json& r) { report = r; });
  EXPECT_EQ(report["kept_items"], 0);
  EXPECT_TRUE(QFileInfo(QString::fromStdString(report["damaged_copy"].get<std::string>())).isFile());
}

// One unreadable page costs the items on it, not the whole history: the
// rest and their recordings stay, and the damaged copy is kept for the rest.
TEST_F(HistoryServiceTest, ADamagedHistoryKeepsWhatStillReadsWithItsRecordings) {
  constexpr int ITEMS = 3000;
  { HistoryRepository repo(db()); }
  // The repository above has created the tables and is closed again. The rows go in by plain SQL
  // on one connection, which keeps 3000 inserts fast but means search_text has to be filled here
  // by hand.
  connect_sqlite(db()).use([&](ClosingConnection& c) {
    for (int i = 0; i < ITEMS; ++i) {
      const QString text = "item number " + QString::number(i) + " " + QString(160, QChar('a' + i % 26));
      // Every tenth item names a recording, which makes 300 of them for the 3000 items. The others
      // get an empty name and no file.
      const QString audio = i % 10 == 0 ? "rec" + QString::number(i) + ".wav" : QString();
      c.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text, "
                "audio_filename) VALUES (?, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', ?, ?, ?)",
                {"item" + QString::number(i), text, history::_search_text(text, {}), audio});
    }
  });
  ASSERT_TRUE(QDir().mkpath(media()));
  for (int i = 0; i < ITEMS; i += 10) testing::write_bytes(media() + "/rec" + QString::number(i) + ".wav", "RIFF");
  // The page is damaged after the last connection has closed, so no cached or logged copy of it
  // can cover the damage up.
  testing::damage_a_data_page(db());

  std::atomic<int> told{0};
  Json report;
  auto service = start_deferred(told, report);
  ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(60)));
  ASSERT_EQ(told.load(), 1);
  const std::int64_t kept = service->count();
  // The count told to the user must agree with what the repaired database really holds.
  EXPECT_EQ(report["kept_items"], kept);
  EXPECT_LT(kept, ITEMS);
  EXPECT_GE(kept, ITEMS - 30);  // one page of rows at most
  // Asked over a connection of its own, so the answer concerns the file on disk: the rebuilt
  // database has to be whole and not merely readable in the parts the test touches.
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA integrity_check")->operator[](0).to_text(), "ok");
  // Kept items read and are found as before.
  EXPECT_EQ(service->repository().get("item2999")["text"].get<std::string>().substr(0, 16), "item number 2999");
  // Found through the search and not by id, so the search index must have been rebuilt along with
  // the rows.
  EXPECT_EQ(service->repository().list("item number 2998").size(), 1u);

  // Each kept item keeps its recording; the others' recordings went aside.
  const QStringList named = service->repository().media_filenames();
  // If at most 30 neighbouring items are lost, at most 3 of them had a recording, so at least 300
  // - 3 = 297 names remain.
  EXPECT_GE(named.size(), ITEMS / 10 - 3);
  QStringList files = media_files();
  QStringList expected = named;
  files.sort();
  expected.sort();
  // Equality in both directions: no kept item lacks its file, and no file of a lost item stays
  // behind in the folder.
  EXPECT_EQ(files, expected);
  const QString aside = QString::fromStdString(report["damaged_media"].get<std::string>());
  // The files set aside and those still in place add up to the 300 written at first, so the repair
  // moved recordings but deleted none.
  EXPECT_EQ(QDir(aside).entryList(QDir::Files).size() + files.size(), ITEMS / 10);
  // The damaged copy stays as it was, for what could not be read.
  const QString copy = QString::fromStdString(report["damaged_copy"].get<std::string>());
  EXPECT_TRUE(copy.startsWith(db() + ".corrupt-")) << copy.toStdString();
  EXPECT_TRUE(QFileInfo(copy).isFile());
}

// A file not closed cleanly is checked behind the start: the user hears of
// it only when it was damaged, and then its recordings go aside with it.
TEST_F(HistoryServiceTest, TheCheckBehindTheStartTellsOnlyOfDamage) {
  // Runs the same steps on a sound and on a damaged file, so the expected differences come from
  // the damage alone.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    QDir(path("data")).removeRecursively();
    {
      HistoryRepository repo(db());
      for (int i = 0; i < 40; ++i) repo.add(Json{{"text", QString(600, QChar('a' + i % 26))}});
    }
    testing::write_bytes(media() + "/kept.wav", "x");
    // Removing the .clean-close mark makes a sound file look like one left by a crash, so it is
    // checked as well. A count of 0 then means that the check found nothing, not that it was
    // skipped.
    if (damaged)
      testing::damage_a_data_page(db());
    else
      QFile::remove(db() + ".clean-close");
    std::atomic<int> told{0};
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(
        db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
    service->set_integrity_failure_listener([&](const Json&) { ++told; });
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(30)));
    EXPECT_EQ(told.load(), damaged ? 1 : 0);
    // The rows of the damaged page are lost, the others kept.
    if (damaged) {
      EXPECT_LT(service->count(), 40);
      // The texts are 600 characters long, so few rows share a page and losing one page costs at
      // most 10 of the 40.
      EXPECT_GE(service->count(), 30);
    } else {
      EXPECT_EQ(service->count(), 40);
    }
    // The media folder moves aside only together with a damaged database; in the sound round it
    // must stay where it is.
    EXPECT_EQ(QDir(path("data")).entryList({"history-media.corrupt-*"}, QDir::Dirs).size(), damaged ? 1 : 0);
    // A listener that comes after the check still hears of the damage.
    Json late;
    service->set_integrity_failure_listener([&](const Json& report) {
      late = report;
      ++told;
    });
    // The second listener replaces the first and is called once within the setter, which takes the
    // count from 1 to 2. In the sound round there is nothing to tell and it stays at 0.
    EXPECT_EQ(told.load(), damaged ? 2 : 0);
    if (damaged) {
      EXPECT_EQ(late["kept_items"], service->count());
    }
  }
}

// Writes to a database left in its log, as a crash leaves them: the
// connection closes without folding the log into the file.
void write_into_log(const QString& file, const char* script) {
  // Uses the SQLite API directly because it needs a connection setting for closing. A failed
  // ASSERT here ends this function only, and the calling test goes on.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &raw), SQLITE_OK);
  // The last connection to close normally copies the log into the file and deletes it. With this
  // setting the -wal file stays behind, which is the state the callers need.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Automatic checkpoints are off as well, so no page moves from the log into the file while the
  // script runs.
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  // An empty log would make the callers pass without testing anything, so its size is checked
  // here.
  ASSERT_GT(QFileInfo(file + "-wal").size(), 0);
}

// A log beside the history that is not its own (another store's, or the
// log an older copy left, as a backup restored after a crash leaves it) is
// set aside with the file and told; the history keeps every item and every
// recording it had.
TEST_F(HistoryServiceTest, AStrayLogBesideTheHistoryCostsNoItemAndNoRecording) {
  constexpr int ITEMS = 400;
  // The later items are numbers 200 to 399, and those divisible by 10 carry a recording: 200 / 10
  // = 20, the same as 400 / 20.
  constexpr int RECORDINGS = ITEMS / 20;  // one in ten of the later items
  struct Case {
    const char* name;
    // Puts a foreign log beside the closed history. It runs once per case, after the database has
    // been filled.
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"another store's log",
       [this] {
         const QString other = path("other.db");
         // This store has a table the history does not know, so its pages make no sense in the
         // history file.
         write_into_log(other,
                        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                        "INSERT INTO notes (body) VALUES ('a'), ('b');");
         ASSERT_TRUE(QFile::copy(other + "-wal", db() + "-wal"));
       }},
      {"an older copy's log",
       [this] {
         // Works on a copy of the early state with its 200 items, so the log written here fits
         // that state and not the history as it stands later.
         const QString older = path("older.db");
         ASSERT_TRUE(QFile::copy(path("older-base.db"), older));
         // The changes do harm if they reach the history: of rows 1 to 200, the 66 whose number
         // divides by 3 would be missing, and others would have doubled texts.
         write_into_log(older,
                        "DELETE FROM transcriptions WHERE rowid % 3 = 0;"
                        "UPDATE transcriptions SET text = text || text WHERE rowid % 5 = 0;");
         ASSERT_TRUE(QFile::copy(older + "-wal", db() + "-wal"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. The base copy lies outside the data folder, so it has to be
    // removed on its own, as QFile::copy does not overwrite an existing file.
    QDir(path("data")).removeRecursively();
    QFile::remove(path("older-base.db"));
    ASSERT_TRUE(QDir().mkpath(media()));
    {
      HistoryRepository repo(db());
      for (int i = 0; i < ITEMS / 2; ++i) repo.add(Json{{"text", "early " + QString(300, QChar('a' + i % 26))}});
    }
    // Copied between the two repositories, while neither is open, so the single file holds all 200
    // early items and needs no log.
    ASSERT_TRUE(QFile::copy(db(), path("older-base.db")));
    {
      HistoryRepository repo(db());
      for (int i = ITEMS / 2; i < ITEMS; ++i) {
        Json item{{"text", "later " + QString(300, QChar('a' + i % 26))}};
        if (i % 10 == 0) {
          const QString name = "rec" + QString::number(i) + ".wav";
          // Aged past the sweep limit, so a recording still in place at the end was kept for its
          // item's sake and not for its youth.
          age(testing::write_bytes(media() + "/" + name, "RIFF"), history_media::STALE_HISTORY_TEMP_SECONDS + 10);
          item["audio_filename"] = name;
        }
        repo.add(item);
      }
    }
    QFile::remove(db() + ".clean-close");
    // Planted only after the repository has closed. The next program to open the file is then the
    // service under test, which finds the log already lying there.
    c.plant();

    std::atomic<int> told{0};
    Json report;
    auto service = start_deferred(told, report);
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(30)));
    // All 400 items must be there: the stray log is neither applied to the history nor a reason to
    // lose rows.
    EXPECT_EQ(service->count(), ITEMS);
    EXPECT_EQ(service->repository().media_filenames().size(), RECORDINGS);
    EXPECT_EQ(media_files().size(), RECORDINGS);
    // Told once even though nothing was lost, because a file and a log were set aside and the user
    // may want to know where they are.
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(report["kept_items"], ITEMS);
    // The file and the log as they were, side by side.
    const QString copy = QString::fromStdString(report.value("damaged_copy", std::string()));
    EXPECT_TRUE(copy.startsWith(db() + ".corrupt-")) << copy.toStdString();
    // The checks below need a path; with an empty one they would open something unrelated and hide
    // the failure already reported.
    if (copy.isEmpty()) continue;
    EXPECT_GT(QFileInfo(copy + "-wal").size(), 0);
    // Reads the set-aside file without the log beside it, so the 400 rows are those of the file
    // itself.
    const auto alone = sqlite_storage::connect_file_alone(copy).query_one("SELECT count(*) FROM transcriptions");
    EXPECT_EQ((*alone)[0].to_int(), ITEMS);
  }
}

// Recordings an earlier salvage parked, in the media folder or in a copy
// of it an earlier version set aside, come back for the items naming them.
TEST_F(HistoryServiceTest, AStartBringsBackParkedRecordingsOfItsItems) {
  {
    // The items name four recordings, none of which is in the media folder yet.
    HistoryRepository repo(db());
    for (int i = 0; i < 4; ++i)
      repo.add(Json{{"text", "said"}, {"audio_filename", "rec" + QString::number(i) + ".wav"}});
  }
  // Two places where parked recordings may lie: inside a media folder that was set aside, and
  // inside the current one.
  const QString parks[] = {media() + ".corrupt-20260101-000000/salvage-pending", media() + "/salvage-pending"};
  for (const QString& park : parks) ASSERT_TRUE(QDir().mkpath(park));
  // The index modulo 2 spreads them out: rec0 and rec2 go to the first park, rec1 and rec3 to the
  // second. A start that searched one place alone would miss half of them.
  for (int i = 0; i < 4; ++i) testing::write_bytes(parks[i % 2] + "/rec" + QString::number(i) + ".wav", "RIFF");
  // No item names this one, so it has to stay parked: a start neither brings it back nor deletes
  // it.
  testing::write_bytes(parks[0] + "/unnamed.wav", "RIFF");
  auto service = make();
  EXPECT_EQ(media_files(), (QStringList{"rec0.wav", "rec1.wav", "rec2.wav", "rec3.wav"}));
  EXPECT_TRUE(QFileInfo::exists(parks[0] + "/unnamed.wav"));
}

// A sound history that names fewer recordings than at its last clean
// close may not be the one that named them: the sweep holds what it would
// delete. Items deleted during the run still take their recordings along.
TEST_F(HistoryServiceTest, ASweepNeverDeletesRecordingsAHistoryStoppedNaming) {
  struct Case {
    const char* name;
    bool replace_history;
    int left;  // recordings kept, in the folder or held
  };
  // Three recordings are made in each case. With the history replaced, all 3 must survive; with
  // one item deleted, its recording goes with it and the orphan is swept, which leaves 2.
  for (const Case& c : {Case{"history replaced by an empty one", true, 3}, Case{"one item deleted", false, 2}}) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    {
      auto service = make();
      for (int i = 0; i < 3; ++i)
        service->record_transcription(Json{{"ok", true}, {"text", "kept"}, {"_history_audio_path", live_wav()}});
      if (!c.replace_history) {
        // The deletion goes through the running service, so it is a known reason for the history
        // to name one recording fewer at the next start.
        const Json items = service->repository().list();
        service->delete_item(QString::fromStdString(items[0]["id"].get<std::string>()));
      }
    }
    // What the deletion left behind is swept as before.
    if (!c.replace_history) testing::write_bytes(media() + "/orphan.wav", "x");
    // Everything is aged past the limit, named or not, so that age gives no file protection from
    // the sweep.
    for (const QString& f : media_files()) age(media() + "/" + f, history_media::STALE_HISTORY_TEMP_SECONDS + 10);
    if (c.replace_history) {
      // The empty suffix removes the database itself and the second its mark. The repository
      // opened next then creates a sound but empty history beside the old recordings.
      for (const char* file : {"", ".clean-close"}) QFile::remove(db() + file);
      { HistoryRepository fresh(db()); }
    }
    auto service = make();
    // Held folders count too: moving a recording out of the way still keeps it, and only a real
    // deletion lowers the number.
    int left = static_cast<int>(media_files().size());
    for (const QString& held : service->media_store().held_dirs())
      left += static_cast<int>(QDir(held).entryList(QDir::Files).size());
    EXPECT_EQ(left, c.left);
  }
}

// A dictation made while a damage found behind the start is repaired keeps
// its recording and its item: its recording staged (or saved with its item)
// while the check still ran, or while what reads of the damaged file was
// being copied in, and its item stored then or only after the repair.
TEST_F(HistoryServiceTest, ADictationMadeWhileTheHistoryIsRepairedKeepsItsRecording) {
  // Matches the database in use by the end of its path; the set-aside copy has a suffix after the
  // name and is picked out by the second test instead.
  const auto the_history = [](const std::string& file) { return file.ends_with("/data/history.db"); };
  const auto its_damaged_copy = [](const std::string& file) { return file.find(".corrupt-") != std::string::npos; };
  const struct Case {
    const char* name;
    bool during_salvage;  // else while the check that finds the damage runs
    bool stored_at_once;  // else staged, and stored after the repair
  } cases[] = {
      {"staged during the check, stored after the repair", false, false},
      {"staged during the salvage, stored after it", true, false},
      {"stored with its recording during the salvage", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    {
      HistoryRepository repo(db());
      for (int i = 0; i < 40; ++i)
        repo.add(Json{{"text", QString(600, QChar('a' + i % 26))}, {"audio_filename", "old" + QString::number(i) + ".wav"}});
    }
    ASSERT_TRUE(QDir().mkpath(media()));
    for (int i = 0; i < 40; ++i) testing::write_bytes(media() + "/old" + QString::number(i) + ".wav", "RIFF");
    testing::damage_a_data_page(db());
    // Holds one chosen statement so that the dictation falls into a known stretch of the repair.
    // It has to be in place before the service is made, as the check may begin right away.
    std::optional<testing::HeldStatement> held;
    if (c.during_salvage)
      held.emplace(its_damaged_copy, SQLITE_SELECT);
    else
      held.emplace(the_history, SQLITE_PRAGMA, "quick_check");
    std::atomic<int> told{0};
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(
        db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
    service->set_integrity_failure_listener([&](const Json&) { ++told; });
    // From here until the release the repair stands still, so what follows happens during it and
    // does not depend on timing.
    ASSERT_TRUE(held->wait_held(std::chrono::seconds(30)));
    Json payload = ok_payload("said during the repair");
    Json stored;
    QString recording;
    // Storing at once writes both the recording and the item while the repair is held. Staging
    // writes only the recording and puts its name into the payload, leaving a file that no item
    // names yet.
    if (c.stored_at_once) {
      payload["_history_audio_path"] = live_wav();
      stored = service->record_transcription(payload);
      recording = QString::fromStdString(stored.value("audio_filename", ""));
    } else {
      ASSERT_TRUE(service->stage_audio_attachment(payload, plain_wav("said.wav")));
      recording = QString::fromStdString(payload["_history_audio_filename"].get<std::string>());
    }
    held->release();
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(30)));
    ASSERT_EQ(told.load(), 1);
    // The payload was filled before the repair ended and names a file in the media folder. It must
    // still be valid for the repaired database.
    if (!c.stored_at_once) stored = service->record_transcription(payload);
    ASSERT_TRUE(stored.is_object());
    ASSERT_FALSE(recording.isEmpty());
    const Json item = service->repository().get(QString::fromStdString(stored["id"].get<std::string>()));
    EXPECT_EQ(item["audio_filename"], recording.toStdString());
    // If the repair set aside every recording unknown to the kept items, this one would be gone,
    // so it has to know about files that arrived meanwhile.
    EXPECT_TRUE(media_files().contains(recording)) << media_files().join(' ').toStdString();
    EXPECT_TRUE(QFileInfo(service->audio_path(item["id"].get<std::string>().c_str())).isFile());
    // The kept items keep theirs too; the lost ones' went aside.
    const QStringList named = service->repository().media_filenames();
    // At least 30 of the 40 old items survive one lost page, and the new dictation adds one more
    // name.
    EXPECT_GE(named.size(), 31);
    for (const QString& name : named) EXPECT_TRUE(media_files().contains(name)) << name.toStdString();
  }
}

// A quit while what reads of a damaged history is copied in ends in time
// and loses nothing: what was not copied yet stays in the set-aside copy,
// no recording goes aside, and the next start goes on with the salvage and
// keeps what an uninterrupted one keeps, each item with its recording, and
// the dictation made before the quit.
TEST_F(HistoryServiceTest, AQuitDuringTheSalvageLosesNothingAndTheNextStartGoesOn) {
  constexpr int ITEMS = 300;
  // Builds a damaged history in a given folder. It is called twice with the same content and fixed
  // ids, so the kept items of an interrupted and an uninterrupted salvage can be compared by id.
  const auto fill = [&](const QString& folder) {
    const QString file = folder + "/history.db";
    {
      HistoryRepository repo(file);
      for (int i = 0; i < ITEMS; ++i)
        repo.add(Json{{"id", "item" + QString::number(i)},
                      {"text", QString(400, QChar('a' + i % 26))},
                      {"audio_filename", i % 10 == 0 ? "rec" + QString::number(i) + ".wav" : QString()}});
    }
    ASSERT_TRUE(QDir().mkpath(folder + "/history-media"));
    for (int i = 0; i < ITEMS; i += 10)
      testing::write_bytes(folder + "/history-media/rec" + QString::number(i) + ".wav", "RIFF");
    testing::damage_a_data_page(file);
  };
  const auto deferred = [](const QString& file) {
    return std::make_unique<HistoryService>(
        std::make_unique<HistoryRepository>(file, "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
  };
  // What a salvage that nothing stops keeps of the same damage.
  fill(path("whole"));
  QStringList whole_kept;
  {
    auto service = deferred(path("whole/history.db"));
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(30)));
    for (const Json& item : service->repository().list({}, HistoryRepository::MAX_LIST_LIMIT))
      whole_kept << QString::fromStdString(item["id"].get<std::string>());
  }
  // The comparison needs real but limited damage: between 271 and 299 of the 300 items must be
  // left.
  ASSERT_GT(whole_kept.size(), ITEMS - 30);
  ASSERT_LT(whole_kept.size(), ITEMS);

  fill(path("data"));
  QString said_id;
  {
    testing::TraceCapture traces;
    // Holds the first matching SELECT on the set-aside copy, so the quit arrives when the salvage
    // has begun but is not finished.
    testing::HeldStatement held([](const std::string& file) { return file.find(".corrupt-") != std::string::npos; },
                                SQLITE_SELECT);
    std::atomic<int> told{0};
    auto service = deferred(db());
    service->set_integrity_failure_listener([&](const Json&) { ++told; });
    ASSERT_TRUE(held.wait_held(std::chrono::seconds(30)));
    // Stored while the salvage is held, so it is in the new database before the quit and must not
    // be lost with the unfinished copying.
    Json said = ok_payload("said before the quit");
    said["_history_audio_path"] = live_wav();
    said_id = QString::fromStdString(service->record_transcription(said)["id"].get<std::string>());
    // The quit: the salvage is asked to stop, and ends at its next batch.
    EXPECT_FALSE(service->close(0.0));
    // The close above has returned false but has already asked the salvage to stop, so the salvage
    // meets that request as soon as its statement goes on.
    held.release();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(service->close(HistoryService::DEFAULT_CLOSE_TIMEOUT_SECONDS));
    // Timed from the release, so the hold itself does not count. Stopping has to take less than 2
    // seconds whatever amount is still to be copied.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(traces.named("history.salvage_stopped").size(), 1u);
    EXPECT_EQ(told.load(), 0) << "a salvage cut short was told as done";
    // Proof that the salvage was really cut short: even with the dictation counted, the database
    // holds fewer items than a full salvage keeps.
    EXPECT_LT(service->count(), whole_kept.size());
  }
  EXPECT_TRUE(QDir(path("data")).entryList({"history-media.corrupt-*"}, QDir::Dirs).isEmpty());
  // The one set-aside copy still holds the rows not yet copied, and the next start depends on
  // finding it.
  EXPECT_EQ(QDir(path("data")).entryList({"history.db.corrupt-*"}, QDir::Files).size(), 1);

  // Back a version in between, a day later: its start sweeps away every
  // recording of the media folder that the history it finds does not name.
  {
    namespace fs = std::filesystem;
    // 25 hours puts every file more than a day back, parked ones included, since the walk below
    // goes into subfolders.
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
    for (const auto& entry : fs::recursive_directory_iterator(media().toStdString()))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), day_ago);
    QStringList named;
    // Read over a plain connection, so no service start and no further salvage comes between the
    // quit and the sweep.
    for (const SqlRow& row :
         connect_sqlite(db()).query("SELECT audio_filename FROM transcriptions WHERE audio_filename != ''"))
      named << row[0].to_text();
    // What was copied has its recording back with it, for that version too.
    for (const QString& name : named) EXPECT_TRUE(media_files().contains(name)) << name.toStdString();
    // Calls the sweep by itself with the names the half-filled history knows. Recordings of items
    // not copied yet must be out of its reach, or the next start could not give them back.
    HistoryMediaStore(media()).cleanup_orphans(named);
  }

  Json report;
  std::atomic<int> told{0};
  auto service = deferred(db());
  service->set_integrity_failure_listener([&](const Json& r) {
    report = r;
    ++told;
  });
  ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(30)));
  // The first run told nothing because it did not finish, so the one notice comes now, when the
  // salvage is complete.
  EXPECT_EQ(told.load(), 1);
  QStringList kept;
  for (const Json& item : service->repository().list({}, HistoryRepository::MAX_LIST_LIMIT))
    kept << QString::fromStdString(item["id"].get<std::string>());
  // Taken out of the list first, so the rest can be compared with the uninterrupted salvage, which
  // had no dictation.
  EXPECT_TRUE(kept.removeOne(said_id)) << "the dictation made before the quit is gone";
  kept.sort();
  whole_kept.sort();
  // Sorted and joined, so the order of listing does not matter and a failure prints the ids. Items
  // copied before the quit must appear once and not twice.
  EXPECT_EQ(kept.join(' ').toStdString(), whole_kept.join(' ').toStdString());
  // The notice counts what both runs kept.
  EXPECT_EQ(report["kept_items"], whole_kept.size());
  QStringList named = service->repository().media_filenames();
  QStringList files = media_files();
  named.sort();
  files.sort();
  EXPECT_EQ(files.join(' ').toStdString(), named.join(' ').toStdString());
  const QString aside = QString::fromStdString(report.value("damaged_media", ""));
  // The 300 items came with 30 recordings and the dictation adds one, so the files in place and
  // those set aside make 31.
  EXPECT_EQ(QDir(aside).entryList(QDir::Files).size() + files.size(), ITEMS / 10 + 1);
  // Once done, the next start has nothing more to do.
  service.reset();
  // The service was destroyed first, so this is a true restart on a closed file. A salvage that
  // did not record its end would begin again here.
  auto next = deferred(db());
  EXPECT_FALSE(next->repairing());
}

// A large history cut short, as a full disk leaves it, or with pages
// scribbled all through it, opens at once for new dictations; every item
// that still lies readable in the file or its log fills in behind the
// start, within seconds.
TEST_F(HistoryServiceTest, ALargeDamagedHistoryOpensAtOnceAndKeepsEveryReadableItem) {
  using Steady = std::chrono::steady_clock;
  constexpr int ITEMS = 100000;
  constexpr int LOGGED = 50;
  // Built once outside the data folder and copied for each case, as making 100000 items is the
  // slow part.
  const QString whole = path("whole.db");
  { HistoryRepository repo(whole); }
  connect_sqlite(whole).use([&](ClosingConnection& c) {
    // The counter starts at 0 and goes on while it is below the bound 99999, which gives items 0
    // to 99999. SQLite makes all the rows in one statement, each with 400 letters of filler.
    c.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
              "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
              "SELECT 'item' || i, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', "
              "'item number ' || i || ' ' || printf('%.*c', 400, 'a'), 'item number ' || i FROM n",
              {ITEMS - 1});
  });
  // Opened once by the program, which builds its search side after them.
  { HistoryRepository repo(whole); }
  const auto scalar = [](const QString& file, const char* sql, const std::vector<SqlValue>& params = {}) {
    return connect_sqlite(file).use([&](ClosingConnection& c) { return (*c.query_one(sql, params))[0].to_int(); });
  };
  const std::int64_t page_size = scalar(whole, "PRAGMA page_size");
  // Counted before the late items are written, so this is the length of the file without its log.
  const std::int64_t pages = QFileInfo(whole).size() / page_size;
  // The last items still in the log, as a program killed while writing
  // leaves it (the last connection to close would empty it into the file).
  const QString logged = path("logged.db");
  {
    ClosingConnection writer = connect_sqlite(whole);
    // Without this, SQLite could move the late items into the file by itself, and the copied log
    // would no longer be what holds them.
    writer.execute_script("PRAGMA wal_autocheckpoint = 0;");
    for (int i = 0; i < LOGGED; ++i)
      writer.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
                     "VALUES (?, 'Transcription', 'ptt', '', '2021-01-02T00:00:00+00:00', ?, '')",
                     {"late" + QString::number(i), QString(4000, QChar('b'))});
    // Readers ignore frames in the log that no commit follows, so the items must be committed
    // before the files are copied.
    writer.commit();
    // Copied while the writer is still open, because closing it would fold the log into the file.
    // The file and its log have to be taken as a pair.
    ASSERT_TRUE(QFile::copy(whole, logged));
    ASSERT_TRUE(QFile::copy(whole + "-wal", logged + "-wal"));
  }
  // The pages the log holds: a frame is a header of 24 bytes, its page's
  // number first, and the page.
  QSet<std::int64_t> logged_pages;
  {
    QFile log(logged + "-wal");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray bytes = log.readAll();
    // The log starts with a header of 32 bytes. With pages of 4096 bytes a frame takes 4120, so
    // frames begin at 32, 4152 and 8272. The loop condition leaves out a last frame that is not
    // complete.
    for (qsizetype at = 32; at + 24 + page_size <= bytes.size(); at += 24 + page_size)
      logged_pages << qFromBigEndian<quint32>(bytes.constData() + at);
  }
  struct Case {
    const char* name;
    int kept_percent;    // of the file's length
    int scribble_every;  // leaf pages of the items; 0 none
  };
  // The first three cases shorten the file and leave what remains intact; the last keeps the full
  // length and spoils pages spread all through it.
  const Case cases[] = {{"cut to a tenth", 10, 0},
                        {"cut to half", 50, 0},
                        {"the last tenth lost", 90, 0},
                        {"one leaf in every forty scribbled", 100, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(path("data")));
    // Multiplied before dividing, so whole pages are kept and the cut never runs through a page:
    // 12345 pages at 10 percent give 1234.
    const std::int64_t kept_pages = pages * c.kept_percent / 100;
    // The items whose pages are still whole in the file or its log: no
    // salvage keeps more. Counted on a copy, which empties its log.
    const QString counted = path("data/counted.db");
    ASSERT_TRUE(QFile::copy(logged, counted));
    ASSERT_TRUE(QFile::copy(logged + "-wal", counted + "-wal"));
    std::vector<std::int64_t> scribbled;
    std::int64_t readable = 0;
    connect_sqlite(counted).use([&](ClosingConnection& conn) {
      int leaf = 0;
      // dbstat gives one row per page, and ncell on a leaf of the table is the number of items on
      // it. Interior pages hold no items and are left out.
      for (const SqlRow& row : conn.query("SELECT pageno, ncell FROM dbstat WHERE name = 'transcriptions' "
                                          "AND pagetype = 'leaf' ORDER BY pageno")) {
        const std::int64_t page = row[0].to_int();
        // A page of the log is read from there.
        if (!logged_pages.contains(page)) {
          // Pages are numbered from 1, so page kept_pages is the last one left and those after it
          // fall to the cut.
          if (page > kept_pages) continue;
          // Leaves are counted only in the scribble case, and only those still read from the file:
          // the 40th, 80th and so on are marked, and their items do not count as readable.
          if (c.scribble_every != 0 && ++leaf % c.scribble_every == 0) {
            scribbled.push_back(page);
            continue;
          }
        }
        readable += row[1].to_int();
      }
    });
    // The log and shared-memory files go as well, so nothing of the counting copy is left in the
    // folder the service is about to use.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(counted + suffix);
    ASSERT_TRUE(QFile::copy(logged, db()));
    ASSERT_TRUE(QFile::copy(logged + "-wal", db() + "-wal"));
    // The log is not shortened, so pages lost from the file can still be read from it.
    ASSERT_TRUE(QFile::resize(db(), kept_pages * page_size));
    {
      QFile file(db());
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      for (const std::int64_t page : scribbled) {
        // Page numbers start at 1, so page 3 of 4096 bytes begins at offset 8192.
        file.seek((page - 1) * page_size);
        // The start of a page holds its type and cell count. 0xff is no valid page type, so SQLite
        // rejects the page as a whole and its items cannot be read.
        file.write(QByteArray(64, '\xff'));
      }
    }
    if (!scribbled.empty()) QFile::remove(db() + ".clean-close");

    const Steady::time_point start = Steady::now();
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(
        db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
    // Stored while the salvage is still to finish; it has to go into the new database without
    // waiting for the old items.
    service->record_transcription(ok_payload("said during the repair"));
    // The open and the first item do not wait for the salvage of 100,000
    // items (their times are bench/history_bench.cpp's).
    EXPECT_FALSE(service->wait_for_integrity_check(std::chrono::milliseconds(0)))
        << "the open waited for the salvage";
    const double open_s = std::chrono::duration<double>(Steady::now() - start).count();
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(120)));
    // Both times are measured from the same start, so the opening time is taken off to leave the
    // salvage alone.
    const double salvage_s = std::chrono::duration<double>(Steady::now() - start).count() - open_s;
    std::cout << c.name << ": open and first item " << open_s << " s, salvage " << salvage_s << " s more, "
              << service->count() - 1 << " of " << readable << " readable items kept\n";
    // Exactly the items counted as readable, plus the dictation. One fewer would mean a readable
    // item was lost, one more that an item was stored twice.
    EXPECT_EQ(service->count(), readable + 1);
    EXPECT_EQ(service->repository().list("said during the repair").size(), 1u);
    // This item was written to the log alone. Its full 4000 letters show that the salvage read the
    // log along with the damaged file.
    EXPECT_EQ(service->repository().get("late7")["text"].get<std::string>().size(), 4000u);
  }
}

// A check that does not finish says nothing of the file: it stays as it
// was, unchecked, and no item or recording goes aside.
TEST_F(HistoryServiceTest, ACheckThatDoesNotFinishIsNotToldAsDamage) {
  struct Case {
    const char* name;
    bool quit_first;  // else another program holds the file locked
  };
  for (const Case c : {Case{"quit before it ran", true}, Case{"the file locked by another program", false}}) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    {
      HistoryRepository repo(db());
      for (int i = 0; i < 40; ++i) repo.add(Json{{"text", QString(600, QChar('a' + i % 26))}});
    }
    ASSERT_TRUE(QDir().mkpath(media()));
    testing::write_bytes(media() + "/kept.wav", "x");
    QFile::remove(db() + ".clean-close");
    // Made apart from the service, so the test can interrupt or block the check before the service
    // gets to run it.
    auto repo = std::make_unique<HistoryRepository>(db(), "prod", Clock::system(),
                                                    HistoryRepository::IntegrityCheck::DEFERRED);
    // Makes sure there is a check to disturb; without one both cases would pass with nothing
    // tested.
    ASSERT_TRUE(repo->integrity_check_pending());
    std::optional<ClosingConnection> holder;
    if (c.quit_first) {
      repo->interrupt_integrity_check();
    } else {
      // Exclusive locking keeps even readers out until it closes.
      holder.emplace(connect_sqlite(db()));
      // Exclusive mode takes hold with the next access and keeps its lock after COMMIT, until the
      // connection closes. Setting title to itself forces a write without changing any item.
      holder->execute_script("PRAGMA locking_mode = EXCLUSIVE; BEGIN IMMEDIATE; "
                             "UPDATE transcriptions SET title = title; COMMIT;");
    }
    std::atomic<int> told{0};
    auto service = std::make_unique<HistoryService>(std::move(repo));
    service->set_integrity_failure_listener([&](const Json&) { ++told; });
    ASSERT_TRUE(service->wait_for_integrity_check(std::chrono::seconds(60)));
    // The lock has to go before the items are counted, as it would keep out that reader too.
    holder.reset();
    EXPECT_EQ(told.load(), 0);
    EXPECT_EQ(service->count(), 40);
    // The pattern covers the database and the media folder alike, since both names begin with
    // history. An unfinished check must set neither aside.
    EXPECT_EQ(QDir(path("data")).entryList({"history*.corrupt-*"}, QDir::Dirs | QDir::Files).size(), 0);
    EXPECT_TRUE(QFileInfo::exists(media() + "/kept.wav"));
  }
}

// The capture folder is only scratch space, so trouble there must not keep the history from
// opening.
TEST_F(HistoryServiceTest, UnusableScratchFolderDoesNotCostTheHistory) {
  const QString scratch = history_media::_live_capture_temp_root();
  QDir(scratch).removeRecursively();
  // A plain file under the folder's name, which makes it impossible to create or list captures
  // there.
  testing::write_bytes(scratch, "a file in the way");
  testing::TraceCapture traces;
  auto service = make();
  EXPECT_EQ(service->count(), 0);
  // The file in the way is kept aside and the folder made again.
  EXPECT_TRUE(traces.named("live_capture_cleanup.failed").empty());
  EXPECT_TRUE(QFileInfo(scratch).isDir());
  // The file is moved and not deleted, as it may belong to someone; its content must still be
  // readable under the new name.
  QFile aside(scratch + ".planted");
  EXPECT_TRUE(aside.open(QIODevice::ReadOnly) && aside.readAll() == "a file in the way");
}

// ---------------------------------------------------------------- payloads

TEST_F(HistoryServiceTest, PayloadBecomesAHistoryEntry) {
  // Each case states the fields that matter, and the one key of the record to look at; the loop
  // adds ok and text.
  struct Case {
    Json payload;
    const char* key;
    Json expected;
  };
  // The original text is dropped with its segments when it equals the text once trimmed, as "
  // hello " does, unless the payload says it was translated. Without that mark the target language
  // is cleared too and the language of the text, here en, becomes the source language; with it,
  // the source stays fr.
  const Case cases[] = {
      {Json{{"source_type", " PTT "}}, "source_type", "ptt"},
      {Json{{"source_type", "meeting"}}, "source_type", "file"},
      {Json{{"file_path", "/x/y/talk.mp3"}}, "source_name", "talk.mp3"},
      {Json{{"file_path", "/x/y/talk.mp3"}}, "title", "talk.mp3"},
      {Json{{"source_type", "ptt"}, {"file_path", "/x/talk.mp3"}}, "title", "Transcription"},
      {Json::object(), "title", "Transcription"},
      {Json{{"original_text", " hello "}, {"original_segments", Json::array({1})}}, "original_text", ""},
      {Json{{"original_text", " hello "}, {"original_segments", Json::array({1})}}, "original_segments", Json::array()},
      {Json{{"original_text", "bonjour"}, {"original_segments", Json::array({1})}}, "original_segments",
       Json::array({1})},
      {Json{{"original_text", "hello"}, {"translated_to_target", true}}, "original_text", "hello"},
      {Json{{"language", "en"}, {"source_language", "fr"}, {"translation_target_language", "de"}}, "source_language",
       "en"},
      {Json{{"language", "en"}, {"source_language", "fr"}, {"translation_target_language", "de"}},
       "translation_target_language", ""},
      {Json{{"language", "de"},
            {"source_language", "fr"},
            {"translation_target_language", "de"},
            {"translated_to_target", 1}},
       "source_language", "fr"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the message of a failed check shows the case as written. The text set
    // below is the one the original texts are compared with.
    Json payload = c.payload;
    payload["ok"] = true;
    payload["text"] = "hello";
    EXPECT_EQ(HistoryService::_record_from_payload(payload)[c.key], c.expected) << c.payload.dump() << " " << c.key;
  }
}

TEST_F(HistoryServiceTest, RefusedPayloadsDeleteTheLiveCaptureButKeepStagedRecordings) {
  auto service = make();
  Json staged = Json::object();
  ASSERT_TRUE(service->stage_audio_attachment(staged, plain_wav("s.wav")));
  // Three ways to be refused: ok is missing, ok is false, or the text is blank once trimmed. The
  // payload is taken by value because each round adds its own capture path.
  for (Json payload :
       {Json{{"text", "hi"}}, Json{{"ok", false}, {"text", "hi"}}, Json{{"ok", true}, {"text", " \r\n "}}}) {
    const QString live = live_wav();
    payload["_history_audio_path"] = live;
    payload.update(staged);
    // A refusal is a null result and not an exception, so callers must test for null before they
    // read an id.
    EXPECT_TRUE(service->record_transcription(payload).is_null());
    EXPECT_FALSE(QFileInfo::exists(live));
  }
  EXPECT_EQ(service->count(), 0);
  // A refused payload ends the live capture, but the staged file stays until someone stores or
  // discards it. That is why all three rounds can use the same one.
  EXPECT_EQ(media_files(), QStringList{staged["_history_audio_filename"].get<std::string>().c_str()});
}

TEST_F(HistoryServiceTest, LiveRecordingIsCopiedThenTheCaptureDeleted) {
  auto service = make();
  const QString live = live_wav(16000);
  Json payload = ok_payload();
  payload["_history_audio_path"] = live;
  const Json record = service->record_transcription(payload);
  // The payload says 3.0 seconds and the 16000 frames last 1.0, so the value comes from the file.
  EXPECT_EQ(record["duration_seconds"], 1.0);  // the recording's own duration wins
  EXPECT_EQ(record["waveform"].size(), 72u);
  // The recording is named after the item's id, which ties the two together on disk.
  EXPECT_EQ(record["audio_filename"].get<std::string>(), record["id"].get<std::string>() + ".wav");
  EXPECT_FALSE(QFileInfo::exists(live));
  EXPECT_EQ(service->audio_path(QString::fromStdString(record["id"])),
            media() + "/" + QString::fromStdString(record["audio_filename"]));
}

TEST_F(HistoryServiceTest, StagedRecordingWinsOverTheLiveCapture) {
  auto service = make();
  Json payload = ok_payload();
  // Staging fixes the id, file name and duration in the payload before the text is stored. The
  // staged file lasts 0.5 seconds, the live one 1.0 and the payload says 3.0.
  ASSERT_TRUE(service->stage_audio_attachment(payload, plain_wav("s.wav", 8000)));
  const QString live = live_wav();
  payload["_history_audio_path"] = live;
  const Json record = service->record_transcription(payload);
  EXPECT_EQ(record["id"], payload["_history_record_id"]);
  EXPECT_EQ(record["audio_filename"], payload["_history_audio_filename"]);
  EXPECT_EQ(record["duration_seconds"], 0.5);
  // The capture is removed although it was not used; otherwise it would stay behind until a later
  // sweep.
  EXPECT_FALSE(QFileInfo::exists(live));
  EXPECT_EQ(media_files().size(), 1);
}

TEST_F(HistoryServiceTest, StagedDurationReplacesOnlyWhenPositive) {
  auto service = make();
  struct Case {
    Json staged;
    double expected;
  };
  // Zero, a negative number and a word all leave the payload's 3.0 seconds in place; 1.5 replaces
  // them.
  for (const Case& c : {Case{Json(0), 3.0}, Case{Json(-2), 3.0}, Case{Json("soon"), 3.0}, Case{Json(1.5), 1.5}}) {
    Json payload = ok_payload();
    // No such file is written here, so the duration can come only from the payload and not from
    // reading a recording.
    payload["_history_audio_filename"] = "x.wav";
    payload["_history_audio_duration"] = c.staged;
    EXPECT_EQ(service->record_transcription(payload)["duration_seconds"], c.expected) << c.staged.dump();
  }
}

TEST_F(HistoryServiceTest, UncopyableLiveRecordingStillStoresTheText) {
  auto service = make();
  const QString live = history_media::create_live_capture_wav_path();
  testing::write_bytes(live, QByteArray(300, 'x'));  // not a WAV
  Json payload = ok_payload("keep me");
  payload["_history_audio_path"] = live;
  testing::TraceCapture traces;
  // The failed copy is traced and does not stop the write: the text matters more than its
  // recording. The duration falls back to the payload's 3.0 seconds.
  const Json record = service->record_transcription(payload);
  ASSERT_EQ(traces.named("audio_save.failed").size(), 1u);
  EXPECT_EQ(traces.named("audio_save.failed")[0].payload["code"], "invalid_history_audio_format");
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["text"], "keep me");
  EXPECT_EQ(record["has_audio"], false);
  EXPECT_EQ(record["duration_seconds"], 3.0);
  EXPECT_TRUE(media_files().isEmpty());
}

TEST_F(HistoryServiceTest, ARecordingLostForWantOfSpaceIsMarkedOnTheStoredItem) {
  auto service = make();
  // Stored before the disk is filled, to show that recordings are normally saved and to have the
  // media folder in place for the mount.
  service->record_transcription(Json{{"ok", true}, {"text", "first"}, {"_history_audio_path", live_wav()}});
  ASSERT_EQ(media_files().size(), 1);
  testing::FullDisk disk;
  // Mounting may not be possible on every machine, and then the test is skipped with the reason
  // and not failed.
  if (const QString why = disk.mount(media()); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  disk.fill();
  const QString live = live_wav();
  Json payload = ok_payload("no room");
  payload["_history_audio_path"] = live;
  const Json record = service->record_transcription(payload);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["text"], "no room");
  EXPECT_EQ(record["has_audio"], false);
  // Set apart from a plain missing recording, so the item can tell the user that space was the
  // cause.
  EXPECT_EQ(record["recording_lost_for_space"], true);
  // The capture goes even though no copy of it was made, so a full disk does not also collect
  // captures.
  EXPECT_FALSE(QFileInfo::exists(live));
}

TEST_F(HistoryServiceTest, FailedRowWriteRemovesThePreparedRecording) {
  auto service = make();
  // Takes the id first, so the second write with the same id fails in the database after its
  // recording has already been copied.
  service->record_transcription(Json{{"ok", true}, {"text", "first"}, {"_history_record_id", "dup"}});
  Json payload = ok_payload();
  payload["_history_record_id"] = "dup";
  payload["_history_audio_path"] = live_wav();
  // Unlike a recording that cannot be copied, a row that cannot be written reaches the caller as
  // an exception. The copied file must be removed first, as no item will name it.
  EXPECT_THROW(service->record_transcription(payload), DatabaseError);
  EXPECT_TRUE(media_files().isEmpty());
}

TEST_F(HistoryServiceTest, WritesEndWithPruningAndAFailedPruneKeepsTheItem) {
  add_old_item();
  auto service = make();
  // A retention of 0 days means no pruning: the item from the year 2000 is still there beside the
  // new one.
  service->record_transcription(ok_payload(), 0);
  EXPECT_EQ(service->count(), 2);
  forbid_deletes();
  testing::TraceCapture traces;
  // With 7 days the old item is due, but the trigger blocks its deletion. The item just written
  // must be returned all the same, with the failure only traced.
  const Json stored = service->record_transcription(ok_payload("still stored"), 7);
  EXPECT_EQ(traces.named("prune.failed").size(), 1u);
  EXPECT_EQ(stored["text"], "still stored");
  EXPECT_EQ(service->count(), 3);
  connect_sqlite(db()).execute_script("DROP TRIGGER no_delete;");
  service->record_transcription(ok_payload(), 7);
  // One item is added and the old one is now pruned, so 3 + 1 - 1 leaves 3.
  EXPECT_EQ(service->count(), 3);  // the old item went
}

// ---------------------------------------------------------------- staging

TEST_F(HistoryServiceTest, StagingWritesThePrivateKeysOnlyOnSuccess) {
  auto service = make();
  // Only an object can take the private keys; an array is refused and nothing is staged.
  Json not_map = Json::array();
  EXPECT_FALSE(service->stage_audio_attachment(not_map, plain_wav("a.wav")));
  Json payload{{"_history_record_id", "chosen"}};
  EXPECT_FALSE(service->stage_audio_attachment(payload, ""));
  testing::write_bytes(path("bad.wav"), QByteArray(300, 'x'));
  testing::TraceCapture traces;
  EXPECT_FALSE(service->stage_audio_attachment(payload, path("bad.wav")));
  EXPECT_EQ(traces.named("audio_attachment.failed").size(), 1u);
  // Neither failed attempt left a trace in the payload, so the caller can store it as it is,
  // without a recording.
  EXPECT_EQ(payload, (Json{{"_history_record_id", "chosen"}}));
  ASSERT_TRUE(service->stage_audio_attachment(payload, plain_wav("a.wav", 16000)));
  QStringList keys;
  for (const auto& item : payload.items()) keys << QString::fromStdString(item.key());
  // The keys are compared in order: the chosen id was there first and the staging appends its
  // three after it, so Json here keeps the order of insertion.
  EXPECT_EQ(keys, (QStringList{"_history_record_id", "_history_audio_filename", "_history_audio_duration",
                               "_history_audio_waveform"}));
  EXPECT_EQ(payload["_history_audio_filename"], "chosen.wav");
  EXPECT_EQ(payload["_history_audio_duration"], 1.0);
  // Finds the file through the name in the payload, so it has to be given the same payload that
  // staging filled. A null payload, as below, is accepted and does nothing.
  service->discard_audio_attachment(payload);
  EXPECT_TRUE(media_files().isEmpty());
  service->discard_audio_attachment(Json());
  EXPECT_TRUE(service->close(0));  // no retry thread was started
}

// ---------------------------------------------------------------- workers

TEST_F(HistoryServiceTest, CloseRefusesNewWorkersAndWaitsAgainstOneDeadline) {
  auto service = make();
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  // The worker runs until the test releases it, so the closes below are sure to find it busy.
  ASSERT_TRUE(service->_start_worker(
      [&] {
        while (!release) QThread::msleep(2);
        ++ran;
      },
      "TestWorker"));
  // With no time to wait, close reports false while a worker runs, and a negative time acts the
  // same way and does not wait for good. From the first call on, new workers are refused.
  EXPECT_FALSE(service->close(0));
  EXPECT_FALSE(service->close(-1));
  EXPECT_FALSE(service->_start_worker([&] { ++ran; }, "Refused"));
  release = true;
  // Closing again after a failed attempt is allowed and gives the result as it is then: the worker
  // ends and close returns true.
  EXPECT_TRUE(service->close(5));
  EXPECT_EQ(ran, 1);
  // A refused call returns false and does not run its callback, so ran stays at 1 and a caller
  // must act on the return value.
  EXPECT_FALSE(service->record_transcription_async(ok_payload(), 0, [&](const Json&, std::exception_ptr) { ++ran; }));
  EXPECT_FALSE(service->record_usage_saving_async(ok_payload()));
  EXPECT_FALSE(service->prune_async(7));
  EXPECT_EQ(ran, 1);
}

TEST_F(HistoryServiceTest, CloseCalledFromAWorkerDoesNotWaitForItself) {
  auto service = make();
  // The value -1 stands for no answer yet, as close itself can give only 0 or 1.
  std::atomic<int> result{-1};
  // A worker that waited for all workers would wait for itself. Here close returns false from the
  // worker, since that worker is still running.
  ASSERT_TRUE(service->_start_worker([&] { result = service->close(1) ? 1 : 0; }, "SelfCloser"));
  ASSERT_TRUE(testing::wait_until([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
}

TEST_F(HistoryServiceTest, AFailingWorkerIsTracedUnderItsName) {
  auto service = make();
  testing::TraceCapture traces;
  ASSERT_TRUE(service->_start_worker([] { throw std::runtime_error("worker failed"); }, "FailingWorker"));
  // Waits for the worker to end, so its trace has been written before it is looked up. The
  // exception stays within the worker and does not end the program.
  EXPECT_TRUE(service->close(5));
  const auto failed = traces.named("worker.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].component, "history");
  EXPECT_EQ(failed[0].payload["thread"], "FailingWorker");
  EXPECT_EQ(failed[0].error_type, "runtime_error");
}

TEST_F(HistoryServiceTest, MediaDeletionRetriesOnAWorker) {
  auto service = make();
  // A folder holds the name at first, so the immediate delete fails.
  QDir().mkpath(media() + "/late.wav");
  testing::write_bytes(media() + "/now.wav", "x");
  // The same name twice and an empty name must do no harm. The first file is deleted during the
  // call, and late.wav is left for the retries.
  service->_delete_media({"now.wav", "now.wav", "", "late.wav"});
  EXPECT_FALSE(QFileInfo::exists(media() + "/now.wav"));
  // Swaps the folder for a plain file between two tries, so the next try can succeed. The wait
  // below gives the worker up to 3 seconds for it.
  QDir(media()).rmdir("late.wav");
  testing::write_bytes(media() + "/late.wav", "x");
  EXPECT_TRUE(testing::wait_until([&] { return !QFileInfo::exists(media() + "/late.wav"); }, 3000));
  EXPECT_TRUE(service->close(1));
}

TEST_F(HistoryServiceTest, DestructionDoesNotWaitForTheRetryRounds) {
  auto service = make();
  service->_delete_media({"missing.wav"});  // retried for 40 rounds
  // False here shows that a retry worker is running, without which the timing below would prove
  // nothing.
  EXPECT_FALSE(service->close(0));
  const auto start = std::chrono::steady_clock::now();
  // The destructor has to cut the worker's pauses short and wait for it to end, not sit through
  // the remaining rounds.
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(HistoryServiceTest, BackgroundOperationsReportThroughTheirCallbacks) {
  add_old_item();
  auto service = make();
  // Filled on a worker and read by the test. The atomic done is set last, so result and error are
  // complete once it reads true.
  struct Outcome {
    std::atomic<bool> done{false};
    Json result;
    std::exception_ptr error;
  };
  // The callback keeps a reference to its Outcome, so the Outcome has to live until the callback
  // has run.
  const auto recorder = [](Outcome& o) {
    return [&o](const Json& result, std::exception_ptr error) {
      o.result = result;
      o.error = error;
      o.done = true;
    };
  };
  Outcome refused, written, pruned, failed_prune, usage;
  // A retention of 0 is used for both writes so that neither prunes the old item, which the prunes
  // further down still need. The refused write calls back too, with a null result and no error.
  ASSERT_TRUE(service->record_transcription_async(Json(), 0, recorder(refused)));
  ASSERT_TRUE(service->record_transcription_async(ok_payload(), 0, recorder(written)));
  ASSERT_TRUE(testing::wait_until([&] { return refused.done && written.done; }));
  EXPECT_TRUE(refused.result.is_null());
  EXPECT_FALSE(refused.error);
  EXPECT_EQ(written.result["text"], "hello there");

  forbid_deletes();
  testing::TraceCapture traces;
  ASSERT_TRUE(service->prune_async(Json(30), recorder(failed_prune)));
  ASSERT_TRUE(testing::wait_until([&] { return failed_prune.done.load(); }));
  EXPECT_EQ(traces.named("prune.failed").size(), 1u);
  // A failed prune calls back with both a result of 0 and the error, so the error has to be tested
  // to tell it from a prune with nothing to do.
  EXPECT_EQ(failed_prune.result, 0);
  EXPECT_TRUE(failed_prune.error);
  connect_sqlite(db()).execute_script("DROP TRIGGER no_delete;");
  ASSERT_TRUE(service->prune_async(Json(30), recorder(pruned)));
  ASSERT_TRUE(service->record_usage_saving_async(ok_payload(), recorder(usage)));
  ASSERT_TRUE(testing::wait_until([&] { return pruned.done && usage.done; }));
  // The old item is the only one past 30 days, and it is still there because the blocked prune
  // before removed nothing.
  EXPECT_EQ(pruned.result, 1);
  EXPECT_EQ(usage.result["source_type"], "ptt");
  // Started only now: background prunes may run side by side, and this one
  // must not take the old item from the prune above.
  ASSERT_TRUE(service->prune_async(Json(30)));  // no callback at all
  EXPECT_TRUE(service->close(5));
}

// Whether a dictation was typed is known only after its write was queued;
// wherever the write is by then, the mark ends up on the stored item.
TEST_F(HistoryServiceTest, WhetherADictationWasTypedFollowsItsWrite) {
  // The three moments when the answer can arrive: perhaps before the write has begun, surely
  // before it can finish, and after it is done.
  enum class When { right_after_queueing, while_the_file_is_busy, after_the_write_ended };
  struct Case {
    const char* name;
    When when;
    bool typed;
    const char* reason;
  };
  const Case cases[] = {
      {"told at once, not typed", When::right_after_queueing, false, "no_keyboard_road"},
      {"told at once, typed", When::right_after_queueing, true, ""},
      {"told while another writer holds the file", When::while_the_file_is_busy, false, "no_field"},
      {"told after the write", When::after_the_write_ended, false, "paste_failed"},
  };
  auto service = make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen before the write is queued, because the delivery has to name an item that may not be
    // stored yet.
    const QString id = QStringLiteral("dictation%1").arg(++n);
    Json payload = ok_payload();
    payload["_history_record_id"] = id;
    std::atomic<bool> written{false};
    Json result;
    const auto done = [&](const Json& r, std::exception_ptr) {
      result = r;
      written = true;
    };
    sqlite3* holder = nullptr;
    if (c.when == When::while_the_file_is_busy) {
      ASSERT_EQ(sqlite3_open(QFile::encodeName(db()).constData(), &holder), SQLITE_OK);
      // Takes the write lock of the file, so the queued write cannot finish until the COMMIT
      // below. The delivery is then sure to arrive before the item exists.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(service->record_transcription_async(payload, 0, done));
    if (c.when != When::after_the_write_ended) {
      ASSERT_TRUE(service->record_delivery_async(id, c.typed, c.reason));
    }
    if (holder) {
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    ASSERT_TRUE(testing::wait_until([&] { return written.load(); }));
    ASSERT_EQ(result["id"], id.toStdString());
    if (c.when == When::after_the_write_ended) {
      // Null means not known yet, which differs from false for a dictation that was not typed.
      EXPECT_TRUE(result["typed"].is_null());
      ASSERT_TRUE(service->record_delivery_async(id, c.typed, c.reason));
    }
    // The mark is written in the background even after the item is there, so it is polled.
    // Comparing with Json(false) does not accept a null, so an unmarked item keeps the loop
    // waiting.
    ASSERT_TRUE(testing::wait_until([&] { return service->get(id)["typed"] == Json(c.typed); }));
    EXPECT_EQ(service->get(id)["not_typed_reason"], c.reason);
    EXPECT_EQ(service->get(id)["text"], "hello there");
  }
  // Told for a dictation whose write was refused, or never queued (history
  // off): nothing is stored and nothing fails.
  std::atomic<bool> refused{false};
  Json empty = ok_payload("  ");
  empty["_history_record_id"] = "refused";
  ASSERT_TRUE(service->record_transcription_async(empty, 0, [&](const Json&, std::exception_ptr) { refused = true; }));
  ASSERT_TRUE(testing::wait_until([&] { return refused.load(); }));
  // True says that the mark was taken on, not that an item was found for it.
  EXPECT_TRUE(service->record_delivery_async("refused", false, "no_field"));
  EXPECT_TRUE(service->record_delivery_async("never_written", false, "no_field"));
  EXPECT_TRUE(service->close(5));
  // One item for each of the four cases; the refused and the unknown id have created none.
  EXPECT_EQ(service->count(), 4);
  EXPECT_FALSE(service->record_delivery_async("dictation1", true, ""));  // closing
  // The refused call changed nothing: the first case had told false, and that is still what is
  // stored.
  EXPECT_EQ(service->get("dictation1")["typed"], false);
}

// ---------------------------------------------------------------- usage and queries

TEST_F(HistoryServiceTest, UsageEventsFromPayloads) {
  auto service = make();
  // A payload without ok, or with blank text, gives null and no usage event, the same rule as for
  // storing an item.
  EXPECT_TRUE(service->record_usage_saving(Json{{"text", "hi"}}).is_null());
  EXPECT_TRUE(service->record_usage_saving(Json{{"ok", true}, {"text", "  "}}).is_null());
  QString words;
  for (int i = 0; i < 120; ++i) words += "word ";
  const Json file = service->record_usage_saving(
      Json{{"ok", true}, {"text", words}, {"source_type", "file"}, {"duration_seconds", 5}});
  EXPECT_EQ(file["word_count"], 120);
  EXPECT_EQ(file["duration_seconds"], 5.0);
  // The words of a file were not dictated, so no typing time counts as saved; the same words
  // spoken live give a positive number.
  EXPECT_EQ(file["saved_seconds"], 0.0);
  const Json live = service->record_usage_saving(
      Json{{"ok", true}, {"text", words}, {"source_type", " PTT "}, {"duration_seconds", 5}});
  EXPECT_EQ(live["source_type"], "ptt");
  EXPECT_GT(live["saved_seconds"].get<double>(), 0.0);
  EXPECT_EQ(service->record_usage_saving(Json{{"ok", true}, {"text", "x y"}})["source_type"], "unknown");
  // The source language decides how Chinese is counted.
  const Json zh = service->record_usage_saving(
      Json{{"ok", true}, {"text", "你好世界"}, {"language", "en"}, {"source_language", "zh"}});
  // Four characters without spaces count as 3 words and not as 1. The first payload has en as its
  // language, so the result shows that source_language goes first; the second has language alone.
  EXPECT_EQ(zh["word_count"], 3);
  EXPECT_EQ(service->record_usage_saving(Json{{"ok", true}, {"text", "你好世界"}, {"language", "zh"}})["word_count"],
            3);
  const Json again{{"ok", true}, {"text", "same"}, {"usage_event_id", "e1"}, {"source_type", "ptt"}};
  // Sent twice with one event id, as a repeated call might do; the second must not add to the
  // totals.
  service->record_usage_saving(again);
  service->record_usage_saving(again);
  // Six events with different ids exist by now, but the file event and the three of unknown source
  // are not in the summary.
  EXPECT_EQ(service->usage_savings_summary()["event_count"], 2);  // the PTT event and e1, once
  EXPECT_GE(service->first_usage_year(), 2025);
}

TEST_F(HistoryServiceTest, QueriesForwardAndAudioPathChecksTheFile) {
  auto service = make();
  // An unknown id, an item without a recording and, further down, a recording whose file is gone
  // all give an empty path, so callers need just one test.
  EXPECT_EQ(service->audio_path("missing"), "");
  const Json plain = service->record_transcription(ok_payload("no audio"));
  EXPECT_EQ(service->audio_path(QString::fromStdString(plain["id"])), "");
  Json payload = ok_payload("with audio");
  payload["_history_audio_path"] = live_wav();
  const QString id = QString::fromStdString(service->record_transcription(payload)["id"]);
  const QString file = service->audio_path(id);
  ASSERT_FALSE(file.isEmpty());
  // Removed without telling the service. The item still names the recording, so the empty path
  // that follows comes from looking at the disk.
  QFile::remove(file);
  EXPECT_EQ(service->audio_path(id), "");
  // The stored text is in lower case, so the search has to ignore case to find it.
  EXPECT_EQ(service->list("WITH AUDIO").size(), 1u);
  EXPECT_EQ(service->rename(id, "Named")["title"], "Named");
  EXPECT_EQ(service->get(id)["title"], "Named");
  EXPECT_FALSE(service->delete_item("missing"));
  EXPECT_TRUE(service->delete_item(id));
  // Returns how many items it deleted: the one with audio is already gone, so 1 is left.
  EXPECT_EQ(service->clear(), 1);
  EXPECT_EQ(service->count(), 0);
}

TEST_F(HistoryServiceTest, DeletingAnItemRemovesItsRecording) {
  auto service = make();
  Json payload = ok_payload();
  payload["_history_audio_path"] = live_wav();
  const Json record = service->record_transcription(payload);
  ASSERT_EQ(media_files().size(), 1);
  EXPECT_TRUE(service->delete_item(QString::fromStdString(record["id"])));
  // Checked without waiting: an ordinary file is gone by the time delete_item returns, and the
  // background retries are for deletions that fail at first.
  EXPECT_TRUE(media_files().isEmpty());
}

}  // namespace
}  // namespace pv
