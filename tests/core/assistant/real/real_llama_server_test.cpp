// The local assistant against llama.cpp's own llama-server, built from its
// pinned source, and tiny generated models that answer every prompt with
// one sentence (or never stop, or say nothing): installed from a record of
// the test's own served from loopback, then rewrites, a translation, a quit
// during a rewrite and a server that dies and comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <thread>

#include "../assistant_test_support.h"
#include "core/assistant/assistant_errors.h"
#include "core/catalog/dictation_modes.h"
#include "core/engine/vulkan_probe_child.h"
#include "core/translation/text_translation.h"
#include "platform/process.h"
#include "platform/process_job.h"

namespace pv::testing {
namespace {

constexpr const char* SENTENCE = "Hello from the tiny model.";

QString real_server() { return QStringLiteral(PV_REAL_LLAMA_SERVER); }
QString tiny_model(const char* variant) {
  return QStringLiteral(PV_TINY_MODELS_DIR "/tiny-") + QLatin1String(variant) + QStringLiteral(".gguf");
}

class RealLlamaServerTest : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    if (real_server().isEmpty() || !QFile::exists(real_server()) || !QFile::exists(tiny_model("answer")))
      GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
    // The README's road: the server packaged into the program's runtime.
    QProcess package;
    package.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-llama-server.sh"),
                  {"--server", real_server(), "--into", path("program")});
    ASSERT_TRUE(package.waitForFinished(60000));
    ASSERT_EQ(package.exitCode(), 0) << package.readAllStandardError().toStdString();
    settings.value.qwen_model = TWO_B;
  }

  // A catalogue from a record naming the variant under its host's name,
  // served here.
  std::vector<AssistantModelSpec> record_catalog(const char* variant) {
    QFile model(tiny_model(variant));
    EXPECT_TRUE(model.open(QIODevice::ReadOnly));
    const QByteArray bytes = model.readAll();
    const std::string license = "Apache License\nVersion 2.0, January 2004\n";
    const std::string name = std::string("Tiny-") + variant + ".gguf";
    fakes::ScriptedReply file;
    file.content_type = "application/octet-stream";
    file.body = bytes.toStdString();
    server.script("GET", "/tiny/rev1/" + name, {file});
    server.script("GET", "/tiny/rev1/LICENSE", {fakes::ScriptedReply::text(200, license)});
    const Json record{{"models",
                       Json::array({Json{{"id", TWO_B},
                                         {"file",
                                          {{"name", name},
                                           {"url", server.url("/tiny/rev1/" + name)},
                                           {"size", bytes.size()},
                                           {"sha256", digest::sha256_hex(bytes).toStdString()}}},
                                         {"license",
                                          {{"url", server.url("/tiny/rev1/LICENSE")},
                                           {"size", license.size()},
                                           {"sha256", digest::sha256_hex(QByteArray::fromStdString(license))
                                                          .toStdString()}}}}})}};
    return assistant_catalog::rows_with_record(record);
  }

  std::unique_ptr<AssistantModelManager> real_manager(const char* variant) {
    AssistantModelManagerOptions o = options();
    o.catalog = record_catalog(variant);
    // One server thread: llama.cpp's threads wait for each other spinning,
    // which on a machine busy with other tests costs far more than it gains.
    o.processor_count = [] { return 2; };
    auto manager = std::make_unique<AssistantModelManager>(&settings, nullptr, std::move(o));
    manager->wait_for_migration();
    EXPECT_TRUE(manager->runtime().is_available());
    EXPECT_EQ(manager->download_model(TWO_B).status, "installed");
    return manager;
  }

  static QString mail_prompt() {
    for (const Json& mode : dictation_modes::builtin_dictation_modes())
      if (mode.value("id", "").find("mail") != std::string::npos)
        return QString::fromStdString(mode.value("prompt", ""));
    return QStringLiteral("Rewrite the dictation as a clear, polite email.");
  }
};

TEST_F(RealLlamaServerTest, InstalledFromTheRecordItRewritesTranslatesAndComesBackAfterADeath) {
  auto manager = real_manager("answer");
  EXPECT_TRUE(QFile::exists(QDir(manager->models_dir()).filePath("Tiny-answer.gguf")));
  EXPECT_EQ(manager->transform(mail_prompt(), "tell bob the meeting moved to friday"), SENTENCE);

  QwenTextTranslator translator(*manager, &settings);
  const TranslationBatchResult translated = translator.translate_many_with_diagnostics({"Guten Morgen"}, "de", "en");
  EXPECT_EQ(translated.texts, QStringList{SENTENCE});
  EXPECT_TRUE(translated.fallback_indexes.empty());

  // The server dies: the next rewrite starts another one.
  const pid_t first = manager->runtime().process_id();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !manager->runtime().is_running(); }, 10000));
  EXPECT_EQ(manager->transform(mail_prompt(), "again"), SENTENCE);
  EXPECT_NE(manager->runtime().process_id(), first);
  EXPECT_TRUE(traces.named("server_stop_failed").empty());
}

