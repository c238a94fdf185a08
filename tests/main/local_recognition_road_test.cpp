// The README's road to local recognition in a build from source, followed
// as a user would: scripts/package-runtime.sh makes the runtime package from
// the user's own server and voice activity model (here the recognition-server
// stand-in and its model) in the program folder, the program installs and
// verifies it at start, and the user's model file, whose size and digest the
// build's model list record gives (this test build's record lists the
// stand-in model), is checked and used for a dictation. Every check stays
// on: a file changed after packaging stops the start, and a model file that
// differs from the record is not used.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "app_controller_commands_rig.h"
#include "core/common/cache_registry.h"
#include "core/config/runtime_settings.h"
#include "core/engine/silero_vad.h"
#include "core/models/model_manager.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/assistant_catalog.h"
#include "core/common/digest.h"
#include "core/net/http_sessions.h"
#include "core/recording/recording_controller.h"
#include "fakes/model_download_server.h"
#include "fakes/test_tls.h"
#include "support/record_check.h"
#include "support/trace_capture.h"
#include "core/runtime/runtime_access.h"
#include "main/app_controller_commands.h"
#include "main/app_controller_mcp.h"
#include "main/self_tests.h"
#include "ui/foundations/size_text.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/model_list_roles.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/model_tab.h"

namespace pv::testing {
namespace {

class LocalRecognitionRoadTest : public AppControllerTest {
 protected:
  void SetUp() override {
    AppControllerTest::SetUp();
    // What the user brings: a server they built and the models they
    // downloaded, in a folder of their own.
    QDir().mkpath(path("whisper.cpp/build/bin"));
    QDir().mkpath(path("whisper.cpp/models"));
    server = path("whisper.cpp/build/bin/whisper-server");
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/recognition_server"), server));
    QFile::setPermissions(server, QFile::permissions(server) | QFileDevice::ExeOwner);
    vad_model = path("whisper.cpp/models/") + silero_vad::SILERO_VAD_FILENAME;
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::SILERO_VAD_FILENAME, vad_model));
    model = path("whisper.cpp/models/ggml-large-v3-q5_0.bin");
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/models/ggml-large-v3-q5_0.bin"), model));
    // Started as the README starts a source build, "./build/parlovance": a
    // development instance with the folders a user's start gets, in the data
    // folder of a Linux user without XDG_DATA_HOME.
    env.unset("APPDATA");
    env.unset("LOCALAPPDATA");
    env.unset("XDG_DATA_HOME");
    env.unset("PARLOVANCE_DEV_INSTANCE");
    cache_registry::reset_all();
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = path("program");
    overrides.entry_path = QStringLiteral("./build/parlovance");
    runtime_settings::set_overrides_for_testing(overrides);
    ASSERT_TRUE(runtime_settings::is_development_instance());
    installed_model = readme_folder("models/installed") + "/ggml-large-v3-q5_0.bin";
    audio.backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
    audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
    audio.backend->set_reader([](int, int frames) { return InputChunk{pcm_chunk(3000, frames), false}; });
    env.set("PV_FAKE_WHISPER_TEXT", " hello from the road");
  }

  // The folder under "~/.local/share/" that the README's road names for
  // what follows it, with "~" the test's home.
  QString readme_folder(const QString& tail) {
    QFile readme(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/README.md"));
    EXPECT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QRegularExpression named(QStringLiteral("~/\\.local/share/([A-Za-z]+)/") + QRegularExpression::escape(tail));
    const QRegularExpressionMatch found = named.match(text);
    EXPECT_TRUE(found.hasMatch()) << tail.toStdString();
    return path("home/.local/share/") + found.captured(1) + "/" + tail;
  }

  void install_model(const QByteArray& content) {
    QDir().mkpath(QFileInfo(installed_model).path());
    QFile file(installed_model);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
  }

  QByteArray model_content() {
    QFile file(model);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The failure Models shows on a recognition model's row; "" for none.
  static QString download_error_of(ModelTab& models, const QString& model_id) {
    TranscriptionModelList* list = models.transcription_model_list;
    return list->itemData(list->findData(model_id, MODEL_ID_ROLE), MODEL_DOWNLOAD_ERROR_ROLE).toString();
  }
  // Waits for Models' download to end, its last events taken.
  bool download_ended_in(ModelTab& models) {
    return wait_until(
        [&] {
          drain();
          return models.operations().download_inflight.isEmpty() && !models._model_download_timer->isActive();
        },
        30000);
  }
  // The model the set-up assistant offers, as the model host serves it.
  fakes::FakeModelFile offered_model_file() {
    const QByteArray content = model_content();
    return {"ggml-large-v3-q5_0.bin", content.toStdString(),
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString()};
  }

  // Started as the user starts it, ready for a local dictation, with the
  // paste road recorded.
  AppController& start(QStringList& pasted, std::function<void(ControllerServices&)> adjust = {}) {
    ControllerServices s = services();
    if (adjust) adjust(s);
    s.input_manager = [this, &pasted] {
      InputManager::Parts parts{keys, mouse, timers.factory(),
                                [&pasted](const QString& text) {
                                  pasted << text;
                                  return true;
                                },
                                [] { return true; },
                                {}, session_roads::Roads{}, {}, {}, {}, {}, {}};
      return std::make_unique<InputManager>(parts);
    };
    if (model_base_url) {
      s.model_manager = [this] {
        ModelManagerOptions options;
        options.embedded_model_config = Json{{"base_url", *model_base_url}};
        return std::make_unique<ModelManager>(path("program"), options);
      };
      // The commands the assistant's page calls are the program's own.
      s.commands = [this](AppController& c) {
        auto made = std::make_unique<AppControllerCommands>(c);
        real_commands = made.get();
        return made;
      };
    }
    controller = std::make_unique<AppController>(std::move(s));
    EXPECT_TRUE(finish_start(*controller));
    AppController& c = *controller;
    // The model is checked behind the start; what these roads meet follows
    // its verdict.
    EXPECT_TRUE(wait_until(
        [&] {
          drain();
          return !c._model_check_running;
        },
        60000));
    prepare_local_dictation(c);
    return c;
  }

  // The README's packaging command, into the program folder.
  QProcess::ExitStatus package(int& code, QByteArray& output, const QProcessEnvironment& environment = {}) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    if (!environment.isEmpty()) script.setProcessEnvironment(environment);
    script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"),
                 {"--server", server, "--vad-model", vad_model, "--into", path("program")});
    script.waitForFinished(60000);
    code = script.exitCode();
    output = script.readAll();
    return script.exitStatus();
  }

