// The meeting road over HTTP: the pipeline and the controller with the real
// broker clients against the broker stand-in.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "chart_test_support.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/history/history_service.h"
#include "core/meeting/meeting_controller.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_cloud_account.h"
#include "fakes/test_tls.h"
#include "meeting_wav.h"
#include "outside_tool.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;
using namespace meeting_pipeline;

// The numbers in these sentences are the values chart_for puts in the charts, and each chart
// quotes its sentence whole. Change the sentence and the base together, or a chart will no longer
// agree with what was said.
const std::string FIRST = "Nord fait 10, Sud fait 20 et Est fait 30.";
const std::string SECOND = "Nord fait 11, Sud fait 21 et Est fait 31.";

// Values climb by ten from the base: base 11 gives Nord 11, Sud 21 and Est 31, the figures of
// SECOND.
Json chart_for(int base, const std::string& sentence) {
  Json items = Json::array();
  const char* labels[] = {"Nord", "Sud", "Est"};
  for (int k = 0; k < 3; ++k) items.push_back({{"label", labels[k]}, {"value", base + 10 * k}, {"quote", sentence}});
  return {{"kind", "bar"}, {"title", "Ventes"}, {"unit", ""}, {"status", "constaté"}, {"items", items}};
}

ScriptedReply summary_reply() { return FakeBroker::meeting(R"({"title": "Ventes du trimestre"})"); }
ScriptedReply facts_reply() {
  return FakeBroker::meeting(R"({"facts": [{"quantity": "ventes", "label": "Nord", "value": 10}]})");
}
ScriptedReply charts_reply() {
  return FakeBroker::meeting(Json{{"charts", Json::array({chart_for(10, FIRST), chart_for(11, SECOND)})}}.dump());
}

// The broker's text_length is compared in code points. QString::size() counts UTF-16 units, so a
// character outside the basic plane would count twice.
qsizetype code_points(const QString& text) { return text.toUcs4().size(); }

// The broker, the account and the transcription client are shared by a whole test, while
// services() makes a new step client on each call. Tests either run the pipeline directly with
// process() or put a controller with its worker thread on top with start().
class MeetingBrokerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    chart_testing::pin_card_font();
  }
  // The controller goes first, so that its worker has ended before the temporary environment is
  // taken down under the store.
  void TearDown() override {
    controller.reset();
    TempEnvTest::TearDown();
  }
  // Every route served; one segment reply per segment, in order.
  void serve(std::vector<ScriptedReply> segments) {
    // Tests that loop over cases call this again for each one and then compare the complete task
    // log, so serving also has to begin a fresh log.
    broker.serve_meetings({{"summary", {summary_reply()}},
                           {"summary_detailed", {summary_reply()}},
                           {"facts", {facts_reply()}},
                           {"charts", {charts_reply()}}},
                          std::move(segments));
  }
  void serve() {
    // The times are those of the scripted reply and have nothing to do with the length of the WAV,
    // which is 2 seconds in the tests that use it.
    serve({FakeBroker::segment("french", {{{"start", 0.0}, {"end", 4.0}, {"text", FIRST}},
                                          {{"start", 61.0}, {"end", 65.0}, {"text", SECOND}}})});
  }

  // Only the cloud calls go over HTTP. The quota check, the settings and the pause before a retry
  // are replaced, and the pause returns true at once, which means "go on", so retries cost no
  // time.
  MeetingController::Services services() {
    // A step client of its own, as each controller has: shutdown closes it.
    auto s = MeetingController::over_broker([this]() -> CloudTranscriptionService& { return transcription; },
                                            std::make_shared<AssistantCloudService>(account, broker.settings()));
    s.quota_exhausted = [] { return false; };
    s.settings = [] { return AppSettings{}; };
    s.wait = [](const Cancelled&) { return true; };
    return s;
  }
  // Runs the pipeline on the test's own thread, with no store and no cancelling; a failure arrives
  // as an exception.
  Json process(const QString& wav) {
    const auto s = services();
    MeetingOptions options;
    options.wait = s.wait;
    return process_meeting(
        wav, [&](const QString& segment) { return s.transcribe_segment(segment, [] { return false; }); }, s.run_step,
        path("m"), "Réunion", chart_testing::badges(), options);
  }
  MeetingController& start(MeetingController::Services s, HistoryService* history = nullptr) {
    s.history = history;
    // The new controller is built before the assignment destroys the old one. A test that starts
    // several resets the pointer in between, or two workers would share one store for a moment.
    controller =
        std::make_unique<MeetingController>(*store, std::move(s), [](const QString& key) { return "[" + key + "]"; });
    return *controller;
  }
  std::vector<FakeBroker::MeetingRequest> requests_to(const std::string& route) const {
    std::vector<FakeBroker::MeetingRequest> out;
    for (const auto& r : broker.meeting_log())
      if (r.path == route) out.push_back(r);
    return out;
  }

  // The order of these members matters: the transcription client is built from the account and the
  // broker above it, and the controller, declared last, is destroyed before the store it refers
  // to.
  fakes::ScopedTrustTestCa trust;
  FakeBroker broker;
  fakes::FakeCloudAccount account;
  CloudTranscriptionService transcription{account, broker.settings()};
  std::unique_ptr<MeetingStore> store = std::make_unique<MeetingStore>(path("meetings"));
  std::unique_ptr<MeetingController> controller;
};

