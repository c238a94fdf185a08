// The bridge between real processes: a running instance (stand-in), a second
// start that must yield, and `parlovance --quit-existing`.
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <array>

#include "main/instance_shutdown.h"
#include "main/startup_diagnostics.h"
#include "platform/process.h"
#include "platform/user_runtime_dir.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class InstanceProcessesTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    QDir().mkpath(path("xdg-runtime"));
    ::chmod(QFile::encodeName(path("xdg-runtime")).constData(), 0700);
    // The names `parlovance` uses: a build-tree run is a development instance.
    const auto names = entry::instance_names_for(true);
    server = QDir(user_runtime_dir::path()).filePath(names.server);
    lock = user_runtime_dir::lock_file_path(names.mutex);
    record = path("record.txt");
  }

  void start_instance(ChildProcess& child, const QStringList& extra = {},
                      const QString& program = PV_FAKES_DIR "/instance_primary") {
    child.start(QStringList{program, server, lock, record} + extra);
  }

  QString recorded() const {
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // How many whole lines of the record are line ("primary" is also part of
  // the fake's name on its "started" lines).
  qsizetype recorded_lines(const QString& line) const { return recorded().split('\n').count(line); }

  QString server, lock, record;
};

TEST_F(InstanceProcessesTest, ASecondStartYieldsAndQuitExistingEndsTheInstance) {
  ChildProcess primary;
  start_instance(primary);
  ASSERT_TRUE(testing::wait_until([&] { return primary.stdout_data().contains("\n"); }, 10000));
  ASSERT_EQ(primary.stdout_data(), "primary\n");

  ChildProcess second;
  start_instance(second);
  ASSERT_EQ(second.wait_for(10.0), 0);
  EXPECT_EQ(second.stdout_data(), "secondary\n");
  EXPECT_TRUE(testing::wait_until([&] { return recorded() == "show_setup\n"; }));

  ChildProcess quit;
  quit.start({PV_PARLOVANCE_EXE, "--quit-existing"});
  EXPECT_EQ(quit.wait_for(20.0), 0) << quit.stderr_data().constData();
  EXPECT_EQ(primary.wait_for(5.0), 0);
  EXPECT_TRUE(recorded().startsWith("show_setup\nquit\n")) << recorded().toStdString();
}

// The first start's settings load begins before its bridge decides; a
// second start, found out only by its bridge, must not have begun it (it
// would consume the installer's preferences meant for the first).
TEST_F(InstanceProcessesTest, ASecondStartOfTheProgramYieldsWithoutLoadingTheSettings) {
  ChildProcess primary;
  start_instance(primary);
  ASSERT_TRUE(testing::wait_until([&] { return primary.stdout_data() == "primary\n"; }, 10000));

  env.set("PARLOVANCE_BOOT_TRACE", "1");
  env.set("QT_QPA_PLATFORM", "offscreen");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/x");
  ChildProcess second;
  second.start({PV_PARLOVANCE_EXE});
  ASSERT_EQ(second.wait_for(30.0), 0) << second.stderr_data().constData();
  EXPECT_TRUE(testing::wait_until([&] { return recorded() == "show_setup\n"; })) << recorded().toStdString();
  QFile trace(QDir(local_dir()).filePath(QStringLiteral("ParlovanceDev/boot-trace.log")));
  ASSERT_TRUE(trace.open(QIODevice::ReadOnly)) << trace.fileName().toStdString();
  const QByteArray lines = trace.readAll();
  EXPECT_TRUE(lines.contains("instance.ensure.secondary")) << lines.constData();
  EXPECT_FALSE(lines.contains("settings_load_behind")) << lines.constData();
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
}

TEST_F(InstanceProcessesTest, QuitExistingWithoutAnInstanceEndsAtOnce) {
  ChildProcess quit;
  quit.start({PV_PARLOVANCE_EXE, "--background", " --SHUTDOWN-EXISTING "});
  EXPECT_EQ(quit.wait_for(5.0), 0) << quit.stderr_data().constData();
}

TEST_F(InstanceProcessesTest, AnInstanceThatNeverAnswersIsReportedStillRunning) {
  ChildProcess hung;
  start_instance(hung, {"hang"});
  ASSERT_TRUE(testing::wait_until([&] { return hung.stdout_data() == "primary\n"; }, 10000));
  EXPECT_EQ(entry::_request_existing_instance_shutdown(300, server), 1);
  EXPECT_EQ(entry::_request_existing_instance_shutdown(0, server), 1);
  hung.kill();
}

// Started through a link of another name, the replacement has that name too:
// the name is what decides the kind of instance.
TEST_F(InstanceProcessesTest, ARelaunchStartsTheSameProgramWithTheSameArguments) {
  const QString link = path("linked-instance");
  ASSERT_TRUE(QFile::link(PV_FAKES_DIR "/instance_primary", link));
  ChildProcess first;
  start_instance(first, {"relaunch"}, link);
  ASSERT_TRUE(testing::wait_until([&] { return first.stdout_data() == "primary\n"; }, 10000));
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
  // The replacement took the names over; ask it to quit as well.
  const QString started = "started " + QStringList{"linked-instance", server, lock, record, "relaunch"}.join(' ');
  ASSERT_TRUE(testing::wait_until([&] { return recorded().count(started) == 2; }, 10000)) << recorded().toStdString();
  EXPECT_TRUE(testing::wait_until(
      [&] { return entry::_request_existing_instance_shutdown(0, server) == 0 && recorded().count("quit") == 2; },
      10000));
  // The two processes write to one record, so only the first one's opening lines have a fixed place.
  const QString lines = recorded();
  EXPECT_TRUE(lines.startsWith(started + "\nquit\n")) << lines.toStdString();
  QStringList sorted = lines.split('\n', Qt::SkipEmptyParts);
  sorted.sort();
  QStringList expected{started, started, "quit", "quit", "relaunched"};
  expected.sort();
  EXPECT_EQ(sorted, expected) << lines.toStdString();
}

