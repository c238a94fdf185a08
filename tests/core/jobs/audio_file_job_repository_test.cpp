/*
 * Checks the SQLite store of the audio-file jobs: making and migrating its schema, coping with
 * damaged, locked or replaced files, and the rules for creating, queueing, listing and exporting
 * jobs. The fixture's open() builds the repository on a database in the test's data folder. Tests
 * act through the repository, or go round it with raw SQL to plant states they need. Migration and
 * recovery happen on opening, so several tests close the repository, change the file and open it
 * again; the last two change it under a repository that stays open.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <array>
#include <atomic>

#include "core/config/runtime_settings.h"
#include "jobs_test_env.h"
#include "support/planted_kinds.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace audio_file_jobs;
using testing::jobs::JobsTest;

// A VFS over the default one that counts every sync of every file. The
// database, its journal and its write-ahead log each come with methods of
// their own kind, so each kind gets its own counting copy.
struct SyncCounter {
  static constexpr std::size_t KINDS = 4;
  // Static because the xOpen and xSync callbacks are plain C functions that carry no SyncCounter
  // object. All counters would therefore share this state, so use one at a time.
  static inline std::atomic<int> syncs{0};
  static inline sqlite3_vfs* real = nullptr;
  static inline std::array<const sqlite3_io_methods*, KINDS> real_methods{};
  static inline std::array<sqlite3_io_methods, KINDS> counting_methods{};
  // SQLite keeps the address of this object from registration on, so it must stay in place until
  // the destructor unregisters it.
  sqlite3_vfs vfs{};

  // Counts the call, then hands it to the real sync of the same kind of file. The kind is known
  // from the address of the method table that xOpen gave the file.
  static int counting_sync(sqlite3_file* f, int sync_flags) {
    ++syncs;
    for (std::size_t i = 0; i < KINDS; ++i)
      if (f->pMethods == &counting_methods[i]) return real_methods[i]->xSync(f, sync_flags);
    // No table matched, so there is no real sync to call. An I/O error makes the commit fail
    // instead of passing for synced.
    return SQLITE_IOERR_FSYNC;
  }

  SyncCounter() {
    real = sqlite3_vfs_find(nullptr);
    // Starts as a copy of the default VFS, so whatever is not replaced below behaves as before.
    vfs = *real;
    vfs.zName = "sync-counter";
    // The lambda captures nothing, which it needs in order to convert to the C function pointer;
    // it reaches the default VFS through the static real.
    vfs.xOpen = [](sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
      const int rc = real->xOpen(real, name, file, flags, out);
      // After a failed open, or when pMethods was left null, there is no method table to copy, so
      // the result goes back unchanged.
      if (rc != SQLITE_OK || !file->pMethods) return rc;
      for (std::size_t i = 0; i < KINDS; ++i) {
        // A free slot takes a new kind: the real table is remembered and copied, and only xSync
        // differs in the copy. Slots fill from the front, so a known kind is found before a free
        // slot is reached. If the database took slot 0, a log with another table passes slot 0 and
        // takes slot 1, and a second database file ends at slot 0 again.
        if (!real_methods[i]) {
          real_methods[i] = file->pMethods;
          counting_methods[i] = *file->pMethods;
          counting_methods[i].xSync = &counting_sync;
        }
        if (real_methods[i] == file->pMethods) {
          // From here SQLite calls the file's methods through the counting copy. The copy is
          // static, so it is still there for as long as the file is open.
          file->pMethods = &counting_methods[i];
          break;
        }
      }
      return rc;
    };
    // Made the default, so that connections which name no VFS are counted too.
    sqlite3_vfs_register(&vfs, /*makeDflt=*/1);
  }
  ~SyncCounter() { sqlite3_vfs_unregister(&vfs); }
};

