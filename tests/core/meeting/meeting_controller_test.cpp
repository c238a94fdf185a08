/*
 * Drives the meeting controller and its worker thread against a real store, with the cloud, the
 * encoder and the retry pause replaced by callbacks. A meeting goes from add_file or add_recording
 * into the queue, through transcription and the text steps, and ends ready or failed in the store;
 * a live one is then saved to the history and compressed before "ready" is emitted. Tests wait on
 * the store, the signals or the traces, never on a fixed delay. Several destroy the controller and
 * start another on the same store to play a new start of the application, which takes up what was
 * left.
 */
#include "core/meeting/meeting_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <atomic>
#include <mutex>

#include "chart_test_support.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/config/runtime_settings.h"
#include "core/history/history_service.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"
#include "core/meeting/chart_check.h"
#include "meeting_wav.h"
#include "platform/executables.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace meeting_store;

TEST(MeetingProgress, StageSharesOfTheOverallProgress) {
  struct Case {
    const char* stage;
    int value;
    int overall;
  };
  // Transcription fills 0 to 80, the summary 80 to 90 and the charts 90 to 100. Halfway through
  // the summary is 80 + 5 = 85, and 33 percent of the transcription is 26.4, given as 26.
  const Case cases[] = {{"transcribe", 0, 0}, {"transcribe", 33, 26}, {"transcribe", 50, 40}, {"transcribe", 100, 80},
                        {"summary", 0, 80},   {"summary", 50, 85},    {"charts", 0, 90},      {"charts", 100, 100}};
  for (const Case& c : cases) EXPECT_EQ(meeting_controller::overall_progress(c.stage, c.value), c.overall) << c.stage;
}

// Signals as the UI thread receives them (queued from the worker).
struct Recorder {
  // The context gives the slots their thread: events is filled on the test's thread while it
  // handles events, so it needs no lock.
  QObject context;
  std::vector<QString> events;  // "changed" or the id of a "ready"
  // Events are not cleared when another controller is attached, so counts run over all the starts
  // of one test.
  void attach(MeetingController& c) {
    QObject::connect(&c, &MeetingController::changed, &context, [this] { events.push_back("changed"); });
    QObject::connect(&c, &MeetingController::ready, &context, [this](const QString& id) { events.push_back(id); });
  }
  int count(const QString& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

// The fakes count their calls and follow switches a test may flip between meetings. They run on
// the worker, hence the atomics and the lock around tasks; plain members such as segment_failure
// must only change while no meeting is being processed.
class MeetingControllerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    chart_testing::pin_card_font();
    store = std::make_unique<MeetingStore>(path("meetings"));
  }
  void TearDown() override {
    // The recorder, the lock and the counters are declared after the controller, so they would be
    // destroyed before it. Resetting it here ends the worker while everything its callbacks touch
    // still exists.
    controller.reset();
    // A run sets the chart rules' process-wide language to the meeting's.
    chart_check::set_language();
    TempEnvTest::TearDown();
  }

  MeetingController::Services services() {
    MeetingController::Services s;
    s.quota_exhausted = [this] { return quota_spent.load(); };
    s.settings = [] { return AppSettings{}; };
    // The "text" and the segment's text differ on purpose, so a test can tell which of them ended
    // up in the history.
    s.transcribe_segment = [this](const QString&, const std::function<bool()>&) -> Json {
      ++segment_calls;
      if (segment_failure) throw AssistantCloudError(*segment_failure);
      return Json{{"text", "Bonjour"},
                  {"language", "french"},
                  {"segments", Json::array({{{"start", 0.0}, {"end", 1.0}, {"text", "Bonjour à tous"}}})}};
    };
    s.run_step = [this](const QString& task, const QString&) -> Json {
      std::lock_guard guard(lock);
      tasks << task;
      // The hook runs for each step, not just the summary, and with the lock held: a test that
      // blocks in it must not touch tasks until it has let go.
      if (on_summary) on_summary();
      return Json{{"title", "Point hebdo"}};
    };
    s.close_steps = [this] { ++closed; };
    // The fake Ogg file is a copy of the WAV, so tests using it can check paths and which file is
    // left, but not the sound.
    s.encode_ogg = [this](const QString& wav, const QString& target, const std::function<bool()>&) {
      ++encodes;
      if (encode_fails) throw Error("audio_encoding_failed");
      QFile::copy(wav, target);
    };
    s.wait = [](const std::function<bool()>&) { return true; };
    return s;
  }
  MeetingController& start(MeetingController::Services s) {
    // The history callback is handed over here, so a test sets history_completed before calling
    // start.
    controller = std::make_unique<MeetingController>(
        *store, std::move(s), [](const QString& key) { return "[" + key + "]"; }, history_completed);
    recorder.attach(*controller);
    return *controller;
  }
  MeetingController& start() { return start(services()); }
  Json record(const QString& id) { return store->get(id); }
  // Runs SQL on the store's database behind its back (triggers that refuse
  // an update).
  void sql(const std::string& statement) {
    // Uses a second connection to the same database file, so the store under test does not know
    // about the triggers and meets them as ordinary database errors.
    sqlite_storage::connect_sqlite(store->path()).use([&](ClosingConnection& c) { c.execute_script(statement); });
  }
  QString status(const QString& id) { return QString::fromStdString(record(id)["status"].get<std::string>()); }
  // Settled means ready or failed. It can turn true before a live meeting is compressed and before
  // "ready" arrives, so tests that depend on those wait for them instead.
  bool settled(const QString& id) { return status(id) != QLatin1String(STATUS_PROCESSING); }

