#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/diagnostics/desktop_diagnostics.h"
#include "support/planted_kinds.h"
#include "support/planted_link.h"
#include "support/temp_env.h"

namespace dd = pv::desktop_diagnostics;
using pv::Json;

namespace {

constexpr std::uint32_t ACCESS_VIOLATION = 0xC0000005u;
constexpr std::uint32_t STACK_OVERFLOW = 0xC00000FDu;

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

QString frames_text(int count, const QString& prefix = "f") {
  QString text;
  for (int i = 0; i < count; ++i)
    text += QString("  File \"C:\\src\\app\\mod.py\", line %1, in %2%1\n").arg(QString::number(i), prefix);
  return text;
}

struct Call {
  Json sidecar;
  std::optional<std::uint32_t> code;
  Json threads;
};

class FaultTest : public pv::testing::TempEnvTest {
 protected:
  void TearDown() override {
    dd::stop_diagnostics();
    TempEnvTest::TearDown();
  }
  QString diag(const QString& name) const { return path("diagnostics/" + name); }
  // A leftover log with its sidecar, modified minutes_ago before now.
  QString leftover(const QString& id, const QByteArray& log, std::int64_t pid, int minutes_ago) {
    const QString log_path = write_file("diagnostics/native-fault-" + id + ".log", log);
    write_file("diagnostics/native-fault-" + id + ".json",
               QByteArray::fromStdString(
                   Json{{"event_id", id.toStdString()}, {"pid", pid}, {"release", "r"}, {"timestamp", 1.5}}.dump()));
    QFile f(log_path);
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutes_ago), QFileDevice::FileModificationTime);
    return log_path;
  }
  std::vector<Call> replay(bool answer = true) {
    std::vector<Call> calls;
    dd::replay_native_faults([&](const Json& s, std::optional<std::uint32_t> c, const Json& t) {
      calls.push_back({s, c, t});
      return answer;
    });
    return calls;
  }
};

TEST_F(FaultTest, ParsesTheLastFaultRecord) {
  const QString two_records =
      "Windows fatal exception: access violation\n\nCurrent thread 0x1 (most recent call first):\n" +
      frames_text(2, "old") + "\n" + QString(250, 'x') + "\n" +
      "Windows fatal exception: stack overflow\n\nThread 0x00002 (most recent call first):\n" + frames_text(3) +
      "Current thread 0x3 (most recent call first):\n" + frames_text(1, "g") +
      "  File \"a.py\", line 1, in bad name\n  File \"a.py\", line 1, in call(x)\n" +
      "Thread 0x4 (most recent call first):\n  File \"a.py\", line 1, in f()\n";
  const dd::ParsedFault parsed = dd::parse_fault_log(two_records);
  EXPECT_EQ(parsed.code, STACK_OVERFLOW);
  ASSERT_EQ(parsed.threads.size(), 2u);  // the thread whose frames were all dropped is left out
  EXPECT_FALSE(parsed.threads[0]["crashed"].get<bool>());
  const Json& frames = parsed.threads[0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].dump(), R"({"filename":"mod.py","lineno":2,"function":"f2"})");  // oldest first
  EXPECT_TRUE(parsed.threads[1]["crashed"].get<bool>());

  struct Case {
    QString text;
    std::optional<std::uint32_t> code;
  };
  const Case codes[] = {
      {"Fatal signal: SIGSEGV, access violation\n", ACCESS_VIOLATION},
      {"Fatal signal: SIGFPE, integer divide by zero\n", 0xC0000094u},
      {"Windows fatal exception: code 0xe06d7363\n", std::nullopt},
      {QString(300, 'y') + "\nno header, access violation late", std::nullopt},
  };
  for (const auto& c : codes) EXPECT_EQ(dd::parse_fault_log(c.text).code, c.code) << c.text.toStdString();

  const dd::ParsedFault headerless =
      dd::parse_fault_log(frames_text(55) + "  File \"/usr/lib/x.so\", line 9, in <module>\n");
  ASSERT_EQ(headerless.threads.size(), 1u);
  EXPECT_FALSE(headerless.threads[0]["crashed"].get<bool>());
  const Json& kept = headerless.threads[0]["stacktrace"]["frames"];
  ASSERT_EQ(kept.size(), 40u);  // the 40 most recent, oldest first
  EXPECT_EQ(kept[0]["function"], "f39");
  EXPECT_EQ(kept[39]["function"], "f0");
}

