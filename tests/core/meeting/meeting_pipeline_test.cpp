#include "core/meeting/meeting_pipeline.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <cerrno>
#include <deque>
#include <stdexcept>

#include "chart_test_support.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/media/audio_file_support.h"
#include "core/meeting/chart_check.h"
#include "meeting_wav.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace meeting_pipeline;

// A step that fails with each scripted code in turn, then answers.
struct ScriptedCall {
  std::deque<std::optional<std::string>> failures;  // nullopt: a failure without a code
  int calls = 0;
  Json operator()() {
    ++calls;
    if (failures.empty()) return Json{{"ok", calls}};
    const auto next = failures.front();
    failures.pop_front();
    if (!next) throw std::runtime_error("plain failure");
    throw Error(*next);  // the code exactly as given
  }
};

TEST(MeetingRetry, RetriesATransientCodeOnceAfterOneWait) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> failures;
    bool wait_answer;
    int calls;
    int waits;
    std::string thrown;  // "" when the call succeeds
  };
  const Case cases[] = {
      {"listed code", {"rate_limited"}, true, 2, 1, ""},
      {"listed suffix", {"openai_provider_unavailable"}, true, 2, 1, ""},
      {"other letter case", {"Rate_Limited"}, true, 1, 0, "Rate_Limited"},
      {"quota", {"quota_exceeded"}, true, 1, 0, "quota_exceeded"},
      {"encoding", {"audio_encoding_failed"}, true, 1, 0, "audio_encoding_failed"},
      {"no code", {std::nullopt}, true, 1, 0, "plain"},
      {"second failure", {"service_unavailable", "network_timeout"}, true, 2, 1, "network_timeout"},
      {"cancelled in the wait", {"provider_busy"}, false, 1, 1, "provider_busy"},
      {"no failure", {}, true, 1, 0, ""},
  };
  for (const Case& c : cases) {
    ScriptedCall call{{c.failures.begin(), c.failures.end()}};
    int waits = 0;
    const RetryWait wait = [&](const Cancelled&) {
      ++waits;
      return c.wait_answer;
    };
    std::string thrown;
    try {
      _with_retry(
          std::ref(call), [] { return false; }, wait);
    } catch (const Error& e) {
      thrown = e.code();
    } catch (const std::runtime_error&) {
      thrown = "plain";
    }
    EXPECT_EQ(call.calls, c.calls) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(thrown, c.thrown) << c.name;
  }
}

TEST(MeetingRetry, TransientCodesAndLanguages) {
  for (const char* code : {"network_timeout", "network_unavailable", "rate_limited", "service_unavailable",
                           "provider_busy", "quota_unavailable", "x_rate_limited", "x_rate_limit_unavailable",
                           "x_provider_rejected", "x_response_incomplete"})
    EXPECT_TRUE(is_transient(code)) << code;
  for (const char* code : {"", "quota_exceeded", "NETWORK_TIMEOUT", "rate_limited_x", "cloud_transcription_failed"})
    EXPECT_FALSE(is_transient(code)) << code;

  struct Case {
    Json detected;
    const char* language;
  };
  const Case cases[] = {{" French ", "fr"},       {"ENGLISH", "en"}, {"portuguese", "pt"}, {"fr", "fr"},
                        {"Japanese", "japanese"}, {"", "unknown"},   {"  ", "unknown"},    {nullptr, "unknown"}};
  for (const Case& c : cases) EXPECT_EQ(rules_language(c.detected), c.language) << c.detected.dump();
}

TEST(MeetingTranscription, ProgressSharesRoundHalvesToEven) {
  const auto values = [](std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(transcribe_progress(i, n));
    return out;
  };
  EXPECT_EQ(values(1), (std::vector<int>{0}));
  EXPECT_EQ(values(3), (std::vector<int>{0, 33, 67}));
  EXPECT_EQ(values(6), (std::vector<int>{0, 17, 33, 50, 67, 83}));
  EXPECT_EQ(values(8), (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88}));
  EXPECT_EQ(transcribe_progress(0, 0), 0);
}

class MeetingPipelineTest : public testing::TempEnvTest {
 protected:
  // A run sets the chart rules' process-wide language to the meeting's.
  void TearDown() override {
    chart_check::set_language();
    testing::TempEnvTest::TearDown();
  }
  static Json payload(const std::vector<std::pair<double, std::string>>& lines, const char* language = "french") {
    Json segments = Json::array();
    std::string text;
    for (const auto& [start, line] : lines) {
      segments.push_back({{"start", start}, {"end", start + 1.0}, {"text", line}});
      text += line + " ";
    }
    return {{"text", text}, {"language", language}, {"segments", segments}};
  }
};