  std::unique_ptr<MeetingStore> store;
  std::unique_ptr<MeetingController> controller;
  Recorder recorder;
  std::mutex lock;
  QStringList tasks;
  std::function<void()> on_summary;
  MeetingController::HistoryCompleted history_completed;
  std::atomic<bool> quota_spent{false};
  std::atomic<int> segment_calls{0}, encodes{0}, closed{0};
  std::optional<std::string> segment_failure;
  std::atomic<bool> encode_fails{false};
};

TEST_F(MeetingControllerTest, ImportedMeetingIsCompletedThenReady) {
  const QString file = write_wav(path("talk.wav"), 2.0);
  auto& c = start();
  const QString id = c.add_file(file);
  // Waiting through the recorder also delivers the queued signals, so the events checked below are
  // complete up to "ready".
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(id) == 1; }));
  const Json r = record(id);
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["source"], "import");
  EXPECT_EQ(r["source_name"], "talk.wav");
  EXPECT_EQ(r["title"], "Point hebdo");
  EXPECT_EQ(r["progress"], 100);
  // An imported file stays where the user keeps it: it is neither moved nor compressed, and the
  // record points to the original path.
  EXPECT_EQ(r["audio_path"], file.toStdString());
  EXPECT_TRUE(QFileInfo(file).isFile());
  EXPECT_EQ(encodes.load(), 0);
  EXPECT_EQ(recorder.events.back(), id);
  EXPECT_EQ(recorder.events.front(), "changed");
  EXPECT_GE(recorder.count("changed"), 6);  // enqueue, five progress reports, the end
}

// Linux lists each thread of the process as a folder here. The names are compared as a list, so
// even a thread replaced by another would show.
QStringList process_threads() {
  return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Threads of this process whose name starts as the meeting worker's.
int meeting_workers() {
  int count = 0;
  for (const QString& task : process_threads()) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    // Linux cuts a thread name to 15 characters, and this prefix has exactly 15. A thread that
    // ends between the listing and the opening is simply not counted.
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("ParlovanceMeeti")) ++count;
  }
  return count;
}

// No worker runs before there is a meeting to take; the first one starts it,
// and so does one left unfinished by the last run.
TEST_F(MeetingControllerTest, TheWorkerStartsWithTheFirstMeeting) {
  const QStringList before = process_threads();
  auto& c = start();
  EXPECT_EQ(process_threads(), before);  // a thread is listed from its creation on, named or not
  const QString id = c.add_file(write_wav(path("talk.wav"), 2.0));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(id) == 1; }));
  EXPECT_EQ(meeting_workers(), 1);
  EXPECT_TRUE(c.join(std::chrono::seconds(5)));
  EXPECT_TRUE(testing::wait_until([] { return meeting_workers() == 0; }));  // the joined thread leaves the task list

  controller.reset();
  // The record is created straight in the store, as a run that stopped early leaves it, so the
  // next controller finds work without a call to add_file.
  const Json unfinished = store->create(QStringLiteral("import"), QStringLiteral("talk.wav"), path("talk.wav"));
  start();
  ASSERT_TRUE(testing::wait_until([&] { return settled(QString::fromStdString(unfinished["id"].get<std::string>())); }));
  EXPECT_EQ(meeting_workers(), 1);
}