TEST_F(FaultTest, ReplayKeepsFiveNewestAndSkipsLiveProcesses) {
  const pid_t gone = ended_pid();
  const QByteArray fault = "Windows fatal exception: access violation\nCurrent thread 0x1:\n" + frames_text(1).toUtf8();
  std::vector<QString> logs;
  for (int i = 0; i < 7; ++i)  // oldest first
    logs.push_back(leftover(QString(32, QChar('a' + i)), i == 5 ? QByteArray() : fault, gone, 100 - i));
  const QString live = leftover(QString(32, '0'), fault, getpid(), 500);  // oldest of all, still running

  const auto calls = replay();
  EXPECT_FALSE(QFile::exists(logs[0]));
  EXPECT_FALSE(QFile::exists(logs[1]));
  EXPECT_FALSE(QFile::exists(QString(logs[1]).replace(".log", ".json")));
  ASSERT_EQ(calls.size(), 4u);  // five kept, one of them empty
  EXPECT_TRUE(QFile::exists(logs[5]));
  EXPECT_TRUE(QFile::exists(live));
  for (int i : {2, 3, 4, 6}) EXPECT_FALSE(QFile::exists(logs[i]));
  EXPECT_EQ(calls[0].code, ACCESS_VIOLATION);
  EXPECT_EQ(calls[0].sidecar["event_id"], std::string(32, 'c'));
  EXPECT_NE(calls[0].sidecar["timestamp"], 1.5);  // the log's own time
}

TEST_F(FaultTest, ReplayReadsTheTailAndKeepsUnconfirmedLogs) {
  const pid_t gone = ended_pid();
  QByteArray big = "Windows fatal exception: access violation\nCurrent thread 0x1:\n" + frames_text(1, "head").toUtf8();
  big += QByteArray(200000 - big.size() - 200, '#');
  big += "\xC3\xA9\nWindows fatal exception: illegal instruction\nThread 0x2:\n" + frames_text(1, "tail").toUtf8();
  QString blocks;
  for (int t = 0; t < 20; ++t) blocks += QString("Thread 0x%1:\n").arg(t + 10) + frames_text(1);
  const QString big_log = leftover(QString(32, 'b'), big, gone, 2);
  const QString many_log =
      leftover(QString(32, 'c'), ("Fatal signal: SIGILL, illegal instruction\n" + blocks).toUtf8(), gone, 1);
  const QString no_sidecar = write_file("diagnostics/native-fault-" + QString(32, 'd') + ".log", big);

  auto calls = replay(false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].threads[0]["stacktrace"]["frames"][0]["function"], "tail0");
  EXPECT_EQ(calls[0].threads.size(), 1u);
  EXPECT_EQ(calls[1].threads.size(), 16u);
  EXPECT_TRUE(QFile::exists(big_log));  // not confirmed: kept for the next start
  EXPECT_TRUE(QFile::exists(no_sidecar));

  calls = replay(true);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(QFile::exists(big_log));
  EXPECT_FALSE(QFile::exists(many_log));
  EXPECT_TRUE(QFile::exists(no_sidecar));
}

TEST_F(FaultTest, WhatIsPlantedAtASidecarIsSetAsideAndTheOtherFaultsReplayed) {
  const QByteArray fault = "Fatal signal: SIGILL, illegal instruction\nThread 0x2:\n" + frames_text(1).toUtf8();
  const pid_t gone = ended_pid();
  for (const pv::testing::PlantedKind& planted : pv::testing::PLANTED_KINDS) {
    SCOPED_TRACE(planted.label);
    QDir(path("diagnostics")).removeRecursively();
    leftover(QString(32, 'a'), fault, gone, 2);
    leftover(QString(32, 'b'), fault, gone, 1);
    const QString sidecar = diag("native-fault-" + QString(32, 'b') + ".json");
    ASSERT_TRUE(pv::testing::plant(sidecar, planted.kind));
    const auto calls = replay(false);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sidecar["event_id"], std::string(32, 'a'));
    EXPECT_TRUE(pv::testing::set_aside_as_planted(sidecar, planted.kind));
  }
}

// A link at a fault log's name: the words of the file it leads to would go
// out in a crash report.
TEST_F(FaultTest, ALinkAtAFaultLogIsSetAsideAndNothingOfItsTargetReported) {
  const QByteArray fault = "Fatal signal: SIGILL, illegal instruction\nThread 0x2:\n" + frames_text(1).toUtf8();
  const QString log = leftover(QString(32, 'a'), fault, ended_pid(), 2);
  QFile::remove(log);
  const pv::testing::PlantedLink link(log, path("documents/notes.txt"), fault + "the user's own words\n");
  EXPECT_TRUE(replay(true).empty());
  EXPECT_TRUE(link.victim_intact());
  EXPECT_TRUE(QFileInfo(log + ".planted").isSymLink());
}

TEST_F(FaultTest, ProcessRunning) {
  EXPECT_TRUE(dd::_process_running(getpid()));
  EXPECT_FALSE(dd::_process_running(ended_pid()));
  EXPECT_FALSE(dd::_process_running(0));   // kill(0, 0) would ask our own group
  EXPECT_FALSE(dd::_process_running(-1));  // and kill(-1, 0) every process
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(pv::testing::wait_until([&] { return !dd::_process_running(zombie); }));
  waitpid(zombie, nullptr, 0);
}