TEST_F(MeetingBrokerTest, PipelineLogsEachStepWithItsText) {
  serve();
  const Json result = process(write_wav(path("m/capture.wav"), 2.0));
  ASSERT_TRUE(result["ok"].get<bool>());
  EXPECT_EQ(result["charts"].size(), 2u);
  EXPECT_EQ(broker.tasks(), (std::vector<std::string>{"summary", "facts", "charts"}));
  const auto segments = requests_to(FakeBroker::TRANSCRIBE);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_GT(segments[0].audio_bytes, 0u);
  const QString stamped = transcript_lines(result["segments"]);
  const auto steps_sent = requests_to(FakeBroker::MEETING);
  // The text itself is not logged, only its length. Summary and facts both receive the full
  // stamped transcript, while charts receives the list of facts. That list is sent with a space
  // after each colon and comma, so the literal must keep this spacing for the lengths to agree.
  EXPECT_EQ(steps_sent[0].text_length, static_cast<size_t>(code_points(stamped)));  // summary
  EXPECT_EQ(steps_sent[1].text_length, static_cast<size_t>(code_points(stamped)));  // one facts chunk
  EXPECT_EQ(steps_sent[2].text_length,
            static_cast<size_t>(code_points(R"([{"quantity": "ventes", "label": "Nord", "value": 10}])")));
}