TEST_F(MeetingControllerTest, LiveMeetingReachesTheHistoryThenIsCompressed) {
  std::atomic<int> history_calls{0};
  Json item;
  // The callback runs on the worker. The item can be read without a lock later because the test
  // first waits for "ready", which comes after the history save.
  history_completed = [&](const Json& stored, std::exception_ptr error) {
    EXPECT_FALSE(error);
    item = stored;
    ++history_calls;
  };
  const auto history = HistoryService::from_environment();
  auto s = services();
  s.history = history.get();
  const QString capture = write_wav(path("rec/live.wav"), 2.0);
  auto& c = start(std::move(s));
  const QString id = c.add_recording(capture);
  // The capture is moved into the meeting's folder before add_recording returns, so the caller's
  // path is already empty here.
  EXPECT_FALSE(QFileInfo::exists(capture));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(id) == 1; }));
  const QString ogg = QDir(store->folder(id)).filePath("capture.ogg");
  EXPECT_EQ(record(id)["audio_path"], ogg.toStdString());
  EXPECT_TRUE(QFileInfo(ogg).isFile());
  EXPECT_FALSE(QFileInfo::exists(QDir(store->folder(id)).filePath("capture.wav")));
  ASSERT_EQ(history_calls.load(), 1);
  // A live meeting has no file name, so the history shows its title. The text is put together from
  // the segments, not from the reply's "text", which was only "Bonjour".
  EXPECT_EQ(item["source_name"], "Point hebdo");
  EXPECT_EQ(item["text"], "Bonjour à tous");
}

// A start that ends between a live meeting's completion and its history save
// (here: the history refuses the write, as a quit leaves it) pays the save at
// the next start, once; a debt whose save was already done adds nothing.
TEST_F(MeetingControllerTest, AFinishedLiveMeetingReachesTheHistoryExactlyOnceAcrossStarts) {
  const auto history = HistoryService::from_environment();
  const auto history_sql = [&](const std::string& statement) {
    return sqlite_storage::connect_sqlite(history->repository().path()).use([&](ClosingConnection& c) {
      return c.query(statement);
    });
  };
  const auto items = [&] { return history_sql("SELECT id FROM transcriptions"); };
  // One complete start: build the controller, wait for the condition, then destroy it. The
  // condition has to be something the worker brings about, as nothing else runs in between.
  const auto run = [&](const std::function<bool()>& until) {
    auto s = services();
    s.history = history.get();
    start(std::move(s));
    EXPECT_TRUE(testing::wait_until(until));
    controller.reset();
  };
  // The trigger makes each insert fail inside SQLite, so the save fails while the meeting's own
  // database keeps working.
  history_sql("CREATE TRIGGER refuse BEFORE INSERT ON transcriptions BEGIN SELECT RAISE(ABORT, 'quit'); END");
  auto s = services();
  s.history = history.get();
  auto& c = start(std::move(s));
  const QString id = c.add_recording(write_wav(path("rec/live.wav"), 2.0));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(id) == 1; }));
  controller.reset();
  // A failed save does not fail the meeting. It is ready, but its WAV is kept and not compressed
  // while the save is owed.
  EXPECT_EQ(record(id)["status"], "ready");
  EXPECT_TRUE(items().empty());
  const QString wav = QDir(store->folder(id)).filePath("capture.wav");
  EXPECT_TRUE(QFileInfo(wav).isFile()) << "the owed save needs its recording";

  history_sql("DROP TRIGGER refuse");
  // The WAV disappears last, after the save and the compression, so its absence shows that the
  // debt was paid.
  run([&] { return !QFileInfo::exists(wav); });
  ASSERT_EQ(items().size(), 1u);
  // The history item carries the meeting's id, which ties a repeated save to the item already
  // there.
  EXPECT_EQ(items()[0][0].to_text(), id);
  run([] { return true; });
  EXPECT_EQ(items().size(), 1u);

  // Saved, then stopped before the debt was cleared and the WAV compressed.
  encode_fails = true;
  auto again = services();
  again.history = history.get();
  const QString second = start(std::move(again)).add_recording(write_wav(path("rec/second.wav"), 2.0));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(second) == 1; }));
  controller.reset();
  ASSERT_EQ(items().size(), 2u);
  // Putting the marker file back by hand gives a debt whose item is already stored. The next start
  // must clear the marker and compress the WAV while the count stays at 2.
  write_file(QDir(store->folder(second)).filePath("history-owed"), "");
  encode_fails = false;
  const QString second_wav = QDir(store->folder(second)).filePath("capture.wav");
  run([&] { return !QFileInfo::exists(second_wav); });
  EXPECT_EQ(items().size(), 2u);
  EXPECT_FALSE(QFileInfo::exists(QDir(store->folder(second)).filePath("history-owed")));
}

