// The real program on a private X server, in a temporary home with no audio
// devices: it starts the desktop application, maps the overlay bubble, and a
// second start with the quit request ends it with code 0 and no crash log.
// A second start made while the first is still starting hands over to it.
// On a desktop with a status-notifier tray, the icon joins it and the tray's
// left click opens the setup window, again after it was closed, and after
// the output lost its mode and got it back. A shortcut pressed while another
// client holds the keyboard is told on the bubble.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <chrono>

#include "core/settings/auth_manager.h"
#include "platform/graphical_session.h"
#include "support/private_bus.h"
#include "support/temp_env.h"
#include "support/x11_client.h"
#include "support/x11_desktop.h"

namespace pv::testing {
namespace {

class DesktopStartTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (!x11::missing_tool({"xdotool"}).isEmpty()) GTEST_SKIP() << "xdotool is needed";
    env.set("XDG_STATE_HOME", path("xdg-state"));
    env.set("XDG_CACHE_HOME", path("xdg-cache"));
    env.set("PARLOVANCE_BOOT_TRACE", "1");
    env.set("PARLOVANCE_POLICY_BACKEND_URL", "https://policy.invalid");
    env.unset("PARLOVANCE_SENTRY_DSN");
    // No sound server to reach, so the audio layer finds no devices.
    env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
    app.setProcessChannelMode(QProcess::MergedChannels);
  }
  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
    TempEnvTest::TearDown();
  }
  QString boot_trace() const {
    QDirIterator it(path(""), {"boot-trace.log"}, QDir::Files, QDirIterator::Subdirectories);
    QFile file(it.hasNext() ? it.next() : QString());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(no boot trace)");
  }
  // Waits for the bubble: a small mapped window of the program's own.
  bool bubble_mapped(QProcess& process) {
    return wait_until(
               [&] {
                 for (const x11::ShownWindow& shown : x11::visible_windows(process.processId())) {
                   const QRect& w = shown.geometry;
                   if (w.width() > 0 && w.width() <= 200 && w.height() <= 200) return true;
                 }
                 return process.state() == QProcess::NotRunning;
               },
               30000) &&
           process.state() == QProcess::Running;
  }
  QStringList crash_logs() const {
    QStringList found;
    QDirIterator it(path(""), {"crash.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
  }
  // This process and the program's development instance share a data
  // folder: the settings planted here say the welcome is done.
  // The program started past its welcome, its bubble up and its keys grabbed.
  void start_with_hotkeys() {
    ASSERT_NO_FATAL_FAILURE(plant_welcome_done());
    app.start(PV_PARLOVANCE_EXE, {});
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(bubble_mapped(app)) << app.readAll().toStdString() << boot_trace().toStdString();
    ASSERT_TRUE(wait_until([&] { return event_trace().contains("hotkeys.applied"); }, 30000))
        << event_trace().toStdString();
  }
  void plant_welcome_done() {
    env.set("PARLOVANCE_DEV_INSTANCE", "1");
    AuthManager auth;
    auth.update_settings([](AppSettings& s) { s.onboarding_pending.clear(); });
    ASSERT_TRUE(auth.save_settings());
  }
  // The program's event trace, every file of it.
  QString event_trace() const {
    QString text;
    QDirIterator it(path(""), {"system-audio-trace.log*"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
    }
    return text;
  }
  // Starts the program beside a status-notifier tray on a private bus, its
  // welcome done so that no window but the bubble comes up on its own, and
  // waits until its icon is in the tray.
  void start_with_tray() {
    ASSERT_NO_FATAL_FAILURE(plant_welcome_done());
    bus = std::make_unique<PrivateBus>(path(""));
    ASSERT_TRUE(bus->start()) << bus->log().toStdString();
    ChildProcess::Options tray_options;
    tray_options.stdin_pipe = true;
    tray.start({QStringLiteral(PV_FAKES_DIR "/status_notifier_watcher"), bus->address()}, tray_options);
    ASSERT_TRUE(wait_until([&] { return tray.stdout_data().contains("ready\n"); }, 15000))
        << tray.stderr_data().toStdString();
    env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());

    app.start(PV_PARLOVANCE_EXE, {});
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(bubble_mapped(app)) << app.readAll().toStdString() << boot_trace().toStdString();
    ASSERT_TRUE(wait_until([&] { return boot_trace().contains("app.init.done"); }, 30000))
        << boot_trace().toStdString();
    ASSERT_TRUE(wait_until([&] { return tray.stdout_data().contains("item "); }, 15000))
        << tray.stdout_data().toStdString() << boot_trace().toStdString();
  }
  // The program's mapped windows larger than the bubble.
  std::vector<x11::ShownWindow> large_windows() {
    std::vector<x11::ShownWindow> found;
    for (const x11::ShownWindow& shown : x11::visible_windows(app.processId()))
      if (shown.geometry.width() > 200 || shown.geometry.height() > 200) found.push_back(shown);
    return found;
  }
  QProcess app;
  std::unique_ptr<PrivateBus> bus;
  ChildProcess tray;
};

TEST_F(DesktopStartTest, StartsWithTheBubbleAndQuitsCleanlyOnASecondStartsRequest) {
  for (const QStringList& arguments : {QStringList{}, QStringList{"--background"}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    app.start(PV_PARLOVANCE_EXE, arguments);
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(bubble_mapped(app)) << app.readAll().toStdString() << boot_trace().toStdString();
    // The bubble comes first; the rest of the start follows it.
    EXPECT_TRUE(wait_until([&] { return boot_trace().contains("app.init.done"); }, 30000))
        << boot_trace().toStdString();

    QProcess quit;
    quit.start(PV_PARLOVANCE_EXE, {"--quit-existing"});
    ASSERT_TRUE(quit.waitForFinished(30000));
    EXPECT_EQ(quit.exitCode(), 0) << quit.readAll().toStdString();
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString() << boot_trace().toStdString();
    EXPECT_TRUE(boot_trace().contains("main.after_exec exit_code=0"));
    EXPECT_EQ(crash_logs(), QStringList());
  }
}

TEST_F(DesktopStartTest, ASecondStartWhileTheFirstIsStartingHandsOverToIt) {
  app.start(PV_PARLOVANCE_EXE, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  // Held still just before it builds its application object and controller,
  // as a slow start-up would be, until the second start waits on it.
  ASSERT_TRUE(wait_until([&] { return boot_trace().contains("main.before_controller"); }, 30000))
      << boot_trace().toStdString();
  ::kill(static_cast<pid_t>(app.processId()), SIGSTOP);
  QProcess second;
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(PV_PARLOVANCE_EXE, {});
  const bool waiting = wait_until([&] { return boot_trace().contains("instance.connect.begin"); }, 30000);
  ::kill(static_cast<pid_t>(app.processId()), SIGCONT);
  ASSERT_TRUE(waiting) << boot_trace().toStdString();

  ASSERT_TRUE(second.waitForFinished(within_budget(30000))) << boot_trace().toStdString();
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  ASSERT_TRUE(bubble_mapped(app)) << app.readAll().toStdString() << boot_trace().toStdString();
  // The handed-over request runs at the end of the start, just before the
  // start's own last line: wait for both.
  EXPECT_TRUE(wait_until(
      [&] {
        const QString trace = boot_trace();
        return trace.contains("app.external_activation") && trace.contains("app.init.done");
      },
      30000));
  const QString trace = boot_trace();
  EXPECT_EQ(trace.count("app.init.done"), 1) << trace.toStdString();
  EXPECT_EQ(trace.count("app.init.exit.secondary_instance"), 1) << trace.toStdString();

  QProcess quit;
  quit.start(PV_PARLOVANCE_EXE, {"--quit-existing"});
  ASSERT_TRUE(quit.waitForFinished(within_budget(30000)));
  EXPECT_EQ(quit.exitCode(), 0);
  ASSERT_TRUE(app.waitForFinished(within_budget(30000)));
  EXPECT_EQ(app.exitCode(), 0) << boot_trace().toStdString();
  EXPECT_EQ(crash_logs(), QStringList());
}

// A source build needs no setting to start, asks no host for anything while
// it starts (updates, cloud credit, models), and a copy of it in a folder it
// cannot write starts and quits without writing there.
TEST_F(DesktopStartTest, StartsWithNoSettingFromAReadOnlyFolderAndAsksNoHost) {
  for (const char* name : {"PARLOVANCE_POLICY_BACKEND_URL", "PARLOVANCE_SIGNED_POLICY_URL", "PARLOVANCE_SUPABASE_URL",
                           "PARLOVANCE_TRANSCRIPTION_BROKER_URL", "PARLOVANCE_ENV_FILE", "PARLOVANCE_ALLOW_ENV_FILE",
                           "PARLOVANCE_MODEL_BASE_URL"})
    env.unset(name);
  const QString folder = path("program");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString exe = QDir(folder).filePath("parlovance");
  ASSERT_TRUE(QFile::copy(PV_PARLOVANCE_EXE, exe));
  const auto read_only = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                         QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
  ASSERT_TRUE(QFile::setPermissions(folder, read_only));
  const QString log = path("connections.log");
  env.set("PV_CONNECTION_LOG", log);
  env.set("LD_PRELOAD", PV_FAKES_DIR "/libconnection_log.so");

  app.start(exe, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  const bool started = bubble_mapped(app) && wait_until([&] { return boot_trace().contains("app.init.done"); }, 30000);
  QProcess quit;
  quit.start(exe, {"--quit-existing"});
  const bool quitted = quit.waitForFinished(30000) && app.waitForFinished(30000);
  QFile::setPermissions(folder, read_only | QFileDevice::WriteOwner);
  ASSERT_TRUE(started) << app.readAll().toStdString() << boot_trace().toStdString();
  ASSERT_TRUE(quitted);
  EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
  EXPECT_EQ(crash_logs(), QStringList());
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{"parlovance"});

  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the connection log was not loaded";
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  EXPECT_TRUE(lines.contains("loaded 1"));
  for (const QString& line : lines) {
    const bool local =
        line == "loaded 1" || line == "resolve localhost" || line.startsWith("connect 127.") || line == "connect ::1";
    EXPECT_TRUE(local) << line.toStdString();
  }
}

// Without a display that answers, every start that needs one says why and
// ends at once with the code of its own, in the foreground or the background.
TEST_F(DesktopStartTest, WithoutAUsableDisplayItSaysSoAndEndsWithItsOwnCode) {
  int unused = 700;
  while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused))) ++unused;
  const QString dead = QStringLiteral(":%1").arg(unused);
  // A file that is there: a missing one is refused before any display is asked.
  const QString recording = path("recording.wav");
  write_file("recording.wav", QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16));
  const struct {
    const char* name;
    QString display;
    QStringList arguments;
    const char* message;
  } cases[] = {
      {"no DISPLAY", QString(), {}, "no graphical session"},
      {"DISPLAY without a server", dead, {}, "cannot open the X display"},
      {"in the background", dead, {"--background"}, "cannot open the X display"},
      {"transcribe", dead, {"transcribe", recording}, "no graphical display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv case_env;
    case_env.unset("WAYLAND_DISPLAY");
    case_env.unset("QT_QPA_PLATFORM");
    if (c.display.isEmpty())
      case_env.unset("DISPLAY");
    else
      case_env.set("DISPLAY", c.display);
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    const auto begun = std::chrono::steady_clock::now();
    run.start(PV_PARLOVANCE_EXE, c.arguments);
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    const QByteArray output = run.readAll();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(run.exitCode(), graphical_session::NO_DISPLAY_EXIT_CODE) << output.toStdString();
    EXPECT_TRUE(output.contains(c.message)) << output.toStdString();
  }
  EXPECT_EQ(crash_logs(), QStringList());
}