TEST_F(InstanceProcessesTest, AReplacementStartsServingOnlyOnceTheInstanceItReplacesHasEnded) {
  // The first lives on for a while after its relaunch, as a shut-down held
  // up by a stalled download would: the two must never both be instances.
  ChildProcess first;
  start_instance(first, {"relaunch-linger"});
  ASSERT_TRUE(testing::wait_until([&] { return first.stdout_data() == "primary\n"; }, 10000));
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
  ASSERT_TRUE(testing::wait_until([&] { return recorded_lines("primary") == 2; }, 15000)) << recorded().toStdString();
  const QStringList lines = recorded().split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(lines.count("exited"), 1) << recorded().toStdString();
  EXPECT_LT(lines.indexOf("exited"), lines.lastIndexOf("primary")) << recorded().toStdString();
  EXPECT_TRUE(first.wait_for(5.0).has_value());
  EXPECT_TRUE(testing::wait_until([&] { return entry::_request_existing_instance_shutdown(0, server) == 0; }, 10000));
}

// The first holds the name from its first moment but serves only once it
// has started: a second start in between waits and hands over one word.
TEST_F(InstanceProcessesTest, ASecondStartWhileTheFirstIsStartingHandsOverOnce) {
  ChildProcess first;
  start_instance(first, {"slow"});
  ASSERT_TRUE(testing::wait_until([&] { return QFileInfo::exists(server); }, 10000));
  ASSERT_EQ(first.stdout_data(), "");  // still starting

  ChildProcess second;
  start_instance(second);
  ASSERT_EQ(second.wait_for(10.0), 0);
  EXPECT_EQ(second.stdout_data(), "secondary\n");
  // The first writes its line once its bridge runs; under load that read can trail the second's exit.
  EXPECT_TRUE(testing::wait_until([&] { return first.stdout_data() == "primary\n"; }, 10000))
      << first.stdout_data().constData();
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
  EXPECT_EQ(first.wait_for(5.0), 0);
  EXPECT_EQ(recorded(), "show_setup\nquit\n");
}

TEST_F(InstanceProcessesTest, OfStartsAtTheSameMomentExactlyOneBecomesPrimary) {
  constexpr int COUNT = 4;
  std::array<ChildProcess, COUNT> starts;
  for (ChildProcess& start : starts) start_instance(start);
  int primaries = 0;
  for (ChildProcess& start : starts) {
    ASSERT_TRUE(testing::wait_until([&] { return start.stdout_data().endsWith('\n'); }, 10000));
    if (start.stdout_data() == "primary\n")
      ++primaries;
    else
      EXPECT_EQ(start.wait_for(10.0), 0) << start.stdout_data().constData();
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_TRUE(testing::wait_until([&] { return recorded().count("show_setup") == COUNT - 1; }))
      << recorded().toStdString();
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
}

// A killed instance leaves its socket file; its lock went with it.
TEST_F(InstanceProcessesTest, TheNameOfAnInstanceThatDiedIsTakenOver) {
  ChildProcess dead;
  start_instance(dead);
  ASSERT_TRUE(testing::wait_until([&] { return dead.stdout_data() == "primary\n"; }, 10000));
  dead.kill();
  dead.wait_for(5.0);
  ASSERT_TRUE(QFileInfo::exists(server));

  ChildProcess next;
  start_instance(next);
  ASSERT_TRUE(testing::wait_until([&] { return next.stdout_data() == "primary\n"; }, 10000));
  ChildProcess second;
  start_instance(second);
  EXPECT_EQ(second.wait_for(10.0), 0);
  EXPECT_TRUE(testing::wait_until([&] { return recorded() == "show_setup\n"; }));
  EXPECT_EQ(entry::_request_existing_instance_shutdown(10000, server), 0);
}

TEST_F(InstanceProcessesTest, QuitSwitchesAreFoundAnywhereInAnyCase) {
  EXPECT_TRUE(entry::_shutdown_existing_instance_requested({"--background", " --Quit-Existing "}));
  EXPECT_TRUE(entry::_shutdown_existing_instance_requested({"--shutdown-existing"}));
  EXPECT_FALSE(entry::_shutdown_existing_instance_requested({"--quit"}));
}

// A desktop binding runs a command per key event: a command that ran
// normally adds nothing to the application's trace, while a start of the
// application itself still records that crash reporting is off.
TEST_F(InstanceProcessesTest, OnlyTheApplicationsStartTracesThatCrashReportingIsOff) {
  const auto traced = [this] {
    QDirIterator it(root(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    QByteArray all;
    while (it.hasNext()) {
      QFile file(it.next());
      if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all.count("\"initialization_failed\"");
  };
  for (const char* command : {"--version", "help"}) {
    ChildProcess run;
    run.start({PV_PARLOVANCE_EXE, command});
    EXPECT_EQ(run.wait_for(20.0), 0) << command << run.stderr_data().constData();
  }
  EXPECT_EQ(traced(), 0);
  ChildProcess quit;
  quit.start({PV_PARLOVANCE_EXE, "--quit-existing"});
  EXPECT_EQ(quit.wait_for(20.0), 0) << quit.stderr_data().constData();
  EXPECT_EQ(traced(), 1);
}

}  // namespace
}  // namespace pv
