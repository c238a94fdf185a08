// The controller against the real voice engine and the recognition-server
// stand-in: a quit in the middle of a five-segment job and the next start.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "core/engine/inference_test_support.h"
#include "core/jobs/audio_file_controller.h"
#include "core/history/history_media.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"

namespace pv {
namespace {

class ControllerEngineTest : public testing::InferenceEngineTest {
 protected:
  void SetUp() override {
    InferenceEngineTest::SetUp();
    repo = std::make_unique<AudioFileJobRepository>(path("data/audio-file-jobs.db"));
    history = HistoryService::from_environment();
    recognizer = std::make_unique<AudioEngineFileRecognizer>(*engine);
  }
  void TearDown() override {
    controller.reset();
    history->close();
    InferenceEngineTest::TearDown();
  }
  std::unique_ptr<AudioFileController> make() {
    AudioFileControllerDeps d;
    d.audio_engine = recognizer.get();
    d.history_service = history.get();
    d.job_repository = repo.get();
    d.task_queue = [this](const QString& kind, const Json& payload) {
      std::lock_guard lock(queue_lock);
      queue.emplace_back(kind, payload);
    };
    // One-minute segments keep the recording small.
    d.build_segment_plan = [this](const QString& prepared, bool, const QString&) {
      Json plan = audio_file_segments::build_audio_segment_plan(prepared, 60.0);
      std::lock_guard lock(queue_lock);
      for (const Json& s : plan["segments"])
        segment_names.insert(QFileInfo(QString::fromStdString(s["path"])).fileName());
      return plan;
    };
    return std::make_unique<AudioFileController>(std::move(d));
  }
  std::vector<Json> results() {
    std::lock_guard lock(queue_lock);
    std::vector<Json> out;
    for (const auto& [kind, payload] : queue)
      if (kind == "audio_file_transcription") out.push_back(payload);
    return out;
  }
  QString status(const QString& id) { return QString::fromStdString(repo->get(id)["status"]); }

  std::unique_ptr<AudioFileJobRepository> repo;
  std::unique_ptr<HistoryService> history;
  std::unique_ptr<AudioEngineFileRecognizer> recognizer;
  std::unique_ptr<AudioFileController> controller;
  std::mutex queue_lock;
  std::vector<std::pair<QString, Json>> queue;
  std::set<QString> segment_names;
};

TEST_F(ControllerEngineTest, TheRecognizerReadsTheEnginesCaptureFlag) {
  EXPECT_FALSE(recognizer->is_recording());
  {
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    engine->is_recording = true;
  }
  EXPECT_TRUE(recognizer->is_recording());
  AudioEngineFileRecognizer handed_over(*engine, [] { return false; });
  EXPECT_FALSE(handed_over.is_recording());
  std::lock_guard guard(internals(*engine)._recording_state_lock);
  engine->is_recording = false;
}

TEST_F(ControllerEngineTest, QuitMidJobThenResumeAtTheNextSegment) {
  ready_server();
  // Five minutes of tone with a pause before every minute mark, so the cuts
  // fall at quiet points.
  QByteArray pcm;
  for (int minute = 0; minute < 5; ++minute) pcm += testing::tone_pcm(59.5) + testing::tone_pcm(0.5, 0.0);
  const QString source = testing::write_wav(path("talk.wav"), pcm);
  const Json job = repo->create(Json{{"source_value", source}, {"source_name", "talk.wav"}});
  const QString id = QString::fromStdString(job["id"]);
  script({Json::object(), Json::object(), {{"delay_ms", 8000}}});

  controller = make();
  controller->resume_pending_jobs();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return repo->get(id)["checkpoint"].value("completed", Json::array()).size() == 2 && requests().size() == 3;
      },
      15000));
  controller->prepare_shutdown();
  EXPECT_FALSE(controller->job_worker_running());
  EXPECT_EQ(status(id), "interrupted");
  EXPECT_EQ(repo->get(id)["checkpoint"]["completed"].size(), 2u);
  EXPECT_TRUE(results().empty());
  controller.reset();

  // Had the run been killed, its conversion and segment folders would stay
  // behind; the next start's sweep removes them, and the job prepares again.
  const QDir scratch(audio_file_support::_temp_audio_root());
  for (const char* left : {"parlovance-audio-killed", "parlovance-segments-killed"}) {
    ASSERT_TRUE(scratch.mkpath(left));
    QFile claim(scratch.filePath(QString(left) + "/" + audio_file_support::SCRATCH_CLAIM_NAME));
    ASSERT_TRUE(claim.open(QIODevice::WriteOnly));
  }
  history_media::cleanup_stale_live_capture_wavs();
  EXPECT_TRUE(scratch.entryList({"parlovance-audio-*", "parlovance-segments-*"}, QDir::Dirs).isEmpty());

  script({});
  controller = make();
  controller->resume_pending_jobs();
  ASSERT_TRUE(testing::wait_until([&] { return status(id) == "completed" && !results().empty(); }, 15000));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 6u);  // the third segment was cut and sent again
  std::vector<QString> names;
  for (const Json& r : sent) names.push_back(QString::fromStdString(r["fields"][0][1]["filename"]));
  EXPECT_EQ(std::set<QString>(names.begin(), names.end()), segment_names);
  EXPECT_EQ(names[2], names[3]);
  EXPECT_EQ(std::count(names.begin(), names.end(), names[0]), 1);

  const Json result = results().back();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["result_saved"], true);
  EXPECT_NEAR(result["duration_seconds"].get<double>(), 300.0, 0.5);
  // The recording staged for the history item is the whole file.
  const QString staged = history->media_store().resolve(QString::fromStdString(result["_history_audio_filename"]));
  const QString probe = QStandardPaths::findExecutable("ffprobe");
  if (!probe.isEmpty()) {
    QProcess p;
    p.start(probe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", staged});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_NEAR(p.readAllStandardOutput().trimmed().toDouble(), 300.0, 0.1);
  }
}

}  // namespace
}  // namespace pv