// Each row gives the replies to put in front of the good ones, then the outcome. A failure that
// may pass is tried once more: a 429 followed by a good reply makes two segment requests, and two
// server errors end in "service". A spent quota and a reply without a result are not retried. A
// facts step that fails leaves a good meeting without charts, and the charts step is then not
// requested, but a spent quota fails the meeting even at the last step.
TEST_F(MeetingBrokerTest, OrderedFailuresOnBothRoutes) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> segment_failures;
    std::vector<ScriptedReply> step_replies;  // before the served ones
    const char* code;                         // "" when the meeting succeeds
    std::vector<std::string> tasks;
    size_t segment_requests;
    size_t charts;
  };
  const std::vector<std::string> all = {"summary", "facts", "charts"};
  const Case cases[] = {
      {"429 on a segment, then served", {FakeBroker::rate_limited()}, {}, "", all, 2, 2},
      {"5xx twice on a segment",
       {FakeBroker::server_error(503), FakeBroker::server_error(502)},
       {},
       "service",
       {},
       2,
       0},
      {"spent quota on a segment", {FakeBroker::quota_exceeded()}, {}, "quota_exceeded", {}, 1, 0},
      {"busy provider once on the summary",
       {},
       {FakeBroker::provider_busy()},
       "",
       {"summary", "summary", "facts", "charts"},
       1,
       2},
      {"busy provider twice on the summary",
       {},
       {FakeBroker::provider_busy(), FakeBroker::server_error(500)},
       "service",
       {"summary", "summary"},
       1,
       0},
      {"summary without a result", {}, {FakeBroker::without_result()}, "service", {"summary"}, 1, 0},
      {"spent quota on the summary", {}, {FakeBroker::quota_exceeded()}, "quota_exceeded", {"summary"}, 1, 0},
      {"facts as text", {}, {summary_reply(), FakeBroker::facts_as_text()}, "", {"summary", "facts"}, 1, 0},
      {"429 twice on the facts",
       {},
       {summary_reply(), FakeBroker::rate_limited(), FakeBroker::rate_limited()},
       "",
       {"summary", "facts", "facts"},
       1,
       0},
      {"spent quota on the charts",
       {},
       {summary_reply(), facts_reply(), FakeBroker::quota_exceeded()},
       "quota_exceeded",
       all,
       1,
       0},
  };
  const QString wav = write_wav(path("m/capture.wav"), 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve();
    broker.fail_next(FakeBroker::TRANSCRIBE, c.segment_failures);
    // These replies are used in order whatever the task. A row that fails on the facts or the
    // charts therefore starts with good replies for the steps before it.
    broker.fail_next(FakeBroker::MEETING, c.step_replies);
    std::string code;
    size_t charts = 0;
    try {
      const Json result = process(wav);
      EXPECT_TRUE(result["ok"].get<bool>());
      charts = result["charts"].size();
    } catch (...) {
      // The charts count stays 0 when the pipeline throws, so failing rows expect 0 charts.
      code = failure_code(std::current_exception()).toStdString();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(broker.tasks(), c.tasks);
    EXPECT_EQ(requests_to(FakeBroker::TRANSCRIBE).size(), c.segment_requests);
    EXPECT_EQ(charts, c.charts);
  }
}

// The same check for both cloud clients, since a segment and a step travel through different ones
// and each must give up its open request.
TEST_F(MeetingBrokerTest, ShutdownDuringAStalledRequestReturnsQuicklyAndKeepsTheMeetingProcessing) {
  struct Case {
    const char* name;
    const char* route;
    const char* waits_for;
  };
  for (const Case& c : {Case{"stalled segment", FakeBroker::TRANSCRIBE, "transcribe"},
                        Case{"stalled summary", FakeBroker::MEETING, "summary"}}) {
    SCOPED_TRACE(c.name);
    serve();
    broker.fail_next(c.route, {FakeBroker::stall()});
    auto& m = start(services());
    const QString id = m.add_file(write_wav(path("talk.wav"), 2.0));
    // Waiting for the request to appear in the log makes sure the worker is inside the stalled
    // call; joining earlier could pass without any request to break off.
    ASSERT_TRUE(testing::wait_until([&] {
      for (const auto& r : broker.meeting_log())
        if (r.task == c.waits_for) return true;
      return false;
    }));
    // The transfer notices the flag at its next progress tick, which an
    // idle connection gets about once a second.
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(m.join(std::chrono::seconds(3)));
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_EQ(store->get(id)["status"], "processing");
    // The worker must be gone before its meeting is removed and the next case starts another
    // controller on the same store.
    controller.reset();
    store->remove(id);
  }
}

