// The README's road to local dictation in a build from source, followed as a
// user would: scripts/package-runtime.sh makes the runtime package from the
// user's own recognition server and model file (here the recognition-server
// stand-in and a small file of ours) in the program folder, the program
// installs and verifies it at start, and a press-to-talk hold ends as pasted
// text. Every check stays on: a file changed after packaging stops the start.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "app_controller_rig.h"
#include "core/engine/audio_engine_test_access.h"
#include "core/engine/silero_vad.h"
#include "core/runtime/runtime_access.h"

namespace pv::testing {
namespace {

constexpr std::int64_t F9 = 67;

class LocalRecognitionRoadTest : public AppControllerTest {
 protected:
  void SetUp() override {
    AppControllerTest::SetUp();
    // What the user brings: a server they built, the voice activity model
    // and a model file they downloaded, in a folder of their own.
    QDir().mkpath(path("whisper.cpp/build/bin"));
    QDir().mkpath(path("whisper.cpp/models"));
    server = path("whisper.cpp/build/bin/whisper-server");
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/recognition_server"), server));
    QFile::setPermissions(server, QFile::permissions(server) | QFileDevice::ExeOwner);
    vad_model = path("whisper.cpp/models/") + silero_vad::SILERO_VAD_FILENAME;
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::SILERO_VAD_FILENAME, vad_model));
    model = write_file("whisper.cpp/models/ggml-base-q8_0.bin", QByteArray(4096, 'm'));

    audio.backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
    audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
    audio.backend->set_reader([](int, int frames) { return InputChunk{pcm_chunk(3000, frames), false}; });
    env.set("PV_FAKE_WHISPER_TEXT", " dictated through the road");
  }

  // The README's packaging command, into the program folder.
  QProcess::ExitStatus package(int& code, QByteArray& output) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"),
                 {"--server", server, "--model", model, "--vad-model", vad_model, "--into", path("program")});
    script.waitForFinished(60000);
    code = script.exitCode();
    output = script.readAll();
    return script.exitStatus();
  }

  AppController& build_local(QStringList& pasted) {
    ControllerServices s = services();
    s.input_manager = [this, &pasted] {
      InputManager::Parts parts{keys, mouse, timers.factory(),
                                [&pasted](const QString& text) {
                                  pasted << text;
                                  return true;
                                },
                                [] { return true; }};
      return std::make_unique<InputManager>(parts);
    };
    controller = std::make_unique<AppController>(std::move(s));
    AppController& c = *controller;
    // The processor, as chosen on the model tab of a machine without a
    // graphics processor.
    c.audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
    ServerTimings& t = AudioEngineTestAccess(*c.audio_engine)._server_timings;
    t.startup_timeout = 60;
    t.ready_poll = 0.02;
    t.stop_wait = 3;
    t.forced_stop_wait = 1;
    t.lease_poll = 0.02;
    c.input_manager->set_hotkeys(Json::array({Json{{"kind", "keyboard"}, {"code", F9}}}), Json::array(), Json::array());
    return c;
  }

  QString server, vad_model, model;
};

TEST_F(LocalRecognitionRoadTest, APackagedServerAndModelOfTheUsersOwnDictate) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  ASSERT_TRUE(QFileInfo::exists(path("program/runtime/runtime-manifest.json")));

  QStringList pasted;
  AppController& c = build_local(pasted);
  const ControllerRuntimeLayout layout = c.runtime_layout_copy();
  ASSERT_FALSE(layout.local_runtime_error) << console.join("\n").toStdString();
  EXPECT_EQ(layout.fields.value("mode", std::string()), "packaged");
  // Installed from the package into the user's data folder, and used there.
  const QString model_path = c.audio_engine->transcription_model_path.get();
  EXPECT_TRUE(model_path.endsWith("/models/ggml-base-q8_0.bin")) << model_path.toStdString();
  EXPECT_FALSE(model_path.startsWith(path("whisper.cpp")) || model_path.startsWith(path("program")))
      << model_path.toStdString();
  EXPECT_TRUE(QFileInfo::exists(model_path));
  EXPECT_NO_THROW(c.runtime_access->verify_installed_layout(c.auth_manager->app_env()));

  keys->press(F9);
  ASSERT_TRUE(wait_until([&] { return c.audio_engine->recording_active(); }, 10000));
  QElapsedTimer held;
  held.start();
  wait_until([&] { return held.elapsed() > 1000; }, 5000);
  keys->release(F9);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_TRUE(pasted[0].contains("dictated through the road")) << pasted[0].toStdString();
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0);
}

TEST_F(LocalRecognitionRoadTest, AFileChangedAfterPackagingStopsTheStart) {
  int code = -1;
  QByteArray output;
  ASSERT_EQ(package(code, output), QProcess::NormalExit);
  ASSERT_EQ(code, 0) << output.toStdString();
  // The model payload is altered behind the manifest's back.
  const QStringList payloads = QDir(path("program/runtime/payloads")).entryList({"*ggml-base-q8_0.bin"});
  ASSERT_EQ(payloads.size(), 1);
  write_file("program/runtime/payloads/" + payloads[0], QByteArray(4096, 'x'));
  try {
    build();
    ADD_FAILURE() << "started over an altered runtime package";
  } catch (const std::exception& error) {
    EXPECT_TRUE(runtime_access::is_runtime_integrity_failure(error)) << error.what();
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
  const Case cases[] = {
      {"no model", {"--server", server}, "--server"},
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
    if (!arguments.contains("--into")) arguments << "--into" << path("program");
    script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"), arguments);
    ASSERT_TRUE(script.waitForFinished(30000)) << c.name;
    EXPECT_NE(script.exitCode(), 0) << c.name;
    EXPECT_TRUE(script.readAll().contains(c.says)) << c.name;
    EXPECT_FALSE(QFileInfo::exists(path("program/runtime"))) << c.name;
  }
}

}  // namespace
}  // namespace pv::testing
