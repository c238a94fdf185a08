/*
 * Follows a live-capture recording after the repository has taken it over as a job: copied, run,
 * completed, retried, canceled or deleted. preserve_capture() makes the copy and a ready job,
 * queue_ready_job() and mark_started() bring it to the running state, and complete(), cancel() or
 * fail() end the run. The rule behind the tests is ownership: the repository removes its own copy
 * once a whole result is stored or the job is deleted, and leaves the caller's WAV and ordinary
 * source files in place.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/audio/wav_writer.h"
#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "jobs_test_env.h"

namespace pv {
namespace {

using testing::jobs::JobsTest;

class CapturesTest : public JobsTest {
 protected:
  // A live-capture WAV in the scratch folder: 2 s of 16 kHz mono audio.
  QString live_capture() {
    const QString path = history_media::create_live_capture_wav_path();
    WavWriter writer(path, 1, 2, 16000);
    // 16000 frames a second x 1 channel x 2 bytes x 2 s = 64000 bytes, which gives the
    // duration_seconds of 2.0 expected below.
    writer.write_frames(QByteArray(64000, '\x10'));
    writer.close();
    return path;
  }
  QStringList stored_recordings() { return QDir(repo->capture_sources_dir()).entryList({"*.wav"}, QDir::Files); }
  // A preserved capture that is running.
  Json running_capture() {
    const Json job = repo->preserve_capture(live_capture(), "Dictation 3");
    const QString id = QString::fromStdString(job["id"]);
    // The job goes through the states in order: ready from preserve_capture(), then queued, then
    // started. The row returned is the started one.
    repo->queue_ready_job(id);
    return repo->mark_started(id, "transcribe");
  }
};

TEST_F(CapturesTest, PreservedCaptureBecomesAReadyJobWithItsOwnCopy) {
  open();
  const QString wav = live_capture();
  const Json job = repo->preserve_capture(wav, "Meeting notes");
  EXPECT_EQ(job["status"], "ready");
  EXPECT_EQ(job["progress"], 0);
  EXPECT_TRUE(job["eta_seconds"].is_null());
  EXPECT_EQ(job["has_checkpoint"], false);
  EXPECT_EQ(job["source_name"], "Meeting notes");
  EXPECT_EQ(job["duration_seconds"], 2.0);
  const QString id = QString::fromStdString(job["id"]);
  const QString copy = QString::fromStdString(job["source_value"]);
  // The copy is named after the job's id and not the given name, so two captures called "Meeting
  // notes" do not share a file.
  EXPECT_EQ(copy, QDir(repo->capture_sources_dir()).filePath(id + ".wav"));
  EXPECT_EQ(repo->capture_source_path(job), copy);
  EXPECT_EQ(QFileInfo(copy).size(), QFileInfo(wav).size());
  EXPECT_TRUE(QFileInfo::exists(wav));  // the temporary WAV stays its owner's
}

TEST_F(CapturesTest, RefusedSourcesAndFailedCopiesLeaveNothing) {
  open();
  // Each path breaks a different rule: this one lies outside the scratch folder, the next lies
  // inside it under a wrong name, and the last two are empty or blank.
  const QString outside = write_file("parlovance-live-outside.wav", "RIFF....");
  const QString misnamed = QDir(history_media::_live_capture_temp_root()).filePath("recording.wav");
  write_file(misnamed, "RIFF....");
  for (const QString& path : {outside, misnamed, QString(), QString("   ")})
    EXPECT_EQ(error_code([&] { repo->preserve_capture(path, "x"); }), "invalid_live_capture_source")
        << path.toStdString();

  const QString tiny = history_media::create_live_capture_wav_path();  // empty: 0 bytes
  try {
    // A good path is not enough: the size is checked as well, and an empty recording is refused
    // with a code of its own.
    repo->preserve_capture(tiny, "x");
    FAIL() << "a 0-byte recording was preserved";
  } catch (const HistoryValueError& e) {
    EXPECT_EQ(e.code(), "invalid_history_audio_size");
  }
  EXPECT_EQ(repo->list().size(), 0u);
  EXPECT_TRUE(stored_recordings().isEmpty());

  // The job cannot be created: the copy goes again.
  sql("DROP TABLE audio_file_jobs");
  EXPECT_THROW(repo->preserve_capture(live_capture(), "x"), DatabaseError);
  EXPECT_TRUE(stored_recordings().isEmpty());
}

TEST_F(CapturesTest, CompletionKeepsTheNameAndDropsTheRecordingOnlyWhenDone) {
  open();
  // The result decides whether the recording may go. A partial result keeps it even at 0.0
  // seconds, so what counts is that partial_until_seconds is there, not that it is above zero.
  // Text made only of blanks counts as empty.
  struct Case {
    const char* name;
    Json result;
    bool recording_kept;
  } cases[] = {
      {"whole result", Json{{"text", "Hello."}, {"source_name", "From the result"}}, false},
      {"partial at 0.0", Json{{"text", "Hel"}, {"partial_until_seconds", 0.0}}, true},
      {"empty text", Json{{"text", "  "}}, true},
  };
  for (const Case& c : cases) {
    const Json job = running_capture();
    const Json done = repo->complete(QString::fromStdString(job["id"]), c.result);
    EXPECT_EQ(done["status"], "completed") << c.name;
    // The name given when the capture was preserved wins over the one in the result, both in the
    // row and in the stored result.
    EXPECT_EQ(done["source_name"], "Dictation 3") << c.name;
    EXPECT_EQ(done["result"]["source_name"], "Dictation 3") << c.name;
    EXPECT_EQ(QFileInfo::exists(QString::fromStdString(job["source_value"])), c.recording_kept) << c.name;
  }

  // A kept recording can really run again.
  const Json partial = running_capture();
  const QString id = QString::fromStdString(partial["id"]);
  // Partial up to 60 s, so the recording stays and retry() can queue the job again; the whole
  // result of the second run then removes it.
  repo->complete(id, Json{{"text", "Part"}, {"partial_until_seconds", 60.0}});
  EXPECT_EQ(repo->retry(id)["status"], "queued");
  repo->mark_started(id, "transcribe");
  repo->complete(id, Json{{"text", "Part and the rest."}});
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(partial["source_value"])));

  // Canceled while its last segment ran: nothing changes, nothing goes.
  const Json canceled = running_capture();
  const QString canceled_id = QString::fromStdString(canceled["id"]);
  repo->cancel(canceled_id);
  // Completing a canceled job does not throw: it returns the row as it stands and drops the late
  // text.
  EXPECT_EQ(repo->complete(canceled_id, Json{{"text", "late"}})["status"], "canceled");
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(canceled["source_value"])));
}

TEST_F(CapturesTest, DeletionRemovesTheRecordingAfterTheRow) {
  open();
  const Json running = running_capture();
  const QString id = QString::fromStdString(running["id"]);
  const QString recording = QString::fromStdString(running["source_value"]);
  // A running job cannot be deleted, and the refusal must leave the recording untouched. After
  // fail() the same call removes both row and file.
  EXPECT_EQ(error_code([&] { repo->delete_job(id); }), "audio_file_job_active");
  EXPECT_TRUE(QFileInfo::exists(recording));
  repo->fail(id, "boom");
  EXPECT_TRUE(repo->delete_job(id));
  EXPECT_FALSE(QFileInfo::exists(recording));

  // An ordinary file job never touches its source.
  const QString source = write_file("talk.wav", "RIFF....");
  const QString plain = QString::fromStdString(repo->create(Json{{"source_value", source}})["id"]);
  EXPECT_TRUE(repo->delete_job(plain));
  EXPECT_TRUE(QFileInfo::exists(source));
}

}  // namespace
}  // namespace pv
