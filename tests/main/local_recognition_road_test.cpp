// The README's road to a local recognition server in a build from source,
// followed as a user would: scripts/package-runtime.sh makes the runtime
// package from the user's own server and voice activity model (here the
// recognition-server stand-in and its model) in the program folder, and the
// program installs and verifies it at start. Every check stays on: a file
// changed after packaging stops the start.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "app_controller_rig.h"
#include "core/engine/silero_vad.h"
#include "core/runtime/runtime_access.h"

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
    model = write_file("whisper.cpp/models/ggml-base-q8_0.bin", QByteArray(4096, 'm'));

  }

  // The README's packaging command, into the program folder.
  QProcess::ExitStatus package(int& code, QByteArray& output) {
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"),
                 {"--server", server, "--vad-model", vad_model, "--into", path("program")});
    script.waitForFinished(60000);
    code = script.exitCode();
    output = script.readAll();
    return script.exitStatus();
  }

  QString server, vad_model, model;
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

TEST_F(LocalRecognitionRoadTest, ThePackagingScriptRefusesWhatItCannotDescribe) {
  struct Case {
    const char* name;
    QStringList arguments;
    const char* says;
  };
  const QString missing = path("whisper.cpp/models/absent.bin");
  write_file("whisper.cpp/models/odd name.bin", "x");
  const Case cases[] = {
      {"no server", {"--model", model}, "--server"},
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