// The real server binds its port only after its start: the port it is
// given stays held until then, and the server still gets it.
TEST_F(RealLlamaServerTest, NoOtherProgramTakesThePortBeforeTheServerBindsIt) {
  AssistantLlamaRuntime runtime(path("program/runtime/llama-server/cpu/llama-server"));
  std::vector<std::unique_ptr<OutsiderBind>> outsiders;
  runtime._set_launcher_for_testing(launcher_after_outsiders(outsiders));
  EXPECT_EQ(runtime.ensure_server(tiny_model("answer"), "cpu", 1), "cpu");
  ASSERT_EQ(outsiders.size(), 2u);
  for (const auto& outsider : outsiders) EXPECT_EQ(outsider->error, EADDRINUSE);
  EXPECT_TRUE(runtime.is_running());
  EXPECT_EQ(runtime._owned_request("GET", "/health").status_code, 200);
  runtime.close();
}

TEST_F(RealLlamaServerTest, AModelThatNeverStopsOrSaysNothingIsToldAsSuch) {
  {
    // Cut by its token budget, not by the output cap (its tokens are long).
    auto manager = real_manager("never_stops");
    const std::string code = model_error([&] { manager->transform("Fix the spelling.", "helo"); });
    EXPECT_EQ(code, "assistant_local_response_incomplete");
    EXPECT_EQ(assistant_fallback::reason_key(QString::fromStdString(code)), "assistant_reason_too_long");
  }
  QDir(assistant_root()).removeRecursively();
  auto manager = real_manager("empty");
  const std::string code = model_error([&] { manager->transform("Fix the spelling.", "helo"); });
  EXPECT_EQ(code, "assistant_local_response_empty");
  EXPECT_EQ(assistant_fallback::reason_key(QString::fromStdString(code)), "assistant_reason_no_answer");
  // A translation keeps the text and says why.
  QwenTextTranslator translator(*manager, &settings);
  const TranslationBatchResult kept = translator.translate_many_with_diagnostics({"Guten Morgen"}, "de", "en");
  EXPECT_EQ(kept.texts, QStringList{"Guten Morgen"});
  EXPECT_EQ(assistant_fallback::reason_key(kept.fallback_code), "assistant_reason_no_answer");
}

TEST_F(RealLlamaServerTest, AServerKilledMidRequestOrChangedOnDiskIsToldAsSuch) {
  auto manager = real_manager("never_stops");
  std::string code;
  std::thread rewrite([&] { code = model_error([&] { manager->transform("Fix the spelling.", "helo"); }); });
  ASSERT_TRUE(wait_until([&] { return !traces.named("inference_started").empty(); }, 60000));
  const pid_t pid = manager->runtime().process_id();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  rewrite.join();
  EXPECT_EQ(assistant_fallback::reason_key(QString::fromStdString(code)), "assistant_reason_server_stopped") << code;

  // The packaged server changed after packaging: refused, and said so.
  // The killed server may still be leaving: until it has, its file is busy.
  QFile server(path("program/runtime/llama-server/cpu/llama-server"));
  ASSERT_TRUE(wait_until([&] { return server.open(QIODevice::Append); }, 20000)) << server.errorString().toStdString();
  server.write("x");
  server.close();
  code = model_error([&] { manager->transform("Fix the spelling.", "helo"); });
  EXPECT_EQ(code, "llama_server_integrity_failed");
  EXPECT_EQ(assistant_fallback::reason_key(QString::fromStdString(code)), "assistant_reason_server_changed");
}