// The tray as KDE's (and any desktop with its watcher) shows it: Qt finds the
// watcher on the session bus, the icon registers there, and the host's left
// click (Activate) opens the setup window, and opens it again once closed.
TEST_F(DesktopStartTest, OnAStatusNotifierTrayALeftClickOpensTheSetupWindowEachTime) {
  ASSERT_NO_FATAL_FAILURE(start_with_tray());
  EXPECT_TRUE(boot_trace().contains("app.tray.ready visible=True")) << boot_trace().toStdString();

  ASSERT_TRUE(large_windows().empty());
  x11::Client x;
  for (int click = 1; click <= 2; ++click) {
    SCOPED_TRACE(click);
    ASSERT_TRUE(tray.write_stdin("activate 600 10\n"));
    ASSERT_TRUE(wait_until([&] { return large_windows().size() == 1; }, 15000)) << boot_trace().toStdString();
    EXPECT_EQ(boot_trace().count("app.show_setup.end visible=True"), click) << boot_trace().toStdString();
    x.ask_to_close(static_cast<xcb_window_t>(large_windows().front().id));
    ASSERT_TRUE(wait_until([&] { return large_windows().empty(); }, 15000));
  }
  EXPECT_EQ(tray.stdout_data().count("answered\n"), 2) << tray.stdout_data().toStdString();

  QProcess quit;
  quit.start(PV_PARLOVANCE_EXE, {"--quit-existing"});
  ASSERT_TRUE(quit.waitForFinished(30000));
  ASSERT_TRUE(app.waitForFinished(30000));
  EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString() << boot_trace().toStdString();
  // Its name leaves the bus with it, and the watcher drops the icon.
  EXPECT_TRUE(wait_until([&] { return tray.stdout_data().contains("gone "); }, 15000))
      << tray.stdout_data().toStdString();
}

