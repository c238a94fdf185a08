// scripts/package-runtime.sh as a user runs it: the manifest it writes names
// every file where the program looks for it, says whether the server can
// compute on a graphics processor, and takes only the one voice model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/runtime/runtime_access.h"
#include "support/temp_env.h"

namespace pv::testing {
namespace {

constexpr qint64 VAD_MODEL_BYTES = 885098;

class PackageRuntimeScriptTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    QDir().mkpath(path("program"));
    vad_model = write_file("models/silero.bin", QByteArray(VAD_MODEL_BYTES, 'v'));
    cpu_server = copy_executable(PV_FAKES_DIR "/recognition_server", "cpu/whisper-server");
    gpu_server = copy_executable(PV_FAKES_DIR "/gpu_backend/gpu_server_stand_in", "gpu/whisper-server");
  }

  QString copy_executable(const QString& from, const QString& to) {
    const QString target = path(to);
    QDir().mkpath(QFileInfo(target).path());
    EXPECT_TRUE(QFile::copy(from, target)) << from.toStdString();
    QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner);
    return target;
  }

  // Runs the script; its exit code, with what it printed.
  int package(const QStringList& arguments, QByteArray& output, const QString& umask = "022") {
    QDir(path("program/runtime")).removeRecursively();
    QProcess script;
    script.setProgram("/bin/sh");
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.setArguments(QStringList{"-c", "umask " + umask + " && exec \"$0\" \"$@\"",
                                    QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh")} +
                        arguments + QStringList{"--into", path("program")});
    script.start();
    EXPECT_TRUE(script.waitForFinished(60000));
    output = script.readAll();
    return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
  }

  Json manifest() {
    QFile file(path("program/runtime/runtime-manifest.json"));
    if (!file.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
  }

  QString vad_model, cpu_server, gpu_server;
};

// The graphics back end shows in the server's own links or in a library
// packaged beside it, by its file name or by what that library links.
TEST_F(PackageRuntimeScriptTest, TheManifestSaysWhereTheServerCanCompute) {
  const QString cuda = write_file("lib/libggml-cuda.so", "stand-in");
  const QString plain_library = write_file("lib/libggml-cpu.so", "stand-in");
  const QString linked_library = copy_executable(PV_FAKES_DIR "/gpu_backend/gpu_server_stand_in", "lib/libwhisper.so.1");
  struct Case {
    const char* name;
    QString server;
    QStringList libraries;
    const char* compute;
  };
  const Case cases[] = {
      {"a processor-only server", cpu_server, {}, "cpu"},
      {"with a processor-only library", cpu_server, {plain_library}, "cpu"},
      {"a server linked to a graphics back end", gpu_server, {}, "gpu"},
      {"a graphics back end library beside it", cpu_server, {plain_library, cuda}, "gpu"},
      {"a library linked to a graphics back end", cpu_server, {linked_library}, "gpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList arguments{"--server", c.server, "--vad-model", vad_model};
    for (const QString& library : c.libraries) arguments << "--library" << library;
    QByteArray output;
    ASSERT_EQ(package(arguments, output), 0) << output.toStdString();
    const Json written = manifest();
    ASSERT_TRUE(written.is_object()) << output.toStdString();
    EXPECT_EQ(written["layout"].value("server_compute", std::string("missing")), c.compute);
    // Every file under the name the program opens it by, its payload whole.
    std::vector<std::string> names;
    for (const Json& file : written["files"]) {
      names.push_back(file["bundle_relpath"]);
      const QString payload = path("program/runtime/payloads/") + QString::fromStdString(file["payload_filename"]);
      EXPECT_EQ(QFileInfo(payload).size(), file["size"].get<qint64>()) << file.dump();
    }
    std::vector<std::string> expected{"server/whisper-server", "server/ggml-silero-v6.2.0.bin"};
    for (const QString& library : c.libraries) expected.push_back("server/" + QFileInfo(library).fileName().toStdString());
    EXPECT_EQ(names, expected);
  }
}

// The program takes the voice activity model of one size only: a file a
// byte off is refused here, not at the first dictation.
TEST_F(PackageRuntimeScriptTest, OnlyAVoiceModelOfTheExactSizeIsPackaged) {
  const struct {
    qint64 bytes;
    bool packaged;
  } cases[] = {{VAD_MODEL_BYTES, true}, {VAD_MODEL_BYTES + 1, false}, {VAD_MODEL_BYTES - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const QString model = write_file("models/voice.bin", QByteArray(c.bytes, 'v'));
    QByteArray output;
    const int code = package({"--server", cpu_server, "--vad-model", model}, output);
    if (c.packaged) {
      EXPECT_EQ(code, 0) << output.toStdString();
      EXPECT_EQ(QFileInfo(path("program/runtime/payloads/001-ggml-silero-v6.2.0.bin")).size(), c.bytes);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_TRUE(output.contains("not the Silero v6.2.0 voice activity model")) << output.toStdString();
      EXPECT_FALSE(QFileInfo::exists(path("program/runtime")));
    }
  }
}

// The package folder is shared: a source build keeps its llama server and
// the assistant models it installed beside the package. Packaging again
// replaces the package's own files only.
TEST_F(PackageRuntimeScriptTest, PackagingAgainReplacesOnlyThePackagesOwnFiles) {
  QByteArray output;
  ASSERT_EQ(package({"--server", cpu_server, "--vad-model", vad_model, "--model", vad_model}, output), 0)
      << output.toStdString();
  ASSERT_TRUE(QFileInfo::exists(path("program/runtime/payloads/002-silero.bin")));
  const QString server = write_file("program/runtime/llama-server/cpu/llama-server", "the llama server");
  const QString assistant = write_file("program/runtime/assistant-dev/models/qwen.gguf", "GGUF the user's model");
  QProcess script;
  script.setProcessChannelMode(QProcess::MergedChannels);
  script.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh"),
               {"--server", cpu_server, "--vad-model", vad_model, "--into", path("program")});
  ASSERT_TRUE(script.waitForFinished(60000));
  ASSERT_EQ(script.exitCode(), 0) << script.readAll().toStdString();
  const auto read_all = [](const QString& file) {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  };
  EXPECT_EQ(read_all(server), "the llama server");
  EXPECT_EQ(read_all(assistant), "GGUF the user's model");
  // The model of the first package is no longer in it.
  EXPECT_FALSE(QFileInfo::exists(path("program/runtime/payloads/002-silero.bin")));
  EXPECT_EQ(manifest()["files"].size(), 2u);
}

// The installed package's runtime: every file at the path the program runs
// it from, readable by every user and only the server executable, whatever
// the packager's umask; the packaged program runs it there.
TEST_F(PackageRuntimeScriptTest, InPlaceLaysEveryFileOutWhereThePackagedProgramRunsIt) {
  const QString library = copy_executable(PV_FAKES_DIR "/recognition_server", "cpu/libwhisper.so.1");
  QByteArray output;
  ASSERT_EQ(package({"--server", cpu_server, "--vad-model", vad_model, "--in-place"}, output, "077"), 0)
      << output.toStdString();
  const QString payloads = path("program/runtime/payloads");
  const auto mode_of = [](const QString& file) {
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const Json& file : manifest()["files"]) {
    const std::string relpath = file["bundle_relpath"];
    SCOPED_TRACE(relpath);
    EXPECT_EQ(file["payload_filename"], relpath);
    const QString installed = payloads + "/" + QString::fromStdString(relpath);
    EXPECT_EQ(QFileInfo(installed).size(), file["size"].get<qint64>());
    EXPECT_EQ(mode_of(installed), relpath == "server/whisper-server" ? 0755u : 0644u);
  }
  for (const QString& folder : {path("program/runtime"), payloads, payloads + "/server"})
    EXPECT_EQ(mode_of(folder), 0755u) << folder.toStdString();
  EXPECT_EQ(mode_of(path("program/runtime/runtime-manifest.json")), 0644u);
  EXPECT_TRUE(QFileInfo::exists(payloads + "/server/" + QFileInfo(library).fileName()));

  runtime_settings::RuntimeOverrides overrides;
  overrides.packaged_marker = true;
  runtime_settings::set_overrides_for_testing(overrides);
  const RuntimeLayout layout = RuntimeAccessManager(path("program")).resolve_layout({});
  EXPECT_EQ(layout.server_exe, payloads + "/server/whisper-server");
  EXPECT_FALSE(QFileInfo::exists(QDir(runtime_settings::get_user_data_dir(true)).filePath("runtime/prod/bundles")));
}

}  // namespace
}  // namespace pv::testing
