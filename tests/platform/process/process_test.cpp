#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "support/temp_env.h"

namespace pv {
namespace {

QStringList sh(const QString& script) { return {"/bin/sh", "-c", script}; }

// True when pid is gone or only a zombie waiting for its new parent.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  const int close = line.lastIndexOf(')');
  return close > 0 && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcessTest, CollectsBothStreamsAndExitCode) {
  ChildProcess p;
  p.start(sh("printf out; printf 'err line\\n' >&2; exit 3"));
  ASSERT_EQ(p.wait_for(10), 3);
  EXPECT_EQ(p.stdout_data(), "out");
  EXPECT_EQ(p.stderr_data(), "err line\n");
}

TEST(ChildProcessTest, AGivenEnvironmentReplacesTheParentsWhole) {
  ::setenv("PV_PARENT_ONLY", "leaks", 1);
  ChildProcess p;
  ChildProcess::Options options;
  options.environment = QStringList{"PV_GIVEN=yes", "PATH=/usr/bin:/bin"};
  p.start(sh("printf '%s|%s' \"$PV_GIVEN\" \"$PV_PARENT_ONLY\""), options);
  ASSERT_EQ(p.wait_for(10), 0);
  EXPECT_EQ(p.stdout_data(), "yes|");
  ::unsetenv("PV_PARENT_ONLY");
}

TEST(ChildProcessTest, OutputLargerThanThePipeBufferDoesNotBlockTheChild) {
  ChildProcess p;
  p.start({"head", "-c", "3000000", "/dev/zero"});
  ASSERT_EQ(p.wait_for(20), 0);
  EXPECT_EQ(p.stdout_data().size(), 3000000);
}

TEST(ChildProcessTest, WaitTimesOutWhileRunningAndStopEndsTheWholeGroup) {
  ChildProcess p;
  p.start(sh("sleep 30 & echo $!; wait"));
  EXPECT_FALSE(p.wait_for(0.1).has_value());
  pid_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    grandchild = p.stdout_data().trimmed().toInt();
    if (grandchild == 0) p.wait_for(0.02);
  }
  ASSERT_GT(grandchild, 0);
  const auto status = p.stop(2.0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, -SIGTERM);
  // The group is already reaped, so wait on the clock, not on the child.
  EXPECT_TRUE(testing::wait_until([&] { return gone(grandchild); }, 5000));
}

TEST(ChildProcessTest, ChildIgnoringTerminateIsKilledAfterTheGrace) {
  ChildProcess p;
  p.start(sh("trap '' TERM; echo ready; while :; do sleep 1; done"));
  for (int i = 0; i < 200 && p.stdout_data().isEmpty(); ++i) p.wait_for(0.02);
  const auto status = p.stop(0.2);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, -SIGKILL);
}