class RepositoryTest : public JobsTest {
 protected:
  QStringList corrupt_copies() { return QDir(path("data")).entryList({"audio-file-jobs.db.corrupt-*"}, QDir::Files); }
  std::int64_t user_version() { return rows("PRAGMA user_version")[0][0].to_int(); }
  QStringList index_names() {
    QStringList out;
    // The name filter leaves out the index that SQLite makes by itself for the text primary key.
    for (const SqlRow& r :
         rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"))
      out << r[0].to_text();
    return out;
  }
  QStringList column_names() {
    QStringList out;
    // Field 1 of each table_info row is the column's name; field 0 is its position.
    for (const SqlRow& r : rows("PRAGMA table_info(audio_file_jobs)")) out << r[1].to_text();
    return out;
  }
  // Writes a database as version 1 had it: without sort_order and checkpoint_json, and with two
  // indexes whose names the current schema no longer has. Of its three jobs, j2 is left at
  // transcribing, as if the program had stopped in the middle of it.
  void make_v1_database() {
    QDir().mkpath(path("data"));
    sqlite_storage::connect_sqlite(db_path()).use([](ClosingConnection& c) {
      c.execute_script(
          "CREATE TABLE audio_file_jobs (id TEXT PRIMARY KEY, source_type TEXT NOT NULL, source_value TEXT NOT NULL,"
          " source_name TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, stage TEXT NOT NULL DEFAULT '',"
          " progress INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, started_at TEXT NOT NULL DEFAULT '',"
          " updated_at TEXT NOT NULL, completed_at TEXT NOT NULL DEFAULT '', export_format TEXT NOT NULL DEFAULT 'txt',"
          " duration_seconds REAL NOT NULL DEFAULT 0, error_code TEXT NOT NULL DEFAULT '',"
          " error_message TEXT NOT NULL DEFAULT '', retry_count INTEGER NOT NULL DEFAULT 0,"
          " result_json TEXT NOT NULL DEFAULT '{}');"
          "CREATE INDEX idx_audio_file_jobs_queue ON audio_file_jobs(status);"
          "CREATE INDEX idx_audio_file_jobs_updated ON audio_file_jobs(updated_at);"
          "PRAGMA user_version = 1;");
      for (const char* id : {"j1", "j2", "j3"})
        c.execute(
            "INSERT INTO audio_file_jobs (id, source_type, source_value, status, progress, started_at, created_at, "
            "updated_at) VALUES (?, 'file', '/a.wav', ?, 40, 'started', 'c', 'u')",
            {id, std::string(id) == "j2" ? "transcribing" : "queued"});
    });
  }
};

TEST_F(RepositoryTest, DefaultPathFollowsTheEnvironment) {
  // The environment name is trimmed and its case ignored, and an empty one counts as prod; dev and
  // staging share the other file.
  const QString local = runtime_settings::get_user_data_dir(true);
  for (const char* env : {"prod", " Prod ", ""})
    EXPECT_EQ(AudioFileJobRepository::default_path(env), QDir(local).filePath("audio-file-jobs.db")) << env;
  for (const char* env : {"dev", "staging"})
    EXPECT_EQ(AudioFileJobRepository::default_path(env), QDir(local).filePath("audio-file-jobs.dev.db")) << env;

  // The working folder is put back before path() is read, so the relative path must have been
  // resolved once, when the repository was made. Otherwise the store would move whenever the
  // working folder changes.
  const QString previous = QDir::currentPath();
  QDir::setCurrent(root());
  AudioFileJobRepository relative("nested/folder/jobs.db", "prod", clock);
  QDir::setCurrent(previous);
  EXPECT_EQ(relative.path(), path("nested/folder/jobs.db"));
  EXPECT_TRUE(QFileInfo(relative.path()).isFile());
  // The folder for captures takes its name from the database file: jobs.db gives jobs-captures
  // beside it.
  EXPECT_EQ(relative.capture_sources_dir(), path("nested/folder/jobs-captures"));
}

TEST_F(RepositoryTest, NewDatabaseHasTheWholeSchema) {
  open();
  EXPECT_EQ(user_version(), 4);
  EXPECT_EQ(rows("PRAGMA journal_mode")[0][0].to_text(), "wal");
  EXPECT_EQ(column_names(), (QStringList{"id", "source_type", "source_value", "source_name", "status", "stage",
                                         "progress", "created_at", "started_at", "updated_at", "completed_at",
                                         "export_format", "duration_seconds", "error_code", "error_message",
                                         "retry_count", "result_json", "sort_order", "checkpoint_json"}));
  EXPECT_EQ(index_names(), (QStringList{"idx_audio_file_jobs_queue_order", "idx_audio_file_jobs_sort_order"}));
  EXPECT_FALSE(repo->recovered_from_corruption());
  // Compaction depends on need: a fresh database gives it nothing to do, and it says so.
  EXPECT_EQ(repo->compact_if_needed()["compacted"], false);
}

// Each commit reaches the disk: a finished segment lost to a power cut
// would be recognised (and paid for) again.
TEST_F(RepositoryTest, EveryCommitIsSynced) {
  // Registered before open(), because a connection keeps the VFS it was opened with; one opened
  // earlier would not be counted.
  SyncCounter counter;
  open();
  const QString id = QString::fromStdString(repo->create(Json{{"source_value", "/a.wav"}})["id"]);
  // Read after the job is created, so the syncs for the schema and for create() stay out of the
  // difference.
  const int before = SyncCounter::syncs.load();
  // Each commit changes the row (a new job exports as txt): one that changes
  // nothing writes nothing, so has nothing to sync.
  for (int i = 0; i < 3; ++i) repo->update_options(id, i % 2 ? "txt" : "srt");
  // The loop writes srt, txt and srt over a row that starts as txt, so all three commits are real
  // changes. The check is for at least 3, since one commit may sync more than one file.
  EXPECT_GE(SyncCounter::syncs.load() - before, 3);
  // Closes the database while the counting VFS is still registered: counter is a local and goes at
  // the end of the test, before the fixture's own members.
  repo.reset();
}

TEST_F(RepositoryTest, OlderSchemasMigrateAndRunningJobsBecomeInterrupted) {
  make_v1_database();
  open();
  EXPECT_EQ(user_version(), 4);
  EXPECT_EQ(index_names(), (QStringList{"idx_audio_file_jobs_queue_order", "idx_audio_file_jobs_sort_order"}));
  // Jobs from before sort_order existed keep their old order, because each takes its rowid as its
  // place: 1, 2 and 3 here.
  const auto sorted = rows("SELECT id, sort_order, rowid FROM audio_file_jobs ORDER BY rowid");
  ASSERT_EQ(sorted.size(), 3u);
  for (const SqlRow& r : sorted) EXPECT_EQ(r[1].to_int(), r[2].to_int());

  // Only j2 was running, so only j2 becomes interrupted on opening. Its progress of 40 and its
  // start time are kept, and the queued j1 stays queued.
  const Json cut_off = repo->get("j2");
  EXPECT_EQ(cut_off["status"], "interrupted");
  EXPECT_EQ(cut_off["stage"], "");
  EXPECT_EQ(cut_off["error_code"], "app_interrupted");
  EXPECT_EQ(cut_off["progress"], 40);
  EXPECT_EQ(cut_off["started_at"], "started");
  EXPECT_EQ(repo->get("j1")["status"], "queued");
  EXPECT_EQ(repo->get("j1")["checkpoint"], Json::object());

  // A version-2 file that already has checkpoint_json is not altered twice.
  sql("PRAGMA user_version = 2");
  // The version now says 2 while the columns are those of version 4. Migration has to look for the
  // column itself, since adding checkpoint_json a second time would be an SQL error.
  repo.reset();
  open();
  EXPECT_EQ(user_version(), 4);
  EXPECT_EQ(column_names().count("checkpoint_json"), 1);
}

// A file from a newer schema must be refused without a single byte changed, so that the program
// which wrote it can still use it.
TEST_F(RepositoryTest, NewerSchemaIsRefusedAndLeftUntouched) {
  open();
  repo->create(Json{{"source_value", "/a.wav"}});
  repo.reset();
  // One above the supported 4, the smallest version that must be refused.
  sql("PRAGMA user_version = 5");
  rows("PRAGMA wal_checkpoint(TRUNCATE)");  // the whole database in the file
  QFile f(db_path());
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray before = f.readAll();
  f.close();
  try {
    open();
    FAIL() << "opened a newer schema";
  } catch (const UnsupportedSchemaVersionError& e) {
    EXPECT_EQ(e.database(), "audio-file jobs");
    EXPECT_EQ(e.found(), 5);
    EXPECT_EQ(e.supported(), 4);
  }
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  // A newer schema is not damage, so the file must not be renamed as a corrupt copy even though
  // opening it fails.
  EXPECT_TRUE(corrupt_copies().isEmpty());
}

TEST_F(RepositoryTest, CorruptDatabaseIsSetAsideAndStartedAfresh) {
  // 64 KiB of random bytes do not begin with SQLite's file header, so SQLite reports that the file
  // is not a database.
  QByteArray noise(64 * 1024, '\0');
  for (char& b : noise) b = static_cast<char>(QRandomGenerator::global()->generate());
  write_file("data/audio-file-jobs.db", noise);
  // Set up before open(), since the recovery is traced while the repository is being opened.
  testing::TraceCapture traces;
  open();
  const auto recovered = traces.named("audio_jobs.corruption_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].component, "storage");
  EXPECT_EQ(recovered[0].payload["database"], "audio_jobs");
  EXPECT_EQ(recovered[0].error_type, "DatabaseError");
  EXPECT_TRUE(repo->recovered_from_corruption());
  EXPECT_EQ(corrupt_copies().size(), 1) << corrupt_copies().join(",").toStdString();
  EXPECT_EQ(user_version(), 4);
  EXPECT_EQ(repo->list(), Json::array());
  // The new database must also take and return jobs, not merely open.
  repo->create(Json{{"source_value", "/a.wav"}});
  EXPECT_EQ(repo->list().size(), 1u);
}

TEST_F(RepositoryTest, BusyDatabaseFailsWithoutBeingSetAside) {
  open();
  // The repository's own connection is closed first, so that the lock taken next meets nothing but
  // the new open().
  repo.reset();
  // Another process holds the write lock beyond the 5 s busy wait.
  auto holder = sqlite_storage::connect_sqlite(db_path());
  holder.execute_script("BEGIN EXCLUSIVE");
  QElapsedTimer timer;
  timer.start();
  try {
    open();
    FAIL() << "opened a locked database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
  }
  // Set a little under the 5 s wait to allow for timer differences. It shows that open() waited
  // for the lock and did not give up at once.
  EXPECT_GE(timer.elapsed(), 4500);
  holder.close();
  // A lock passes, damage does not: setting the file aside here would take away a database that
  // someone else is using.
  EXPECT_TRUE(corrupt_copies().isEmpty());
}

TEST_F(RepositoryTest, CreateNormalisesTheRequest) {
  open();
  const Json job = repo->create(Json{{"source_value", "  /media/talk.mp3 "}});
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["export_format"], "txt");
  EXPECT_EQ(job["source_name"], "");
  EXPECT_EQ(job["duration_seconds"], 0.0);
  EXPECT_EQ(job["sort_order"], 1);
  EXPECT_EQ(job["created_at"], job["updated_at"]);
  // The fixture's clock stands still until a test advances it, so both times are this exact value.
  EXPECT_EQ(job["created_at"], "2025-01-31T00:00:00+00:00");
  EXPECT_EQ(job["retry_count"], 0);
  EXPECT_EQ(job["result"], Json::object());
  EXPECT_EQ(job["has_checkpoint"], false);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(job["id"])).hasMatch());
  EXPECT_EQ(job["source_value"], "/media/talk.mp3");

  // A given id is kept with its case. The name is trimmed and cut from 300 to 240 characters, the
  // status is trimmed and put in lower case, and the duration, given as text, is rounded to three
  // places: 12.34567 becomes 12.346.
  const Json named = repo->create(Json{{"source_value", "/b"},
                                       {"id", "My-Own-ID"},
                                       {"source_name", "  " + std::string(300, 'n') + " "},
                                       {"initial_status", " READY "},
                                       {"export_format", "PDF"},
                                       {"duration_seconds", "12.34567"}});
  EXPECT_EQ(named["id"], "My-Own-ID");
  EXPECT_EQ(named["source_name"], std::string(240, 'n'));
  EXPECT_EQ(named["status"], "ready");
  EXPECT_EQ(named["export_format"], "pdf");  // stored as given; options refuse it later
  EXPECT_EQ(named["duration_seconds"], 12.346);
  EXPECT_EQ(named["sort_order"], 2);
  // Without a format argument the stored one is checked, and the "pdf" accepted at creation is
  // refused here.
  EXPECT_EQ(error_code([&] { repo->update_options("My-Own-ID"); }), "audio_file_job_export_format_invalid");

  EXPECT_EQ(error_code([&] { repo->create(Json{{"source_value", "   "}}); }), "empty_source");
  // A null request is treated like one without a source, and gives the same code as a blank
  // source.
  EXPECT_EQ(error_code([&] { repo->create(Json()); }), "empty_source");
  EXPECT_EQ(error_code([&] {
              repo->create(Json{{"source_value", "/c"}, {"initial_status", "preparing"}});
            }),
            "audio_file_job_invalid_initial_status");
  // A used id breaks the primary key, so creation throws and does not replace the first job; the
  // list stays at two.
  EXPECT_THROW(repo->create(Json{{"source_value", "/c"}, {"id", "My-Own-ID"}}), DatabaseError);
  EXPECT_EQ(repo->list().size(), 2u);

  // Sort orders climb above the highest row, also after a deletion.
  const Json third = repo->create(Json{{"source_value", "/d"}});
  EXPECT_EQ(third["sort_order"], 3);
  repo->delete_job(QString::fromStdString(third["id"]));
  // The next place is the highest one present plus 1. With 1 and 2 left after the deletion, 3 is
  // given out again.
  EXPECT_EQ(repo->create(Json{{"source_value", "/e"}})["sort_order"], 3);
}

