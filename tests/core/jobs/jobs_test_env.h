#pragma once
// Fixture of the job repository tests: a repository on a temporary database
// with a hand-driven clock, and direct SQL for arranging rows.
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "core/history/sqlite_storage.h"
#include "core/jobs/audio_file_jobs.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace pv::testing::jobs {

class JobsTest : public TempEnvTest {
 protected:
  QString db_path() const { return path("data/audio-file-jobs.db"); }

  AudioFileJobRepository& open() {
    repo = std::make_unique<AudioFileJobRepository>(db_path(), "prod", clock);
    return *repo;
  }

  // Runs statements on the database directly (no checkpoint at close,
  // which keeps the tests fast).
  ClosingConnection connection() {
    ClosingConnection c = sqlite_storage::connect_sqlite(db_path());
    sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return c;
  }
  void sql(const std::string& statement, const std::vector<SqlValue>& params = {}) {
    connection().use([&](ClosingConnection& c) { c.execute(statement, params); });
  }
  std::vector<SqlRow> rows(const std::string& statement, const std::vector<SqlValue>& params = {}) {
    return connection().use([&](ClosingConnection& c) { return c.query(statement, params); });
  }

  // A new job put straight into a status.
  QString job_in(const QString& status, const Json& extra = Json::object()) {
    Json request{{"source_value", "/media/talk.mp3"}};
    request.update(extra);
    const QString id = QString::fromStdString(repo->create(request)["id"]);
    sql("UPDATE audio_file_jobs SET status = ? WHERE id = ?", {status, id});
    return id;
  }

  // The code of the repository error fn throws, or "" when it throws none.
  static std::string error_code(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const AudioFileJobRequestError& e) {
      return e.code();
    } catch (const AudioFileJobNotFoundError& e) {
      return "not_found:" + e.code();
    }
    return "";
  }

  FakeClock clock;
  std::unique_ptr<AudioFileJobRepository> repo;
};

}  // namespace pv::testing::jobs