TEST_F(RealLlamaServerTest, QuitDuringARewriteEndsWithinTheBoundAndStopsTheServer) {
  // Seconds of generation before it gives up on its token budget.
  auto manager = real_manager("never_stops");
  std::string code;
  std::thread rewrite([&] { code = model_error([&] { manager->transform("Fix the spelling.", "helo"); }); });
  // The server is up and the request under way (or about to be sent, and
  // then never is).
  ASSERT_TRUE(wait_until([&] { return !traces.named("inference_started").empty(); }, 60000));
  const pid_t pid = manager->runtime().process_id();
  const auto began = std::chrono::steady_clock::now();
  manager->close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  rewrite.join();
  EXPECT_LT(seconds, 3.0);  // the terminate wait: a server held by its request never exits within it
  EXPECT_NE(code, "no error");
  EXPECT_TRUE(traces.named("server_stop_failed").empty());
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

TEST_F(RealLlamaServerTest, AModelTheServerCannotLoadIsReportedWithItsWords) {
  // A GGUF the record names, of an architecture the pinned server does not know.
  auto manager = real_manager("bad_architecture");
  EXPECT_EQ(model_error([&] { manager->transform("Fix.", "helo"); }), "llama_start_failed");
  EXPECT_EQ(assistant_fallback::reason_key("llama_start_failed"), "assistant_reason_model_not_loaded");
  // Not started again at the next dictation while nothing changed.
  EXPECT_EQ(model_error([&] { manager->transform("Fix.", "helo"); }), "llama_start_failed");
  // Once on the graphics processor (the packaged server carries ggml's
  // Vulkan backend), once more on the processor, each with the words.
  const auto exited = traces.named("server_exited_at_start");
  ASSERT_EQ(exited.size(), 2u);
  EXPECT_EQ(exited[0].payload["backend"], "vulkan");
  EXPECT_EQ(exited[1].payload["backend"], "cpu");
  for (const auto& start : exited) {
    EXPECT_NE(start.payload["exit_code"], 0);
    EXPECT_NE(start.payload.dump().find("unknown model architecture"), std::string::npos) << start.payload.dump();
  }
  const auto rows = manager->statuses();
  EXPECT_TRUE(rows[index_of(TWO_B)].installed);
  EXPECT_FALSE(rows[index_of(TWO_B)].active);
  EXPECT_EQ(rows[index_of(TWO_B)].error, "llama_start_failed");
  // Chosen again, it gets one more start.
  manager->activate_model(TWO_B);
  EXPECT_EQ(model_error([&] { manager->transform("Fix.", "helo"); }), "llama_start_failed");
  EXPECT_EQ(traces.named("server_exited_at_start").size(), 4u);
}

// The program's own Vulkan probe (in its child) decides, as it does for the
// recognition server: with Mesa's software device (lavapipe) standing in for
// a graphics processor under the tests' switch, the packaged server loads
// the model there through ggml's Vulkan backend and answers as on the
// processor; with no Vulkan driver at all, a GPU mode runs on the processor.
TEST_F(RealLlamaServerTest, GraphicsModeComputesThroughVulkanOnLavapipeAndAnswersAsTheProcessor) {
  env.set(vulkan_probe_child::ACCEPT_CPU_DEVICE_VARIABLE, "1");
  auto manager = real_manager("answer");
  manager->runtime().set_gpu_compute_rule({[]() -> std::optional<int> {
                                             const VulkanProbeResult found = vulkan_probe_child::probe(
                                                 QStringLiteral(PV_PARLOVANCE_EXE),
                                                 vulkan_probe_child::accept_cpu_device_from_environment());
                                             if (!found.available) return std::nullopt;
                                             return found.device_index;
                                           },
                                           [](const Json&) {}});
  // The server's log, kept whole (the runtime keeps only its last lines)
  // and verbose enough to name the device and the layers it holds.
  auto said = std::make_shared<std::pair<std::mutex, QByteArray>>();
  manager->runtime()._set_launcher_for_testing(
      [said](QStringList argv, const QString& working_dir, const QStringList& environment) {
        argv << QStringLiteral("-lv") << QStringLiteral("4");
        ChildProcess::Options options = process_job::hidden_subprocess_kwargs();
        options.working_directory = working_dir;
        options.environment = environment;
        options.capture_stdout = false;
        options.stdin_pipe = false;
        options.keep_output = false;
        options.on_stderr = [said](const QByteArray& chunk) {
          std::lock_guard lock(said->first);
          said->second += chunk;
        };
        auto child = std::make_shared<ChildProcess>();
        child->start(argv, options);
        return child;
      });
  auto log = [said] {
    std::lock_guard lock(said->first);
    const QString text = QString::fromUtf8(said->second);
    said->second.clear();
    return text;
  };
  auto argv = [&] {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(manager->runtime().process_id()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(QChar(0)) : QStringList();
  };

  const QRegularExpression all_offloaded(QStringLiteral("offloaded (\\d+)/\\1 layers to GPU"));
  settings.value.local_compute_mode = "cpu";
  EXPECT_EQ(manager->transform("Fix the spelling.", "helo"), SENTENCE);
  EXPECT_EQ(manager->runtime().backend(), "cpu");
  EXPECT_FALSE(log().contains(all_offloaded));

  settings.value.local_compute_mode = "gpu";
  EXPECT_EQ(manager->transform("Fix the spelling.", "helo"), SENTENCE);
  EXPECT_EQ(manager->runtime().backend(), "vulkan");
  EXPECT_EQ(argv().mid(argv().indexOf("--gpu-layers"), 2), (QStringList{"--gpu-layers", "all"}));
  manager->runtime().stop_server();
  const QString vulkan = log();
  EXPECT_TRUE(vulkan.contains(QStringLiteral("using device Vulkan0 (llvmpipe"))) << vulkan.toStdString();
  EXPECT_TRUE(vulkan.contains(all_offloaded)) << vulkan.toStdString();

  // No Vulkan driver, as without mesa-vulkan-drivers: the processor.
  write(path("no-driver.json"), "{}");
  env.set("VK_ICD_FILENAMES", path("no-driver.json"));
  env.set("VK_DRIVER_FILES", path("no-driver.json"));
  EXPECT_EQ(manager->transform("Fix the spelling.", "helo"), SENTENCE);
  EXPECT_EQ(manager->runtime().backend(), "cpu");
  EXPECT_EQ(argv().mid(argv().indexOf("--device"), 2), (QStringList{"--device", "none"}));
  EXPECT_FALSE(log().contains(all_offloaded));
}

}  // namespace
}  // namespace pv::testing