// The X server's one output losing its mode and getting it back, as when a
// monitor is unplugged or a dock changes the screens: the windows follow,
// and the next tray click opens the setup window at a real size on the
// screen, whether it was open or clicked for while the output was gone.
TEST_F(DesktopStartTest, AfterTheOutputIsLostAndBackATrayClickShowsTheSetupWindowOnTheScreen) {
  if (!x11::missing_tool({"xrandr", "xprop"}).isEmpty()) GTEST_SKIP() << "xrandr and xprop are needed";
  // The output and its mode as the server started.
  const QString query = x11::run({"xrandr", "--query"});
  const QRegularExpression connected(R"((\S+) connected (?:primary )?(\d+)x(\d+)\+0\+0)");
  const QRegularExpressionMatch output = connected.match(query);
  ASSERT_TRUE(output.hasMatch()) << query.toStdString();
  const QString name = output.captured(1);
  const QRect screen(0, 0, output.captured(2).toInt(), output.captured(3).toInt());
  const QString mode = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
  // A smaller frame buffer takes the output's mode away (xrandr then fails
  // to set it again) and leaves it with none, as an unplugged monitor does.
  const auto lose_output = [&] {
    x11::run({"xrandr", "--fb", "1280x720"});
    return wait_until([&] { return !connected.match(x11::run({"xrandr", "--query"})).hasMatch(); }, 10000);
  };
  const auto restore_output = [&] {
    x11::run({"xrandr", "--fb", mode, "--output", name, "--mode", mode});
    return wait_until([&] { return connected.match(x11::run({"xrandr", "--query"})).hasMatch(); }, 10000);
  };
  const auto shown_on_screen = [&] {
    const std::vector<x11::ShownWindow> shown = large_windows();
    return shown.size() == 1 && shown.front().geometry.width() > 200 && shown.front().geometry.height() > 200 &&
           screen.contains(shown.front().geometry);
  };
  const auto describe = [&] {
    QString text;
    for (const x11::ShownWindow& shown : x11::visible_windows(app.processId()))
      text += QStringLiteral("window %1 at %2,%3 %4x%5\n")
                  .arg(shown.id)
                  .arg(shown.geometry.x())
                  .arg(shown.geometry.y())
                  .arg(shown.geometry.width())
                  .arg(shown.geometry.height());
    return (text + boot_trace()).toStdString();
  };
  ASSERT_NO_FATAL_FAILURE(start_with_tray());

  // The work area the window manager publishes may lag behind or be
  // empty while no output is lit: a screen of no available size.
  const struct {
    const char* name;
    bool open_at_the_loss;
    bool clicked_while_lost;
    bool no_work_area_while_lost;
  } cases[] = {
      {"clicked while the output is gone", false, true, false},
      {"clicked while the output is gone and no work area is left", false, true, true},
      {"closed, then clicked once the output is back", false, false, false},
      {"open when the output goes and no work area is left", true, false, true},
  };
  x11::Client x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.open_at_the_loss) {
      ASSERT_TRUE(tray.write_stdin("activate 600 10\n"));
      ASSERT_TRUE(wait_until(shown_on_screen, 15000)) << describe();
    }
    ASSERT_TRUE(lose_output());
    if (c.no_work_area_while_lost)
      x11::run({"xprop", "-root", "-format", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,0,0"});
    if (c.clicked_while_lost) {
      ASSERT_TRUE(tray.write_stdin("activate 600 10\n"));
      const int answered = tray.stdout_data().count("answered\n");
      ASSERT_TRUE(wait_until([&] { return tray.stdout_data().count("answered\n") > answered; }, 15000));
    }
    if (c.no_work_area_while_lost) x11::run({"xprop", "-root", "-remove", "_NET_WORKAREA"});
    ASSERT_TRUE(restore_output());
    ASSERT_TRUE(tray.write_stdin("activate 600 10\n"));
    EXPECT_TRUE(wait_until(shown_on_screen, 15000)) << describe();
    // The bubble is back on the screen too.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const x11::ShownWindow& shown : x11::visible_windows(app.processId()))
            if (shown.geometry.width() > 0 && shown.geometry.width() <= 200 && screen.contains(shown.geometry))
              return true;
          return false;
        },
        15000))
        << describe();
    for (const x11::ShownWindow& shown : large_windows()) x.ask_to_close(static_cast<xcb_window_t>(shown.id));
    ASSERT_TRUE(wait_until([&] { return large_windows().empty(); }, 15000)) << describe();
  }

  QProcess quit;
  quit.start(PV_PARLOVANCE_EXE, {"--quit-existing"});
  ASSERT_TRUE(quit.waitForFinished(30000));
  ASSERT_TRUE(app.waitForFinished(30000));
  EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString() << boot_trace().toStdString();
  EXPECT_EQ(crash_logs(), QStringList());
}