  // The runtime packaged without a model, and the offered model served by
  // the host of the build's record, which cuts the first transfer after kept
  // bytes and answers byte ranges.
  void package_and_cut_the_offer(fakes::ModelDownloadServer& host, std::size_t kept) {
    int code = -1;
    QByteArray output;
    ASSERT_EQ(package(code, output), QProcess::NormalExit);
    ASSERT_EQ(code, 0) << output.toStdString();
    host.serve_resumable(offered_model_file(), {true, {kept}});
    model_base_url = host.models_base_url();
  }

  // The recognition runtime and model, and llama.cpp's own server packaged
  // into the program folder as the build packages it.
  static bool real_llama_server_built() {
    const QString server = QStringLiteral(PV_REAL_LLAMA_SERVER);
    return !server.isEmpty() && QFile::exists(server) && QFile::exists(PV_TINY_MODELS_DIR "/tiny-answer.gguf");
  }
  void package_recognition() {
    int code = -1;
    QByteArray output;
    ASSERT_EQ(package(code, output), QProcess::NormalExit);
    ASSERT_EQ(code, 0) << output.toStdString();
    install_model(model_content());
  }
  void package_with_real_llama_server() {
    ASSERT_NO_FATAL_FAILURE(package_recognition());
    QProcess llama_package;
    llama_package.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-llama-server.sh"),
                        {"--server", QStringLiteral(PV_REAL_LLAMA_SERVER), "--into", path("program")});
    ASSERT_TRUE(llama_package.waitForFinished(60000));
    ASSERT_EQ(llama_package.exitCode(), 0) << llama_package.readAllStandardError().toStdString();
  }

  // README road (c)'s one command for a GGUF file of the user's own and its
  // licence: writes the user's record and installs the file.
  int provision_own_model(const QString& gguf) {
    const QString license = write_file("Downloads/LICENSE", "Apache License\nVersion 2.0, January 2004\n");
    return entry::_run_assistant_model_provisioning({"./build/parlovance", "--provision-assistant-model",
                                                     QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID),
                                                     gguf, license});
  }
  // One of the tiny models copied where the user downloaded it.
  QString downloaded_tiny_model(const char* variant) {
    QDir().mkpath(path("Downloads"));
    const QString gguf = path("Downloads/Mine-") + QLatin1String(variant) + QStringLiteral(".gguf");
    EXPECT_TRUE(QFile::copy(QStringLiteral(PV_TINY_MODELS_DIR "/tiny-") + QLatin1String(variant) + ".gguf", gguf));
    return gguf;
  }
  // Started with the program's own commands and the assistant catalogue it
  // reads at start (this process read its own earlier, in another test's
  // home), in the mail mode; with the desktop's settings window when given.
  AppController& start_in_mail_mode(QStringList& pasted, RealSetupWindowUi* desktop = nullptr) {
    AppController& c = start(pasted, [&](ControllerServices& s) {
      if (desktop) s.ui = desktop;
      s.commands = [](AppController& controller) { return std::make_unique<AppControllerCommands>(controller); };
      s.assistant_model_manager = [&](AuthManager& auth) {
        AssistantModelManagerOptions options;
        options.catalog = assistant_catalog::rows_with_user_record();
        // One server thread: spinning threads lose much on a busy machine.
        options.processor_count = [] { return 2; };
        return std::make_unique<AssistantModelManager>(&auth, nullptr, options);
      };
    });
    c.assistant_model_manager->wait_for_migration();
    c.auth_manager->update_settings([](AppSettings& settings) { settings.active_dictation_mode_id = "builtin_mail"; });
    if (desktop) c.ensure_setup_window();
    return c;
  }
  AppController& start_with_own_model(const char* variant, QStringList& pasted, RealSetupWindowUi& desktop) {
    EXPECT_EQ(provision_own_model(downloaded_tiny_model(variant)), 0);
    return start_in_mail_mode(pasted, &desktop);
  }
  static ModelTab& models_of(RealSetupWindowUi& desktop) {
    return *desktop.real->settings_page_widget()->model_tab_view();
  }
  // What the user sees on opening Models at its assistant catalogue.
  static void open_models(RealSetupWindowUi& desktop) {
    desktop.real->show_page(QStringLiteral("model"));
    models_of(desktop)._select_model_catalog(QStringLiteral("assistant"));
  }

  QString server, vad_model, model, installed_model;
  // The model host the build's record names; none when empty.
  std::optional<std::string> model_base_url;
  AppControllerCommands* real_commands = nullptr;
};

TEST_F(LocalRecognitionRoadTest, APackagedServerOfTheUsersOwnIsInstalledVerifiedAndUsed) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  ASSERT_TRUE(QFileInfo::exists(path("program/runtime/runtime-manifest.json")));

  AppController& c = build();
  const ControllerRuntimeLayout layout = c.runtime_layout_copy();
  EXPECT_EQ(layout.fields.value("mode", std::string()), "packaged");
  // Installed from the package into the user's data folder, and used there.
  const QString exe = c.audio_engine->server_exe.get();
  EXPECT_TRUE(exe.endsWith("/server/whisper-server")) << exe.toStdString();
  EXPECT_FALSE(exe.startsWith(path("whisper.cpp")) || exe.startsWith(path("program"))) << exe.toStdString();
  EXPECT_TRUE(QFileInfo(exe).isExecutable());
  EXPECT_TRUE(QFileInfo::exists(QFileInfo(exe).path() + "/" + silero_vad::SILERO_VAD_FILENAME));
  EXPECT_NO_THROW(c.runtime_access->verify_installed_layout(c.auth_manager->app_env()));
  // Where the README says a started source build keeps the runtime.
  EXPECT_TRUE(exe.startsWith(readme_folder("runtime") + "/" + c.auth_manager->app_env() + "/bundles/local-"))
      << exe.toStdString();
  // The user's server has no graphics back end: the package says so, and the
  // program runs it on the processor without asking, even beside a graphics
  // processor.
  EXPECT_EQ(layout.fields.value("server_compute", std::string()), "cpu");
  EXPECT_TRUE(c.audio_engine->server_cpu_only.load());
  c.audio_engine->has_gpu.set(true);
  EXPECT_EQ(c.audio_engine->configure_local_compute("auto", 0)["mode"], "cpu");
}

