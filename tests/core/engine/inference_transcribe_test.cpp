#include <gtest/gtest.h>

#include <QFile>

#include "core/assistant/assistant_model_manager.h"
#include "core/assistant/assistant_test_support.h"
#include "inference_test_support.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;
using testing::CaptureJobs;
using Answer = CaptureJobs::Answer;

// A local model that answers "[<target>] " + its input, or fails.
class FakeModels : public AssistantModelService {
 public:
  bool fail = false;
  QString transform_with_model(const QString&, const QString&, const QString& text) override {
    if (fail) throw Error("model_failed", "the model failed");
    return "[fr] " + text;
  }
  void sync_preloaded_model() override {}
  bool needs_preload() override { return needs; }
  bool needs = false;
};

class TranscribeTest : public testing::RemoteEngineTest {
 protected:
  // Fresh signals and a fresh handler answering as told.
  void reset(Answer answer) {
    emitted->clear();
    traces->clear();
    jobs_holder = std::make_unique<CaptureJobs>();
    jobs_holder->answer = answer;
    jobs_holder->install(*engine);
  }
  std::unique_ptr<CaptureJobs> jobs_holder;
  FakeModels models;
  testing::FakeSettings settings;
};

// Every road of a capture: its signals in order, the fate of its WAV, the
// jobs made and whether the inference slot was taken. A capture that could
// not be kept as a job leaves no scratch WAV behind.
TEST_F(TranscribeTest, EachRoadEndsInOneOutcome) {
  ready_server();
  engine->vad_enabled = false;
  struct Case {
    const char* road;
    Answer answer;
    std::function<void(LiveCapture&)> prepare;
    QStringList lines;
    bool wav_kept;
    int jobs;
    bool slot;
  };
  const auto none = [](LiveCapture&) {};
  const Case cases[] = {
      {"no managed WAV",
       Answer::saved,
       [&](LiveCapture& c) { c.wav_path = write_file("elsewhere.wav", "x"); },
       {"text:1:"},
       true,
       0,
       false},
      {"local models required, job made",
       Answer::saved,
       [](LiveCapture& c) {
         c.local_model_requirement = LocalModelRequirement{"missing", {"small"}};
       },
       {"local_failed:1:local_models_required"},
       false,
       1,
       false},
      {"local models required, no job store",
       Answer::no_store,
       [](LiveCapture& c) {
         c.local_model_requirement = LocalModelRequirement{"missing", {"small"}};
       },
       {"local_failed:1:local_models_required"},
       false,
       0,
       false},
      {"delivered", Answer::saved, none, {"history:1", "text:1:hello world"}, true, 0, true},
      {"no result, job made",
       Answer::saved,
       [&](LiveCapture&) {
         script({{{"text", " ... "}}});
       },
       {"unprocessed:1:local:no_result:job-1", "text:1:"},
       false,
       1,
       true},
      {"no result, no job store",
       Answer::no_store,
       [&](LiveCapture&) {
         script({{{"text", "?!"}}});
       },
       {"unprocessed:1:local:no_result:", "text:1:"},
       false,
       0,
       true},
      {"no result, cancelled",
       Answer::cancelled,
       [&](LiveCapture&) {
         script({{{"text", "..."}}});
       },
       {"text:1:"},
       false,
       0,
       true},
      {"abandoned",
       Answer::saved,
       [&](LiveCapture&) { engine->is_live_capture_delivery_abandoned = [](std::int64_t) { return true; }; },
       {"unprocessed:1:local:transcription_abandoned:job-1", "text:1:"},
       false,
       1,
       true},
      {"local failure, job made",
       Answer::saved,
       [&](LiveCapture&) {
         script({{{"status", 503}, {"body", R"({"error": "gpu_out_of_memory"})"}}});
       },
       {"local_failed:1:gpu_out_of_memory"},
       false,
       1,
       true},
      {"local failure, cancelled",
       Answer::cancelled,
       [&](LiveCapture&) {
         script({{{"status", 503}, {"body", R"({"error": "out_of_memory"})"}}});
       },
       {},
       false,
       0,
       true},
      {"local failure, handler fails",
       Answer::fails,
       [&](LiveCapture&) {
         script({{{"status", 503}, {"body", R"({"error": "out_of_memory"})"}}});
       },
       {"local_failed:1:out_of_memory"},
       false,
       0,
       true},
      {"remote failure",
       Answer::saved,
       [&](LiveCapture&) {
         use_broker();
         broker.script("POST", FakeBroker::TRANSCRIBE, {FakeBroker::error(429, "rate_limited", "slow down")});
       },
       {"unprocessed:1:cloud:rate_limited:job-1", "text:1:"},
       false,
       1,
       true},
      {"remote delivered",
       Answer::saved,
       [&](LiveCapture&) {
         use_broker();
         broker.script("POST", FakeBroker::TRANSCRIBE, {FakeBroker::transcription("Hallo Welt")});
       },
       {"quota", "history:1", "text:1:Hallo Welt"},
       true,
       0,
       true},
      {"stop noticed",
       Answer::saved,
       [&](LiveCapture&) { internals(*engine)._live_transcription_stop_event = true; },
       {},
       false,
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    reset(c.answer);
    engine->set_model_source("local");
    engine->is_live_capture_delivery_abandoned = nullptr;
    LiveCapture live = capture(2);
    c.prepare(live);
    engine->transcribe(live, 1, GlossarySnapshot::empty(), true);
    EXPECT_EQ(emitted->lines(), c.lines);
    EXPECT_EQ(QFile::exists(live.wav_path), c.wav_kept);
    EXPECT_EQ(jobs_holder->jobs_made(), c.jobs);
    EXPECT_EQ(traces->named("inference_lock.acquired").size(), c.slot ? 1u : 0u);
    EXPECT_EQ(engine->active_inference_mode(), "");
    internals(*engine)._live_transcription_stop_event = false;
  }
}

TEST_F(TranscribeTest, HistoryPayloadKeepsTheSpokenTextBeforeCorrections) {
  ready_server();
  engine->vad_enabled = false;
  engine->history_enabled = true;
  reset(Answer::saved);
  const GlossarySnapshot glossary("proj-1", "Acme", 4, {{"hello", "Hullo"}}, "Acme words");
  const LiveCapture live = capture(2);
  EXPECT_EQ(engine->transcribe(live, 5, glossary, true), "Hullo world");
  const Json payload = emitted->payload("history:5");
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_history_audio_path", "duration_seconds", "language", "source_language",
                                            "translation_target_language", "translated_to_target", "translation_error",
                                            "original_text", "original_segments", "segments", "segments_text",
                                            "partial_until_seconds", "glossary_id", "glossary_name"}));
  EXPECT_EQ(payload["_history_audio_path"], history_media::managed_live_capture_path(live.wav_path).toStdString());
  EXPECT_EQ(payload["original_text"], "hello world");
  EXPECT_EQ(payload["language"], "en");
  EXPECT_EQ(payload["translated_to_target"], false);
  EXPECT_EQ(payload["translation_target_language"], "");
  EXPECT_EQ(payload["segments"], payload["original_segments"]);
  EXPECT_EQ(payload["segments"][0]["words"].size(), 2u);
  EXPECT_TRUE(payload["partial_until_seconds"].is_null());
  EXPECT_EQ(payload["glossary_id"], "proj-1");
  EXPECT_EQ(payload["glossary_name"], "Acme");
  // The glossary's prompt went to the server with the timed-words format.
  const Json fields = requests().back()["fields"];
  EXPECT_EQ(fields[1][1], "verbose_json");
  EXPECT_EQ(fields.back(), Json::array({"prompt", "Acme words"}));
  EXPECT_EQ(traces->named("glossary.applied").at(0).payload,
            Json({{"session_id", 5}, {"glossary_id", "proj-1"}, {"glossary_revision", 4}, {"entry_count", 1}}));
}