TEST_F(RepositoryTest, QueueingKeepsThePlaceAndCheckpoint) {
  open();
  const QString id = job_in("ready");
  // Plants what an earlier run could have left behind, to show what queueing clears and what it
  // keeps: progress, error and result go, while checkpoint, retry count and place stay.
  sql("UPDATE audio_file_jobs SET checkpoint_json = '{\"completed\":[]}', retry_count = 2, error_code = 'x', "
      "result_json = '{\"text\":\"old\"}', progress = 30 WHERE id = ?",
      {id});
  EXPECT_TRUE(repo->queue_ready_job(id));
  Json job = repo->get(id);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["progress"], 0);
  EXPECT_EQ(job["error_code"], "");
  EXPECT_EQ(job["result"], Json::object());
  // A job already queued, an unknown id and an empty id all return false without throwing.
  // unqueue_job() below differs: it throws when the job is not queued.
  EXPECT_FALSE(repo->queue_ready_job(id));
  EXPECT_FALSE(repo->queue_ready_job("no-such-id"));
  EXPECT_FALSE(repo->queue_ready_job(""));

  job = repo->unqueue_job(id);
  EXPECT_EQ(job["status"], "ready");
  EXPECT_EQ(job["checkpoint"], (Json{{"completed", Json::array()}}));
  EXPECT_EQ(job["retry_count"], 2);
  EXPECT_EQ(job["sort_order"], 1);
  EXPECT_EQ(error_code([&] { repo->unqueue_job(id); }), "audio_file_job_not_queued");
  EXPECT_EQ(error_code([&] { repo->unqueue_job("no-such-id"); }), "audio_file_job_not_queued");
}