TEST(ChildProcessTest, MissingProgramFailsToStartWithItsErrno) {
  ChildProcess p;
  try {
    p.start({"/nonexistent/program"});
    FAIL() << "expected a start failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_FALSE(p.started());
  EXPECT_FALSE(p.stop().has_value());
}

TEST(ChildProcessTest, StandardInputPipeFeedsTheChild) {
  ChildProcess p;
  ChildProcess::Options options;
  options.stdin_pipe = true;
  options.working_directory = "/";
  p.start(sh("pwd; cat"), options);
  ASSERT_TRUE(p.write_stdin("hello"));
  p.close_stdin();
  ASSERT_EQ(p.wait_for(10), 0);
  EXPECT_EQ(p.stdout_data(), "/\nhello");
  EXPECT_FALSE(p.write_stdin("late"));
}

TEST(ChildProcessTest, MergedOutputReachesOnlyTheSinkAndEndIsAnnounced) {
  ChildProcess p;
  ChildProcess::Options options;
  options.merge_stderr = true;
  options.keep_output = false;
  std::mutex m;
  QByteArray seen;
  bool closed = false;
  options.on_stdout = [&](const QByteArray& chunk) {
    std::lock_guard g(m);
    seen += chunk;
  };
  options.on_output_closed = [&] {
    std::lock_guard g(m);
    closed = true;
  };
  p.start(sh("printf 'a\\n'; printf 'b\\n' >&2; printf c"), options);
  ASSERT_EQ(p.wait_for(10), 0);
  std::lock_guard g(m);
  EXPECT_EQ(seen, "a\nb\nc");
  EXPECT_TRUE(closed);  // announced before the exit status is published
  EXPECT_TRUE(p.stdout_data().isEmpty());
  EXPECT_TRUE(p.stderr_data().isEmpty());
}

TEST(ChildProcessTest, DestructorStopsARunningChild) {
  pid_t pid = 0;
  {
    ChildProcess p;
    p.start({"sleep", "30"});
    pid = p.pid();
  }
  EXPECT_TRUE(gone(pid));
}

// Every kind of long-running child the program starts dies with its owner,
// however the owner ends, although the threads that started them ended
// long before.
TEST(ChildProcessTest, ChildrenDieWithTheirOwnerHoweverItEnds) {
  QTemporaryDir dir;
  const QString model = dir.filePath("model.bin");
  {
    // The stand-in recognition server, as the real one, refuses an empty model.
    QFile file(model);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("model");
  }
  const QString fakes = QStringLiteral(PV_FAKES_DIR);
  auto free_port = [] {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QString::number(probe.serverPort());
  };
  const QStringList recognition = {fakes + "/recognition_server",
                                   "-m", model, "--host", "127.0.0.1", "--port", free_port(), "--request-path", "/p",
                                   "--inference-path", "/i", "-t", "1", "-bs", "5", "-bo", "5", "-pp"};
  const QStringList llama = {fakes + "/llama_server", "--model", model, "--alias", "m", "--host", "127.0.0.1",
                             "--port", free_port(), "--ctx-size", "8192", "--parallel", "1", "--threads", "1",
                             "--threads-batch", "1", "--gpu-layers", "0", "--jinja", "--reasoning", "off",
                             "--no-context-shift", "--fit", "off", "--offline", "--no-ui", "--log-disable",
                             "--device", "none"};
  const QStringList converter = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "anullsrc=r=16000:cl=mono", "-f", "null", "-"};
  const QStringList plain = {"sleep", "300"};
  for (const int cause : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(cause);
    ChildProcess owner;
    ChildProcess::Options options;
    options.stdin_pipe = true;
    options.capture_stderr = false;
    owner.start(QStringList{fakes + "/child_owner"} + recognition + QStringList{"--"} + llama +
                    QStringList{"--"} + converter + QStringList{"--"} + plain,
                options);
    ASSERT_TRUE(testing::wait_until([&] { return owner.stdout_data().contains("ready\n") || owner.poll(); }, 10000));
    std::vector<pid_t> children;
    for (const QByteArray& line : owner.stdout_data().split('\n'))
      if (line.startsWith("pid ")) children.push_back(line.mid(4).toInt());
    ASSERT_EQ(children.size(), 4u) << owner.stdout_data().toStdString();
    // Their starting threads have ended: they still run.
    for (pid_t child : children) EXPECT_FALSE(gone(child)) << child;
    ASSERT_EQ(::kill(owner.pid(), cause), 0);
    ASSERT_TRUE(owner.wait_for(10).has_value());
    for (pid_t child : children) {
      EXPECT_TRUE(testing::wait_until([&] { return gone(child); }, 1000)) << child;
      if (!gone(child)) ::kill(child, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST(DetachedStartTest, RunsInItsOwnSessionWithNothingOfOurs) {
  QTemporaryDir dir;
  const QString out = dir.filePath("facts");
  // A descriptor without close-on-exec that the program must not get.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 77);
  ::close(opened);
  ChildProcess::start_detached({"/bin/sh", "-c",
                                "{ echo $$; cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd; readlink /proc/$$/fd/2; } > " +
                                    out + ".tmp && mv " + out + ".tmp " + out});
  ::close(leaked);
  ASSERT_TRUE(testing::wait_until([&] { return QFile::exists(out); }, 10000));
  QFile file(out);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_GE(lines.size(), 2);
  const pid_t pid = lines.front().toInt();
  EXPECT_EQ(lines[1].toInt(), pid);  // it leads a session of its own
  // Standard streams and the listing's own descriptor only.
  EXPECT_FALSE(lines.contains(QString::number(leaked)));
  EXPECT_EQ(lines.back(), "/dev/null");
  // It is not our child, so it can never be our zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(DetachedStartTest, AProgramThatCannotStartIsReported) {
  EXPECT_THROW(ChildProcess::start_detached({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// The parent dies between the fork and the arming of the parent-death
// signal: nothing would ever kill the child, so it must end itself rather
// than run its program. This process adopts the orphan to see how it ended.
TEST(ChildProcessOrphanTest, AChildWhoseParentDiedBeforeTheSignalWasArmedExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_EXIT(
      {
        ChildProcess::_orphan_children_before_arming_for_testing(true);
        ChildProcess p;
        p.start(sh("exit 7"));
        p.wait_for(20);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  pid_t orphan = 0;
  int status = 0;
  EXPECT_TRUE(testing::wait_until([&] { return (orphan = ::waitpid(-1, &status, WNOHANG)) > 0; }, 10000));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 127) << "the orphan ran its program";
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// A caller that ignores SIGCHLD (a shell, a supervisor) passes that on to
// us: the kernel then reaps our children before we can read how they ended.
TEST(ChildProcessTest, ASessionProgramsEndIsKnownEvenWhenItsParentIgnoredChildSignals) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
  struct Case {
    const char* name;
    void (*disposition)(int);
    int flags;
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"default, success", SIG_DFL, 0, "exit 0", 0},
      {"ignored, success", SIG_IGN, 0, "exit 0", 0},
      {"ignored, failure", SIG_IGN, 0, "exit 3", 3},
      {"no zombies asked, success", SIG_DFL, SA_NOCLDWAIT, "exit 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction odd {};
    odd.sa_handler = c.disposition;
    odd.sa_flags = c.flags;
    sigemptyset(&odd.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &odd, nullptr), 0);
    const pid_t pid = ChildProcess::start_session({"/bin/sh", "-c", c.script});
    std::optional<int> ended;
    EXPECT_TRUE(testing::wait_until([&] { return (ended = ChildProcess::reap_session(pid)).has_value(); }, 10000));
    EXPECT_EQ(ended, c.status);
    ::sigaction(SIGCHLD, &before, nullptr);
  }
}

}  // namespace
}  // namespace pv