TEST_F(TranscribeTest, LocalTranslationReplacesTheTextOrFallsBack) {
  ready_server();
  engine->vad_enabled = false;
  settings.value.qwen_model = "qwen3.5-2b-q4_k_m";
  engine->text_translator = std::make_shared<QwenTextTranslator>(models, &settings);
  engine->set_translation_settings(true, "fr", false);
  reset(Answer::saved);
  EXPECT_EQ(engine->transcribe(capture(2), 2, GlossarySnapshot::empty(), true), "[fr] hello world");
  Json payload = emitted->payload("history:2");
  EXPECT_EQ(payload["translated_to_target"], true);
  EXPECT_EQ(payload["language"], "fr");
  EXPECT_EQ(payload["source_language"], "en");
  EXPECT_EQ(payload["translation_target_language"], "fr");
  EXPECT_EQ(payload["segments"], Json::array());
  EXPECT_EQ(payload["original_segments"].size(), 1u);
  EXPECT_EQ(payload["original_text"], "hello world");

  // A failing model keeps the spoken text, which counts as untranslated.
  models.fail = true;
  reset(Answer::saved);
  EXPECT_EQ(engine->transcribe(capture(2), 3, GlossarySnapshot::empty(), true), "hello world");
  payload = emitted->payload("history:3");
  EXPECT_EQ(payload["translated_to_target"], false);
  EXPECT_EQ(payload["language"], "en");
  EXPECT_EQ(payload["translation_target_language"], "");
  EXPECT_EQ(payload["segments"].size(), 1u);

  // Not allowed for this capture: no translation at all.
  models.fail = false;
  reset(Answer::saved);
  EXPECT_EQ(engine->transcribe(capture(2), 4, GlossarySnapshot::empty(), false), "hello world");
}