TEST_F(RepositoryTest, ExportOptions) {
  open();
  const QString id = job_in("completed");
  // Moves the clock past the creation time, so the update time checked at the end can only come
  // from update_options().
  clock.advance(5);
  struct Case {
    // No format and an empty format differ: nullopt keeps what is stored, while "" sets txt. The
    // cases run in order on one job, so the nullopt case finds the docx of the case before it.
    std::optional<QString> format;
    std::string stored;  // or the error code
  } cases[] = {{"SRT", "srt"},
               {"", "txt"},
               {" Docx ", "docx"},
               {std::nullopt, "docx"},
               {"pdf", "audio_file_job_export_format_invalid"}};
  for (const Case& c : cases) {
    const std::string code = error_code([&] { repo->update_options(id, c.format); });
    // The field stored holds either a format or an error code; codes are told apart by their
    // common prefix.
    if (c.stored.rfind("audio_file_job", 0) == 0) {
      EXPECT_EQ(code, c.stored);
    } else {
      EXPECT_EQ(code, "");
      EXPECT_EQ(repo->get(id)["export_format"], c.stored);
    }
  }
  const Json job = repo->get(id);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["updated_at"], "2025-01-31T00:00:05+00:00");
  EXPECT_EQ(error_code([&] { repo->update_options("missing", "srt"); }), "not_found:audio_file_job_not_found");
  EXPECT_EQ(error_code([&] { repo->get(""); }), "not_found:audio_file_job_not_found");
}

