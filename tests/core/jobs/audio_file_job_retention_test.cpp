/*
 * Checks which finished jobs the repository prunes and which recordings on disk go with them. The
 * fixture inserts finished rows straight into the table, so a test sets their order and number
 * without running an operation that prunes. Pruning is then triggered by a direct call, by
 * reopening the store or by a job's ending, and the surviving rows and files are compared with the
 * limit of 200. The last test covers the rule that decides whether a file counts as a preserved
 * capture, and how discarding one behaves.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "jobs_test_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using testing::jobs::JobsTest;

class RetentionTest : public JobsTest {
 protected:
  // A finished job completed at the given second; a preserved capture (with
  // its recording on disk) when capture is set.
  QString finished(ClosingConnection& c, const char* status, int second, bool capture = false) {
    // Ids are the counter as 32 lowercase hex digits, zero-padded: the tenth job ends in "0a". A
    // shorter or uppercase id would not be recognised as a capture.
    const QString id = QString("%1").arg(++_counter, 32, 16, QChar('0'));
    QString source = "/media/file.mp3";
    if (capture) {
      source = QDir(repo->capture_sources_dir()).filePath(id + ".wav");
      write_file(source, "RIFF");
    }
    c.execute(
        "INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at, "
        "completed_at, sort_order) VALUES (?, 'file', ?, ?, ?, ?, ?, ?)",
        {id, source, status, stamp(second), stamp(second), stamp(second), _counter});
    return id;
  }
  // Turns seconds after midnight into a fixed-width ISO time, so text order is time order: 253
  // gives 00:04:13. Seconds must stay below 86400, as the day never changes.
  static QString stamp(int second) {
    return QString("2025-01-31T%1:%2:%3+00:00")
        .arg(second / 3600, 2, 10, QChar('0'))
        .arg(second / 60 % 60, 2, 10, QChar('0'))
        .arg(second % 60, 2, 10, QChar('0'));
  }
  std::int64_t count() { return rows("SELECT COUNT(*) FROM audio_file_jobs")[0][0].to_int(); }
  bool exists(const QString& id) { return !rows("SELECT 1 FROM audio_file_jobs WHERE id = ?", {id}).empty(); }
  QString recording(const QString& id) { return QDir(repo->capture_sources_dir()).filePath(id + ".wav"); }

 private:
  // Gives both id and sort_order; it is raised before use, so neither repeats within a test.
  int _counter = 0;
};

TEST_F(RetentionTest, KeepsTheNewest200AndRemovesExpiredRecordings) {
  open();
  std::vector<QString> ids;
  // The oldest ten are preserved captures: four failed (spared, uncounted),
  // six completed (pruned with their recordings).
  connection().use([&](ClosingConnection& c) {
    // Seconds follow the index, so ids[0] is the oldest and a lower index always means pruned
    // earlier.
    for (int i = 0; i < 10; ++i) ids.push_back(finished(c, i < 4 ? "failed" : "completed", i, true));
    for (int i = 10; i < 254; ++i) ids.push_back(finished(c, i % 2 ? "completed" : "canceled", i));
  });
  const QString queued = job_in("queued");
  ASSERT_EQ(count(), 255);

  // Of 254 finished jobs the four failed captures do not count, which leaves 250; the 50 oldest of
  // those are ids 4 to 53.
  EXPECT_EQ(repo->prune_terminal_jobs(), 50);  // 250 eligible, 200 kept
  EXPECT_EQ(count(), 205);
  EXPECT_TRUE(exists(queued));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(exists(ids[i]));
    EXPECT_TRUE(QFileInfo::exists(recording(ids[i])));
  }
  for (int i = 4; i < 54; ++i) EXPECT_FALSE(exists(ids[i])) << i;
  for (int i = 4; i < 10; ++i) EXPECT_FALSE(QFileInfo::exists(recording(ids[i])));
  for (int i = 54; i < 254; ++i) EXPECT_TRUE(exists(ids[i])) << i;

  EXPECT_EQ(repo->prune_terminal_jobs(), 0);
  EXPECT_EQ(repo->prune_terminal_jobs(0), 200);
  EXPECT_EQ(count(), 5);  // the spared captures and the queued job

  // Once a spared capture completes, it is pruned like any other job.
  sql("UPDATE audio_file_jobs SET status = 'completed' WHERE id = ?", {ids[0]});
  // A negative limit keeps nothing, like 0. Only ids[0] is eligible now, hence 1.
  EXPECT_EQ(repo->prune_terminal_jobs(-7), 1);
  EXPECT_FALSE(QFileInfo::exists(recording(ids[0])));
  EXPECT_TRUE(QFileInfo::exists(recording(ids[1])));
}

TEST_F(RetentionTest, ConstructionPrunesAndEndingsPrune) {
  open();
  connection().use([&](ClosingConnection& c) {
    for (int i = 0; i < 203; ++i) finished(c, "completed", i);
  });
  // With an empty completed_at and an updated_at on the day before, this row counts as older than
  // the 203 others, so it goes first.
  sql("INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at, completed_at) "
      "VALUES ('meeting', 'meeting', '/m', 'completed', 'c', '2025-01-30T00:00:00+00:00', '')");
  // Destroying and reopening the repository runs the pruning of construction: 204 finished rows
  // become 200.
  repo.reset();
  open();
  EXPECT_EQ(count(), 200);
  EXPECT_FALSE(exists("meeting"));  // other source types are pruned alike

  const QString running = job_in("transcribing");
  // The other jobs ended up to 202 seconds after midnight. Without the extra day this one would
  // end among the oldest and could be pruned by its own failure.
  clock.advance(86400);
  repo->fail(running, "boom");
  EXPECT_EQ(count(), 200);
  EXPECT_TRUE(exists(running));  // the newest stays
}

TEST_F(RetentionTest, PreservedCaptureIsRecognisedByIdAndPath) {
  open();
  const QString dir = repo->capture_sources_dir();
  EXPECT_EQ(dir, path("data/audio-file-jobs-captures"));
  const QString id(32, 'a');
  // A path counts only if, once cleaned, it lies in the captures folder and is named after the
  // job's own id, which must be exactly 32 characters in lowercase hex. The cleaned path is
  // returned, otherwise an empty string.
  struct Case {
    QString id;
    QString source;
    bool capture;
  } cases[] = {
      {id, dir + "/" + id + ".wav", true},
      {id, dir + "//sub/../" + id + ".wav", true},
      {id.toUpper(), dir + "/" + id.toUpper() + ".wav", false},
      {QString(31, 'a'), dir + "/" + QString(31, 'a') + ".wav", false},
      {QString(33, 'a'), dir + "/" + QString(33, 'a') + ".wav", false},
      {id, dir + "/" + QString(32, 'b') + ".wav", false},
      {id, dir + "/" + id.toUpper() + ".WAV", false},  // Linux names are case-sensitive
      {id, "/media/file.mp3", false},
      {id, "", false},
  };
  for (const Case& c : cases) {
    const Json job{{"id", c.id.toStdString()}, {"source_value", c.source.toStdString()}};
    EXPECT_EQ(repo->capture_source_path(job), c.capture ? QDir::cleanPath(c.source) : QString())
        << c.id.toStdString() << " " << c.source.toStdString();
  }

  // Discarding: a missing file is quiet; a file that cannot be removed stays.
  const QString file = write_file(dir + "/" + id + ".wav", "RIFF");
  const QString other = write_file(dir + "/" + id.toUpper() + ".wav", "RIFF");
  // The uppercase id fails the capture rule, so the file stays although the job points right at
  // it.
  repo->discard_capture_source(Json{{"id", id.toUpper().toStdString()}, {"source_value", other.toStdString()}});
  EXPECT_TRUE(QFileInfo::exists(other));
  repo->discard_capture_source(Json{{"id", id.toStdString()}, {"source_value", file.toStdString()}});
  EXPECT_FALSE(QFileInfo::exists(file));
  testing::TraceCapture traces;
  repo->discard_capture_source(Json{{"id", id.toStdString()}, {"source_value", file.toStdString()}});
  EXPECT_TRUE(traces.events().empty());  // already gone: nothing to say
  // The .wav path becomes a folder with a child, so removal fails; the job survives that with one
  // trace event and no exception.
  QDir().mkpath(file + "/x");            // a folder in its place cannot be unlinked
  repo->discard_capture_source(Json{{"id", id.toStdString()}, {"source_value", file.toStdString()}});
  EXPECT_TRUE(QFileInfo(file).isDir());
  const auto failed = traces.named("audio_jobs.capture_cleanup_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].component, "storage");
  EXPECT_EQ(failed[0].payload["job_id"], id.toStdString());
}

}  // namespace
}  // namespace pv