// A package from before the compute field, made where nothing could tell
// (no readelf), says nothing of where its server computes: the graphics
// processor stays on offer. One that says "cpu" is run on the processor.
TEST_F(LocalRecognitionRoadTest, APackageFoundAfterTheStartTellsWhereItsServerComputes) {
  // The script's tools, without readelf.
  QDir().mkpath(path("tools"));
  for (const char* tool : {"bash", "dirname", "sed", "stat", "basename", "rm", "mkdir", "cp", "sha256sum", "cut",
                           "cat", "grep"}) {
    const QString found = QStandardPaths::findExecutable(tool);
    ASSERT_FALSE(found.isEmpty()) << tool;
    ASSERT_TRUE(QFile::link(found, path("tools/") + tool)) << tool;
  }
  QProcessEnvironment without_readelf = QProcessEnvironment::systemEnvironment();
  without_readelf.insert("PATH", path("tools"));
  const struct {
    const char* name;
    QProcessEnvironment environment;
    const char* compute;  // "" when the manifest says nothing
    bool cpu_only;
  } cases[] = {{"an older package", without_readelf, "", false}, {"a processor-only server", {}, "cpu", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    QDir(path("program/runtime")).removeRecursively();
    AppController& c = build();  // no package yet: no local runtime
    ASSERT_TRUE(c.audio_engine->local_runtime_error.get());
    int code = -1;
    QByteArray output;
    ASSERT_EQ(package(code, output, k.environment), QProcess::NormalExit);
    ASSERT_EQ(code, 0) << output.toStdString();
    ASSERT_TRUE(c._recover_local_runtime_after_startup());
    EXPECT_EQ(c.runtime_layout_copy().fields.value("server_compute", std::string()), k.compute);
    EXPECT_EQ(c.audio_engine->server_cpu_only.load(), k.cpu_only);
    c.audio_engine->has_gpu.set(true);
    EXPECT_EQ(c.audio_engine->configure_local_compute("auto", 0)["mode"], k.cpu_only ? "cpu" : "gpu");
    controller.reset();
  }
}

TEST_F(LocalRecognitionRoadTest, AFileChangedAfterPackagingStopsTheStart) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  // A payload is altered behind the manifest's back.
  const QStringList payloads =
      QDir(path("program/runtime/payloads")).entryList({QStringLiteral("*") + silero_vad::SILERO_VAD_FILENAME});
  ASSERT_EQ(payloads.size(), 1);
  write_file("program/runtime/payloads/" + payloads[0], QByteArray(4096, 'x'));
  try {
    build();
    ADD_FAILURE() << "started over an altered runtime package";
  } catch (const std::exception& error) {
    EXPECT_TRUE(runtime_access::is_runtime_integrity_failure(error)) << error.what();
  }
}

TEST_F(LocalRecognitionRoadTest, TheUsersOwnModelGivenByTheBuildsRecordEndsInADictation) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  install_model(model_content());

  QStringList pasted;
  AppController& c = start(pasted);
  EXPECT_FALSE(c.runtime_layout_copy().local_runtime_error);
  EXPECT_EQ(c._local_model_error().first.toStdString(), "");
  ASSERT_EQ(c.audio_engine->transcription_model_path.get().toStdString(), installed_model.toStdString());
  EXPECT_EQ(c.auth_manager->settings().transcription_model.toStdString(), "large-v3-q5");
  // The start's line says what the check behind the start found, once.
  const QStringList runtime_lines = console.filter("[Parlovance runtime] {");
  ASSERT_EQ(runtime_lines.size(), 1) << console.join("\n").toStdString();
  EXPECT_TRUE(runtime_lines[0].contains("\"model_available\": true, \"model_id\": \"large-v3-q5\""))
      << runtime_lines[0].toStdString();

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted.size(), 1);
  EXPECT_TRUE(pasted[0].contains("hello from the road")) << pasted[0].toStdString();
  EXPECT_EQ(c.recording_controller->pending_session_id(), 0);
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0);
}

// The set-up assistant's model step, through the command its page calls:
// one download from the model host, and the next hold dictates.
TEST_F(LocalRecognitionRoadTest, TheAssistantsOneDownloadEndsInADictation) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer host;
  const QByteArray content = model_content();
  host.serve(offered_model_file());
  model_base_url = host.models_base_url();

  QStringList pasted;
  AppController& c = start(pasted);
  ASSERT_NE(real_commands, nullptr);
  AppControllerCommands& commands = *real_commands;
  const OnboardingModelStep step = commands.setup_model_step();
  ASSERT_TRUE(step.offered()) << "no model installed: the assistant offers one";
  EXPECT_EQ(step.model_id.toStdString(), "large-v3-q5");
  std::vector<std::int64_t> progress;
  std::optional<QString> finished;
  step.download([&](std::int64_t done, std::int64_t) { progress.push_back(done); },
                [&](const QString& error_key) { finished = error_key; });
  ASSERT_TRUE(wait_until([&] { return finished.has_value(); }, 30000));
  EXPECT_EQ(finished->toStdString(), "");
  EXPECT_EQ(progress.back(), content.size());
  EXPECT_EQ(host.downloads_of("ggml-large-v3-q5_0.bin"), 1u);
  EXPECT_EQ(c.auth_manager->selected_model_source().toStdString(), "local");
  ASSERT_TRUE(wait_until(
      [&] {
        drain();
        return c.audio_engine->transcription_model_path.get() == installed_model && !c.model_activation_running();
      },
      30000))
      << c.audio_engine->transcription_model_path.get().toStdString();
  EXPECT_FALSE(commands.setup_model_step().offered()) << "an installed model: no second offer";

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_TRUE(pasted[0].contains("hello from the road")) << pasted[0].toStdString();
  EXPECT_EQ(host.downloads_of("ggml-large-v3-q5_0.bin"), 1u) << "the dictation needed no second download";
}

// A cut that keeps less than a thousandth of the model is still told to the
// assistant's page before the failure, so it can say the next try goes on
// from there; the next try asks for the rest only.
TEST_F(LocalRecognitionRoadTest, TheAssistantsCutDownloadTellsWhatItKeptAndTheNextTryResumes) {
  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer host;
  const QByteArray content = model_content();
  const std::size_t kept = static_cast<std::size_t>(content.size() / 2000);
  ASSERT_GT(kept, 0u);
  ASSERT_NO_FATAL_FAILURE(package_and_cut_the_offer(host, kept));
  const fakes::FakeModelFile file = offered_model_file();

  QStringList pasted;
  AppController& c = start(pasted);
  ASSERT_NE(real_commands, nullptr);
  const OnboardingModelStep step = real_commands->setup_model_step();
  ASSERT_TRUE(step.offered());
  for (const char* attempt : {"cut", "resumed"}) {
    SCOPED_TRACE(attempt);
    std::vector<std::int64_t> progress;
    std::optional<QString> finished;
    step.download([&](std::int64_t done, std::int64_t) { progress.push_back(done); },
                  [&](const QString& error_key) { finished = error_key; });
    ASSERT_TRUE(wait_until(
        [&] {
          drain();
          return finished.has_value();
        },
        30000));
    ASSERT_FALSE(progress.empty());
    if (std::string(attempt) == "cut") {
      EXPECT_NE(finished->toStdString(), "");
      EXPECT_EQ(progress.back(), static_cast<std::int64_t>(kept)) << "the page last heard of other bytes than were kept";
    } else {
      EXPECT_EQ(finished->toStdString(), "");
      EXPECT_EQ(progress.front(), static_cast<std::int64_t>(kept));
      EXPECT_EQ(progress.back(), content.size());
    }
  }
  const auto requests = host.requests_to(host.path_of(file.filename));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range").value_or("none"), "bytes=" + std::to_string(kept) + "-");
  (void)c;
}

