#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "assistant_test_support.h"
#include "core/translation/text_translation.h"

namespace pv::testing {
namespace {

// Starts from settings in which translation is the one reason to preload: a local source, no
// dictation modes and none active. Tests then switch single conditions on or off.
class ResidencyTest : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    settings.value.model_source = "local";
    settings.value.translation_enabled = true;
    settings.value.dictation_modes = Json::array();
    settings.value.active_dictation_mode_id.clear();
  }
  std::unique_ptr<AssistantModelManager> manager_with(std::vector<const char*> installed) {
    auto manager = make_manager();
    for (const char* id : installed) install(*manager, id);
    // Drops whatever the installations recorded, so that call counts in the tests start at zero.
    runtime->take_calls();
    return manager;
  }
  QString model_path(AssistantModelManager& manager, const char* id) { return manager._model_path(spec(id)); }
};

TEST_F(ResidencyTest, PreloadIsWantedOnlyForAnInstalledLocalModelThatSomethingNeeds) {
  auto manager = manager_with({TWO_B});
  const Json linked_mode = Json::array(
      {Json{{"id", "mail"}, {"name", "Mail"}, {"prompt", "p"}, {"applications", Json::array({"thunderbird"})}}});
  const Json plain_mode =
      Json::array({Json{{"id", "mail"}, {"name", "Mail"}, {"prompt", "p"}, {"applications", Json::array()}}});
  struct Case {
    const char* source;
    bool translation;
    Json modes;
    const char* active;
    const char* selected;
    bool expected;
  };
  // A cloud source rules preloading out even with translation on and a mode active, and so does a
  // selected model that is not installed. With translation off, a mode linked to an application is
  // reason enough by itself, while a mode without applications counts only once it is the active
  // one.
  const Case cases[] = {
      {"local", true, Json::array(), "", TWO_B, true},   {"cloud", true, linked_mode, "mail", TWO_B, false},
      {"local", true, Json::array(), "", NINE_B, false}, {"local", false, linked_mode, "", TWO_B, true},
      {"local", false, plain_mode, "", TWO_B, false},    {"local", false, plain_mode, "mail", TWO_B, true},
  };
  for (const Case& c : cases) {
    settings.value.model_source = c.source;
    settings.value.translation_enabled = c.translation;
    settings.value.dictation_modes = c.modes;
    settings.value.active_dictation_mode_id = c.active;
    settings.value.qwen_model = c.selected;
    EXPECT_EQ(manager->needs_preload(), c.expected) << c.source << c.translation << c.modes.dump() << c.active;
  }
}

TEST_F(ResidencyTest, ComputeOptionsFollowTheSettingsAndTheProcessorCount) {
  // Captured by reference, so one manager sees each new count. It is declared ahead of the
  // managers because their options refer to it.
  int processors = 8;
  AssistantModelManagerOptions o = options();
  o.processor_count = [&] { return processors; };
  struct Case {
    int processors;
    int configured;
    const char* mode;
    AssistantComputeOptions expected;
  };
  // Zero threads means half the processors, so 8 gives 4. An explicit 3 is kept, 16 is capped at
  // the 8 present, and the result never falls below 1, even for 0 processors and -2 threads. Both
  // "auto" and an empty mode ask for the gpu.
  const Case cases[] = {
      {8, 0, "auto", {"gpu", 4}}, {8, 3, "cpu", {"cpu", 3}},  {8, 16, "gpu", {"gpu", 8}},
      {1, 0, "", {"gpu", 1}},     {0, -2, "cpu", {"cpu", 1}},
  };
  auto manager = make_manager(o);
  for (const Case& c : cases) {
    processors = c.processors;
    settings.value.local_cpu_threads = c.configured;
    settings.value.local_compute_mode = c.mode;
    EXPECT_EQ(manager->_compute_options(), c.expected) << c.processors << " " << c.configured;
  }
  auto without_settings = make_manager(o, /*with_settings=*/false);
  processors = 6;
  // Without settings the automatic choice applies: half of 6 is 3.
  EXPECT_EQ(without_settings->_compute_options(), (AssistantComputeOptions{"gpu", 3}));
}