TEST_F(RepositoryTest, ListShowsUnfinishedJobsThenTheNewestFinished) {
  open();
  std::vector<QString> finished;
  for (int i = 0; i < 10; ++i) {
    finished.push_back(job_in("completed"));
    // arg() pads the seconds to two digits, so i = 7 gives 00:00:07. Without the padding the times
    // would not all have the same length and form.
    sql("UPDATE audio_file_jobs SET completed_at = ? WHERE id = ?",
        {QString("2025-01-31T00:00:%1+00:00").arg(i, 2, 10, QChar('0')), finished.back()});
  }
  // An interrupted job has no completion time: its update time places it.
  const QString interrupted = job_in("interrupted");
  sql("UPDATE audio_file_jobs SET updated_at = '2025-01-31T00:00:05+00:00' WHERE id = ?", {interrupted});
  const QString queued_late = job_in("queued");
  const QString ready = job_in("ready");
  const QString running = job_in("transcribing");
  sql("UPDATE audio_file_jobs SET sort_order = 0 WHERE id = ?", {queued_late});
  sql("UPDATE audio_file_jobs SET checkpoint_json = '{\"a\":1}', result_json = '{\"text\":\"t\"}' WHERE id = ?",
      {running});
  // A job of another source type, which list() must leave out: 10 completed, 1 interrupted and 3
  // unfinished jobs make the 14 counted below.
  sql("INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at, sort_order) "
      "VALUES ('meeting', 'meeting', '/m', 'queued', 'c', 'u', 99)");

  auto ids = [](const Json& jobs) {
    std::vector<QString> out;
    for (const Json& j : jobs) out.push_back(QString::fromStdString(j["id"]));
    return out;
  };
  // Unfinished jobs come first in their sort order and use up part of the limit: 5 leaves room for
  // the two newest finished ones.
  EXPECT_EQ(ids(repo->list(5)), (std::vector<QString>{queued_late, ready, running, finished[9], finished[8]}));
  const Json all = repo->list();
  EXPECT_EQ(all.size(), 14u);
  // Placed at 5 s, ahead of the job completed at 5 s because it came later.
  EXPECT_EQ(ids(all)[3 + 4], interrupted);
  // The finished jobs start at index 3 with finished[9]. That puts finished[6] at 3 + 3, the
  // interrupted job at 3 + 4 and finished[5] at 3 + 5.
  EXPECT_EQ(ids(all)[3 + 5], finished[5]);
  // A listed job has only a flag for its checkpoint, and its checkpoint and result are empty
  // objects even when the row holds both. The stored result comes from get().
  const Json listed_running = all[2];
  EXPECT_EQ(listed_running["has_checkpoint"], true);
  EXPECT_EQ(listed_running["checkpoint"], Json::object());
  EXPECT_EQ(listed_running["result"], Json::object());
  EXPECT_EQ(repo->get(running)["result"], (Json{{"text", "t"}}));

  // Zero, no limit and 5000 all give the 14 rows. With -3 or 1 the three unfinished jobs still
  // appear, since the limit cuts finished jobs alone.
  struct Limit {
    std::optional<std::int64_t> limit;
    size_t count;
  } limits[] = {{0, 14}, {std::nullopt, 14}, {5000, 14}, {-3, 3}, {1, 3}};
  for (const Limit& l : limits) EXPECT_EQ(repo->list(l.limit).size(), l.count);

  // Equal completion times: the later-inserted job first.
  sql("UPDATE audio_file_jobs SET completed_at = '2025-02-01T00:00:00+00:00' WHERE id IN (?, ?)",
      {finished[0], finished[1]});
  EXPECT_EQ(ids(repo->list(5)), (std::vector<QString>{queued_late, ready, running, finished[1], finished[0]}));
}