// Models as a user meets it after the wizard was set up later: it says no
// model is installed and offers the wizard's; a download cut on the way
// says on its row what it kept and that the next try goes on from there, in
// the wizard's words; the next try asks the host for the rest only.
TEST_F(LocalRecognitionRoadTest, ModelsOffersTheWizardsModelAndItsCutDownloadSaysWhatItKept) {
  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer host;
  const QByteArray content = model_content();
  const std::size_t kept = static_cast<std::size_t>(content.size() / 3);
  ASSERT_NO_FATAL_FAILURE(package_and_cut_the_offer(host, kept));
  const fakes::FakeModelFile file = offered_model_file();

  RealSetupWindowUi desktop;
  QStringList pasted;
  AppController& c = start(pasted, [&](ControllerServices& s) { s.ui = &desktop; });
  ASSERT_NE(real_commands, nullptr);
  const OnboardingModelStep step = real_commands->setup_model_step();
  ASSERT_TRUE(step.offered());
  c.ensure_setup_window();
  desktop.real->show_page(QStringLiteral("model"));
  ModelTab& models = models_of(desktop);
  const QLocale locale = size_text::locale_of(QStringLiteral("en"));
  const auto t = [&](const QString& key) { return c._t(key); };
  ASSERT_FALSE(models.transcription_model_offer->isHidden()) << "Models does not say that no model is installed";
  EXPECT_EQ(models.transcription_model_offer_note->text(),
            c._t("model_none_installed_offer")
                .replace("{model}", step.title + " (" + size_text::format_bytes(step.size_bytes, t, locale) + ")"));

  const auto row_error = [&] { return download_error_of(models, step.model_id); };
  const auto download_ended = [&] { return download_ended_in(models); };
  models.transcription_model_offer_button->click();
  ASSERT_TRUE(download_ended());
  EXPECT_EQ(row_error(), c._t("onboarding_model_interrupted")
                                 .replace("{done}", size_text::number_in_unit_of(static_cast<std::int64_t>(kept),
                                                                                 content.size(), locale))
                                 .replace("{total}", size_text::format_bytes(content.size(), t, locale)) +
                             " " + c._t("model_download_resume_models"));

  models.transcription_model_offer_button->click();
  ASSERT_TRUE(download_ended());
  EXPECT_EQ(row_error(), "");
  EXPECT_TRUE(models.transcription_model_offer->isHidden()) << "an installed model is offered again";
  const auto requests = host.requests_to(host.path_of(file.filename));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range").value_or("none"), "bytes=" + std::to_string(kept) + "-");
}

// After a cut that kept bytes, the next try's failure is told by its cause
// on the model's row in Models, with where it stopped: here a host that now
// refuses the connection.
TEST_F(LocalRecognitionRoadTest, ADownloadThatKeptBytesTellsTheNextFailuresCauseInModels) {
  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer host;
  const QByteArray content = model_content();
  const std::size_t kept = static_cast<std::size_t>(content.size() / 3);
  ASSERT_NO_FATAL_FAILURE(package_and_cut_the_offer(host, kept));
  RealSetupWindowUi desktop;
  QStringList pasted;
  AppController& c = start(pasted, [&](ControllerServices& s) { s.ui = &desktop; });
  ASSERT_NE(real_commands, nullptr);
  const OnboardingModelStep step = real_commands->setup_model_step();
  c.ensure_setup_window();
  desktop.real->show_page(QStringLiteral("model"));
  ModelTab& models = models_of(desktop);
  const auto row_error = [&] { return download_error_of(models, step.model_id); };
  const auto download_ended = [&] { return download_ended_in(models); };
  models.transcription_model_offer_button->click();
  ASSERT_TRUE(download_ended());
  // The stand-in's model is a few kilobytes: the figures are whatever the
  // cut shows, the second failure names its cause at the same place.
  const QString cut = row_error();
  ASSERT_TRUE(cut.startsWith("Connection lost at ")) << cut.toStdString();
  const QString where = cut.mid(QString("Connection lost at ").size());
  host.stop();
  models.transcription_model_offer_button->click();
  ASSERT_TRUE(download_ended());
  EXPECT_EQ(row_error().toStdString(), ("The download server refused the connection at " + where).toStdString());
}

TEST_F(LocalRecognitionRoadTest, ARuntimeWithoutTheVoiceActivityModelSaysSoBeforeTheCapture) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  install_model(model_content());
  QStringList pasted;
  AppController& c = start(pasted);
  // As a runtime installed from a package made without the model.
  c.audio_engine->silero_vad_model_path = path("runtime-without/ggml-silero-v6.2.0.bin");
  const QString says = "Dictation cannot start: the model behind Voice detection (which skips silence) is missing";
  EXPECT_TRUE(c._local_model_error().first.startsWith(says)) << c._local_model_error().first.toStdString();
  EXPECT_TRUE(c._local_model_error().second.isEmpty());

  keys->press(PRESS_TO_TALK_KEY);
  // A refusal that installing cannot mend is shown as a plain result that
  // closes by itself, like every other such local model message.
  ASSERT_TRUE(wait_until([&] { return ui.log.count_prefix("overlay.result " + says) == 1; }, 10000))
      << ui.log.lines.join("\n").toStdString();
  keys->release(PRESS_TO_TALK_KEY);
  EXPECT_FALSE(c.audio_engine->recording_active());
  EXPECT_TRUE(pasted.isEmpty());

  // Without silence skipping nothing needs the model.
  c.auth_manager->update_settings([](AppSettings& s) { s.vad_enabled = false; });
  EXPECT_EQ(c._local_model_error().first.toStdString(), "");
}