TEST_F(TranscribeTest, RemoteTranslationKeepsBothLanguages) {
  engine->vad_enabled = false;
  use_broker();
  engine->set_translation_settings(true, "de", false);
  reset(Answer::saved);
  broker.script("POST", FakeBroker::TRANSCRIBE,
                {ScriptedReply::json(200,
                                     R"({"text": "Hallo Welt", "language": "de", "source_language": "en",
                                         "translated_to_target": true, "original_text": "hello  world",
                                         "translation_target_language": "de", "translation_model": "gemma-4-26b-a4b",
                                         "segments": [{"start": 0.0, "end": 1.0, "text": "Hallo Welt"}],
                                         "original_segments": [{"start": 0.0, "end": 1.0, "text": "hello world"}]})",
                                     FakeBroker::quota_headers(3600, 60, 3540))});
  EXPECT_EQ(engine->transcribe(capture(2), 6, GlossarySnapshot::empty(), true), "Hallo Welt");
  const Json payload = emitted->payload("history:6");
  EXPECT_EQ(payload["translated_to_target"], true);
  EXPECT_EQ(payload["language"], "de");
  EXPECT_EQ(payload["source_language"], "en");
  EXPECT_EQ(payload["original_text"], "hello  world");
  EXPECT_EQ(payload["segments_text"], "Hallo Welt");
  EXPECT_EQ(payload["segments"][0]["text"], "Hallo Welt");
  EXPECT_EQ(payload["original_segments"][0]["text"], "hello world");
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).back().header("X-Parlovance-Translation-Target"), "de");
  EXPECT_EQ(emitted->payload("quota")["seconds_remaining"], 3540);
}