TEST_F(MeetingControllerTest, FailuresBeforeAndDuringProcessing) {
  struct Case {
    const char* name;
    bool quota;
    bool missing_file;
    std::optional<std::string> segment_failure;
    const char* code;
  };
  // A spent quota and a missing file are found before any segment is sent. The third row fails in
  // the cloud call, where "network_timeout" is stored under the broader code "network".
  const Case cases[] = {
      {"quota spent", true, false, std::nullopt, "quota_exceeded"},
      {"file gone", false, true, std::nullopt, "source_missing"},
      {"network", false, false, "network_timeout", "network"},
  };
  auto& c = start();
  for (const Case& k : cases) {
    // The switches can be changed here because the previous meeting has settled and the worker has
    // nothing queued.
    quota_spent = k.quota;
    segment_failure = k.segment_failure;
    segment_calls = 0;
    const QString file = k.missing_file ? path("nothing.wav") : write_wav(path("talk.wav"), 1.0);
    const QString id = c.add_file(file);
    ASSERT_TRUE(testing::wait_until([&] { return settled(id); })) << k.name;
    EXPECT_EQ(record(id)["status"], "failed") << k.name;
    EXPECT_EQ(record(id)["error_code"], k.code) << k.name;
    // A failed meeting never emits "ready"; the listeners only hear "changed".
    EXPECT_EQ(recorder.count(id), 0) << k.name;
    if (k.quota || k.missing_file) {
      EXPECT_EQ(segment_calls.load(), 0) << k.name;
    }
  }
}

TEST_F(MeetingControllerTest, RetryRestartsOnlyAFailedMeeting) {
  // The spent quota is just a quick way to a failed meeting. It is lifted before the retry, which
  // would otherwise fail the same way.
  quota_spent = true;
  auto& c = start();
  const QString id = c.add_file(write_wav(path("talk.wav"), 1.0));
  ASSERT_TRUE(testing::wait_until([&] { return settled(id); }));
  quota_spent = false;
  c.retry(id);
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(id) == 1; }));
  EXPECT_EQ(status(id), "ready");
  // The count is taken after the good run, so the second retry can be shown to have asked for no
  // further summary.
  const int summaries = static_cast<int>(tasks.count("summary"));
  c.retry(id);  // ready: nothing happens
  EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(tasks.count("summary"), summaries);
}

TEST_F(MeetingControllerTest, ResumesUnfinishedMeetingsOnTheSameStore) {
  testing::TraceCapture traces;
  // Three leftovers of an earlier run: two imports still processing, and one live meeting already
  // complete whose WAV was not compressed.
  const QString first = QString::fromStdString(store->create("import", "a.wav", write_wav(path("a.wav"), 1.0))["id"]);
  const QString second = QString::fromStdString(store->create("import", "b.wav", write_wav(path("b.wav"), 1.0))["id"]);
  const QString live = QString::fromStdString(store->create("live", "", "")["id"]);
  const QString wav = write_wav(QDir(store->folder(live)).filePath("capture.wav"), 1.0);
  store->set_audio_path(live, wav);
  store->complete(live, Json{{"summary", {{"title", "Déjà fait"}}}});
  encode_fails = true;
  {
    auto& c = start();
    // The live meeting's status does not change here, so the trace of its failed compression is
    // what shows the worker has reached it.
    ASSERT_TRUE(testing::wait_until(
        [&] { return settled(first) && settled(second) && !traces.named("audio_compression_failed").empty(); }));
    EXPECT_TRUE(c.join(std::chrono::seconds(5)));
  }
  EXPECT_EQ(status(first), "ready");
  EXPECT_EQ(status(second), "ready");
  EXPECT_EQ(record(live)["audio_path"], wav.toStdString());  // failed compression keeps the WAV
  EXPECT_TRUE(QFileInfo(wav).isFile());
  EXPECT_EQ(traces.named("audio_compression_failed").size(), 1u);
  // The late compression of a finished meeting is silent, since its "ready" belongs to the run
  // that completed it.
  EXPECT_EQ(recorder.count(live), 0);

  controller.reset();
  encode_fails = false;
  start();
  // The store names the Ogg file before the WAV goes.
  ASSERT_TRUE(
      testing::wait_until([&] { return record(live)["audio_path"] != wav.toStdString() && !QFileInfo::exists(wav); }));
  EXPECT_TRUE(QString::fromStdString(record(live)["audio_path"]).endsWith("capture.ogg"));
}