TEST_F(LocalRecognitionRoadTest, ACommandLineTranscribeOnAMachineWithoutAGraphicsProcessorRunsAtOnce) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  install_model(model_content());
  // One second of 16 kHz mono PCM16 loud enough for the voice detector.
  const QByteArray samples = pcm_chunk(3000, 16000);
  QByteArray wav("RIFF");
  const auto le = [&wav](quint32 v, int n) {
    for (int i = 0; i < n; ++i) wav.append(char((v >> (8 * i)) & 0xff));
  };
  le(36 + samples.size(), 4);
  wav.append("WAVEfmt ");
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  wav.append("data");
  le(samples.size(), 4);
  const QString file = write_file("talk.wav", wav + samples);

  QStringList pasted;
  AppController& c = start(pasted);
  // A new user's processor setting on a machine without a graphics processor.
  c.audio_engine->local_compute_mode.set(QStringLiteral("auto"));
  c.audio_engine->has_gpu.set(false);
  // What "parlovance transcribe" asks over the relay, then polls.
  const auto ask = [&](const char* action, const Json& arguments) {
    return app_controller_mcp::handle_mcp_request(c, Json{{"mcp", action}, {"arguments", arguments}});
  };
  const Json submitted = ask("transcribe_file", {{"path", file.toStdString()}, {"output_format", "txt"}});
  ASSERT_EQ(submitted.value("ok", false), true) << submitted.dump();
  EXPECT_EQ(submitted["data"]["status"], "queued");
  std::set<std::string> statuses;
  Json answer;
  const bool ended = wait_until(
      [&] {
        answer = ask("get_transcription", {{"job_id", submitted["data"]["job_id"]}});
        statuses.insert(answer.value("data", Json::object()).value("status", std::string("refused")));
        return statuses.count("completed") || statuses.count("refused") || statuses.count("waiting_for_user");
      },
      60000);
  ASSERT_TRUE(ended) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(statuses.count("waiting_for_user"), 0u) << answer.dump();
  ASSERT_EQ(answer["data"]["status"], "completed") << answer.dump();
  EXPECT_TRUE(QString::fromStdString(answer["data"]["text"].get<std::string>()).contains("hello from the road"))
      << answer.dump();
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0);
}

TEST_F(LocalRecognitionRoadTest, AModelFileThatDiffersFromTheRecordIsNotUsed) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  QByteArray same_size_other_content = model_content();
  same_size_other_content[same_size_other_content.size() / 2] ^= 1;
  const struct {
    const char* name;
    QByteArray content;
  } cases[] = {
      {"same size, one bit changed", same_size_other_content},
      {"one byte short", model_content().chopped(1)},
      {"one byte more", model_content() + "x"},
  };
  for (const auto& c : cases) {
    install_model(c.content);
    QStringList pasted;
    AppController& app = start(pasted);
    EXPECT_EQ(app.audio_engine->transcription_model_path.get().toStdString(), "") << c.name;
    const auto [message, offered] = app._local_model_error();
    EXPECT_EQ(
        message.toStdString(),
        ("The model file of " + model_catalog::get_transcription_model_spec("large-v3-q5")->title + " in " +
         QFileInfo(installed_model).path() + " is not the expected one: its bytes differ from the model's. Download " +
         model_catalog::get_transcription_model_spec("large-v3-q5")->title + " again in Models, or remove that file.")
            .toStdString())
        << c.name;
    EXPECT_TRUE(offered.isEmpty()) << c.name;
    EXPECT_EQ(console.filter("\"model_available\": false").size(), 1) << console.join("\n").toStdString();
    console.clear();
    controller.reset();
  }
}

TEST_F(LocalRecognitionRoadTest, ThePackagingScriptRefusesWhatItCannotDescribe) {
  struct Case {
    const char* name;
    QStringList arguments;
    const char* says;
  };
  const QString missing = path("whisper.cpp/models/absent.bin");
  write_file("whisper.cpp/models/odd name.bin", "x");
  // A package without the voice activity model would start a server with
  // which every dictation fails.
  write_file("whisper.cpp/models/ggml-silero-v5.1.2.bin", "an older model");
  const Case cases[] = {
      {"no server", {"--model", model}, "--server"},
      {"no voice activity model", {"--server", server, "--model", model}, "--vad-model"},
      {"missing voice activity model", {"--server", server, "--vad-model", missing}, "no such file"},
      {"another voice activity model",
       {"--server", server, "--vad-model", path("whisper.cpp/models/ggml-silero-v5.1.2.bin")},
       "not the Silero v6.2.0 voice activity model"},
      {"missing file", {"--server", server, "--model", missing}, "no such file"},
      {"a blank in a name", {"--server", server, "--model", path("whisper.cpp/models/odd name.bin")},
       "unsupported file name"},
      {"server not executable", {"--server", model, "--model", model}, "not executable"},
      {"no program folder", {"--server", server, "--model", model, "--into", path("nowhere")}, "no such folder"},
  };
  for (const Case& c : cases) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments = c.arguments;
    if (!arguments.contains("--vad-model") && QByteArray(c.name) != "no voice activity model")
      arguments << "--vad-model" << vad_model;
    if (!arguments.contains("--into")) arguments << "--into" << path("program");
    script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"), arguments);
    ASSERT_TRUE(script.waitForFinished(30000)) << c.name;
    EXPECT_NE(script.exitCode(), 0) << c.name;
    EXPECT_TRUE(script.readAll().contains(c.says)) << c.name;
    EXPECT_FALSE(QFileInfo::exists(path("program/runtime"))) << c.name;
  }
}