// While another client holds the whole keyboard (as an open GTK menu does),
// X activates no passive grab and hands the shortcut's press to that client;
// only its raw event reaches the program. The bubble says the keyboard was
// held, and once the grab is gone a press is the program's again.
TEST_F(DesktopStartTest, AShortcutPressedWhileAnotherClientHoldsTheKeyboardIsToldOnTheBubble) {
  ASSERT_NO_FATAL_FAILURE(start_with_hotkeys());
  const auto told = [&] { return event_trace().count("hotkey_press_taken.told"); };

  x11::Client menu;
  ASSERT_TRUE(menu.ok());
  xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
      menu.connection(),
      xcb_grab_keyboard(menu.connection(), 1, menu.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(grab);
  // Each press is told, a second one too.
  for (int press = 1; press <= 2; ++press) {
    x11::run({"xdotool", "key", "ctrl+space"});
    EXPECT_TRUE(wait_until([&] { return told() == press; }, 15000)) << press << event_trace().toStdString();
  }
  EXPECT_TRUE(event_trace().contains("\"hotkeys.press_taken\"")) << event_trace().toStdString();

  // The grab gone, the press is the program's: the shortcut's press is
  // received (a dictation begins), and nothing more is told.
  xcb_ungrab_keyboard(menu.connection(), XCB_CURRENT_TIME);
  xcb_flush(menu.connection());
  std::free(xcb_get_input_focus_reply(menu.connection(), xcb_get_input_focus(menu.connection()), nullptr));
  const auto received = [&] { return event_trace().count("hotkey.press_to_talk.press_received"); };
  EXPECT_EQ(received(), 0) << event_trace().toStdString();
  x11::run({"xdotool", "key", "ctrl+space"});
  EXPECT_TRUE(wait_until([&] { return received() == 1; }, 15000))
      << event_trace().toStdString();
  EXPECT_EQ(told(), 2) << event_trace().toStdString();

  QProcess quit;
  quit.start(PV_PARLOVANCE_EXE, {"--quit-existing"});
  ASSERT_TRUE(quit.waitForFinished(30000));
  ASSERT_TRUE(app.waitForFinished(30000));
  EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString() << boot_trace().toStdString();
}

// A real menu open in a GTK and in a Qt window holds the keyboard as a
// menu does (F10 in mousepad); a held shortcut then still ends in words on
// the bubble, never in silence.
TEST_F(DesktopStartTest, AShortcutPressedWhileAMenuIsOpenIsToldOnTheBubble) {
  enum class Opened { by_itself, by_a_line, by_f10 };
  struct Case {
    const char* name;
    QStringList command;
    Opened opened;
  };
  const Case cases[] = {
      {"a GTK menu bar's menu opened with F10",
       {PARLOVANCE_SOURCE_ROOT "/tests/support/gtk_paste_target.py", "--menu-bar"},
       Opened::by_f10},
      {"a GTK pop-up menu", {PARLOVANCE_SOURCE_ROOT "/tests/support/gtk_paste_target.py"}, Opened::by_a_line},
      {"a Qt menu", {PV_FAKES_DIR "/paste_target", "--menu"}, Opened::by_itself},
  };
  x11::Programs programs;
  if (x11::missing_tool({"i3"}).isEmpty()) {
    const QString config = path("i3.config");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# i3 config file (v4)\nfocus_follows_mouse no\n");
    file.close();
    ASSERT_TRUE(programs.start_window_manager({"i3", "-c", config}));
  }
  ASSERT_NO_FATAL_FAILURE(start_with_hotkeys());
  const auto told = [&] { return event_trace().count("hotkey_press_taken.told"); };
  const auto received = [&] { return event_trace().count("hotkey.press_to_talk.press_received"); };
  int told_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess window;
    ChildProcess::Options options;
    options.stdin_pipe = true;
    window.start(c.command, options);
    // Without a window manager nothing is focused: mapped is enough.
    const auto shown = [&] {
      return window.stdout_data().contains("window") ||
             !x11::run({"xdotool", "search", "--onlyvisible", "--name", "^pv-gtk-target$"}).isEmpty();
    };
    ASSERT_TRUE(wait_until(shown, 15000)) << window.stderr_data().toStdString();
    if (c.opened == Opened::by_a_line) window.write_stdin("menu\n");
    if (c.opened == Opened::by_f10) {
      // No window manager: the key goes to the window under the pointer.
      x11::run({"xdotool", "search", "--onlyvisible", "--name", "^pv-gtk-target$", "mousemove", "--window", "%1", "40",
                "60"});
      wait_until(
          [&] {
            x11::tap_key("F10");
            return wait_until([&] { return window.stdout_data().contains("menu shown"); }, 1000);
          },
          15000);
    }
    ASSERT_TRUE(wait_until([&] { return window.stdout_data().contains("menu shown"); }, 15000))
        << window.stdout_data().toStdString() << window.stderr_data().toStdString();
    const int received_before = received();
    x11::run({"xdotool", "keydown", "ctrl", "keydown", "space", "sleep", "0.6", "keyup", "space", "keyup", "ctrl"});
    // Text or words: the press was the program's (a dictation) or the
    // bubble says the keyboard was held.
    EXPECT_TRUE(wait_until([&] { return told() > told_before || received() > received_before; }, 15000))
        << event_trace().toStdString();
    told_before = told();
    window.stop(2.0);
  }
}

}  // namespace
}  // namespace pv::testing
