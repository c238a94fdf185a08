// What the recognition server's output lines tell the supervisor.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "core/engine/server_output_log.h"
#include "core/engine/whisper_server_process.h"
#include "core/engine/whisper_server_supervisor.h"
#include "server_test_support.h"
#include "support/planted_link.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using Class = ServerLogLineClass;

TEST(ServerLogTest, StagesFailuresAndBackends) {
  const std::optional<QString> none;
  struct Case {
    QString line;
    bool vulkan_known;
    std::optional<QString> stage, failure, backend;
    std::optional<int> device;
  } cases[] = {
      {"WHISPER_MODEL_LOAD: loading", false, "model_load", none, none, {}},
      {"  whisper_model_load: loading", false, none, none, none, {}},
      {"  whisper server listening at http://127.0.0.1:1", false, "listening", none, none, {}},
      {"whisper_init_from_file_with_params_no_state: loading model", false, "model_open", none, none, {}},
      {"whisper_init_state: kv self size", false, "state_init", none, none, {}},
      {"whisper_backend_init_gpu: using Vulkan0 backend ", false, "backend_init", none, "vulkan", 0},
      {"whisper_backend_init_gpu: using vulkan12 backend", false, "backend_init", none, "vulkan", 12},
      {"whisper_backend_init_gpu: no GPU found", false, "backend_init", none, "cpu", {}},
      {"whisper_backend_init_gpu: no GPU found", true, "backend_init", none, none, {}},
      {"whisper_backend_init_gpu: failed to initialize Vulkan backend",
       false,
       "backend_init",
       "compute_backend_failed",
       "unknown",
       {}},
      {"ggml_vulkan: error: device lost (assert)", false, none, "compute_backend_failed", none, {}},
      {"GGML_ASSERT(x) failed", false, none, "compute_backend_failed", none, {}},
      {"assertion in decoder", false, none, "native_fatal", none, {}},
      {"vulkan: out of memory", false, none, "out_of_memory", none, {}},
      {"ggml: failed to allocate 12 MB", false, none, "out_of_memory", none, {}},
      // The loader's refusal names a ggml library: not the backend's failure.
      {"/opt/p/server/whisper-server: error while loading shared libraries: libggml-base.so.0: cannot open shared "
       "object file: No such file or directory",
       false, none, "library_missing", none, {}},
      {"ordinary line", false, none, none, none, {}},
      // Every model path names "ggml": a path is no backend failure.
      {"whisper_init_from_file_with_params_no_state: failed to open '/home/u/models/ggml-small-q8_0.bin'",
       false,
       "model_open",
       none,
       none,
       {}},
      {"error: failed to read /home/u/models/ggml-base.bin", false, none, none, none, {}},
  };
  for (const Case& c : cases) {
    const Class found = WhisperServerSupervisor::_classify_log_line(c.line, c.vulkan_known);
    EXPECT_EQ(found.startup_stage, c.stage) << c.line.toStdString();
    EXPECT_EQ(found.failure, c.failure) << c.line.toStdString();
    EXPECT_EQ(found.backend, c.backend) << c.line.toStdString();
    EXPECT_EQ(found.gpu_device_index, c.device) << c.line.toStdString();
  }
}

// The output is read on a thread of its own: a line from before the
// readiness probe saw the server listen can come after it, and must not
// take the stage back (a later failure would be told as one of the start).
TEST(ServerLogTest, TheStartupStageOnlyMovesForward) {
  struct Case {
    std::vector<QString> stages;
    QString last;
  } cases[] = {
      {{"model_open", "model_load", "backend_init", "state_init", "listening"}, "listening"},
      {{"model_open", "listening", "state_init"}, "listening"},
      {{"state_init", "model_load"}, "state_init"},
      {{"backend_init", "backend_init"}, "backend_init"},
  };
  for (const Case& c : cases) {
    WhisperServerProcess process;
    for (const QString& stage : c.stages) process.set_startup_stage(stage);
    EXPECT_EQ(process.startup_stage(), c.last) << c.stages.back().toStdString();
  }
}