TEST_F(LocalRecognitionRoadTest, TheBuildRefusesAModelListRecordItCannotUse) {
  const std::string digest(64, 'a');
  auto entry = [&](const Json& name, const Json& size, const Json& sha256) {
    return Json{{"name", name}, {"size", size}, {"sha256", sha256}};
  };
  const Json good = entry("ggml-base-q8_0.bin", 81768585, digest);
  struct Case {
    const char* name;
    QByteArray record;
    const char* says;  // nullptr: accepted
  };
  const Case cases[] = {
      {"one model", Json{{"files", Json::array({good})}}.dump().c_str(), nullptr},
      {"with a download folder",
       Json{{"base_url", "https://models.example/whisper"}, {"files", Json::array({good})}}.dump().c_str(), nullptr},
      {"not JSON", "files: ggml-base-q8_0.bin", "not a JSON object"},
      {"no files", R"({"files": []})", "no files"},
      {"a name not in the list", Json{{"files", Json::array({entry("ggml-tiny.bin", 1, digest)})}}.dump().c_str(),
       "not a model of the list"},
      {"a path for a name",
       Json{{"files", Json::array({entry("models/ggml-base-q8_0.bin", 1, digest)})}}.dump().c_str(),
       "not a model of the list"},
      {"listed twice", Json{{"files", Json::array({good, good})}}.dump().c_str(), "listed twice"},
      {"size zero", Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 0, digest)})}}.dump().c_str(),
       "size in bytes"},
      {"size as text", Json{{"files", Json::array({entry("ggml-base-q8_0.bin", "80 MB", digest)})}}.dump().c_str(),
       "size in bytes"},
      {"size of 100 GB", Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 100000000000LL, digest)})}}.dump().c_str(),
       nullptr},
      {"size over 100 GB",
       Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 100000000001LL, digest)})}}.dump().c_str(),
       "size no real file has"},
      {"size of a petabyte",
       Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 1000000000000000LL, digest)})}}.dump().c_str(),
       "size no real file has"},
      {"size as a quoted number",
       Json{{"files", Json::array({entry("ggml-base-q8_0.bin", "4096", digest)})}}.dump().c_str(), "size in bytes"},
      {"short digest",
       Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 1, digest.substr(1))})}}.dump().c_str(), "SHA-256"},
      {"digest not hexadecimal",
       Json{{"files", Json::array({entry("ggml-base-q8_0.bin", 1, std::string(64, 'g'))})}}.dump().c_str(),
       "SHA-256"},
      {"plain http download folder",
       Json{{"base_url", "http://models.example"}, {"files", Json::array({good})}}.dump().c_str(), "https"},
  };
  for (const Case& c : cases)
    expect_record_check(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/cmake/model_list_record.cmake"),
                        write_file("model-list.json", c.record), c.says, c.name);
}


// The assistant's road with llama.cpp's own llama-server (built from its
// pinned source) and a tiny model that answers every prompt with one
// sentence: the server packaged into the program folder, the model installed
// from a record of the test's own served from loopback, then a dictation in
// the mail mode.
TEST_F(LocalRecognitionRoadTest, ADictationInTheMailModeIsRewrittenByTheRealLlamaServer) {
  const QString tiny = QStringLiteral(PV_TINY_MODELS_DIR "/tiny-answer.gguf");
  if (!real_llama_server_built()) GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
  ASSERT_NO_FATAL_FAILURE(package_with_real_llama_server());

  // The record, and the host that serves what it names.
  fakes::HttpsTestServer host;
  http_sessions::set_extra_trusted_ca_for_tests(fakes::TestTls::instance().ca_pem());
  QFile model_file(tiny);
  ASSERT_TRUE(model_file.open(QIODevice::ReadOnly));
  const QByteArray model_bytes = model_file.readAll();
  const std::string license = "Apache License\nVersion 2.0, January 2004\n";
  fakes::ScriptedReply file;
  file.content_type = "application/octet-stream";
  file.body = model_bytes.toStdString();
  host.script("GET", "/org/tiny/rev1/Tiny-Q8_0.gguf", {file});
  host.script("GET", "/org/tiny/rev1/LICENSE", {fakes::ScriptedReply::text(200, license)});
  const Json record{
      {"models",
       Json::array({Json{{"id", assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID},
                         {"file",
                          {{"name", "Tiny-Q8_0.gguf"},
                           {"url", host.url("/org/tiny/rev1/Tiny-Q8_0.gguf")},
                           {"size", model_bytes.size()},
                           {"sha256", digest::sha256_hex(model_bytes).toStdString()}}},
                         {"license",
                          {{"url", host.url("/org/tiny/rev1/LICENSE")},
                           {"size", license.size()},
                           {"sha256", digest::sha256_hex(QByteArray::fromStdString(license)).toStdString()}}}}})}};

  TraceCapture traces;
  QStringList pasted;
  AppController& c = start(pasted, [&](ControllerServices& s) {
    // The program's own commands: the rewrite runs on their worker.
    s.commands = [](AppController& controller) { return std::make_unique<AppControllerCommands>(controller); };
    s.assistant_model_manager = [&](AuthManager& auth) {
      AssistantModelManagerOptions options;
      options.root_dir = path("assistant");
      options.catalog = assistant_catalog::rows_with_record(record);
      // One server thread: spinning threads lose much on a busy machine.
      options.processor_count = [] { return 2; };
      return std::make_unique<AssistantModelManager>(&auth, nullptr, options);
    };
  });
  c.assistant_model_manager->wait_for_migration();
  EXPECT_EQ(c.assistant_model_manager->download_model(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID).status,
            "installed");
  c.auth_manager->update_settings([](AppSettings& settings) { settings.active_dictation_mode_id = "builtin_mail"; });
  EXPECT_EQ(c._local_model_error(Json{{"id", "builtin_mail"}}).first.toStdString(), "");

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 90000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"Hello from the tiny model."});
  EXPECT_TRUE(traces.named("processing_failed").empty());
  EXPECT_EQ(traces.named("server_started").size(), 1u);
  c.assistant_model_manager->close();
  http_sessions::set_extra_trusted_ca_for_tests({});
}

// README road (c) for a GGUF file of the user's own, with no rebuild: the
// build packaged the server (here: the packaging script, as the build runs
// it), the one provisioning command with the licence writes the user's
// record and installs the file, and a mail-mode dictation is rewritten by it.
TEST_F(LocalRecognitionRoadTest, AGgufOfTheUsersOwnIsInstalledByOneCommandAndRewritesAMailDictation) {
  if (!real_llama_server_built()) GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
  ASSERT_NO_FATAL_FAILURE(package_with_real_llama_server());

  // What the user downloaded, under a name of their own.
  const QString id = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  ASSERT_EQ(provision_own_model(downloaded_tiny_model("answer")), 0);
  ASSERT_TRUE(QFile::exists(assistant_catalog::user_record_path()));
  EXPECT_TRUE(assistant_catalog::user_record_path().startsWith(root())) << "outside the test's home";

  TraceCapture traces;
  QStringList pasted;
  AppController& c = start_in_mail_mode(pasted);
  EXPECT_TRUE(c.assistant_model_manager->installed_model_ids().contains(id));
  EXPECT_EQ(c._local_model_error(Json{{"id", "builtin_mail"}}).first.toStdString(), "");

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 90000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"Hello from the tiny model."});
  EXPECT_TRUE(traces.named("processing_failed").empty());
  c.assistant_model_manager->close();
}