TEST_F(FaultTest, ArmOnceAndStopDeletesTheRunsFiles) {
  dd::enable_native_faults("parlovance-desktop@1.0");
  const QString log = dd::fault_log_path();
  ASSERT_FALSE(log.isEmpty());
  const QString sidecar = QString(log).replace(".log", ".json");
  QFile f(sidecar);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const Json meta = Json::parse(f.readAll().toStdString());
  EXPECT_EQ(meta["pid"], getpid());
  EXPECT_EQ(meta["release"], "parlovance-desktop@1.0");
  EXPECT_TRUE(log.endsWith(QString::fromStdString("native-fault-" + meta["event_id"].get<std::string>() + ".log")));

  dd::enable_native_faults("again");
  EXPECT_EQ(dd::fault_log_path(), log);
  EXPECT_TRUE(replay().empty());  // this run's own log is never replayed

  dd::stop_diagnostics();
  EXPECT_FALSE(QFile::exists(log));
  EXPECT_FALSE(QFile::exists(sidecar));
  EXPECT_TRUE(dd::fault_log_path().isEmpty());

  // Someone else's handler: left alone.
  struct sigaction other {};
  other.sa_handler = [](int) {};
  struct sigaction previous {};
  sigaction(SIGBUS, &other, &previous);
  dd::enable_native_faults("r");
  EXPECT_TRUE(dd::fault_log_path().isEmpty());
  dd::stop_diagnostics();
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  EXPECT_EQ(now.sa_handler, other.sa_handler);
  sigaction(SIGBUS, &previous, nullptr);
}

[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return pad[0];
  return overflow(depth + 1) + pad[0];
}

TEST_F(FaultTest, ForkedChildThatReallyFaultsIsReplayed) {
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"null write", [] { *static_cast<volatile int*>(nullptr) = 1; }, SIGSEGV, ACCESS_VIOLATION},
      {"stack overflow", [] { overflow(0); }, SIGSEGV, STACK_OVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dd::enable_native_faults("parlovance-desktop@9.9");
      if (dd::fault_log_path().isEmpty()) _exit(3);
      c.crash();
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto calls = replay();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sidecar["pid"], child);
    EXPECT_EQ(calls[0].sidecar["release"], "parlovance-desktop@9.9");
    EXPECT_EQ(calls[0].code, c.code);
    ASSERT_FALSE(calls[0].threads.empty());
    EXPECT_TRUE(calls[0].threads[0]["crashed"].get<bool>());
    EXPECT_FALSE(calls[0].threads[0]["stacktrace"]["frames"].empty());
    EXPECT_TRUE(QDir(path("diagnostics")).entryList({"native-fault-*"}).isEmpty());
  }
}

}  // namespace

namespace {

[[gnu::noinline]] void read_null() {
  static volatile std::uintptr_t address = 0;
  (void)*reinterpret_cast<volatile const char*>(address);
}

[[gnu::noinline]] void abort_here() { std::abort(); }

// Whether this test binary carries DWARF line tables: a Release build has
// none, and its frames name the binary instead of the source file.
bool has_line_tables() {
  elf_version(EV_CURRENT);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::size_t names = 0;
  bool found = false;
  if (elf && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section && !found; section = elf_nextscn(elf, section)) {
      GElf_Shdr header;
      const char* name = gelf_getshdr(section, &header) ? elf_strptr(elf, names, header.sh_name) : nullptr;
      found = name && std::string_view(name) == ".debug_line";
    }
  }
  if (elf) elf_end(elf);
  close(fd);
  return found;
}

TEST_F(FaultTest, ARecoveredFaultIsLoggedAndTheLastFaultNamesItsThreads) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dd::enable_native_faults("parlovance-desktop@9.9");
    if (dd::run_with_fault_recovery(read_null)) _exit(5);  // the fault must come back here
    std::thread bystander([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abort_here();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  const QStringList logs = QDir(path("diagnostics")).entryList({"native-fault-*.log"});
  ASSERT_EQ(logs.size(), 1);
  QFile log(path("diagnostics/" + logs[0]));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  EXPECT_LT(text.indexOf("access violation"), text.indexOf("SIGABRT"));

  const auto calls = replay();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].code);  // the abort carries no code of the earlier fault
  ASSERT_GE(calls[0].threads.size(), 2u);
  EXPECT_TRUE(calls[0].threads[0]["crashed"].get<bool>());
  EXPECT_FALSE(calls[0].threads[1]["crashed"].get<bool>());
  const std::string file = has_line_tables()
                               ? "desktop_diagnostics_faults_test.cpp"
                               : QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).fileName().toStdString();
  bool named = false;
  for (const Json& frame : calls[0].threads[0]["stacktrace"]["frames"])
    named = named || (frame["function"] == "abort_here" && frame["filename"] == file);
  EXPECT_TRUE(named) << calls[0].threads[0].dump();
}

}  // namespace