TEST_F(ResidencyTest, TheSelectedModelIsKeptLoadedAndAPreviousOneReleased) {
  auto manager = manager_with({TWO_B, NINE_B});
  manager->sync_preloaded_model();
  manager->sync_preloaded_model();
  auto calls = runtime->take_calls();
  // A keep_alive of -1 holds the model without a time limit and 0 releases it. Repeating the
  // request is harmless, but a release in between would unload the model just loaded.
  ASSERT_EQ(calls.size(), 2u);  // nothing released the second time
  for (const auto& call : calls) {
    EXPECT_EQ(call.op, "residency");
    EXPECT_EQ(call.model_name, model_path(*manager, TWO_B));
    EXPECT_EQ(call.keep_alive, Json(-1));
  }

  settings.value.qwen_model = NINE_B;
  manager->sync_preloaded_model();
  calls = runtime->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The old model is released before the new one is requested, so the two are not held in memory
  // together.
  EXPECT_EQ(calls[0].model_name, model_path(*manager, TWO_B));
  EXPECT_EQ(calls[0].keep_alive, Json(0));
  EXPECT_EQ(calls[1].model_name, model_path(*manager, NINE_B));
  EXPECT_EQ(calls[1].keep_alive, Json(-1));

  // Preload no longer wanted: the server stops whatever it serves.
  settings.value.model_source = "cloud";
  manager->sync_preloaded_model();
  calls = runtime->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].keep_alive, Json(0));
  EXPECT_EQ(calls[1].op, "stop");
  EXPECT_TRUE(manager->resident_model_name().isEmpty());
}

TEST_F(ResidencyTest, TextOperationsKeepOnlyThePreloadedModelResident) {
  auto manager = manager_with({TWO_B, NINE_B});
  EXPECT_EQ(manager->transform("Fix it.", "helo"), "[done] helo");
  auto calls = runtime->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Translation makes preloading wanted, so this request itself asks to keep the selected model
  // and makes it resident.
  EXPECT_EQ(calls[0].keep_alive, Json(-1));
  EXPECT_EQ(manager->resident_model_name(), model_path(*manager, TWO_B));

  manager->transform_with_model(NINE_B, "Fix it.", "helo");
  calls = runtime->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "residency");  // the resident model is released first
  EXPECT_EQ(calls[0].keep_alive, Json(0));
  // A model used once gets a limited stay of five minutes and is not recorded as resident.
  EXPECT_EQ(calls[1].keep_alive, Json("5m"));
  EXPECT_TRUE(manager->resident_model_name().isEmpty());

  try {
    manager->transform_with_model("qwen3.5-4b-q4_k_m", "Fix it.", "helo");
    FAIL();
  } catch (const AssistantModelError& error) {
    EXPECT_EQ(error.code(), "assistant_model_not_installed");
  }
  // A runtime failure during a text operation reaches the caller as an AssistantModelError with
  // code and detail intact, unlike a failed preload, which keeps its runtime type.
  runtime->on_transform = [](const LlamaTransformRequest&) -> QString {
    throw AssistantRuntimeError("assistant_local_unavailable", "connection reset by peer");
  };
  try {
    manager->transform("Fix it.", "helo");
    FAIL();
  } catch (const AssistantModelError& error) {
    EXPECT_EQ(error.code(), "assistant_local_unavailable");
    EXPECT_EQ(error.detail(), "connection reset by peer");
  }
}

TEST_F(ResidencyTest, AFailedPreloadCarriesItsDiagnostics) {
  auto manager = manager_with({TWO_B});
  settings.value.local_compute_mode = "cpu";
  settings.value.local_cpu_threads = 2;
  // The double calls this hook with its mutex held, so the hook must not call back into the
  // runtime. It throws before the double marks the model as served.
  runtime->on_residency = [](const RecordingRuntime::Call&) {
    AssistantRuntimeError error("llama_start_timeout");
    error.attributes()["parlovance_diagnostics"] = Json{{"phase", "start"}, {"backend", "cpu"}};
    throw error;
  };
  try {
    manager->sync_preloaded_model();
    FAIL();
  } catch (const AssistantRuntimeError& error) {  // not converted
    EXPECT_EQ(error.code(), "llama_start_timeout");
    // The runtime supplied phase and backend; the manager adds the model id, compute mode and
    // thread count to them.
    EXPECT_EQ(
        error.attributes()["parlovance_diagnostics"],
        (Json{
            {"model_id", TWO_B}, {"phase", "start"}, {"compute_mode", "cpu"}, {"cpu_threads", 2}, {"backend", "cpu"}}));
  }
  EXPECT_TRUE(manager->resident_model_name().isEmpty());
}

