/*
 * Covers the engine's state around recognition: model source, response format, prompts, emitted
 * results, text translation and the preload of the local translation model. The tests set flags on
 * the engine or its internals, then read return values, traces or emitted lines. Translation goes
 * through a QwenTextTranslator on top of a scripted model, so an answer, a failure or a preload
 * need can be set per case. State carries over between the steps of a test, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/assistant/assistant_model_manager.h"
#include "core/assistant/assistant_test_support.h"
#include "inference_test_support.h"

namespace pv {
namespace {

// A local model that answers as told and counts its preload passes.
class ScriptedModels : public AssistantModelService {
 public:
  // Tests swap this function to play a useless or failing model; an exception thrown in it passes
  // through transform_with_model to the caller.
  std::function<QString(const QString&)> answer = [](const QString& text) { return "[fr] " + text; };
  std::atomic<bool> needs{true};
  std::atomic<int> syncs{0};
  std::atomic<int> calls{0};
  QString transform_with_model(const QString&, const QString&, const QString& text) override {
    ++calls;
    return answer(text);
  }
  void sync_preloaded_model() override { ++syncs; }
  bool needs_preload() override { return needs.load(); }
};

class InferenceStateTest : public testing::RemoteEngineTest {
 protected:
  void with_translator() {
    settings.value.qwen_model = testing::TWO_B;
    // The translator works on the fixture's own models object, so a test can still change needs or
    // answer afterwards and the engine sees it.
    engine->text_translator = std::make_shared<QwenTextTranslator>(models, &settings);
  }
  ScriptedModels models;
  testing::FakeSettings settings;
};

TEST_F(InferenceStateTest, ModelSourceIsOneOfThreeAndAlwaysRefreshesThePreload) {
  struct Case {
    QString given;
    QString stored;
  };
  // Input is trimmed and lowercased; blank, null and unknown names such as "whisper" become
  // "local". The second "local" in a row changes nothing but still counts as an update, so seven
  // cases give seven events.
  const Case cases[] = {{" CLOUD ", "cloud"}, {"", "local"},      {QString(), "local"}, {"byok_openai", "byok_openai"},
                        {"whisper", "local"}, {"local", "local"}, {"local", "local"}};
  for (const auto& c : cases) EXPECT_EQ(engine->set_model_source(c.given), c.stored) << c.given.toStdString();
  EXPECT_EQ(events("model_source.updated").size(), std::size(cases));
  EXPECT_EQ(events("model_source.updated").back(), Json({{"source", "local"}}));
  // Without a translator every refresh cancels the pending preload.
  EXPECT_EQ(events("qwen.preload_cancelled").back()["reason"], "model_source_changed");
}

TEST_F(InferenceStateTest, RemoteRecognitionNeedsItsServiceObject) {
  engine->translation_enabled = true;
  engine->set_model_source("cloud");
  EXPECT_FALSE(engine->uses_remote_transcription());
  EXPECT_FALSE(engine->uses_cloud_transcription());
  EXPECT_FALSE(engine->active_remote_transcription_service());
  EXPECT_FALSE(engine->uses_local_translation());  // the source is not local
  EXPECT_EQ(internals(*engine)._select_live_response_format(), "verbose_json");

  engine->cloud_transcription_service = cloud;
  EXPECT_TRUE(engine->uses_cloud_transcription());
  // With the cloud service in place plain "json" will do even though translation is on; switching
  // history on brings verbose_json back.
  EXPECT_EQ(internals(*engine)._select_live_response_format(), "json");
  engine->history_enabled = true;
  EXPECT_EQ(internals(*engine)._select_live_response_format(), "verbose_json");

  engine->set_model_source("local");
  EXPECT_TRUE(engine->uses_local_translation());
  // An explicit false wins over translation_enabled, which is still true.
  EXPECT_FALSE(engine->uses_local_translation(false));
}

TEST_F(InferenceStateTest, PromptQuotaAndResultEmission) {
  engine->active_prompt_content.set("  profile prompt ");
  EXPECT_EQ(internals(*engine)._build_runtime_prompt(), "profile prompt");
  // A snapshot passed in replaces the profile prompt even when its own prompt is blank, so the
  // result is empty and not "profile prompt".
  EXPECT_EQ(internals(*engine)._build_runtime_prompt(GlossarySnapshot("g", "G", 1, {}, "   ")), "");
  engine->set_active_glossary_snapshot(GlossarySnapshot("g", "G", 2, {{"a", "b"}}, " glossary prompt "));
  EXPECT_EQ(engine->active_prompt_content.get(), " glossary prompt ");
  engine->set_active_glossary_snapshot(std::nullopt);
  EXPECT_EQ(engine->active_glossary_snapshot.get(), GlossarySnapshot::empty());

  // An empty quota object, null and a payload without "_quota" emit nothing, so the one "quota"
  // line comes from the fourth call. An empty text is still emitted, as "text:4:".
  internals(*engine)._emit_cloud_quota(Json{{"_quota", Json::object()}});
  internals(*engine)._emit_cloud_quota(nullptr);
  internals(*engine)._emit_cloud_quota(Json{{"text", "x"}});
  internals(*engine)._emit_cloud_quota(Json{{"_quota", {{"seconds_remaining", 10}}}});
  internals(*engine)._emit_live_transcription_result(4, "");
  EXPECT_EQ(emitted->lines(), (QStringList{"quota", "text:4:"}));

  emitted->clear();
  internals(*engine)._live_transcription_stop_event = true;
  EXPECT_TRUE(internals(*engine)._live_transcription_stopping());
  internals(*engine)._emit_cloud_quota(Json{{"_quota", {{"seconds_remaining", 10}}}});
  internals(*engine)._emit_live_transcription_result(4, "late");
  EXPECT_TRUE(emitted->lines().isEmpty());
  internals(*engine)._live_transcription_stop_event = false;
  engine->is_running = false;
  EXPECT_TRUE(internals(*engine)._live_transcription_stopping());
  engine->is_running = true;
}

TEST_F(InferenceStateTest, LiveRetryRecordsRoundTrip) {
  LiveCapture capture;
  capture.wav_path = "/tmp/parlovance-live-1.wav";
  capture.duration_seconds = 2.5;
  capture.chunk_count = 62;
  capture.source = "system_audio";
  capture.local_model_requirement = LocalModelRequirement{"missing", {"small", "turbo"}};
  capture.recovery_job_id = "job-1";
  capture.action_id = "0123456789abcdef0123456789abcdef";
  const LiveCapture back = LiveCapture::from_dict(capture.to_dict());
  // The two dicts would also match if to_dict left a field out, so the nested model list is
  // checked on its own below.
  EXPECT_EQ(back.to_dict(), capture.to_dict());
  EXPECT_EQ(back.local_model_requirement->second, (QStringList{"small", "turbo"}));

  const GlossarySnapshot glossary("p", "Project", 3, {{"heard", "written"}}, "prompt");
  EXPECT_EQ(GlossarySnapshot::from_dict(glossary.to_dict()), glossary);
  EXPECT_EQ(GlossarySnapshot::from_dict(Json("x")), std::nullopt);
}

TEST_F(InferenceStateTest, TranslationNeverFailsAndSaysWhyItKeptTheText) {
  struct Case {
    QString text;
    QString source;
    QString target;
    bool translator;
    std::function<QString(const QString&)> answer;
    QStringList texts;
    // Indexes of the texts that came back untranslated. One text goes in, so this is {0} when it
    // was kept and {} when it was translated.
    std::vector<int> fallback;
    // With an empty name no trace is looked up; the case then requires that "qwen.failed" is
    // absent, which holds even for the model that throws.
    std::string trace;
  };
  const auto echo = [](const QString& text) { return "[fr] " + text; };
  // Kept texts come back trimmed. Region parts do not count, so "pt-BR" already matches "pt". A
  // blank target takes the engine's "fr", while "xx-unknown" ends up equal to the source "en" and
  // the text is skipped. An answer of "..." counts as empty.
  const Case cases[] = {
      {"  \t ", "en", "fr", true, echo, {""}, {0}, ""},
      {" Hello ", "auto", "fr", true, echo, {"Hello"}, {0}, "qwen.skipped.missing_language"},
      {"Hello", "unknown", "fr", true, echo, {"Hello"}, {0}, "qwen.skipped.missing_language"},
      {"Olá", "pt-BR", "pt", true, echo, {"Olá"}, {0}, "qwen.skipped.already_target_language"},
      {"Hello", "en", "fr", false, echo, {"Hello"}, {0}, "qwen.failed"},
      {"Hello",
       "en",
       "fr",
       true,
       [](const QString&) { return QStringLiteral("..."); },
       {"Hello"},
       {0},
       "qwen.skipped.empty_result"},
      {"Hello",
       "en",
       "fr",
       true,
       [](const QString&) -> QString { throw Error("model_failed", "down"); },
       {"Hello"},
       {0},
       ""},
      {" Hello ", "en", "", true, echo, {"[fr] Hello"}, {}, ""},
      {"Hello",
       "en",
       "xx-unknown",
       true,
       [](const QString& t) { return "[en] " + t; },
       {"Hello"},
       {0},
       "qwen.skipped.already_target_language"},
  };
  // Translation is switched off here and a direct call still translates, so the switch does not
  // govern these calls. "fr" becomes the target for the case that gives none.
  engine->set_translation_settings(false, "fr", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " " + c.source.toStdString());
    traces->clear();
    models.calls = 0;
    // Without the reset the translator of an earlier case would live on into the case that must
    // have none.
    engine->text_translator.reset();
    if (c.translator) with_translator();
    models.answer = c.answer;
    const TranslationBatchResult result =
        engine->translate_text_with_diagnostics(c.text, c.source, c.target, "recording", 5);
    EXPECT_EQ(result.texts, c.texts);
    EXPECT_EQ(result.fallback_indexes, c.fallback);
    if (c.trace.empty()) {
      EXPECT_TRUE(traces->named("qwen.failed").empty());
      continue;
    }
    ASSERT_EQ(traces->named(c.trace).size(), 1u);
    const Json payload = traces->named(c.trace).at(0).payload;
    EXPECT_EQ(payload["session_id"], 5);
    if (c.trace == "qwen.failed") {
      EXPECT_EQ(payload["error"], "translation_model_unavailable");
    }
  }
  // A blank text never reaches the model.
  with_translator();
  models.calls = 0;
  engine->translate_text_with_diagnostics("   ", "en");
  EXPECT_EQ(models.calls.load(), 0);
}

TEST_F(InferenceStateTest, PreloadWaitsForTheFirstBlockerInOrder) {
  // Asked afresh after every change. The steps lift one blocker and set another, so a changed
  // order in the check shows up as a wrong reason.
  const auto reason = [&] { return internals(*engine)._translation_preload_blocking_reason(); };
  engine->is_running = false;
  EXPECT_EQ(reason(), "engine_stopped");
  engine->is_running = true;
  EXPECT_EQ(reason(), "local_qwen_disabled");  // no translator
  with_translator();
  models.needs = false;
  {
    // The lock guards the recording and capture fields. Its scope ends before reason() is called,
    // so the check does not run while the test holds it.
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    engine->is_recording = true;
  }
  EXPECT_EQ(reason(), "local_qwen_disabled");  // even while recording
  models.needs = true;
  EXPECT_EQ(reason(), "voice_engine_not_ready");
  // Only the state text is set; there is still no process, which is why
  // voice_engine_process_missing shows up once the earlier blockers are gone.
  internals(*engine)._voice_engine_state.set("voice_engine_ready");
  EXPECT_EQ(reason(), "recording_active");
  {
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    engine->is_recording = false;
    internals(*engine)._capture_request_in_progress_session_id = -1;
  }
  EXPECT_EQ(reason(), "voice_engine_process_missing");  // a negative session is no capture
  {
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    internals(*engine)._capture_request_in_progress_session_id = 5;
  }
  EXPECT_EQ(reason(), "capture_active");
  {
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    internals(*engine)._capture_request_in_progress_session_id = 0;
    internals(*engine)._pending_capture_session_ids.insert(6);
  }
  EXPECT_EQ(reason(), "capture_pending");
  {
    std::lock_guard guard(internals(*engine)._recording_state_lock);
    internals(*engine)._pending_capture_session_ids.clear();
  }
  engine->begin_translation_preload_exclusion(" job ");
  // A null or blank name stands for "heavy_task", in begin as well as in end, and " job " is
  // stored as "job". Ending a name that was never begun changes nothing.
  engine->begin_translation_preload_exclusion(QString());
  EXPECT_EQ(internals(*engine)._translation_preload_exclusions, (std::set<QString>{"job", "heavy_task"}));
  EXPECT_EQ(reason(), "heavy_task_active");
  engine->end_translation_preload_exclusion("job");
  engine->end_translation_preload_exclusion("   ");
  engine->end_translation_preload_exclusion("never-begun");
  EXPECT_TRUE(internals(*engine)._translation_preload_exclusions.empty());
  const double started = internals(*engine)._acquire_inference_slot("audio_file");
  EXPECT_EQ(reason(), "inference_active:audio_file");
  internals(*engine)._release_inference_slot("audio_file", started);
  EXPECT_EQ(reason(), "voice_engine_process_missing");
  ready_server();
  internals(*engine)._voice_engine_state.set("voice_engine_ready");
  EXPECT_EQ(reason(), "");
  current()->kill();
  // The process may outlive the kill call for a moment, so the test waits until poll reports an
  // exit status.
  ASSERT_TRUE(testing::wait_until([&] { return current() && current()->poll().has_value(); }));
  EXPECT_EQ(reason(), "voice_engine_process_stopped");
}

TEST_F(InferenceStateTest, TranslationSettingsOnlyRecordADeferredRestart) {
  // No server: the restart is deferred and the preload refreshed.
  engine->set_translation_settings(true, "DE", false);
  EXPECT_TRUE(engine->translation_enabled.load());
  EXPECT_EQ(engine->translation_target_language.get(), "de");
  EXPECT_EQ(events("whisper_server.restart_deferred").back(),
            Json({{"reason", "translation_settings"}, {"server_present", false}}));
  EXPECT_EQ(events("settings.updated").back(), Json({{"enabled", true}, {"target_language", "de"}}));
  EXPECT_EQ(events("qwen.preload_cancelled").back()["reason"], "translation_settings_changed");

  // A running server on the selected model is left alone.
  ready_server();
  traces->clear();
  engine->set_translation_settings(false, "", false);
  // A blank target falls back to "en", not to the earlier "de".
  EXPECT_EQ(engine->translation_target_language.get(), "en");
  EXPECT_TRUE(events("whisper_server.restart_deferred").empty());
  EXPECT_EQ(events("settings.updated").size(), 1u);

  // A translator that needs no preload is told at once to release its model.
  with_translator();
  models.needs = false;
  engine->refresh_qwen_preload("qwen_model_changed");
  ASSERT_TRUE(testing::wait_until([&] { return models.syncs.load() >= 1; }));
  EXPECT_EQ(events("qwen.preload_cancelled").back()["reason"], "qwen_model_changed");
  // One that needs it asks the coordinator.
  models.needs = true;
  engine->refresh_qwen_preload("qwen_downloaded");
  EXPECT_EQ(events("qwen.preload_requested").back()["reason"], "qwen_downloaded");
}

}  // namespace
}  // namespace pv