// No server installed: the mail dictation still runs, pastes the text as
// spoken and says where the local assistant comes from; no repair prompt.
TEST_F(LocalRecognitionRoadTest, WithoutTheAssistantsServerAMailDictationIsPastedAsSpokenAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(package_recognition());
  const QString id = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  ASSERT_EQ(provision_own_model(write_file("Downloads/My-Model.gguf", "GGUF of the user's own")), 0);

  QStringList pasted;
  AppController& c = start_in_mail_mode(pasted);
  ASSERT_FALSE(c.assistant_model_manager->runtime().is_available());
  EXPECT_EQ(c._local_model_error(Json{{"id", "builtin_mail"}}).first.toStdString(), "");

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 30000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"hello from the road"});
  const QString told = c._t("assistant_reason_not_installed");
  ASSERT_TRUE(wait_until([&] { return ui.log.lines.join("\n").contains(told); }, 5000))
      << ui.log.lines.join("\n").toStdString();
  EXPECT_FALSE(ui.log.lines.join("\n").contains(c._t("local_assistant_runtime_missing")));
  // Choosing a model needs no server.
  auto& commands = dynamic_cast<AppControllerCommands&>(c.commands());
  EXPECT_EQ(commands.activate_qwen_model(id)["status"], "active");
  const Json rows = commands.get_qwen_model_statuses();
  const auto chosen = std::find_if(rows.begin(), rows.end(), [&](const Json& row) { return row["id"] == id.toStdString(); });
  ASSERT_NE(chosen, rows.end());
  EXPECT_EQ((*chosen)["installed"], true);
  EXPECT_EQ((*chosen)["runtime_available"], false);
  c.assistant_model_manager->close();
}

// Models open while the user packages the assistant's server, as the README
// says: the page follows, without being opened again, whichever list it
// shows. Before, it names no model and says the server is missing.
TEST_F(LocalRecognitionRoadTest, ModelsOpenWhileTheAssistantsServerIsPackagedFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(package_recognition());
  ASSERT_EQ(provision_own_model(write_file("Downloads/My-Model.gguf", "GGUF of the user's own")), 0);
  RealSetupWindowUi desktop;
  QStringList pasted;
  AppController& c = start_in_mail_mode(pasted, &desktop);
  ASSERT_FALSE(c.assistant_model_manager->runtime().is_available());
  c.commands().show_setup(QStringLiteral("model"));
  ASSERT_TRUE(desktop.real->isVisible());
  ModelTab& models = models_of(desktop);
  ASSERT_EQ(models.model_catalog_stack->currentIndex(), 0) << "Models opens on the recognition models";
  const auto assistant_button = [&] {
    return models.model_catalog_buttons.at("assistant")->model_label->text().toLower().toStdString();
  };
  const std::string none = c._t("model_none_active").toLower().toStdString();
  const std::string title = c.assistant_model_manager->selected_model_title().toLower().toStdString();
  EXPECT_EQ(assistant_button(), none);

  QProcess packaging;
  packaging.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-llama-server.sh"),
                  {"--server", QStringLiteral(PV_FAKES_DIR "/llama_server"), "--into", path("program")});
  ASSERT_TRUE(packaging.waitForFinished(60000));
  ASSERT_EQ(packaging.exitCode(), 0) << packaging.readAllStandardError().toStdString();
  EXPECT_TRUE(wait_until([&] { return assistant_button() == title; }, 10000)) << assistant_button();
  EXPECT_EQ(models.model_catalog_stack->currentIndex(), 0);
  models._select_model_catalog(QStringLiteral("assistant"));
  EXPECT_TRUE(models.qwen_runtime_notice->isHidden()) << models.qwen_runtime_notice->text().toStdString();
  c.assistant_model_manager->close();
}

// The window never waits on the assistant's server: Models is opened again
// and again while the real server starts and while it answers a rewrite
// that runs to its token budget. On the UI thread, the program's own read of
// the assistant's state (what the page shows) is timed, and each whole
// opening against the slowest opening while the assistant was idle, so that
// the machine's load is not taken for a wait. The rewrite ends pasted as
// spoken and says the answer was cut.
TEST_F(LocalRecognitionRoadTest, ModelsOpensAtOnceWhileTheAssistantStartsAndWhileItAnswers) {
  if (!real_llama_server_built()) GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
  ASSERT_NO_FATAL_FAILURE(package_with_real_llama_server());
  TraceCapture traces;
  RealSetupWindowUi desktop;
  QStringList pasted;
  AppController& c = start_with_own_model("never_stops", pasted, desktop);
  auto& commands = dynamic_cast<AppControllerCommands&>(c.commands());
  const auto milliseconds = [](const std::function<void()>& work) {
    const auto began = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  };
  const auto open_once = [&] {
    const double ms = milliseconds([&] { open_models(desktop); });
    desktop.real->show_page(QStringLiteral("menu"));
    return ms;
  };
  open_once();  // the page's first build is not what is measured
  double idle_ms = 0.0;
  for (int i = 0; i < 20; ++i) idle_ms = std::max(idle_ms, open_once());

  double longest_opening_ms = 0.0, longest_read_ms = 0.0;
  int during_start = 0, during_answer = 0, within_start = 0, within_answer = 0;
  const auto starting = [&] {
    return c.assistant_model_manager->runtime().process_id() > 0 && traces.named("server_started").empty();
  };
  const auto answering = [&] { return !traces.named("inference_started").empty() && pasted.isEmpty(); };
  // The server may start for the mode's preload or for the rewrite itself.
  const auto watch = [&] {
    const bool start_seen = starting(), answer_seen = answering();
    if (!start_seen && !answer_seen) return;
    longest_opening_ms = std::max(longest_opening_ms, open_once());
    longest_read_ms = std::max(longest_read_ms, milliseconds([&] { commands.get_qwen_model_statuses(); }));
    during_start += start_seen;
    during_answer += answer_seen;
    // An opening that waited for the server would only end once it is past.
    within_start += start_seen && starting();
    within_answer += answer_seen && answering();
  };
  keys->press(PRESS_TO_TALK_KEY);
  ASSERT_TRUE(wait_until(
      [&] {
        watch();
        return c.audio_engine->recording_active();
      },
      10000));
  QElapsedTimer held;
  held.start();
  ASSERT_TRUE(wait_until(
      [&] {
        if (held.isValid() && held.elapsed() > 1000) {
          keys->release(PRESS_TO_TALK_KEY);
          held.invalidate();
        }
        watch();
        return !pasted.isEmpty();
      },
      120000))
      << desktop.log.lines.join("\n").toStdString();
  EXPECT_GT(within_start, 0) << during_start << " openings began during the start";
  EXPECT_GT(within_answer, 0) << during_answer << " openings began during the answer";
  // A wait on the server (its start, a rewrite) lasts seconds; the margins
  // leave room for a loaded machine's stalls and still catch one.
  EXPECT_LT(longest_read_ms, 1000.0);
  EXPECT_LT(longest_opening_ms, std::max(2 * idle_ms, idle_ms + 1000.0))
      << during_start << " openings during the start, " << during_answer << " during the answer";
  EXPECT_EQ(pasted, QStringList{"hello from the road"});
  EXPECT_TRUE(desktop.log.lines.join("\n").contains(c._t("assistant_reason_too_long")))
      << desktop.log.lines.join("\n").toStdString();
  c.assistant_model_manager->close();
}

