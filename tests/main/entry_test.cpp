/*
 * Drives the program's start from its argument list to its exit code. The dispatch tests replace
 * the modes with stubs that record what reached them, so no real mode runs. The run_application
 * tests install a controller factory instead, whose product ends its event loop, hangs while
 * closing, loses its display or fails to be built. The factory and the error dialog are shared by
 * the whole process, so they are cleared after use, and the cases that end the process run in a
 * death-test child.
 */
#include "main/entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "main/app_version.h"
#include "main/display_loss.h"
#include "main/shutdown_deadline.h"
#include "main/startup_diagnostics.h"
#include "main/startup_failure.h"
#include "support/temp_env.h"

namespace pv {
namespace {

struct Dispatched {
  QString mode;
  QStringList arguments;
  bool crash_reporting = false;
};

// Runs one dispatch against stubs and returns what they saw. Each stub has its own exit code, so
// comparing the result with the recorded mode's code also shows that dispatch passes a mode's
// return value on unchanged: "mcp" must come back as 11.
Dispatched dispatch_of(const QStringList& arguments) {
  Dispatched seen;
  entry::Modes modes;
  // Leaves its mark in the same struct the mode stubs fill. A stub that assigns the whole struct
  // therefore copies crash_reporting back in, or the mark would be lost.
  modes.initialize_remote_diagnostics = [&](bool) { return seen.crash_reporting = true; };
  modes.run_cli = [&](const QString&, const QStringList& a) {
    seen = {"cli", a, seen.crash_reporting};
    return 10;
  };
  modes.run_mcp_server = [&](const QString&) {
    seen.mode = "mcp";
    return 11;
  };
  modes.run_sentry_self_test = [&](const QStringList& a) {
    seen = {"sentry", a, seen.crash_reporting};
    return 12;
  };
  modes.runtime_dependencies_smoke = [&] {
    seen.mode = "dependencies";
    return 13;
  };
  modes.assistant_model_provisioning = [&](const QStringList&) {
    seen.mode = "provisioning";
    return 14;
  };
  modes.history_playback_smoke = [&] {
    seen.mode = "playback";
    return 15;
  };
  modes.application = [&](const QStringList&) {
    seen.mode = "application";
    return 16;
  };
  modes.refuse_argument = [&](const QString& argument) {
    seen = {"refused", {argument}, seen.crash_reporting};
    return 17;
  };
  const int code = entry::dispatch(arguments, modes);
  const std::map<QString, int> codes = {{"cli", 10},          {"mcp", 11},          {"sentry", 12},
                                        {"dependencies", 13}, {"provisioning", 14}, {"playback", 15},
                                        {"application", 16}, {"refused", 17}};
  // If no stub ran, mode is still empty and at() throws, so a dispatch that chose nothing can't
  // pass unnoticed.
  EXPECT_EQ(code, codes.at(seen.mode));
  return seen;
}

class EntryTest : public testing::TempEnvTest {};

TEST_F(EntryTest, DispatchChoosesOneModeByTheRulesOrder) {
  struct Case {
    QStringList arguments;
    QString mode;
    bool crash_reporting;
  };
  // A first argument without a leading dash goes to the console untouched, so "
  // --smoke-runtime-dependencies" is "cli" when it comes first but "dependencies" after
  // --background, where switches are matched trimmed and in any case. Help and version are matched
  // exactly, hence the refusal of --HELP. Crash reporting stays off for a refusal, and when the
  // last argument literally starts with "--smoke-"; the upper-case spelling still selects the mode
  // but leaves reporting on.
  const Case cases[] = {
      {{}, "application", true},
      {{"--background"}, "application", true},
      {{"transcribe", "--mcp"}, "cli", true},
      {{""}, "cli", true},
      {{"--help"}, "cli", true},
      {{"-v"}, "cli", true},
      {{"--HELP"}, "refused", false},
      {{"-V"}, "refused", false},
      {{"transcribe", "--help"}, "cli", true},
      {{"--background", "  --MCP "}, "mcp", true},
      {{"--quit-existing", "--mcp"}, "mcp", true},
      {{"--smoke-history-playback", "--smoke-runtime-dependencies"}, "dependencies", false},
      {{"--SMOKE-RUNTIME-DEPENDENCIES"}, "dependencies", true},
      {{" --smoke-runtime-dependencies"}, "cli", true},
      {{"--background", " --smoke-runtime-dependencies"}, "dependencies", true},
      {{"--provision-assistant-model", "m", "f"}, "provisioning", true},
      {{"--provision-assistant-model", "m", "f", "licence.txt"}, "provisioning", true},
      {{"--smoke-history-playback"}, "playback", false},
      {{"--smoke-unknown"}, "refused", false},
      {{"--quit-existing"}, "application", true},
      {{"--background", " --Shutdown-Existing "}, "application", true},
      {{"-platform", "offscreen", "--reverse"}, "application", true},
      {{"--background", ""}, "application", true},
  };
  for (const Case& c : cases) {
    const Dispatched seen = dispatch_of(c.arguments);
    EXPECT_EQ(seen.mode, c.mode) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(seen.crash_reporting, c.crash_reporting) << c.arguments.join(' ').toStdString();
  }
}

// An argument the application does not take never starts it: the first
// such is refused, whatever comes with it.
TEST_F(EntryTest, AnArgumentTheApplicationDoesNotTakeIsRefused) {
  struct Case {
    QStringList arguments;
    QString refused;
  };
  // A mode switch doesn't excuse a stray argument, whether it stands before or after the switch.
  // Provisioning takes at most three values, so the fourth, "extra", is the one refused. Repeating
  // its switch opens no second list of values: in the last row the repeated switch passes and "x"
  // is refused.
  const Case cases[] = {
      {{"--frobnicate"}, "--frobnicate"},
      {{"--background", "--frobnicate", "--other"}, "--frobnicate"},
      {{"--background", "stray"}, "stray"},
      {{"-platform"}, "-platform"},  // its value is missing
      {{"--smoke-unknown"}, "--smoke-unknown"},
      {{"--mcp", "extra"}, "extra"},
      {{"--background", "--mcp", "--frobnicate"}, "--frobnicate"},
      {{"--smoke-runtime-dependencies", "extra"}, "extra"},
      {{"--background", "extra", "--smoke-runtime-dependencies"}, "extra"},
      {{"--smoke-history-playback", "--verbose"}, "--verbose"},
      {{"--provision-assistant-model", "id", "file", "lic", "extra"}, "extra"},
      {{"--background", "--provision-assistant-model", "id", "file", "lic", "--provision-assistant-model", "x"}, "x"},
  };
  for (const Case& c : cases) {
    const Dispatched seen = dispatch_of(c.arguments);
    EXPECT_EQ(seen.mode, "refused") << c.arguments.join(' ').toStdString();
    // The list holds the refused argument alone, which pins down which of several unknown ones was
    // picked.
    EXPECT_EQ(seen.arguments, QStringList{c.refused}) << c.arguments.join(' ').toStdString();
  }
}

// Qt's own options in front are Qt's, and a help asked after any switch is
// the help: neither is refused as an unknown option.
TEST_F(EntryTest, QtOptionsInFrontAndALateHelpReachTheConsole) {
  struct Case {
    QStringList arguments;
    QStringList console;
  };
  // A Qt option is dropped together with its value, with one dash or two: -platform takes
  // "offscreen" along, while -reverse takes nothing. A late help discards the rest, even the
  // unknown --frobnicate that would be refused without it, and -h arrives spelled --help.
  const Case cases[] = {
      {{"-platform", "offscreen", "--version"}, {"--version"}},
      {{"--platform", "offscreen", "-reverse", "transcribe", "a.wav"}, {"transcribe", "a.wav"}},
      {{"--mcp", "--help"}, {"--help"}},
      {{"--quit-existing", "-h"}, {"--help"}},
      {{"--background", "--frobnicate", "--help"}, {"--help"}},
  };
  for (const Case& c : cases) {
    const Dispatched seen = dispatch_of(c.arguments);
    EXPECT_EQ(seen.mode, "cli") << c.arguments.join(' ').toStdString();
    EXPECT_EQ(seen.arguments, c.console) << c.arguments.join(' ').toStdString();
  }
}

TEST_F(EntryTest, TheConsoleGetsEveryArgumentVerbatim) {
  // The spaces around a.mp3 must survive, since they may belong to a file name; trimming serves to
  // recognize switches, not to change what the console receives.
  EXPECT_EQ(dispatch_of({"transcribe", " a.mp3 ", "--format", "srt"}).arguments,
            (QStringList{"transcribe", " a.mp3 ", "--format", "srt"}));
}

TEST_F(EntryTest, TheCrashSelfTestGetsEveryOtherArgumentInOrder) {
  const Dispatched seen =
      dispatch_of({"--environment", "x", " --Smoke-Desktop-Sentry ", "--verify-local", "--smoke-desktop-sentry"});
  // Both spellings of the switch are removed from the list, the padded mixed-case one as well as
  // the plain one at the end.
  EXPECT_EQ(seen.mode, "sentry");
  EXPECT_FALSE(seen.crash_reporting);  // the last argument starts with "--smoke-"
  EXPECT_EQ(seen.arguments, (QStringList{"--environment", "x", "--verify-local"}));
}

TEST_F(EntryTest, ApplicationModeWithoutTheDesktopApplicationSaysSo) {
  // No factory is set at this point, so there is no controller to build. The result is 2, distinct
  // from the 1 of a construction that failed.
  EXPECT_EQ(entry::run_application({"--background"}), 2);
}

TEST_F(EntryTest, ASecondInstanceFoundDuringConstructionEndsQuietlyWithItsCode) {
  // The lambda only throws, so its return type has to be written out; it would otherwise be
  // deduced as void and not fit the factory.
  set_app_controller_factory([]() -> std::unique_ptr<ApplicationController> { throw ProcessExitRequest{0}; });
  EXPECT_EQ(entry::run_application({}), 0);
  // The exit request is an ordinary end, unlike an Error thrown from the factory, which does write
  // this log.
  EXPECT_FALSE(QFile::exists(path("diagnostics/crash.log")));
  // This fixture has no TearDown that clears the factory, and a test that expects none would find
  // this one.
  set_app_controller_factory({});
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// A controller whose event loop ends at once with a chosen code.
class FakeController : public ApplicationController {
 public:
  FakeController(int exit_code, bool restart) : _restart(restart) {
    // Posted as a timer because exit() has no effect before the event loop runs; the zero delay
    // fires on the loop's first pass. The application object must already exist when the
    // controller is built.
    QTimer::singleShot(0, QCoreApplication::instance(), [exit_code] { QCoreApplication::exit(exit_code); });
  }
  QCoreApplication& app() override { return *QCoreApplication::instance(); }
  // There is no bridge to refer to, so a use of it ends in an exception instead of an invalid
  // reference.
  SingleInstanceBridge& instance_bridge() override { throw std::logic_error("no bridge in this test"); }
  bool restart_requested() const override { return _restart; }
  QString text(const QString& key) const override { return key; }

 private:
  bool _restart;
};

class ApplicationModeTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    env.set(entry::BOOT_TRACE_ENV, "1");
    // The callback captures this fixture, so TearDown must remove it before the fixture is
    // destroyed. It also keeps a real dialog from waiting for someone to close it.
    entry::set_error_dialog_for_testing([this](const QString& message, const QString&) { dialogs << message; });
  }
  void TearDown() override {
    set_app_controller_factory({});
    entry::set_error_dialog_for_testing({});
    TempEnvTest::TearDown();
  }
  // Gives an empty string if the trace can't be opened, so a missing file fails the contains()
  // checks. The file is read without text translation, which keeps the "\r\n" endings the tests
  // look for.
  QString boot_trace() const {
    QFile file(QDir(runtime_settings::get_user_data_dir(true)).filePath("boot-trace.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  QStringList dialogs;
};

TEST_F(ApplicationModeTest, TheEventLoopsCodeEndsTheProcessAndARestartNeedsZero) {
  struct Case {
    int loop_code;
    bool restart;
  };
  // The third case asks for a restart but leaves the loop with 3, and that 3 must still be the
  // result. The three codes differ, so a trace line from an earlier round can't satisfy a later
  // check.
  for (const Case c : {Case{0, false}, Case{5, false}, Case{3, true}}) {
    set_app_controller_factory([c] { return std::make_unique<FakeController>(c.loop_code, c.restart); });
    EXPECT_EQ(entry::run_application({}), c.loop_code);
    EXPECT_TRUE(boot_trace().contains("main.after_exec exit_code=" + QString::number(c.loop_code)));
  }
  EXPECT_TRUE(boot_trace().contains(" main.before_controller\r\n"));
  EXPECT_TRUE(boot_trace().contains(" main.before_exec\r\n"));
  EXPECT_TRUE(dialogs.isEmpty());
}

TEST(ShutdownDeadlineTest, ActsOnlyWhenTheGuardedStretchOutlastsItsBound) {
  using namespace std::chrono_literals;
  // Atomic because the callback may run on another thread while this one polls the count.
  std::atomic<int> overruns{0};
  { const ShutdownDeadline in_time(10s, [&] { ++overruns; }); }
  EXPECT_EQ(overruns, 0);
  {
    // The guard stays alive through the wait, so the 20 ms run out inside its scope; the 5000 ms
    // limit is slack for a loaded machine.
    const ShutdownDeadline late(20ms, [&] { ++overruns; });
    EXPECT_TRUE(testing::wait_until([&] { return overruns == 1; }, 5000));
  }
  // Still one after the guard is gone: destroying an overrun guard doesn't act a second time.
  EXPECT_EQ(overruns, 1);
}

// A controller whose destruction hangs, as on a worker that never joins.
class StuckController : public FakeController {
 public:
  using FakeController::FakeController;
  // Nobody fulfils the promise, so the wait lasts its full 20 seconds. It is finite so that a
  // deadline that fails to act gives a failed test, not a hung one.
  ~StuckController() override {
    std::promise<void> never;
    never.get_future().wait_for(std::chrono::seconds(20));
  }
};

TEST_F(ApplicationModeTest, AShutdownThatOverrunsItsBoundEndsTheProcessWithTheLoopsCode) {
  // This style starts the test program afresh for the child instead of continuing a fork, which
  // matters where threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto begun = std::chrono::steady_clock::now();
  // The bound and the factory are set inside the statement, so they change the child alone. The
  // statement must end the process itself: if run_application returned, the death test would fail.
  EXPECT_EXIT(
      {
        entry::set_shutdown_bound_for_testing(std::chrono::milliseconds(200));
        set_app_controller_factory([] { return std::make_unique<StuckController>(5, false); });
        entry::run_application({});
      },
      ::testing::ExitedWithCode(5), "");
  // 15 seconds lies well above the 200 ms bound and below the 20-second hang, so passing means the
  // destructor was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
}

// A controller whose display goes away inside its event loop: Qt says so,
// on the main thread (X11) or on a thread of its own (Wayland's frame
// events), and ends the process at once, as its platforms do.
class DisplayLosingController : public ApplicationController {
 public:
  // worker, when given, is where the loss is noticed.
  explicit DisplayLosingController(std::thread* worker) {
    // The thread is stored in the caller's variable, because a joinable std::thread destroyed
    // along with the controller would call std::terminate.
    QTimer::singleShot(0, QCoreApplication::instance(), [worker] {
      if (!worker) {
        // The exit follows directly, so the loss has to be handled before qWarning returns.
        qWarning("The X11 connection broke (error 1). Did the X11 server die?");
        std::exit(1);
      }
      *worker = std::thread([] {
        // Here the warning must hold this worker back while the main thread closes the controller,
        // since _exit would end the process in the middle of that.
        qWarning("The Wayland connection broke. Did the Wayland compositor die?");
        ::_exit(1);
      });
    });
  }
  // The death test searches the child's stderr for this line, which is its proof that the
  // controller was really destroyed.
  ~DisplayLosingController() override { std::fputs("controller closed\n", stderr); }
  QCoreApplication& app() override { return *QCoreApplication::instance(); }
  SingleInstanceBridge& instance_bridge() override { throw std::logic_error("no bridge in this test"); }
  bool restart_requested() const override { return false; }
  QString text(const QString& key) const override { return key; }
};

TEST_F(ApplicationModeTest, ALostDisplayClosesTheControllerAndEndsWithItsOwnCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "noticed on a worker" : "noticed on the main thread");
    // The other codes tell a failing run apart: 3 means the exit handlers were reached, 4 that
    // run_application returned. Handlers run in reverse order of registration, so the one added
    // here comes before those registered earlier.
    EXPECT_EXIT(
        {
          display_loss::install();
          // The exit handlers must not run: the process leaves before them.
          std::atexit([] { std::_Exit(3); });
          // Outlives the run, which never returns.
          std::thread worker;
          set_app_controller_factory([&] { return std::make_unique<DisplayLosingController>(on_worker ? &worker : nullptr); });
          entry::run_application({});
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(display_loss::DISPLAY_LOST_EXIT_CODE), "controller closed");
  }
  EXPECT_TRUE(display_loss::is_loss_message(QtWarningMsg, "The X11 connection broke: I/O error (code 1)"));
  EXPECT_TRUE(display_loss::is_loss_message(QtWarningMsg, "The Wayland connection experienced a fatal error: x"));
  // The level counts as well as the text: the same words as a debug message are no loss. Nor is an
  // XCB error about a single window, which leaves the connection up.
  EXPECT_FALSE(display_loss::is_loss_message(QtDebugMsg, "The X11 connection broke (error 1)."));
  EXPECT_FALSE(display_loss::is_loss_message(QtWarningMsg, "QXcbConnection: XCB error: 3 (BadWindow)"));
}

TEST_F(ApplicationModeTest, AFailedConstructionIsReportedAndEndsWithOne) {
  set_app_controller_factory([]() -> std::unique_ptr<ApplicationController> {
    throw Error("settings_unreadable", "Existing settings could not be loaded.");
  });
  EXPECT_EQ(entry::run_application({"--background"}), 1);
  EXPECT_TRUE(boot_trace().contains("main.exception Error: Existing settings could not be loaded."));
  // An ASSERT, because dialogs[0] is read next and would be out of range on an empty list.
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_TRUE(dialogs[0].startsWith("Parlovance couldn't start."));
  QFile log(path("diagnostics/crash.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  // The log gives the message twice over: first plainly under its heading, then after a blank line
  // in a section that opens with the error's type.
  EXPECT_TRUE(text.startsWith("FATAL ERROR:\r\nExisting settings could not be loaded.\r\n\r\nError: "))
      << text.constData();
}

}  // namespace
}  // namespace pv