TEST_F(MeetingControllerTest, FailedCaptureMoveLeavesAMeetingThatFailsAtTheNextStart) {
  testing::TraceCapture traces;
  auto& c = start();
  // The record is created before the capture is moved, so a failed move throws to the caller but
  // leaves a processing meeting with no audio path. The next start takes it up and fails it with
  // "source_missing", so it does not stay processing forever.
  EXPECT_THROW(c.add_recording(path("no-such-capture.wav")), Error);
  const Json listed = store->list();
  ASSERT_EQ(listed.size(), 1u);
  const QString id = QString::fromStdString(listed[0]["id"].get<std::string>());
  EXPECT_EQ(listed[0]["status"], "processing");
  EXPECT_EQ(listed[0]["audio_path"], "");

  controller.reset();
  start();
  ASSERT_TRUE(testing::wait_until([&] { return settled(id); }));
  EXPECT_EQ(record(id)["error_code"], "source_missing");
  const auto failed = traces.named("processing_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["code"], "source_missing");
  EXPECT_EQ(failed[0].payload["cause"], "source_missing");
}

TEST_F(MeetingControllerTest, ShutdownInARetryWaitReturnsQuicklyAndKeepsTheMeetingProcessing) {
  // A rate limit is one of the failures tried again after a pause, which brings the worker into
  // the wait callback.
  segment_failure = "rate_limited";
  std::atomic<bool> waiting{false};
  auto s = services();
  // This uses the real pause in place of the instant one, because the test is about the pause
  // watching the cancel flag. The waiting flag tells the test that the worker has got there.
  s.wait = [&](const std::function<bool()>& cancelled) {
    waiting = true;
    return audio_file_segments::wait_before_remote_segment_retry(cancelled);
  };
  auto& c = start(std::move(s));
  const QString id = c.add_file(write_wav(path("talk.wav"), 1.0));
  ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(c.join(std::chrono::seconds(1)));
  EXPECT_LT(timer.elapsed(), 1000);
  // A shutdown is not a failure. The status stays "processing", which is what makes the next start
  // resume the meeting.
  EXPECT_EQ(status(id), "processing");
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(MeetingControllerTest, MeetingDeletedWhileProcessingLeavesNothingBehind) {
  QString id;
  std::atomic<bool> deleted{false};
  on_summary = [&] {
    // The only meeting, read from the store: the worker may get here before
    // add_file has returned its id.
    store->remove(QString::fromStdString(store->list()[0]["id"].get<std::string>()));
    deleted = true;
  };
  auto& c = start();
  id = c.add_file(write_wav(path("talk.wav"), 1.0));
  // The flag is tested first, then the folder: the worker may still write for a moment after the
  // removal, and what counts is that no folder is left when it finishes.
  ASSERT_TRUE(testing::wait_until([&] { return deleted.load() && !QFileInfo::exists(store->folder(id)); }));
  EXPECT_TRUE(c.join(std::chrono::seconds(5)));
  // Signals sent just before the join are still queued. Handling them now gives a stray "ready"
  // the chance to be counted before the check for 0.
  QCoreApplication::processEvents();
  EXPECT_EQ(recorder.count(id), 0);
  EXPECT_TRUE(store->list().empty());
}

TEST_F(MeetingControllerTest, WorkerSurvivesAFailureAfterThePipeline) {
  testing::TraceCapture traces;
  const auto history = HistoryService::from_environment();
  auto s = services();
  s.history = history.get();
  // This exception is thrown on the worker, after the first meeting has been stored as ready. It
  // must not end the thread or change the stored status.
  history_completed = [](const Json&, std::exception_ptr) { throw std::runtime_error("receiver failed"); };
  auto& c = start(std::move(s));
  // The history receiver fails after the first meeting is stored; the
  // second meeting is still processed.
  const QString first = c.add_recording(write_wav(path("rec/one.wav"), 1.0));
  const QString second = c.add_file(write_wav(path("two.wav"), 1.0));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(second) == 1; }));
  EXPECT_EQ(status(first), "ready");
  // The failure comes between the history save and the compression, so the WAV is still there.
  EXPECT_TRUE(QFileInfo(QDir(store->folder(first)).filePath("capture.wav")).isFile());
  EXPECT_FALSE(traces.named("processing_failed").empty());
}