TEST_F(MeetingPipelineTest, ShortRecordingIsOneSegmentWithProgressZeroThenHundred) {
  const QString wav = write_wav(path("in/capture.wav"), 3.0);
  std::vector<std::pair<QString, int>> reports;
  QStringList sent;
  const Json merged = transcribe(
      wav,
      [&](const QString& p) {
        sent << p;
        return payload({{0.0, "Bonjour"}, {1.5, "à tous"}});
      },
      [&](const QString& stage, int value) { reports.emplace_back(stage, value); });
  EXPECT_EQ(sent, QStringList{wav});
  EXPECT_EQ(reports, (std::vector<std::pair<QString, int>>{{"transcribe", 0}, {"transcribe", 100}}));
  EXPECT_EQ(merged["segments"].size(), 2u);
  EXPECT_EQ(merged["language"], "french");
  EXPECT_NEAR(merged["duration"].get<double>(), 3.0, 0.01);
  EXPECT_TRUE(QFileInfo(wav).isFile());
}

TEST_F(MeetingPipelineTest, MissingSourceFailsBeforeAnyCallOrReport) {
  int calls = 0, reports = 0;
  EXPECT_THROW(transcribe(
                   path("gone.wav"),
                   [&](const QString&) {
                     ++calls;
                     return Json::object();
                   },
                   [&](const QString&, int) { ++reports; }),
               AudioFileSupportError);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reports, 0);
}

TEST(MeetingCharts, ChunksCutAtLineFeedsAndNeverInsideALine) {
  struct Case {
    QString text;
    int size;
    QStringList chunks;
  };
  const Case cases[] = {
      {"aaaa\nbbbb\ncc", 10, {"aaaa\nbbbb", "cc"}},
      {"aaaa\nbbbbb", 10, {"aaaa\nbbbbb"}},
      {"ab\n123456789012\ncd", 10, {"ab", "123456789012", "cd"}},
      {"", 10, {""}},
      {"ab\n", 2, {"ab", ""}},
      {"😀😀😀😀\n😀😀😀😀😀", 10, {"😀😀😀😀\n😀😀😀😀😀"}},
      {"short", FACTS_CHUNK_CHARS, {"short"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_chunks(c.text, c.size), c.chunks) << c.text.toStdString();
    EXPECT_EQ(_chunks(c.text, c.size).join('\n'), c.text);
  }
}

TEST(MeetingCharts, UniqueFoldsFactsByValue) {
  const Json facts = Json::array({
      {{"quantity", "Clients"}, {"label", "Nord"}, {"value", 12}},
      {{"quantity", " clients "}, {"label", "NORD "}, {"value", 12.0}, {"note", "again"}},
      {{"quantity", "clients"}, {"label", "nord"}, {"value", "12"}},
      {{"label", "nord"}, {"value", 12}},
      {{"quantity", "clients"}, {"label", "nord"}, {"value", 13}},
  });
  const Json kept = _unique(facts);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], facts[0]);
  EXPECT_EQ(kept[1], facts[2]);
  EXPECT_EQ(kept[2], facts[3]);
  EXPECT_THROW(_unique(Json::array({{{"quantity", "a"}, {"value", Json::array({1})}}})), Error);
}

TEST(MeetingTranscript, StampsAndLines) {
  struct Case {
    Json start;
    const char* stamp;
  };
  const Case cases[] = {{nullptr, "00:00"}, {0, "00:00"},        {59.9, "00:59"},    {125, "02:05"},
                        {425, "07:05"},     {"12.5", "00:12"},   {3599.99, "59:59"}, {3600, "1:00:00"},
                        {3723, "1:02:03"},  {37230, "10:20:30"}, {"", "00:00"}};
  for (const Case& c : cases) EXPECT_EQ(stamp(c.start), c.stamp) << c.start.dump();

  const Json segments = Json::array({{{"start", 0}, {"text", "  Bonjour  "}},
                                     {{"start", 5}, {"text", "   "}},
                                     {{"text", nullptr}},
                                     {{"start", 3723}, {"text", "Fin"}}});
  EXPECT_EQ(transcript_lines(segments), "[00:00] Bonjour\n[1:02:03] Fin");
  EXPECT_EQ(transcript_lines(Json::array()), "");
}

