/*
 * Runs the engine's remote live path against a scripted broker and checks how the answers for
 * single audio segments become one result. A plan from opus_plan goes through run to the engine,
 * which posts one segment per request, and the broker answers from the script in order, retries
 * included. So a script has to match the order of requests that the test expects. The last test
 * uses a fake OpenAI server and the user's own key instead, where the plan plays no part.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/cloud/openai_byok_service.h"
#include "fakes/fake_openai.h"
#include "inference_test_support.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;

ScriptedReply reply(const Json& body) {
  return ScriptedReply::json(200, body.dump(), FakeBroker::quota_headers(3600, 60, 3540));
}

// A broker answer with one timed segment in the middle of its audio.
Json said(const std::string& text, const std::string& language = "en") {
  // The extra pair of braces around the segment makes "segments" an array with one object; with
  // one pair fewer the JSON library would build a plain object.
  return {{"text", text}, {"language", language}, {"segments", {{{"start", 1.0}, {"end", 2.0}, {"text", text}}}}};
}

class RemotePathTest : public testing::RemoteEngineTest {
 protected:
  void SetUp() override {
    RemoteEngineTest::SetUp();
    use_broker();
  }
  // An Ogg Opus plan of n segments of 300 s, each owning its whole span,
  // in a folder of its own.
  Json opus_plan(int n) {
    const QString folder = path("parlovance-segments-test");
    QDir().mkpath(folder);
    Json segments = Json::array();
    for (int i = 0; i < n; ++i) {
      const QString file = QDir(folder).filePath(QStringLiteral("segment-%1.ogg").arg(i));
      // The number after "OggS" makes each upload recognisable: a request body of "OggS2" shows
      // that the third segment was sent.
      write_file(QStringLiteral("parlovance-segments-test/segment-%1.ogg").arg(i), "OggS" + QByteArray::number(i));
      // Neighbouring segments meet without overlap, e.g. i = 1 runs from 300 to 600. A time inside
      // a segment counts from that segment's start, so 1.0 in the second one becomes 301.0 in the
      // merged result.
      segments.push_back({{"index", i},
                          {"path", file},
                          {"start_seconds", 300.0 * i},
                          {"end_seconds", 300.0 * (i + 1)},
                          {"owned_start_seconds", 300.0 * i},
                          {"owned_end_seconds", 300.0 * (i + 1)}});
    }
    return {{"cleanup_dir", folder}, {"duration_seconds", 300.0 * n}, {"segments", segments}};
  }
  RemoteRecognition run(const Json& plan, bool translation_active = false) {
    // No WAV is written here, as the audio comes from the plan. The caller asks for "json", yet
    // the segment requests go out as verbose_json.
    return internals(*engine)._request_remote_live_capture_path(path("unused.wav"), "json", translation_active,
                                                                  std::optional<Json>(plan));
  }
  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const Json& e : events(name)) out.push_back(e.dump());
    return out;
  }
};

TEST_F(RemotePathTest, FailedSegmentIsRetriedOnceThenThePartialResultIsDelivered) {
  const Json plan = opus_plan(4);
  // Replies in request order: segment 0 succeeds, segment 1 fails and succeeds on its retry,
  // segment 2 fails twice. That makes five requests and ends the path before segment 3.
  broker.script("POST", FakeBroker::TRANSCRIBE,
                {reply(said("one")), FakeBroker::error(503, "server_busy", "busy"), reply(said("two")),
                 FakeBroker::error(503, "server_busy", "busy"), FakeBroker::error(503, "server_busy", "busy")});
  const RemoteRecognition result = run(plan);
  EXPECT_EQ(result.text, "one two");
  // Two finished segments of 300 s each, so the text is complete up to 600.
  EXPECT_EQ(result.payload["partial_until_seconds"], 600.0);
  EXPECT_EQ(result.payload["_quota"]["seconds_remaining"], 3540);
  const auto sent = broker.requests_to(FakeBroker::TRANSCRIBE);
  ASSERT_EQ(sent.size(), 5u);  // the fourth segment is never asked for
  EXPECT_EQ(sent[0].body, "OggS0");
  EXPECT_EQ(sent[4].body, "OggS2");
  for (const auto& request : sent) EXPECT_EQ(request.header("X-Parlovance-Response-Format"), "verbose_json");
  const auto retries = events("cloud_live.segment_retry_started");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["segment_number"], 2);
  EXPECT_EQ(retries[1]["segment_count"], 4);
  EXPECT_FALSE(retries[0]["code"].get<std::string>().empty());
  // Segment numbers in the events count from 1. This one names the segment that failed for good
  // (index 2), not the last one delivered.
  EXPECT_EQ(events("cloud_live.partial_delivered").at(0)["segment_number"], 3);
  EXPECT_FALSE(QDir(plan["cleanup_dir"].get<std::string>().c_str()).exists());
}

TEST_F(RemotePathTest, FirstSegmentFailingTwiceOrAStopDuringTheWaitFailsThePath) {
  broker.script("POST", FakeBroker::TRANSCRIBE, {FakeBroker::error(429, "rate_limited", "slow down")});
  // With nothing recognised before the failure there is no partial text to hand out, so the error
  // itself comes through after the one retry.
  EXPECT_THROW(run(opus_plan(2)), CloudTranscriptionError);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 2u);

  // The stop comes during the wait: the first error, no second request.
  broker.clear_requests();
  // Replaces the wait between the attempts. The hook raises the stop flag first, so cancelled()
  // then reports true and the hook returns false, which keeps the engine from retrying.
  internals(*engine)._remote_segment_retry_wait = [&](const std::function<bool()>& cancelled) {
    internals(*engine)._live_transcription_stop_event = true;
    return !cancelled();
  };
  EXPECT_THROW(run(opus_plan(2)), CloudTranscriptionError);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 1u);
  // A stop before a segment ends the path before any request.
  broker.clear_requests();
  // The flag raised in the hook is still set, and this run depends on that: its error is the stop
  // message rather than the broker's 429.
  try {
    run(opus_plan(2));
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Live transcription stopped.");
  }
  EXPECT_TRUE(broker.requests_to(FakeBroker::TRANSCRIBE).empty());
}

TEST_F(RemotePathTest, MixedTranslationFallsBackToTheSpokenTextAndTiming) {
  engine->set_translation_settings(true, "fr", false);
  const Json translated = {{"text", "Bonjour"},
                           {"language", "fr"},
                           {"source_language", "en"},
                           {"translated_to_target", true},
                           {"original_text", "Hello"},
                           {"translation_target_language", "fr"},
                           {"translation_model", "gemma-4-26b-a4b"},
                           {"segments", {{{"start", 1.0}, {"end", 2.0}, {"text", "Bonjour"}}}},
                           {"original_segments", {{{"start", 1.5}, {"end", 2.5}, {"text", "Hello"}}}}};
  // This segment lacks translated_to_target, which is enough to turn the whole result back to the
  // spoken language.
  Json untranslated = said("world again");
  untranslated["translation_error"] = "translation_failed";
  broker.script("POST", FakeBroker::TRANSCRIBE, {reply(translated), reply(untranslated)});
  RemoteRecognition result = run(opus_plan(2), true);
  EXPECT_EQ(result.text, "Hello world again");
  EXPECT_FALSE(result.translated);
  // The main text already is what was spoken, so no separate source text is kept beside it.
  EXPECT_EQ(result.source_text, "");
  EXPECT_EQ(result.source_language, "en");
  EXPECT_EQ(result.payload["translation_error"], "translation_failed");
  // Each segment keeps its own spoken timing.
  ASSERT_EQ(result.payload["segments"].size(), 2u);
  EXPECT_EQ(result.payload["segments"][0]["text"], "Hello");
  // 1.5 comes from original_segments; the translated segment would have given 1.0.
  EXPECT_DOUBLE_EQ(result.payload["segments"][0]["start"].get<double>(), 1.5);
  EXPECT_EQ(result.payload["segments"][1]["text"], "world again");
  EXPECT_DOUBLE_EQ(result.payload["segments"][1]["start"].get<double>(), 301.0);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).at(0).header("X-Parlovance-Translation-Target"), "fr");

  // Every segment translated: the translation with the joined originals.
  Json second = translated;
  second["text"] = "le monde";
  second["original_text"] = "Hello world";
  broker.script("POST", FakeBroker::TRANSCRIBE, {reply(translated), reply(second)});
  result = run(opus_plan(2), true);
  EXPECT_TRUE(result.translated);
  EXPECT_EQ(result.text, "Bonjour le monde");
  EXPECT_EQ(result.source_text, "Hello world");  // "Hello" + "Hello world" overlap on one word
}

TEST_F(RemotePathTest, SpokenLanguageIsTheMajorityOfTheSegments) {
  struct Case {
    std::vector<std::string> languages;
    std::string expected;
  };
  // Two of three votes decide the first case, and at one vote each the language heard first wins.
  // "auto" and a blank are no votes at all, so that case expects the fallback below.
  const Case cases[] = {
      {{"de", "fr", "de"}, "de"},
      {{"fr", "de"}, "fr"},
      {{"auto", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedReply> replies;
    for (const std::string& language : c.languages) replies.push_back(reply(said("x", language)));
    broker.script("POST", FakeBroker::TRANSCRIBE, replies);
    const RemoteRecognition result = run(opus_plan(static_cast<int>(c.languages.size())));
    // Without a majority the merged payload's own language is taken.
    EXPECT_EQ(result.source_language.toStdString(),
              c.expected.empty() ? result.payload["language"].get<std::string>() : c.expected);
  }
  // A plan without segments: an empty result and no request.
  broker.clear_requests();
  const RemoteRecognition empty = run({{"cleanup_dir", ""}, {"duration_seconds", 0.0}, {"segments", Json::array()}});
  EXPECT_EQ(empty.payload, Json({{"text", ""}, {"segments", Json::array()}}));
  EXPECT_TRUE(broker.requests_to(FakeBroker::TRANSCRIBE).empty());
}

TEST_F(RemotePathTest, OwnKeyIgnoresTheOpusPlanAndSendsTheWav) {
  fakes::FakeOpenAI openai;
  AppSettings settings;
  settings.model_source = "byok_openai";
  settings.openai_api_key = fakes::FakeOpenAI::ACCEPTED_KEY;
  // The lambda holds its own copy of settings, so the source and key must be set before this line.
  engine->openai_byok_service =
      std::make_shared<OpenAIByokService>([settings] { return settings; }, http_sessions::default_requests_provider(),
                                          QString::fromStdString(openai.api_base()));
  engine->set_model_source("byok_openai");
  openai.queue(fakes::FakeOpenAI::TRANSCRIPTIONS, {fakes::FakeOpenAI::transcription({{"text", "own key"}})});
  // This path uploads the file itself, so unlike in run the WAV has to exist.
  const QString wav = testing::write_wav(path("capture.wav"), testing::tone_pcm(2));
  const RemoteRecognition result =
      internals(*engine)._request_remote_live_capture_path(wav, "json", false, opus_plan(2));
  EXPECT_EQ(result.text, "own key");
  const auto sent = openai.requests_to(fakes::FakeOpenAI::TRANSCRIPTIONS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].form_values("response_format").at(0), "json");
  EXPECT_TRUE(broker.requests_to(FakeBroker::TRANSCRIBE).empty());
}

}  // namespace
}  // namespace pv