// A dictation translated by the real server into German: killed mid-answer
// it is pasted untranslated and says the server stopped; with the packaged
// server changed on disk it is pasted untranslated and says so.
TEST_F(LocalRecognitionRoadTest, ATranslationTheServerCannotGiveIsPastedUntranslatedAndSaysWhy) {
  if (!real_llama_server_built()) GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
  ASSERT_NO_FATAL_FAILURE(package_with_real_llama_server());
  // Heard as English, so that a German target asks for a translation.
  env.set("PV_FAKE_WHISPER_SCRIPT", write_file("whisper-script.jsonl", "{\"language\": \"en\"}\n{\"language\": \"en\"}\n"));
  ASSERT_EQ(provision_own_model(downloaded_tiny_model("never_stops")), 0);
  TraceCapture traces;
  QStringList pasted;
  AppController& c = start_in_mail_mode(pasted);
  c.auth_manager->update_settings([](AppSettings& settings) {
    settings.active_dictation_mode_id.clear();
    settings.translation_enabled = true;
    settings.translation_target_lang = "de";
  });
  c.audio_engine->set_translation_settings(true, QStringLiteral("de"), false);
  const auto told = [&](const char* reason) {
    const QString line = c._t(reason) + QLatin1Char(' ') + c._t("assistant_fallback_untranslated");
    return wait_until([&] { return ui.log.lines.join("\n").contains(line); }, 5000);
  };

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !traces.named("inference_started").empty(); }, 90000))
      << ui.log.lines.join("\n").toStdString();
  const pid_t pid = c.assistant_model_manager->runtime().process_id();
  ASSERT_GT(pid, 0);

  // Changed as an update would, by a new file put in its place, while the
  // server answers: every start after the kill meets the changed file, the
  // preload's once the dictation is over as well (a start from the old file
  // would serve the next dictation and never stop answering).
  const QString server_path = path("program/runtime/llama-server/cpu/llama-server");
  {
    QFile old_file(server_path);
    ASSERT_TRUE(old_file.open(QIODevice::ReadOnly));
    QFile changed(server_path + ".changed");
    ASSERT_TRUE(changed.open(QIODevice::WriteOnly));
    ASSERT_GT(changed.write(old_file.readAll() + "x"), 0);
    changed.close();
    ASSERT_TRUE(changed.setPermissions(old_file.permissions()));
    ASSERT_EQ(::rename(QFile::encodeName(changed.fileName()).constData(), QFile::encodeName(server_path).constData()), 0);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"hello from the road"});
  EXPECT_TRUE(told("assistant_reason_server_stopped")) << ui.log.lines.join("\n").toStdString();

  pasted.clear();
  ui.log.lines.clear();
  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"hello from the road"});
  EXPECT_TRUE(told("assistant_reason_server_changed")) << ui.log.lines.join("\n").toStdString();
  c.assistant_model_manager->close();
}

// A model of an architecture the real server does not know: the dictation
// is pasted as spoken and names the model; Models marks that row with the
// reason, does not show it chosen, and the button beside it agrees; the
// next dictation does not start it again.
TEST_F(LocalRecognitionRoadTest, AModelTheServerCannotLoadIsToldAndModelsAgreesWithWhatRuns) {
  if (!real_llama_server_built()) GTEST_SKIP() << "no llama-server built from the pinned source (scripts/install-deps.sh fetches it)";
  ASSERT_NO_FATAL_FAILURE(package_with_real_llama_server());
  TraceCapture traces;
  RealSetupWindowUi desktop;
  QStringList pasted;
  AppController& c = start_with_own_model("bad_architecture", pasted, desktop);
  open_models(desktop);

  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 90000)) << desktop.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted, QStringList{"hello from the road"});
  const QString title = c.assistant_model_manager->selected_model_title();
  const QString told = c._t("assistant_reason_model_not_loaded").replace("{model}", title);
  ASSERT_TRUE(wait_until([&] { return desktop.log.lines.join("\n").contains(told); }, 5000))
      << desktop.log.lines.join("\n").toStdString();

  // The open page follows at once, and so does every later opening.
  for (int opening = 0; opening < 2; ++opening) {
    ModelTab& models = models_of(desktop);
    ASSERT_TRUE(wait_until([&] {
      const int row = models.qwen_model_list->findData(QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID),
                                                       MODEL_ID_ROLE);
      return row >= 0 && !models.qwen_model_list->itemData(row, MODEL_START_ERROR_ROLE).toString().isEmpty();
    }, 5000)) << "opening " << opening;
    const int row =
        models.qwen_model_list->findData(QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID), MODEL_ID_ROLE);
    // The same cause, in words for the page the user is on.
    EXPECT_EQ(models.qwen_model_list->itemData(row, MODEL_START_ERROR_ROLE).toString().toStdString(),
              c._t("assistant_row_not_loaded").toStdString());
    EXPECT_FALSE(models.qwen_model_list->itemData(row, MODEL_ACTIVE_ROLE).toBool());
    EXPECT_NE(models.qwen_model_list->currentIndex(), row);
    EXPECT_EQ(models.model_catalog_buttons.at("assistant")->model_label->text().toLower().toStdString(),
              c._t("model_none_active").toLower().toStdString());
    desktop.real->show_page(QStringLiteral("menu"));
    open_models(desktop);
  }

  // Not started again while nothing changed; still told.
  pasted.clear();
  desktop.log.lines.clear();
  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 90000)) << desktop.log.lines.join("\n").toStdString();
  EXPECT_TRUE(wait_until([&] { return desktop.log.lines.join("\n").contains(told); }, 5000));
  EXPECT_EQ(traces.named("server_exited_at_start").size(), 1u);
  EXPECT_FALSE(traces.named("start_not_retried").empty());
  c.assistant_model_manager->close();
}

}  // namespace
}  // namespace pv::testing