TEST(MeetingFailures, FailureCodeTable) {
  struct Case {
    std::exception_ptr failure;
    const char* code;
  };
  const auto broker = [](const char* code) { return std::make_exception_ptr(AssistantCloudError(code)); };
  const Case cases[] = {
      {std::make_exception_ptr(AudioFileSupportError("Audio file not found.")), "source_missing"},
      {std::make_exception_ptr(AudioFileSupportError("Unsupported media format.")), "unsupported_media"},
      {std::make_exception_ptr(AudioFileSupportError("The media converter is missing.")), "generic"},
      {broker("network_timeout"), "network"},
      {broker("network_unavailable"), "network"},
      {broker("rate_limited"), "service"},
      {broker("service_unavailable"), "service"},
      {broker("provider_busy"), "service"},
      {broker("quota_unavailable"), "service"},
      {broker("invalid_broker_response"), "service"},
      {broker("x_provider_rejected"), "service"},
      {broker("x_response_too_large"), "service"},
      {broker("x_response_invalid"), "service"},
      {broker("quota_exceeded"), "quota_exceeded"},
      {broker("no_result"), "no_result"},
      {std::make_exception_ptr(MeetingError("source_missing")), "source_missing"},
      {broker("cloud_transcription_failed"), "generic"},
      {broker("meeting_input_invalid"), "generic"},
      {std::make_exception_ptr(Error("NETWORK_TIMEOUT")), "generic"},
      {std::make_exception_ptr(std::runtime_error("boom")), "generic"},
      // A conversion that ran out of space is not a format we refuse.
      {std::make_exception_ptr(AudioFileSupportError("Media conversion failed: No space left on device.")),
       "disk_full"},
      {std::make_exception_ptr(Error("atomic_write_failed", "write", Json{{"errno", ENOSPC}})), "disk_full"},
      {std::make_exception_ptr(Error("atomic_write_failed", "write", Json{{"errno", EACCES}})), "generic"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_code(c.failure), c.code) << c.code;
}

// ---- processing with a scripted broker

class MeetingProcessingTest : public MeetingPipelineTest {
 protected:
  void SetUp() override {
    MeetingPipelineTest::SetUp();
    chart_testing::pin_card_font();
    wav = write_wav(path("m/capture.wav"), 2.0);
  }
  // Two sentences with three figures each, and one chart per sentence.
  Json recognised() const {
    return payload(
        {{0.0, "Nord fait 10, Sud fait 20 et Est fait 30."}, {61.0, "Nord fait 11, Sud fait 21 et Est fait 31."}});
  }
  static Json chart_for(int base, const std::string& sentence) {
    Json items = Json::array();
    const char* labels[] = {"Nord", "Sud", "Est"};
    for (int k = 0; k < 3; ++k) items.push_back({{"label", labels[k]}, {"value", base + 10 * k}, {"quote", sentence}});
    return {{"kind", "bar"}, {"title", "Ventes"}, {"unit", ""}, {"status", "constaté"}, {"items", items}};
  }
  Json run(const RunStep& step, MeetingOptions options = {}) {
    options.progress = [&](const QString& stage, int value) { reports.emplace_back(stage, value); };
    options.wait = [](const Cancelled&) { return true; };
    return process_meeting(
        wav, [&](const QString&) { return transcript; }, step, path("m"), "Réunion", chart_testing::badges(), options);
  }
  RunStep broker(std::map<std::string, std::function<Json(const QString&)>> replies) {
    return [this, replies](const QString& task, const QString& text) {
      tasks << task;
      const auto it = replies.find(task.toStdString());
      if (it == replies.end()) throw std::runtime_error("unexpected task");
      return it->second(text);
    };
  }

  QString wav;
  Json transcript = recognised();
  QStringList tasks;
  std::vector<std::pair<QString, int>> reports;
};

TEST_F(MeetingProcessingTest, DrawsAcceptedChartsInOrder) {
  const Json charts = Json::array({chart_for(10, "Nord fait 10, Sud fait 20 et Est fait 30."),
                                   chart_for(11, "Nord fait 11, Sud fait 21 et Est fait 31.")});
  QString facts_text;
  const Json result = run(broker({
      {"summary",
       [](const QString&) {
         return Json{{"title", "  Ventes du trimestre "}};
       }},
      {"facts",
       [&](const QString&) {
         return Json{{"facts", Json::array({{{"quantity", "ventes"}, {"label", "Nord"}, {"value", 10}},
                                            {{"quantity", "Ventes "}, {"label", "nord"}, {"value", 10.0}},
                                            {{"quantity", "ventes"}, {"label", "Sud"}, {"value", "vingt é"}}})}};
       }},
      {"charts",
       [&](const QString& text) {
         facts_text = text;
         return Json{{"charts", charts}};
       }},
  }));
  ASSERT_TRUE(result["ok"].get<bool>());
  EXPECT_EQ(tasks, (QStringList{"summary", "facts", "charts"}));
  EXPECT_EQ(facts_text,
            "[{\"quantity\": \"ventes\", \"label\": \"Nord\", \"value\": 10}, {\"quantity\": \"ventes\", \"label\": "
            "\"Sud\", \"value\": \"vingt é\"}]");
  EXPECT_EQ(result["language"], "fr");
  ASSERT_EQ(result["charts"].size(), 2u);
  EXPECT_EQ(result["chart_images"],
            Json::array({path("m/chart_1.png").toStdString(), path("m/chart_2.png").toStdString()}));
  EXPECT_FALSE(QImage(path("m/chart_2.png")).isNull());
  EXPECT_EQ(result["segments"][1],
            (Json{{"start", 61.0}, {"end", 62.0}, {"text", "Nord fait 11, Sud fait 21 et Est fait 31."}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "language", "duration", "segments", "summary", "charts", "chart_images"}));
  EXPECT_EQ(reports, (std::vector<std::pair<QString, int>>{
                         {"transcribe", 0}, {"transcribe", 100}, {"summary", 0}, {"charts", 0}, {"charts", 100}}));
}

TEST_F(MeetingProcessingTest, ChartFailuresAreAbsorbedExceptASpentQuota) {
  struct Case {
    const char* name;
    std::function<Json(const QString&)> facts;
    bool propagates;
  };
  const Case cases[] = {
      {"network after retry", [](const QString&) -> Json { throw AssistantCloudError("network_timeout"); }, false},
      {"facts as text",
       [](const QString&) {
         return Json{{"facts", "some facts"}};
       },
       false},
      {"no facts",
       [](const QString&) {
         return Json{{"facts", nullptr}};
       },
       false},
      {"quota", [](const QString&) -> Json { throw AssistantCloudError("quota_exceeded"); }, true},
  };
  for (const Case& c : cases) {
    QDir(path("m")).removeRecursively();
    wav = write_wav(path("m/capture.wav"), 2.0);
    reports.clear();
    tasks.clear();
    const RunStep step = broker({{"summary",
                                  [](const QString&) {
                                    return Json{{"title", ""}};
                                  }},
                                 {"facts", c.facts},
                                 {"charts", [](const QString&) {
                                    return Json{{"charts", Json::array()}};
                                  }}});
    if (c.propagates) {
      EXPECT_THROW(run(step), AssistantCloudError) << c.name;
      continue;
    }
    const Json result = run(step);
    EXPECT_TRUE(result["ok"].get<bool>()) << c.name;
    EXPECT_EQ(result["charts"], Json::array()) << c.name;
    EXPECT_EQ(result["chart_images"], Json::array()) << c.name;
    EXPECT_FALSE(tasks.contains("charts")) << c.name;
    EXPECT_EQ(reports.back(), (std::pair<QString, int>{"charts", 100})) << c.name;
  }
}

TEST_F(MeetingProcessingTest, EmptyTranscriptRunsNoStep) {
  transcript = payload({{0.0, "   "}, {1.0, ""}});
  const Json result = run(broker({}));
  EXPECT_EQ(result, (Json{{"ok", false}, {"error_code", "no_result"}, {"duration", 2.0}}));
  EXPECT_TRUE(tasks.isEmpty());
  EXPECT_EQ(reports.back(), (std::pair<QString, int>{"transcribe", 100}));
}

TEST_F(MeetingProcessingTest, DetailedSummaryAndUnsupportedLanguage) {
  transcript = payload({{0.0, "Nord fait 10, Sud fait 20 et Est fait 30."}}, "japanese");
  MeetingOptions options;
  options.detailed = true;
  const Json result = run(broker({{"summary_detailed", [](const QString&) { return Json{{"title", "T"}}; }}}), options);
  EXPECT_EQ(tasks, QStringList{"summary_detailed"});
  EXPECT_EQ(result["language"], "japanese");
  EXPECT_TRUE(QFileInfo(path("m")).isDir());
}

TEST_F(MeetingProcessingTest, SummaryFailureStopsTheMeeting) {
  EXPECT_THROW(run(broker({{"summary", [](const QString&) -> Json { throw AssistantCloudError("quota_exceeded"); }}})),
               AssistantCloudError);
  EXPECT_EQ(tasks, QStringList{"summary"});
  EXPECT_FALSE(QFileInfo::exists(path("m/chart_1.png")));
}

}  // namespace
}  // namespace pv