TEST(ServerLogTest, ProgressPercentages) {
  struct Case {
    QString line;
    int percent;
  } cases[] = {{"progress = 45%", 45},
               {"x: progress=7%", 7},
               {"progress = 150%", 100},
               {"progress = 1000%", -1},
               {"Progress = 50%", -1},
               {"progress = 50 %", -1},
               {"", -1},
               {"progress =\t 0%", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(WhisperServerSupervisor::_progress_from_log_line(c.line), c.percent) << c.line.toStdString();
}

TEST(ServerLogTest, OutputIsSplitIntoLinesUpToTheLastOne) {
  std::mutex m;
  QStringList lines;
  auto record = WhisperServerProcess::launch(
      {"/bin/sh", "-c", "printf 'a\\r\\nb\\rc\\n\\377\\376z\\n'; printf 'err\\n' >&2; printf tail"}, "/", {},
      [&](WhisperServerProcess&, const QString& line) {
        std::lock_guard g(m);
        lines << line;
        if (line == "b") throw std::runtime_error("one bad line");  // the rest still arrives
      });
  ASSERT_EQ(record->wait_for(10), 0);
  std::lock_guard g(m);
  const QString replacement(QChar(0xFFFD));
  EXPECT_EQ(lines, (QStringList{"a", "b", "c", replacement + replacement + "z", "err", "tail"}));
}


QByteArray read_all(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The output of a launch goes to the log as it comes, the previous launch's
// log is kept as one older file, and a third launch drops the first one.
TEST(ServerOutputLogTest, EachLaunchKeepsThePreviousOneOnly) {
  QTemporaryDir folder;
  const QString current = QDir(folder.path()).filePath(ServerOutputLog::FILENAME);
  const QString previous = QDir(folder.path()).filePath(ServerOutputLog::PREVIOUS_FILENAME);
  for (const char* run : {"first", "second", "third"}) {
    auto log = std::make_shared<ServerOutputLog>(folder.path());
    auto record = WhisperServerProcess::launch({"/bin/sh", "-c", QStringLiteral("echo %1; echo failed >&2").arg(run)},
                                               "/", {}, [](WhisperServerProcess&, const QString&) {}, log);
    ASSERT_EQ(record->wait_for(10), 0);
    ASSERT_TRUE(testing::wait_until([&] { return read_all(current) == QByteArray(run) + "\nfailed\n"; }))
        << read_all(current).toStdString();
  }
  EXPECT_EQ(read_all(previous), "second\nfailed\n");
  EXPECT_EQ(QFile::permissions(current) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

// A server that talks without end never fills the disk: the log keeps its
// newest lines, from a whole line on.
TEST(ServerOutputLogTest, ALongRunKeepsItsNewestLinesWithinTheBound) {
  QTemporaryDir folder;
  ServerOutputLog log(folder.path(), 4096);
  for (int i = 0; i < 2000; ++i) log.append(QByteArray("line ") + QByteArray::number(i));
  const QByteArray kept = read_all(log.path());
  EXPECT_LE(kept.size(), 4096);
  EXPECT_GE(kept.size(), 2048);
  EXPECT_TRUE(kept.startsWith("line ")) << kept.left(20).toStdString();
  EXPECT_TRUE(kept.endsWith("line 1999\n"));
  EXPECT_FALSE(kept.contains("line 0\n"));
}

// Links at the log's names, planted before a launch or swapped in while the
// server talks, lead the log into no file of someone else's: a dangling one
// creates nothing where it points, a live one is never truncated.
TEST(ServerOutputLogTest, LinksAtTheLogsNamesAreNeverWrittenThrough) {
  QTemporaryDir folder;
  const QString current = QDir(folder.path()).filePath(ServerOutputLog::FILENAME);
  const QString nowhere = QDir(folder.path()).filePath("outside/created-by-the-log");
  QDir().mkpath(QFileInfo(nowhere).absolutePath());
  ASSERT_TRUE(QFile::link(nowhere, current));
  {
    ServerOutputLog log(folder.path(), 4096);
    log.append("first launch");
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_EQ(read_all(current), "first launch\n");
  }
  ServerOutputLog log(folder.path(), 4096);
  QFile::remove(current);
  testing::PlantedLink theirs(current, QDir(folder.path()).filePath("outside/theirs"));
  for (int i = 0; i < 1000; ++i) log.append(QByteArray("line ") + QByteArray::number(i));
  EXPECT_TRUE(theirs.victim_intact());
}

// A folder or a FIFO planted at the log's name is moved aside: the launch
// still has its log, and what was planted never passes for the previous one.
TEST(ServerOutputLogTest, AFolderOrFifoAtTheLogsNameIsMovedAside) {
  for (const char* planted : {"folder", "fifo"}) {
    SCOPED_TRACE(planted);
    QTemporaryDir folder;
    const QString current = QDir(folder.path()).filePath(ServerOutputLog::FILENAME);
    const QString previous = QDir(folder.path()).filePath(ServerOutputLog::PREVIOUS_FILENAME);
    if (QByteArray(planted) == "folder")
      ASSERT_TRUE(QDir().mkpath(current + "/inside"));
    else
      ASSERT_EQ(::mkfifo(QFile::encodeName(current).constData(), 0600), 0);
    ServerOutputLog log(folder.path(), 4096);
    log.append("line");
    ASSERT_TRUE(QFileInfo(current).isFile() && !QFileInfo(current).isSymLink());  // never read a FIFO
    EXPECT_EQ(read_all(current), "line\n");
    EXPECT_FALSE(QFileInfo::exists(previous));
  }
}

// A folder that cannot be written costs the log, not the server.
TEST(ServerOutputLogTest, AnUnwritableFolderLeavesTheLogSilent) {
  ServerOutputLog log("/proc/no-such-folder");
  log.append("line");
  EXPECT_FALSE(QFile::exists(log.path()));
}

#ifdef PV_REAL_WHISPER_SERVER
// whisper.cpp's own server writes its model loading to the log.
TEST(ServerOutputLogTest, TheRealServersOutputReachesTheLog) {
  QTemporaryDir folder;
  auto log = std::make_shared<ServerOutputLog>(folder.path());
  auto record = WhisperServerProcess::launch({QStringLiteral(PV_REAL_WHISPER_SERVER), "-m", "/no/such/model.bin"}, "/",
                                             {}, [](WhisperServerProcess&, const QString&) {}, log);
  ASSERT_TRUE(record->wait_for(30).has_value());
  EXPECT_TRUE(testing::wait_until([&] { return read_all(log->path()).contains("/no/such/model.bin"); }))
      << read_all(log->path()).toStdString();
}
#endif

using ServerOutputLogEngineTest = testing::ServerEngineTest;

// The engine's own launches write there: the server's words about a model
// it could not load are still there after the next start.
TEST_F(ServerOutputLogEngineTest, TheServersOutputIsInTheUsersLogFolderAcrossOneRestart) {
  const QString folder = diag_trace::trace_dir();
  stand_in("out_of_memory");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_failed"));
  stand_in("");
  engine->_local_compute_failure.set(Json::object());
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  const QString current = QDir(folder).filePath(ServerOutputLog::FILENAME);
  EXPECT_TRUE(testing::wait_until([&] { return read_all(current).contains("whisper_init_state"); }))
      << read_all(current).toStdString();
  const QByteArray previous = read_all(QDir(folder).filePath(ServerOutputLog::PREVIOUS_FILENAME));
  EXPECT_TRUE(previous.contains("failed to allocate memory: out of memory")) << previous.toStdString();
  engine->_stop_server();
}

}  // namespace
}  // namespace pv