TEST_F(RepositoryTest, ListHasNoLimitForUnfinishedJobs) {
  open();
  job_in("completed");
  connection().use([](ClosingConnection& c) {
    // Rows go in backwards, from q300 with place 301 to q1 with place 2, so a rising list can only
    // come from sort_order and not from the order of insertion.
    for (int i = 300; i >= 1; --i)
      c.execute(
          "INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at, "
          "sort_order) VALUES (?, 'file', '/a', 'queued', 'c', 'u', ?)",
          {QString("q%1").arg(i), i + 1});
  });
  const Json jobs = repo->list();
  // All 300 queued jobs appear and the completed one does not: they use up the default limit
  // without being cut by it.
  ASSERT_EQ(jobs.size(), 300u);
  // Place 1 went to the completed job, so index 0 must hold 2 and index 299 must hold 301.
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]["sort_order"], static_cast<int>(i + 2));
}

TEST_F(RepositoryTest, PendingWork) {
  open();
  EXPECT_FALSE(repo->has_pending_work());
  // None of these counts as pending: a ready job has not been queued yet, and the other four are
  // no longer running.
  for (const char* status : {"ready", "completed", "failed", "interrupted", "canceled"}) job_in(status);
  sql("INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at) "
      "VALUES ('m', 'meeting', '/m', 'queued', 'c', 'u')");
  EXPECT_FALSE(repo->has_pending_work());
  for (const char* status : {"queued", "preparing", "transcribing"}) {
    const QString id = job_in(status);
    EXPECT_TRUE(repo->has_pending_work()) << status;
    // Canceled so that the next status is tested alone; a job left queued would keep the answer
    // true for the rest of the loop.
    repo->cancel(id);
  }
}

