// The self-test modes as the installer runs them: real processes, exit codes
// and the trace record naming the stage that failed.
#include "main/self_tests.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "platform/process.h"
#include "support/temp_env.h"
#include "support/trace_log.h"

namespace pv {
namespace {

// A private X server on a display number it picks itself: xvfb-run -a
// picks by lock files, and two tests starting at once can pick the same.
const QString ON_PRIVATE_X = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/tests/support/xvfb_launch.sh");

class SelfTestsTest : public testing::TempEnvTest {
 protected:
  struct Result {
    std::optional<int> code;
    QByteArray out, err;
  };
  Result run(const QStringList& argv) {
    ChildProcess child;
    child.start(argv);
    const auto code = child.wait_for(60.0);
    return {code, child.stdout_data(), child.stderr_data()};
  }
  Json last_smoke_record() {
    const auto records = testing::trace_records("packaging_smoke");
    return records.empty() ? Json::object() : records.back();
  }
};

TEST_F(SelfTestsTest, TheDependencyTestStopsSilentlyAtTheFirstFailingStage) {
  // Without a display the focused-input layer has nothing to read.
  env.unset("DISPLAY");
  Result r = run({PV_PARLOVANCE_EXE, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, entry::DEPENDENCY_SMOKE_FAILED);
  EXPECT_EQ(last_smoke_record().value("event", ""), "focused_input");
  EXPECT_EQ(last_smoke_record()["payload"].value("code", ""), "PACKAGED_DEPENDENCY_FAILED");
  EXPECT_EQ(r.out, QByteArray());
  EXPECT_EQ(r.err, "Runtime dependency check failed at focused_input: UI Automation initialization failed\n");

  // With a display every stage passes, the embedded icons included.
  const size_t failures = testing::trace_records("packaging_smoke").size();
  r = run({ON_PRIVATE_X, PV_PARLOVANCE_EXE, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, 0) << r.err.constData();
  EXPECT_EQ(testing::trace_records("packaging_smoke").size(), failures);
}

// A library of the machine that lacks a function the program calls: the
// check stops at that stage and says which library and what it lacks. The
// libzip the program opens is the release's own (Debian 12: .so.4, 13: .so.5).
TEST_F(SelfTestsTest, TheDependencyTestSaysWhichLibraryLacksWhat) {
  QDir().mkpath(path("libs"));
  ASSERT_TRUE(QFile::copy(PV_FAKES_DIR "/vad_server/libwhisper.so", path("libs/" PV_LIBZIP_SONAME)));
  env.set("LD_LIBRARY_PATH", path("libs"));
  const Result r = run({ON_PRIVATE_X, PV_PARLOVANCE_EXE, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, entry::DEPENDENCY_SMOKE_FAILED) << r.err.constData();
  EXPECT_EQ(last_smoke_record().value("event", ""), "loaded_libraries");
  EXPECT_TRUE(r.err.contains("Runtime dependency check failed at loaded_libraries: A library could not be loaded: "))
      << r.err.constData();
  EXPECT_TRUE(r.err.contains(PV_LIBZIP_SONAME)) << r.err.constData();
  EXPECT_TRUE(r.err.contains(" has no zip_")) << r.err.constData();
}

// A source build's program with a runtime package beside it checks that
// package as a packaged build would: one damaged byte of its server fails
// the dependency test at that stage, and the same package mended passes.
TEST_F(SelfTestsTest, TheDependencyTestChecksTheRuntimePackageBesideASourceBuild) {
  const QString program = path("program/parlovance");
  QDir().mkpath(path("program"));
  ASSERT_TRUE(QFile::copy(PV_PARLOVANCE_EXE, program));
  QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
  const Result packaged = run({PARLOVANCE_SOURCE_ROOT "/scripts/package-runtime.sh", "--server",
                               PV_FAKES_DIR "/recognition_server", "--vad-model",
                               PV_FAKES_DIR "/vad_server/ggml-silero-v6.2.0.bin", "--into", path("program")});
  ASSERT_EQ(packaged.code, 0) << packaged.err.constData();

  QFile server(path("program/runtime/payloads/000-whisper-server"));
  ASSERT_TRUE(server.open(QIODevice::ReadWrite));
  const qint64 middle = server.size() / 2;
  server.seek(middle);
  const char byte = server.read(1).at(0);
  const auto put = [&](char value) {
    server.seek(middle);
    server.write(&value, 1);
    server.flush();
  };
  put(static_cast<char>(byte ^ 0x01));
  Result r = run({ON_PRIVATE_X, program, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, entry::DEPENDENCY_SMOKE_FAILED) << r.err.constData();
  EXPECT_EQ(last_smoke_record().value("event", ""), "whisper_runtime") << last_smoke_record().dump();

  put(byte);
  const size_t failures = testing::trace_records("packaging_smoke").size();
  r = run({ON_PRIVATE_X, program, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, 0) << r.err.constData();
  EXPECT_EQ(testing::trace_records("packaging_smoke").size(), failures);
  // The check installs into a folder of its own and removes it: the bundle
  // a running program uses, in the shared data folder, is never touched.
  for (const QString& data : {local_dir(), roaming_dir()}) {
    QDirIterator found(data, {"runtime", "runtime-check-*"}, QDir::Dirs | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    EXPECT_FALSE(found.hasNext()) << found.next().toStdString();
  }
}

// Without any display Qt would abort the process: each self-test ends with
// its own failure code instead.
TEST_F(SelfTestsTest, WithoutADisplayEachSelfTestEndsWithItsFailureCode) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.unset(name);
  Result r = run({PV_PARLOVANCE_EXE, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, entry::DEPENDENCY_SMOKE_FAILED) << r.err.constData();
  EXPECT_EQ(last_smoke_record().value("event", ""), "qt");
  EXPECT_EQ(last_smoke_record()["payload"].value("code", ""), "PACKAGED_DEPENDENCY_FAILED");
  EXPECT_EQ(r.out, QByteArray());

  env.set("QT_QPA_PLATFORM", "xcb");  // asked for X, which is not there
  r = run({PV_PARLOVANCE_EXE, "--smoke-runtime-dependencies"});
  EXPECT_EQ(r.code, entry::DEPENDENCY_SMOKE_FAILED) << r.err.constData();
  EXPECT_EQ(last_smoke_record().value("event", ""), "qt");

  r = run({PV_PARLOVANCE_EXE, "--smoke-history-playback"});
  EXPECT_EQ(r.code, entry::PLAYBACK_SMOKE_FAILED) << r.err.constData();
}

TEST_F(SelfTestsTest, PlaybackOfHalfASecondOfSilenceLoads) {
  const Result r = run({PV_PARLOVANCE_EXE, "--smoke-history-playback"});
  if (r.code == entry::PLAYBACK_SMOKE_FAILED) GTEST_SKIP() << "no Qt media back end can play WAV here";
  EXPECT_EQ(r.code, 0) << r.err.constData();
  EXPECT_TRUE(QDir(path("tmp")).entryList({"parlovance-playback-smoke-*"}).isEmpty());
}

// The playback test plays through the module the history page opens: found
// beside the program, and told by name when the program was copied without it.
TEST_F(SelfTestsTest, PlaybackOpensTheModuleBesideTheProgramAndNamesItWhenMissing) {
  Result r = run({ON_PRIVATE_X, PV_PARLOVANCE_EXE, "--smoke-history-playback"});
  EXPECT_FALSE(r.err.contains("playback module")) << r.err.constData();
  EXPECT_EQ(r.code, 0) << r.err.constData();
  // No debug lines of the media back end.
  EXPECT_FALSE(r.err.contains(">>>>")) << r.err.constData();

  const QString alone = path("alone/parlovance");
  ASSERT_TRUE(QDir().mkpath(path("alone")));
  ASSERT_TRUE(QFile::copy(PV_PARLOVANCE_EXE, alone));
  r = run({ON_PRIVATE_X, alone, "--smoke-history-playback"});
  EXPECT_EQ(r.code, entry::PLAYBACK_SMOKE_FAILED);
  EXPECT_TRUE(r.err.contains("The playback module cannot be opened")) << r.err.constData();
  EXPECT_TRUE(r.err.contains("alone/parlovance-playback.so: missing")) << r.err.constData();
}

TEST_F(SelfTestsTest, TheTestFileIsAStandardSilentWav) {
  const QByteArray wav = entry::playback_test_wav();
  EXPECT_EQ(wav.size(), 44 + 16000);
  EXPECT_TRUE(wav.startsWith("RIFF"));
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.mid(44), QByteArray(16000, '\0'));
}

TEST_F(SelfTestsTest, ProvisioningChecksItsOperandsAndSaysTheRefusalInWords) {
  Result r = run({PV_PARLOVANCE_EXE, "--background", " --PROVISION-assistant-model ", "only-one"});
  EXPECT_EQ(r.code, 2);
  const QByteArray usage =
      "Invalid Assistant model provisioning arguments.\n"
      "Usage: parlovance --provision-assistant-model <model id> <staged file> [<licence file>]\n";
  EXPECT_EQ(r.err, usage);
  r = run({PV_PARLOVANCE_EXE, "--provision-assistant-model"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage);
  r = run({PV_PARLOVANCE_EXE, "--provision-assistant-model", " no-such-model ", path("staged.gguf")});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "Assistant model provisioning failed: \"no-such-model\" is not an Assistant model Parlovance knows: give "
            "the id of a model it lists.\n");
  r = run({PV_PARLOVANCE_EXE, "--provision-assistant-model", "", ""});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.startsWith("Assistant model provisioning failed: ")) << r.err.constData();
  EXPECT_FALSE(r.err.contains("assistant_model_")) << r.err.constData();
}

}  // namespace
}  // namespace pv