TEST_F(TranscribeTest, BrokerCaptureSendsOnlyItsSpeech) {
  // The stand-in engine library beside the stand-in server.
  ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::ENGINE_LIBRARY_FILENAME,
                          QDir(server_dir).filePath(silero_vad::ENGINE_LIBRARY_FILENAME)));
  int verified = 0;
  engine->runtime_integrity_verifier.set([&] { ++verified; });
  use_broker();
  reset(Answer::saved);
  broker.script(
      "POST", FakeBroker::TRANSCRIBE,
      {ScriptedReply::json(200, R"({"text": "hi", "segments": [{"start": 0.5, "end": 1.5, "text": "hi"}]})")});
  // 4 s quiet, 1 s speech, 4 s quiet: 1.8 s of padded speech goes out.
  LiveCapture live;
  live.wav_path = testing::write_wav(history_media::create_live_capture_wav_path(),
                                     testing::tone_pcm(4, 0) + testing::tone_pcm(1) + testing::tone_pcm(4, 0));
  live.duration_seconds = 9;
  EXPECT_EQ(engine->transcribe(live, 8, GlossarySnapshot::empty(), true), "hi");
  const Json applied = traces->named("cloud_vad.applied").at(0).payload;
  EXPECT_EQ(applied["source_ms"], 9000);
  EXPECT_EQ(applied["speech_ms"], 1800);
  // The answer's times are the capture's: 0.5 s into speech that starts at 3.6 s.
  const Json segment = emitted->payload("history:8")["segments"][0];
  EXPECT_DOUBLE_EQ(segment["start"].get<double>(), 4.1);
  EXPECT_DOUBLE_EQ(segment["end"].get<double>(), 5.1);
  const QString speech = live.wav_path.left(live.wav_path.size() - 4) + "-speech.wav";
  EXPECT_FALSE(QFile::exists(speech));

  // Silence only: the slot is taken, nothing is sent, the capture ends
  // unprocessed.
  reset(Answer::saved);
  broker.clear_requests();
  LiveCapture quiet;
  quiet.wav_path = testing::write_wav(history_media::create_live_capture_wav_path(), testing::tone_pcm(3, 0));
  quiet.duration_seconds = 3;
  engine->transcribe(quiet, 9, GlossarySnapshot::empty(), true);
  EXPECT_TRUE(broker.requests_to(FakeBroker::TRANSCRIBE).empty());
  EXPECT_EQ(emitted->lines(), (QStringList{"unprocessed:9:cloud:no_result:job-1", "text:9:"}));
  const Json completed = traces->named("transcribe.inference_completed").at(0).payload;
  EXPECT_EQ(completed["text_length"], 0);
  EXPECT_EQ(completed["meaningful"], false);
  EXPECT_EQ(traces->named("inference_lock.released").size(), 1u);
  EXPECT_EQ(verified, 1);  // the detector was made once and kept

  // A system-audio capture is sent whole.
  reset(Answer::saved);
  broker.clear_requests();
  LiveCapture system = capture(1, 0.3, "system_audio");
  engine->transcribe(system, 10, GlossarySnapshot::empty(), true);
  EXPECT_TRUE(traces->named("cloud_vad.applied").empty());
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 1u);
}

// The live encoder's Ogg Opus plan, handed out by finish.
class PlanEncoder : public LiveCaptureEncoder {
 public:
  explicit PlanEncoder(Json plan) : plan(std::move(plan)) {}
  void feed(const QByteArray&) override {}
  void end_input() override {}
  std::optional<Json> finish(std::int64_t frames) override {
    asked = frames;
    return plan;
  }
  void close() override { ++closes; }
  Json plan;
  std::int64_t asked = -1;
  int closes = 0;
};