// Something planted at the database's names is moved aside, unchanged, for
// the user's notice, and jobs are kept in a fresh database; random bytes at
// the database are kept aside as damage.
TEST_F(JobsTest, WhatIsPlantedAtTheDatabasesNamesIsSetAsideAndJobsAreKept) {
  using testing::Planted;
  struct Case {
    // Added to the database's path: empty for the database itself, otherwise the ending of a file
    // that SQLite keeps beside it.
    const char* suffix;
    std::optional<Planted> kind;  // none: random bytes
  };
  // The case without a kind is tried at the database only; after it, each of the four names is
  // combined with each planted kind.
  std::vector<Case> cases{{"", std::nullopt}};
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    for (const Planted kind : testing::ALL_PLANTED) cases.push_back({suffix, kind});
  // Root can read a file whatever its mode, so MODE_000 does not shut out a test run as root, and
  // that case is judged differently below.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("audio-file-jobs.db") + c.suffix + " as " +
                 (c.kind ? testing::planted_name(*c.kind) : "random bytes"));
    // Closed before its folder is deleted, so that no connection from the previous case still
    // holds the files.
    repo.reset();
    QDir(path("data")).removeRecursively();
    posix_file::take_set_aside();
    const QString name = db_path() + c.suffix;
    if (c.kind)
      ASSERT_TRUE(testing::plant(name, *c.kind));
    else
      write_file(name, QByteArray(8192, '\x5a'));
    ASSERT_NO_THROW(open());
    const QString id = QString::fromStdString(repo->create(Json{{"source_value", "/a.wav"}})["id"]);
    EXPECT_TRUE(repo->get(id).is_object());
    // Readable to root after all, or no database: kept aside as damage.
    if (!c.kind || (*c.kind == Planted::MODE_000 && root)) {
      // The std::string makes this a comparison of text; == between two char pointers would
      // compare addresses. Only the database itself is looked for under the corrupt name.
      if (c.suffix == std::string()) {
        EXPECT_EQ(QDir(path("data")).entryList({"audio-file-jobs.db.corrupt-*"}, QDir::Files).size(), 1);
      }
      continue;
    }
    testing::expect_set_aside_as_planted(name, *c.kind);
  }
}