// A six-minute spoken capture, end to end: two segments, summary, facts,
// charts, history, compression; then the outside tools read what was made.
TEST_F(MeetingBrokerTest, SixMinuteSpokenCaptureEndToEnd) {
  const auto spoken = testing::run_tool(
      "espeak-ng", {"-v", "fr", "-w", path("speech.wav"), "Nord fait dix, Sud fait vingt et Est fait trente."});
  // No value means the tool could not be started, which skips the test. A tool that runs and fails
  // is a real failure.
  if (!spoken) GTEST_SKIP() << "espeak-ng is not installed";
  ASSERT_EQ(spoken->exit_code, 0) << spoken->err.toStdString();
  const QString capture = path("rec/capture.wav");
  QDir().mkpath(path("rec"));
  // The short sentence is repeated without end and cut at 360 seconds, as 16 kHz mono 16-bit
  // sound.
  const auto looped =
      testing::run_tool("ffmpeg", {"-v", "error", "-y", "-stream_loop", "-1", "-i", path("speech.wav"), "-t", "360",
                                   "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", capture});
  if (!looped) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(looped->exit_code, 0) << looped->err.toStdString();
  // The usual 44-byte WAV header is taken off, then 16000 samples of 2 bytes make 32000 bytes a
  // second: 11520000 bytes are 360 seconds. A header some bytes longer disappears in the 20 ms
  // tolerance used below, which is worth 640 bytes.
  const double wav_seconds = static_cast<double>(QFileInfo(capture).size() - 44) / 32000.0;

  serve({FakeBroker::segment("french", {{{"start", 0.0}, {"end", 4.0}, {"text", FIRST}}}),
         FakeBroker::segment("french", {{{"start", 30.0}, {"end", 34.0}, {"text", SECOND}}})});
  const auto history = HistoryService::from_environment();
  auto& m = start(services(), history.get());
  QString ready_id;
  QObject receiver;
  // The receiver lives on the test's thread, so the id is written there while wait_until handles
  // events, and ready_id needs no lock.
  QObject::connect(&m, &MeetingController::ready, &receiver, [&](const QString& id) { ready_id = id; });
  const QString id = m.add_recording(capture);
  ASSERT_TRUE(testing::wait_until([&] { return ready_id == id; }, 60000));

  EXPECT_EQ(requests_to(FakeBroker::TRANSCRIBE).size(), 2u);
  EXPECT_EQ(broker.tasks(), (std::vector<std::string>{"summary", "facts", "charts"}));
  const Json record = store->get(id);
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["title"], "Ventes du trimestre");
  ASSERT_EQ(record["segments"].size(), 2u);
  // The second reply starts its sentence at 30 seconds within its own segment. A start above 300
  // shows that the segment's place in the recording was added.
  EXPECT_GT(record["segments"][1]["start"].get<double>(), 300.0);
  ASSERT_EQ(record["chart_images"].size(), 2u);
  // Decoding to nowhere at log level "error" must print nothing: a damaged image can leave a zero
  // exit code and still produce a message.
  for (const Json& image : record["chart_images"]) {
    const auto decoded =
        testing::run_tool("ffmpeg", {"-v", "error", "-i", QString::fromStdString(image), "-f", "null", "-"});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->exit_code, 0);
    EXPECT_EQ(decoded->err, QByteArray());
  }

  // The record already names the Ogg file when "ready" arrives, so compression comes before the
  // signal.
  const QString ogg = QDir(store->folder(id)).filePath("capture.ogg");
  EXPECT_EQ(record["audio_path"], ogg.toStdString());
  const auto probe = testing::run_tool(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,channels:format=duration", "-of", "json", ogg});
  ASSERT_TRUE(probe.has_value());
  const QJsonObject root = QJsonDocument::fromJson(probe->out).object();
  const QJsonObject stream = root["streams"].toArray().at(0).toObject();
  EXPECT_EQ(stream["codec_name"].toString(), "opus");
  EXPECT_EQ(stream["channels"].toInt(), 1);
  EXPECT_NEAR(root["format"].toObject()["duration"].toString().toDouble(), wav_seconds, 0.020);

  const auto integrity = testing::run_tool("sqlite3", {store->path(), "PRAGMA integrity_check"});
  // The sqlite3 tool is optional: without it, only this check is left out.
  if (integrity) {
    EXPECT_EQ(integrity->out.trimmed(), "ok");
  }
  EXPECT_EQ(history->list().size(), 1u);
}

}  // namespace
}  // namespace pv