TEST_F(TranscribeTest, PartialRemoteResultIsDeliveredAndAlsoKeptAsAJob) {
  engine->vad_enabled = false;
  use_broker();
  reset(Answer::saved);
  const QString folder = path("parlovance-segments-live");
  Json segments = Json::array();
  for (int i = 0; i < 2; ++i) {
    segments.push_back({{"index", i},
                        {"path", write_file(QStringLiteral("parlovance-segments-live/%1.ogg").arg(i), "OggS")},
                        {"start_seconds", 300.0 * i},
                        {"end_seconds", 300.0 * (i + 1)},
                        {"owned_start_seconds", 300.0 * i},
                        {"owned_end_seconds", 300.0 * (i + 1)}});
  }
  auto encoder =
      std::make_shared<PlanEncoder>(Json{{"cleanup_dir", folder}, {"duration_seconds", 600.0}, {"segments", segments}});
  broker.script(
      "POST", FakeBroker::TRANSCRIBE,
      {ScriptedReply::json(200, R"({"text": "first part", "segments": [{"start": 1, "end": 2, "text": "first part"}]})",
                           FakeBroker::quota_headers(3600, 60, 3540)),
       FakeBroker::error(503, "server_busy", "busy")});
  LiveCapture live = capture(2);
  live.cloud_encoder = encoder;
  live.duration_seconds = 600.4;
  EXPECT_EQ(engine->transcribe(live, 11, GlossarySnapshot::empty(), true), "first part");
  EXPECT_EQ(emitted->lines(), (QStringList{"quota", "history:11", "text:11:first part"}));
  EXPECT_EQ(emitted->payload("history:11")["partial_until_seconds"], 300.0);
  EXPECT_EQ(jobs_holder->jobs_made(), 1);
  EXPECT_TRUE(QFile::exists(live.wav_path));  // the recording controller owns it now
  EXPECT_EQ(encoder->asked, 9606400);
  EXPECT_GE(encoder->closes, 1);
  EXPECT_FALSE(QDir(folder).exists());
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 3u);
}

TEST_F(TranscribeTest, NoDetectorWithoutTheRuntimeCheck) {
  ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::ENGINE_LIBRARY_FILENAME,
                          QDir(server_dir).filePath(silero_vad::ENGINE_LIBRARY_FILENAME)));
  use_broker();
  const LiveCapture live = capture(2);
  const auto [speech, spans] = internals(*engine)._cloud_speech_only_capture(live.wav_path, 1);
  EXPECT_FALSE(speech.has_value());
  EXPECT_TRUE(spans.empty());
  EXPECT_EQ(traces->named("cloud_vad.unavailable").size(), 1u);
  EXPECT_EQ(internals(*engine)._cloud_speech_detector, nullptr);

  // No server folder: nothing tried, nothing traced.
  engine->server_dir = "  ";
  traces->clear();
  EXPECT_FALSE(internals(*engine)._cloud_speech_only_capture(live.wav_path, 1).first.has_value());
  EXPECT_TRUE(traces->events().empty());
}

TEST_F(TranscribeTest, TheTraceSaysWhyCapturesGoOutWhole) {
  // A static server build (the README's) has no engine library beside it.
  const QString library = QDir(server_dir).filePath(silero_vad::ENGINE_LIBRARY_FILENAME);
  struct Case {
    const char* name;
    bool library;
    bool verifier;
    bool model;
    const char* reason;
  };
  const Case cases[] = {
      {"static server", false, true, true, "engine_library_missing"},
      {"no runtime check", true, false, true, "runtime_integrity_unverified"},
      {"no voice activity model", true, true, false, "silero_vad_model_missing"},
  };
  use_broker();
  const LiveCapture live = capture(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(library);
    if (c.library) {
      ASSERT_TRUE(
          QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::ENGINE_LIBRARY_FILENAME, library));
    }
    engine->runtime_integrity_verifier.set(c.verifier ? std::function<void()>([] {}) : std::function<void()>());
    engine->silero_vad_model_path = c.model ? vad_path : path("absent.bin");
    traces->clear();
    EXPECT_FALSE(internals(*engine)._cloud_speech_only_capture(live.wav_path, 1).first.has_value());
    const auto unavailable = traces->named("cloud_vad.unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0].payload["reason"], c.reason);
    EXPECT_EQ(internals(*engine)._cloud_speech_detector, nullptr);
  }
}

}  // namespace
}  // namespace pv