// Something that takes the place of the database or a file beside it while
// the program runs is moved aside and told the same way, and the next job
// goes into a database made again.
TEST_F(JobsTest, WhatTakesTheDatabasesPlaceDuringARunIsSetAsideAndJobsGoOn) {
  for (const char* suffix : {"", "-wal", "-shm"})
    for (const testing::PlantedKind& planted : testing::PLANTED_KINDS) {
      SCOPED_TRACE(std::string("audio-file-jobs.db") + suffix + " as " + planted.label);
      repo.reset();
      QDir(path("data")).removeRecursively();
      open();
      // Creating and reading a job first makes sure that the database is already in use when its
      // place is taken.
      const QString before = QString::fromStdString(repo->create(Json{{"source_value", "/a.wav"}})["id"]);
      ASSERT_TRUE(repo->get(before).is_object());
      posix_file::take_set_aside();
      const QString name = db_path() + suffix;
      ASSERT_TRUE(testing::plant(name, planted.kind));
      QString id;
      // Unlike in the test above, open() is not called again: the repository in use has to notice
      // the change within create() and recover by itself.
      ASSERT_NO_THROW(id = QString::fromStdString(repo->create(Json{{"source_value", "/b.wav"}})["id"]));
      EXPECT_TRUE(repo->get(id).is_object());
      // Moved aside and recorded for the notice that tells the user.
      testing::expect_set_aside_as_planted(name, planted.kind);
    }
}

// The database replaced by another file or removed while an import runs:
// the next job goes into a database made again, and the job in flight is
// still there with its state.
TEST_F(JobsTest, ADatabaseReplacedOrRemovedDuringARunIsMadeAgainWithItsJobs) {
  struct Case {
    const char* name;
    // Gets the database's path and changes the file while the repository has it open.
    std::function<void(const QString& db)> change;
  };
  const std::vector<Case> cases = {
      {"replaced by random bytes",
       [](const QString& db) {
         const QString other = db + ".new";
         QFile file(other);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write(QByteArray(8192, '\x5a'));
         file.close();
         // rename() puts the new file in place in one step. The name then leads to the new file,
         // while a connection opened before still holds the old one.
         ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(db).constData()), 0);
       }},
      {"replaced by another store",
       [](const QString& db) {
         const QString other = db + ".new";
         // This is a sound SQLite file that merely lacks the jobs table, so a check for damage
         // alone would not show that it is the wrong one.
         sqlite_storage::connect_sqlite(other).execute_script("CREATE TABLE notes (body TEXT);");
         ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(db).constData()), 0);
       }},
      {"removed", [](const QString& db) { ASSERT_TRUE(QFile::remove(db)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.reset();
    QDir(path("data")).removeRecursively();
    open();
    const QString running = job_in("transcribing");
    ASSERT_EQ(repo->get(running)["status"], "transcribing");
    c.change(db_path());
    QString next;
    ASSERT_NO_THROW(next = QString::fromStdString(repo->create(Json{{"source_value", "/b.wav"}})["id"]));
    EXPECT_TRUE(repo->get(next).is_object());
    // The running job must be in the new database too, and still transcribing. Making the database
    // again during a run must not turn it into an interrupted job, as opening an old file does
    // with j2 in the migration test.
    EXPECT_EQ(repo->get(running)["status"], "transcribing");
  }
}

}  // namespace
}  // namespace pv