TEST_F(MeetingControllerTest, ShutdownDuringPreparationReturnsQuicklyAndKeepsTheMeetingProcessing) {
  testing::TraceCapture traces;
  // Planted media tools: the probe finds one audio stream, the converter
  // announces itself and then takes its time.
  runtime_settings::RuntimeOverrides overrides;
  overrides.project_root = path("runtime-root");
  runtime_settings::set_overrides_for_testing(overrides);
  const auto plant = [&](const char* name, const QByteArray& body) {
    // The media tools are looked up under the project root, so two shell scripts placed there
    // stand in for the real ones without touching the system's.
    const QString file = QDir(path("runtime-root/runtime/media")).filePath(executables::executable_name(name));
    write_file(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  };
  const QString started = path("converter.started");
  plant(audio_file_support::PROBE_EXE_NAME, "echo 0\n");
  // The converter makes no output and would take 30 seconds. A join that returns within one second
  // therefore shows that a running conversion is broken off, not waited for.
  plant(audio_file_support::CONVERTER_EXE_NAME, "touch '" + started.toUtf8() + "'\nsleep 30 &\nwait\n");
  auto& c = start();
  // The content does not matter, since neither script reads it. The mp3 name sends the file
  // through the probe and the converter.
  const QString id = c.add_file(write_file("talk.mp3", QByteArray(4096, 'x')));
  ASSERT_TRUE(testing::wait_until([&] { return QFileInfo::exists(started); }));
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(c.join(std::chrono::seconds(1)));
  EXPECT_LT(timer.elapsed(), 1000);
  EXPECT_EQ(status(id), "processing");
  EXPECT_EQ(segment_calls.load(), 0);
  EXPECT_TRUE(traces.named("processing_failed").empty());
}

TEST_F(MeetingControllerTest, ARefusedAudioPathGivesTheCaptureBackBeforeTheFailureLeaves) {
  // The trigger refuses only updates of audio_path, so creating the record and moving the file
  // both succeed and the failure comes after the move. That is the one moment when the recording
  // could be lost to its caller.
  sql("CREATE TRIGGER refuse_audio_path BEFORE UPDATE OF audio_path ON meetings "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const QString capture = write_wav(path("rec/live.wav"), 1.0);
  QFile original(capture);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray bytes = original.readAll();
  auto& c = start();
  EXPECT_THROW(c.add_recording(capture), DatabaseError);
  QFile back(capture);
  ASSERT_TRUE(back.open(QIODevice::ReadOnly));
  // The bytes are compared as well as the path, so an empty or cut file put back in place would
  // not pass.
  EXPECT_EQ(back.readAll(), bytes);
  const Json listed = store->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["audio_path"], "");
  EXPECT_FALSE(QFileInfo::exists(
      QDir(store->folder(QString::fromStdString(listed[0]["id"].get<std::string>()))).filePath("capture.wav")));
}

TEST_F(MeetingControllerTest, AFailingOutcomeUpdateIsTracedAndTheWorkerGoesOn) {
  testing::TraceCapture traces;
  auto& c = start();
  // complete() is refused: the meeting is marked failed instead.
  sql("CREATE TRIGGER refuse_result BEFORE UPDATE OF result_json ON meetings "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const QString first = c.add_file(write_wav(path("one.wav"), 1.0));
  // The refused result turns into an ordinary failure with the code "generic", so the user sees a
  // failed meeting and not one that never ends.
  ASSERT_TRUE(testing::wait_until([&] { return settled(first); }));
  EXPECT_EQ(record(first)["status"], "failed");
  EXPECT_EQ(record(first)["error_code"], "generic");
  ASSERT_EQ(traces.named("processing_failed").size(), 1u);
  EXPECT_EQ(traces.named("processing_failed")[0].payload["code"], "generic");
  EXPECT_EQ(recorder.count(first), 0);

  // fail() is refused too: that is traced, and the meeting stays as stored.
  sql("CREATE TRIGGER refuse_failure BEFORE UPDATE OF error_code ON meetings WHEN NEW.status = 'failed' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const QString second = c.add_file(write_wav(path("two.wav"), 1.0));
  // The status never settles in this case, so the test waits for the trace instead.
  ASSERT_TRUE(testing::wait_until([&] { return !traces.named("failure_not_recorded").empty(); }));
  EXPECT_EQ(status(second), "processing");

  // With both triggers gone, a third meeting shows that the same worker is still taking work after
  // two database errors.
  sql("DROP TRIGGER refuse_result; DROP TRIGGER refuse_failure;");
  const QString third = c.add_file(write_wav(path("three.wav"), 1.0));
  ASSERT_TRUE(testing::wait_until([&] { return recorder.count(third) == 1; }));
  EXPECT_EQ(status(third), "ready");
}

TEST_F(MeetingControllerTest, CompressionBrokenOffAtShutdownKeepsTheWavForTheNextStart) {
  testing::TraceCapture traces;
  std::atomic<bool> encoding{false};
  auto s = services();
  // Holds the worker until shutdown sets the flag, then enters the real encoder with the flag
  // already set. The encoder is thus sure to be broken off, however fast the machine is.
  s.encode_ogg = [&](const QString& wav, const QString& target, const std::function<bool()>& cancelled) {
    encoding = true;
    testing::wait_until([&] { return cancelled(); });
    cloud_transcription_service::encode_wav_file_as_ogg_opus(wav, target, 0, cancelled);
  };
  auto& c = start(std::move(s));
  const QString id = c.add_recording(write_wav(path("rec/live.wav"), 2.0));
  const QString wav = QDir(store->folder(id)).filePath("capture.wav");
  ASSERT_TRUE(testing::wait_until([&] { return encoding.load(); }));
  EXPECT_TRUE(c.join(std::chrono::seconds(1)));
  QCoreApplication::processEvents();
  // The meeting was complete before the compression began, so breaking it off leaves a ready
  // meeting that still names its WAV. No part of an Ogg file may remain, and no failure is traced.
  EXPECT_EQ(record(id)["status"], "ready");
  EXPECT_EQ(record(id)["audio_path"], wav.toStdString());
  EXPECT_TRUE(QFileInfo(wav).isFile());
  EXPECT_FALSE(QFileInfo::exists(QDir(store->folder(id)).filePath("capture.ogg")));
  EXPECT_TRUE(traces.named("audio_compression_failed").empty());
  EXPECT_EQ(recorder.count(id), 0);  // nothing is emitted once stopping

  controller.reset();
  auto real = services();
  real.encode_ogg = [](const QString& wav_path, const QString& target, const std::function<bool()>& cancelled) {
    cloud_transcription_service::encode_wav_file_as_ogg_opus(wav_path, target, 0, cancelled);
  };
  start(std::move(real));
  // The store is given the Ogg path before the WAV is deleted, so once the WAV is gone the path
  // can be read without another wait.
  ASSERT_TRUE(testing::wait_until([&] { return !QFileInfo::exists(wav); }));
  EXPECT_EQ(record(id)["audio_path"], QDir(store->folder(id)).filePath("capture.ogg").toStdString());
}

TEST_F(MeetingControllerTest, SummaryDetailFollowsTheSettingExactly) {
  // Only the exact word "detailed" selects the detailed task. Another value, a capital letter
  // included, gives the plain summary.
  for (const char* detail : {"detailed", "short", "", "Detailed"}) {
    SCOPED_TRACE(detail);
    auto s = services();
    s.settings = [detail] {
      AppSettings settings;
      settings.meeting_summary_detail = detail;
      return settings;
    };
    {
      std::lock_guard guard(lock);
      tasks.clear();
    }
    auto& c = start(std::move(s));
    const QString id = c.add_file(write_wav(path("talk.wav"), 1.0));
    ASSERT_TRUE(testing::wait_until([&] { return settled(id); }));
    std::lock_guard guard(lock);
    // value(0) gives an empty string when no step ran, so a meeting that failed early shows as a
    // failed comparison and not as an access out of range.
    EXPECT_EQ(tasks.value(0), QString(detail) == "detailed" ? "summary_detailed" : "summary");
    controller.reset();
  }
}

TEST_F(MeetingControllerTest, EmptyTranscriptFailsWithTheMeasuredDuration) {
  testing::TraceCapture traces;
  auto s = services();
  s.transcribe_segment = [](const QString&, const std::function<bool()>&) {
    return Json{{"text", ""}, {"segments", Json::array()}};
  };
  auto& c = start(std::move(s));
  QSignalSpy changed(&c, &MeetingController::changed);
  QSignalSpy ready(&c, &MeetingController::ready);
  const QString id = c.add_file(write_wav(path("quiet.wav"), 1.5));
  // The trace marks the end of the run, and the join after it makes sure the worker is no longer
  // sending signals when the spies are read.
  ASSERT_TRUE(testing::wait_until([&] { return !traces.named("processing_finished").empty(); }));
  ASSERT_TRUE(c.join(std::chrono::seconds(5)));
  EXPECT_EQ(record(id)["status"], "failed");
  EXPECT_EQ(record(id)["error_code"], "no_result");
  // The transcript has no times to go by, so the 1.5 seconds come from the file, and they are
  // stored even though the meeting fails.
  EXPECT_NEAR(record(id)["duration"].get<double>(), 1.5, 0.01);
  // An empty transcript stops the run before any text step is paid for.
  EXPECT_TRUE(tasks.isEmpty());
  const auto finished = traces.named("processing_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload["ok"], false);
  EXPECT_EQ(finished[0].payload["charts"], 0);
  EXPECT_GE(changed.count(), 2);  // queued, then the end (and the progress reports)
  EXPECT_EQ(ready.count(), 0);
}

TEST_F(MeetingControllerTest, AFileThatIsNoAudioFailsAsUnsupportedMedia) {
  // This test needs the real probe to reject the file, so it is skipped on a machine without it.
  if (QStandardPaths::findExecutable("ffprobe").isEmpty()) GTEST_SKIP() << "ffprobe is not installed";
  auto& c = start();
  const QString id = c.add_file(write_file("notes.mp3", QByteArray("plain text, no audio at all\n").repeated(50)));
  ASSERT_TRUE(testing::wait_until([&] { return settled(id); }));
  EXPECT_EQ(record(id)["error_code"], "unsupported_media");
  EXPECT_EQ(segment_calls.load(), 0);
}

TEST_F(MeetingControllerTest, ResumeTakesUpOnlyWhatIsLeftAndSaysNothing) {
  testing::TraceCapture traces;
  const QString processing =
      QString::fromStdString(store->create("import", "a.wav", write_wav(path("a.wav"), 1.0))["id"]);
  // Makes a finished live meeting whose audio has the given name. The name is all that decides
  // whether compression is still due: capture.wav is taken up, capture.ogg is not.
  const auto ready_live = [&](const char* name) {
    const QString id = QString::fromStdString(store->create("live", "", "")["id"]);
    const QString file = QDir(store->folder(id)).filePath(name);
    write_file(QDir(QString("meetings")).filePath(id + "/" + name), "audio");
    store->set_audio_path(id, file);
    store->complete(id, Json{{"summary", {{"title", "Fait"}}}});
    return id;
  };
  const QString wav = ready_live("capture.wav");
  const QString ogg = ready_live("capture.ogg");
  auto& c = start();
  const QString wav_file = QDir(store->folder(wav)).filePath("capture.wav");
  // Both leftovers must be dealt with before the join, because a join stops the worker and would
  // leave the rest for another start.
  ASSERT_TRUE(testing::wait_until([&] { return settled(processing) && !QFileInfo::exists(wav_file); }));
  ASSERT_TRUE(c.join(std::chrono::seconds(5)));
  QCoreApplication::processEvents();
  // The queued meeting reports its progress and end; the compressions and
  // the queueing itself report nothing.
  EXPECT_EQ(recorder.count(processing), 1);
  EXPECT_EQ(recorder.count(wav) + recorder.count(ogg), 0);
  EXPECT_EQ(recorder.count("changed"), 6);  // five progress reports and the end
  EXPECT_EQ(traces.named("processing_started").size(), 1u);
  EXPECT_TRUE(record(wav)["audio_path"].get<std::string>().ends_with("capture.ogg"));
  EXPECT_TRUE(record(ogg)["audio_path"].get<std::string>().ends_with("capture.ogg"));
  EXPECT_EQ(encodes.load(), 1);  // the Ogg meeting was left alone
}

TEST_F(MeetingControllerTest, AMeetingDeletedWhileQueuedIsSkippedSilently) {
  testing::TraceCapture traces;
  std::atomic<bool> summarising{false}, release{false};
  // Holds the worker inside the first meeting, so the second is certain to be still in the queue
  // when it is removed.
  on_summary = [&] {
    summarising = true;
    testing::wait_until([&] { return release.load(); });
  };
  auto& c = start();
  const QString first = c.add_file(write_wav(path("one.wav"), 1.0));
  const QString second = c.add_file(write_wav(path("two.wav"), 1.0));
  ASSERT_TRUE(testing::wait_until([&] { return summarising.load(); }));
  // The removal takes away the record but the id may still be queued. The worker must pass over an
  // id the store no longer knows, without a start or failure trace.
  c.remove(second);
  release = true;
  ASSERT_TRUE(testing::wait_until([&] { return settled(first); }));
  // An empty queue: the stop mark ends the worker at once.
  ASSERT_TRUE(c.join(std::chrono::seconds(1)));
  EXPECT_EQ(traces.named("processing_started").size(), 1u);
  EXPECT_TRUE(traces.named("processing_failed").empty());
  EXPECT_EQ(store->list().size(), 1u);
}

}  // namespace
}  // namespace pv