TEST_F(ResidencyTest, TranslationRunsChunkByChunkThroughTheRealServer) {
  install_llama_build("cpu");
  settings.value.local_compute_mode = "cpu";
  // Passing no runtime makes the manager create its own. The fixture's runtime pointer stays null
  // here, so the server is reached through manager->runtime().
  auto manager = std::make_unique<AssistantModelManager>(&settings, nullptr, options());
  install(*manager, TWO_B);
  QwenTextTranslator translator(*manager, &settings);
  // 300 sentences of 17 characters plus the ending give 5106 characters, enough to need a second
  // chunk.
  const QString long_text = QString("Première phrase. ").repeated(300) + "\n\nFin.";
  const TranslationBatchResult result =
      translator.translate_many_with_diagnostics({"Bonjour.", long_text}, "fr", "English");
  EXPECT_TRUE(result.fallback_indexes.empty());
  EXPECT_EQ(result.texts[0], "[English] Bonjour.");
  // Two chunks, each marked once, joined with the blank between them.
  EXPECT_EQ(result.texts[1].count("[English]"), 2);
  EXPECT_TRUE(result.texts[1].contains("phrase. [English] Première"));
  // The blank and the empty line ahead of the last paragraph must survive the translation.
  EXPECT_TRUE(result.texts[1].endsWith("phrase. \n\nFin."));
  EXPECT_TRUE(manager->runtime().is_running());  // kept: translation needs it
  manager->close();
  EXPECT_FALSE(manager->runtime().is_running());
}

TEST_F(ResidencyTest, ModelsAreListedWithoutWaitingForAStartOrARewrite) {
  install_llama_build("cpu");
  settings.value.local_compute_mode = "cpu";
  auto manager = std::make_unique<AssistantModelManager>(&settings, nullptr, options());
  install(*manager, TWO_B);
  // The longest the listing takes while another thread holds the server.
  // A listing that waited would wait for the whole start (1.5 s) or rewrite
  // (300 ms a token); the bound leaves room for a loaded machine's disk.
  constexpr double NO_WAIT_SECONDS = 0.25;
  const auto longest_listing = [&](const std::function<void()>& hold) {
    std::atomic<bool> done = false;
    std::thread holder([&] {
      // An exception leaving the thread would end the whole program, and one that skipped the flag
      // would leave the loop below running forever.
      try {
        hold();
      } catch (const std::exception&) {
      }
      done = true;
    });
    double longest = 0;
    int listings = 0;
    while (!done) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(manager->statuses().size(), catalog.size());
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      ++listings;
      std::this_thread::yield();
    }
    holder.join();
    // Guards against an empty success: a hold that failed at once would leave hardly any listings
    // to measure.
    EXPECT_GT(listings, 10);
    return longest;
  };
  env.set("PV_FAKE_LLAMA_READY_DELAY_MS", "1500");
  EXPECT_LT(longest_listing([&] { manager->runtime().ensure_server(manager->_model_path(spec(TWO_B)), "cpu", 1); }),
            NO_WAIT_SECONDS);
  // The server receives its environment when it starts, so it has to stop before the new delays
  // can apply. The transform then starts a fresh one that is ready at once but slow for each
  // token.
  manager->runtime().stop_server();
  env.set("PV_FAKE_LLAMA_READY_DELAY_MS", "0");
  env.set("PV_FAKE_LLAMA_TOKEN_US", "300000");
  EXPECT_LT(longest_listing([&] { manager->transform("Fix the spelling.", "helo wrld"); }),
            NO_WAIT_SECONDS);
  manager->close();
}

}  // namespace
}  // namespace pv::testing
