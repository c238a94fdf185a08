// Dictation on a real Wayland desktop: a headless sway with XWayland
// (tests/support/sway_launch.sh), a long-lived virtual keyboard holding the
// hotkey, the real xdg-desktop-portal frontend over a stand-in backend
// driven by sway's key bindings, and the program's input layer in the
// wayland_dictation_driver. Targets: a Qt window on Wayland, foot, and a Qt
// window on XWayland.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "core/common/json.h"
#include "core/input/clipboard_text_writer.h"
#include "core/settings/secure_store.h"
#include "platform/process.h"
#include "support/session_child.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::start_session_child;
using testing::stop_session_children;
using testing::wait_until;

const QString FAKES = QStringLiteral(PV_FAKES_DIR);
const QString PARLOVANCE = QStringLiteral(PV_PARLOVANCE_EXE);
const QString PORTAL_FRONTEND = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const char* const HOLD_CTRL_SPACE = "hold 1500 29 57\n";  // evdev Ctrl, Space
const char* const HOLD_F9 = "hold 1500 67\n";

bool printed(const ChildProcess& child, const QByteArray& line) {
  return child.stdout_data().split('\n').contains(line);
}

QByteArray line_after(const ChildProcess& child, const QByteArray& prefix) {
  for (const QByteArray& line : child.stdout_data().split('\n'))
    if (line.startsWith(prefix)) return line.mid(prefix.size());
  return {};
}

class WaylandDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("PV_SESSION_RUNTIME_DIR")) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
    ASSERT_TRUE(folder.isValid());
  }
  void TearDown() override {
    // The bindings of one test must not fire in the next.
    swaymsg({"unbindsym", "Ctrl+space"});
    swaymsg({"unbindsym", "--release", "Ctrl+space"});
    swaymsg({"unbindsym", "F9"});
    swaymsg({"unbindsym", "--release", "F9"});
    stop_session_children(children);
  }

  ChildProcess& run(const QStringList& argv, const QStringList& extra_env = {}) {
    return start_session_child(children, argv, extra_env);
  }
  QByteArray run_to_end(const QStringList& argv) {
    ChildProcess& child = run(argv);
    child.close_stdin();
    child.wait_for(10);
    return child.stdout_data();
  }
  void swaymsg(const QStringList& command) { run_to_end(QStringList{"swaymsg", "--"} + command); }
  QByteArray clipboard() { return run_to_end({"wl-paste", "--no-newline"}); }

  // The portal stand-in and the real frontend over it, on the session bus.
  void start_portal(const QStringList& flags = {}) {
    add_backend("pvtest", "org.freedesktop.impl.portal.GlobalShortcuts",
                QStringList{FAKES + "/shortcuts_portal_backend"} + flags);
    backend = backends.back();
    start_frontend();
  }
  // The RemoteDesktop stand-in, which answers its consent dialogs as told.
  void start_remote_desktop_portal(bool refuse = false, bool keyboard = true) {
    QStringList argv{FAKES + "/remote_desktop_portal_backend"};
    if (refuse) argv.append("--refuse");
    if (!keyboard) argv.append("--no-keyboard");
    add_backend("pvremote", "org.freedesktop.impl.portal.RemoteDesktop", argv);
    remote = backends.back();
    start_frontend();
  }
  void add_backend(const QString& name, const QString& interface, const QStringList& argv) {
    ASSERT_TRUE(QDir(folder.path()).mkpath("portals"));
    QFile file(folder.filePath("portals/" + name + ".portal"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(("[portal]\nDBusName=org.freedesktop.impl.portal.desktop." + name + "\nInterfaces=" + interface +
                ";\nUseIn=pvtest\n")
                   .toUtf8());
    file.close();
    backends.push_back(&run(argv));
    ASSERT_TRUE(wait_until([&] { return printed(*backends.back(), "ready"); }, 10000))
        << backends.back()->stderr_data().toStdString();
  }
  void start_frontend() {
    frontend = &run({PORTAL_FRONTEND, "--replace"}, {"XDG_DESKTOP_PORTAL_DIR=" + folder.filePath("portals")});
    ASSERT_TRUE(wait_until(
        [&] {
          return run_to_end({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.portal.Desktop"})
              .contains("boolean true");
        },
        15000))
        << frontend->stderr_data().toStdString();
  }
  void bind_portal_drive() {
    const QString drive = QStringLiteral(
        "exec dbus-send --session --type=method_call --dest=org.freedesktop.impl.portal.desktop.pvtest "
        "/org/freedesktop/portal/desktop org.parlovance.test.Drive.");
    swaymsg({"bindsym", "Ctrl+space", drive + "Activate string:press_to_talk"});
    swaymsg({"bindsym", "--release", "Ctrl+space", drive + "Deactivate string:press_to_talk"});
    swaymsg({"bindsym", "F9", drive + "Activate string:toggle_recording"});
    swaymsg({"bindsym", "--release", "F9", drive + "Deactivate string:toggle_recording"});
  }
  // Every roads line the driver printed, in order.
  std::vector<Json> all_roads(const ChildProcess& d) {
    std::vector<Json> found;
    for (const QByteArray& line : d.stdout_data().split('\n'))
      if (line.startsWith("roads ")) found.push_back(Json::parse(line.mid(6).toStdString(), nullptr, false));
    return found;
  }
  void bind_commands() {
    swaymsg({"bindsym", "Ctrl+space", "exec " + PARLOVANCE + " dictate --press"});
    swaymsg({"bindsym", "--release", "Ctrl+space", "exec " + PARLOVANCE + " dictate --release"});
  }
  ChildProcess& start_driver(const QStringList& extra_env = {}, const QStringList& flags = {}) {
    // The program of a source build answers under the development instance's
    // names; the driver must be the instance its commands find. Its data
    // folder is the test's, the same for each start.
    ChildProcess& d = run(QStringList{FAKES + "/wayland_dictation_driver"} + flags + QStringList{"hello world"},
                          QStringList{"PARLOVANCE_DEV_INSTANCE=1", "LOCALAPPDATA=" + folder.filePath("local"),
                                      "APPDATA=" + folder.filePath("roaming"),
                                      "XDG_STATE_HOME=" + folder.filePath("state")} +
                              extra_env);
    EXPECT_TRUE(wait_until([&] { return printed(d, "ready"); }, 15000)) << d.stderr_data().toStdString();
    return d;
  }
  Json roads(const ChildProcess& d) { return Json::parse(line_after(d, "roads ").toStdString(), nullptr, false); }
  ChildProcess& start_keyboard() {
    ChildProcess& k = run({FAKES + "/virtual_keyboard"});
    EXPECT_TRUE(wait_until([&] { return printed(k, "ready"); }, 10000)) << k.stderr_data().toStdString();
    return k;
  }
  ChildProcess& start_target(bool wayland) {
    ChildProcess& t = run(wayland ? QStringList{FAKES + "/paste_target", "--wayland"} : QStringList{FAKES + "/paste_target"});
    EXPECT_TRUE(wait_until([&] { return !line_after(t, "window ").isEmpty(); }, 15000)) << t.stderr_data().toStdString();
    return t;
  }
  // As on GNOME and KDE: no virtual keyboard for us, the RemoteDesktop portal.
  ChildProcess& start_portal_driver() {
    ChildProcess& d = start_driver({}, {"--no-virtual-keyboard"});
    EXPECT_EQ(roads(d).value("paste_road", ""), "portal") << d.stdout_data().toStdString();
    return d;
  }
  ChildProcess& start_foot(const QString& out) {
    ChildProcess& f = run({"foot", "--", "sh", "-c", "stty -icanon -echo; printf ready > \"$0.ready\"; exec cat > \"$0\"", out});
    EXPECT_TRUE(wait_until([&] { return QFile::exists(out + ".ready"); }, 15000));
    return f;
  }
  static QByteArray file_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Holds Ctrl+Space and waits for the driver's answer to that dictation.
  void hold(ChildProcess& keyboard, ChildProcess& driver, int dictation) {
    const qsizetype before = driver.stdout_data().count("typed ");
    keyboard.write_stdin(HOLD_CTRL_SPACE);
    ASSERT_TRUE(wait_until([&] { return driver.stdout_data().count("typed ") > before; }, 20000))
        << "dictation " << dictation << ": " << driver.stdout_data().toStdString() << driver.stderr_data().toStdString();
  }

  QTemporaryDir folder;
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<ChildProcess*> backends;
  ChildProcess* backend = nullptr;  // GlobalShortcuts
  ChildProcess* remote = nullptr;   // RemoteDesktop
  ChildProcess* frontend = nullptr;
};

TEST_F(WaylandDictation, APortalHoldTypesIntoANativeAndAnXWaylandWindow) {
  start_portal();
  bind_portal_drive();
  run_to_end({"sh", "-c", "wl-copy earlier"});
  ChildProcess& driver = start_driver();
  const Json found = roads(driver);
  EXPECT_EQ(found.value("hotkey_road", ""), "portal") << found.dump();
  EXPECT_EQ(found.value("paste_road", ""), "virtual_keyboard") << found.dump();
  ASSERT_TRUE(wait_until([&] { return printed(*backend, "bound press_to_talk=CTRL+space toggle_recording=F9"); }, 10000))
      << backend->stdout_data().toStdString() << driver.stdout_data().toStdString();
  ChildProcess& keyboard = start_keyboard();

  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(wait_until(
      [&] { return printed(*backend, "activated press_to_talk") && printed(*backend, "deactivated press_to_talk"); },
      5000))
      << backend->stdout_data().toStdString();
  EXPECT_TRUE(printed(driver, "started") && printed(driver, "stopped"));
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
      << native.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return clipboard() == "earlier"; }, 5000)) << clipboard().toStdString();

  // The bubble's copy button reaches the native window too: an X client's
  // clipboard would not, while a native window has the focus.
  driver.write_stdin("copy from the bubble\n");
  ASSERT_TRUE(wait_until([&] { return printed(driver, "copied"); }, 5000));
  EXPECT_EQ(clipboard(), "from the bubble");

  ChildProcess& x11 = start_target(false);
  hold(keyboard, driver, 2);
  EXPECT_TRUE(wait_until([&] { return printed(x11, "text hello world "); }, 5000)) << x11.stdout_data().toStdString();
  EXPECT_FALSE(native.stdout_data().contains("text hello world hello")) << "the native window got the second one";
}

// GNOME 48 answers a bind it made with 2 and the granted shortcuts, and
// repeats Activated every 30 ms while a key is held: the grant is taken,
// a hold is one dictation and a held toggle key toggles once.
TEST_F(WaylandDictation, GnomesAnswerOfTwoWithShortcutsIsAGrantAndItsRepeatsAreOnePress) {
  start_portal({"--gnome48"});
  bind_portal_drive();
  ChildProcess& driver = start_driver();
  ASSERT_TRUE(wait_until([&] { return printed(*backend, "bound press_to_talk=CTRL+space toggle_recording=F9"); }, 10000))
      << backend->stdout_data().toStdString() << driver.stdout_data().toStdString();
  ChildProcess& keyboard = start_keyboard();
  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
      << native.stdout_data().toStdString();
  EXPECT_EQ(driver.stdout_data().count("started\n"), 1) << driver.stdout_data().toStdString();
  EXPECT_EQ(driver.stdout_data().count("stopped\n"), 1) << driver.stdout_data().toStdString();

  keyboard.write_stdin(HOLD_F9);
  ASSERT_TRUE(wait_until([&] { return printed(*backend, "deactivated toggle_recording"); }, 10000))
      << backend->stdout_data().toStdString();
  // The last repeats may still be on their way.
  EXPECT_FALSE(wait_until([&] { return driver.stdout_data().count("toggled\n") > 1; }, 1000))
      << driver.stdout_data().toStdString();
  EXPECT_EQ(driver.stdout_data().count("toggled\n"), 1) << driver.stdout_data().toStdString();
  for (const Json& r : all_roads(driver)) {
    EXPECT_EQ(r.value("hotkey_road", ""), "portal") << r.dump();
    EXPECT_FALSE(r.value("shortcuts_refused", false)) << r.dump();
  }
}

// Plasma 6 keeps the shortcuts, and each bind opens its shortcut settings:
// a start that finds them all kept binds nothing.
TEST_F(WaylandDictation, ShortcutsTheDesktopKeptAreNotBoundAgainAtTheNextStart) {
  start_portal({"--keeps"});
  bind_portal_drive();
  ChildProcess& first = start_driver();
  ASSERT_TRUE(wait_until([&] { return printed(*backend, "settings opened"); }, 10000))
      << backend->stdout_data().toStdString() << first.stdout_data().toStdString();
  first.stop(2.0);

  ChildProcess& second = start_driver();
  ASSERT_TRUE(wait_until([&] { return backend->stdout_data().count("listed\n") >= 2; }, 10000))
      << backend->stdout_data().toStdString();
  ChildProcess& keyboard = start_keyboard();
  ChildProcess& native = start_target(true);
  hold(keyboard, second, 1);
  EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
      << native.stdout_data().toStdString();
  EXPECT_EQ(backend->stdout_data().count("settings opened\n"), 1) << backend->stdout_data().toStdString();
  EXPECT_EQ(all_roads(second).back().value("hotkey_road", ""), "portal") << second.stdout_data().toStdString();
}

// A portal frontend that restarts forgets our session: the shortcuts are
// told lost while it is away and bound again when it is back.
TEST_F(WaylandDictation, ShortcutsAreBoundAgainWhenThePortalRestarts) {
  start_portal();
  bind_portal_drive();
  ChildProcess& driver = start_driver();
  ASSERT_TRUE(wait_until([&] { return printed(*backend, "bound press_to_talk=CTRL+space toggle_recording=F9"); }, 10000))
      << backend->stdout_data().toStdString();
  ChildProcess& keyboard = start_keyboard();
  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);

  frontend->stop(5.0);
  ASSERT_TRUE(wait_until([&] { return all_roads(driver).back().value("shortcuts_lost", false); }, 10000))
      << "not told lost: " << driver.stdout_data().toStdString();
  EXPECT_EQ(all_roads(driver).back().value("hotkey_road", ""), "desktop_binding");
  start_frontend();
  ASSERT_TRUE(wait_until([&] { return backend->stdout_data().count("bound press_to_talk") >= 2; }, 10000))
      << backend->stdout_data().toStdString();
  ASSERT_TRUE(wait_until([&] { return all_roads(driver).back().value("hotkey_road", "") == "portal"; }, 10000))
      << driver.stdout_data().toStdString();
  hold(keyboard, driver, 2);
  EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world hello world "); }, 5000))
      << native.stdout_data().toStdString();
}

TEST_F(WaylandDictation, TheDesktopsBindingHoldsThroughOurCommandsAndTypesIntoFoot) {
  bind_commands();
  ChildProcess& driver = start_driver();
  EXPECT_EQ(roads(driver).value("hotkey_road", ""), "desktop_binding");
  ChildProcess& keyboard = start_keyboard();
  const QString out = folder.filePath("foot.out");
  start_foot(out);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "started") && printed(driver, "stopped")) << driver.stdout_data().toStdString();
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  // foot pastes on Ctrl+Shift+V; Ctrl+V would have typed a control character.
  EXPECT_TRUE(wait_until([&] { return file_text(out) == "hello world "; }, 5000)) << file_text(out).toStdString();
}

// KDE 5.27 grants nothing to a program its shortcut service does not know:
// the portal's keys never come, and the desktop's binding holds instead.
TEST_F(WaylandDictation, AnEmptyGrantSendsTheHoldToTheDesktopsBinding) {
  start_portal({"--grant-none"});
  bind_commands();
  ChildProcess& driver = start_driver();
  EXPECT_EQ(roads(driver).value("hotkey_road", ""), "portal");
  // Getting ready while the bind is asked, then refused.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<Json> r = all_roads(driver);
        return !r.empty() && r.back().value("shortcuts_refused", false);
      },
      10000))
      << driver.stdout_data().toStdString() << backend->stdout_data().toStdString();
  const std::vector<Json> seen = all_roads(driver);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& r) { return r.value("shortcuts_binding", false); }))
      << driver.stdout_data().toStdString();
  const Json after = seen.back();
  EXPECT_EQ(after.value("hotkey_road", ""), "desktop_binding") << after.dump();
  EXPECT_FALSE(after.value("shortcuts_binding", true)) << after.dump();
  ChildProcess& keyboard = start_keyboard();
  const QString out = folder.filePath("foot.out");
  start_foot(out);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return file_text(out) == "hello world "; }, 5000)) << file_text(out).toStdString();
}

TEST_F(WaylandDictation, WithoutARoadTheTextIsSaidNotTypedAndTheClipboardIsLeftAlone) {
  bind_commands();
  run_to_end({"sh", "-c", "wl-copy earlier"});
  // No connection of our own to the compositor: neither data control nor a
  // virtual keyboard, as on a desktop that offers neither.
  ChildProcess& driver = start_driver({"WAYLAND_DISPLAY=wayland-absent"});
  EXPECT_EQ(roads(driver).value("paste_road", ""), "none") << driver.stdout_data().toStdString();
  ChildProcess& keyboard = start_keyboard();
  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "typed 0 no_clipboard_road")) << driver.stdout_data().toStdString();
  EXPECT_FALSE(native.stdout_data().contains("text hello")) << native.stdout_data().toStdString();
  EXPECT_EQ(clipboard(), "earlier");
}

// The desktop's consent is asked at the first paste and holds for the
// program's life; the chord comes through the portal into each window.
TEST_F(WaylandDictation, ThePortalsKeyboardTypesIntoANativeWindowAndFootAfterOneConsent) {
  start_remote_desktop_portal();
  bind_commands();
  run_to_end({"sh", "-c", "wl-copy earlier"});
  ChildProcess& driver = start_portal_driver();
  EXPECT_FALSE(printed(*remote, "dialog 1 granted")) << "asked before any paste needed it";
  ChildProcess& keyboard = start_keyboard();

  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString() << remote->stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
      << native.stdout_data().toStdString();
  EXPECT_TRUE(
      wait_until([&] { return printed(*remote, "select types=1") && printed(*remote, "dialog 1 granted"); }, 5000))
      << remote->stdout_data().toStdString();
  // Ctrl+V, pressed and let go in order, after every other modifier is let
  // go: the desktop keeps one key state for all keyboards, so a key the
  // user still holds from the shortcut would join the chord.
  // The stand-in may log its last key after the window has the text.
  EXPECT_TRUE(wait_until(
      [&] {
        return remote->stdout_data().contains(
            "key 97 0\nkey 42 0\nkey 54 0\nkey 56 0\nkey 100 0\nkey 125 0\nkey 126 0\n"
            "key 29 1\nkey 47 1\nkey 47 0\nkey 29 0\n");
      },
      5000))
      << remote->stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return clipboard() == "earlier"; }, 5000)) << clipboard().toStdString();

  const QString out = folder.filePath("foot.out");
  start_foot(out);
  hold(keyboard, driver, 2);
  EXPECT_TRUE(wait_until([&] { return file_text(out) == "hello world "; }, 5000)) << file_text(out).toStdString();
  // Ctrl+Shift+V lets go of the others.
  EXPECT_TRUE(wait_until(
      [&] {
        return remote->stdout_data().contains(
            "key 97 0\nkey 54 0\nkey 56 0\nkey 100 0\nkey 125 0\nkey 126 0\nkey 29 1\nkey 42 1\nkey 47 1\n");
      },
      5000))
      << remote->stdout_data().toStdString();
  EXPECT_FALSE(printed(*remote, "dialog 2 granted")) << "asked twice: " << remote->stdout_data().toStdString();
}

// A refused consent, or one given for the pointer alone (no consent to
// type), is told once and the text is not typed: no key is sent, the
// clipboard is left alone and the desktop is not asked again.
TEST_F(WaylandDictation, ARefusedConsentIsToldOnceAndTheTextIsNotTyped) {
  struct Case {
    const char* name;
    bool refuse;
    bool keyboard;
    const char* dialog;
  };
  const Case cases[] = {
      {"refused", true, true, "dialog 1 refused"},
      {"granted for the pointer alone", false, false, "dialog 1 granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_session_children(children);
    children.clear();
    backends.clear();
    start_remote_desktop_portal(c.refuse, c.keyboard);
    bind_commands();
    run_to_end({"sh", "-c", "wl-copy earlier"});
    ChildProcess& driver = start_portal_driver();
    ChildProcess& keyboard = start_keyboard();
    ChildProcess& native = start_target(true);
    hold(keyboard, driver, 1);
    // The stand-in's lines are read apart from the driver's: they can come later.
    EXPECT_TRUE(wait_until([&] { return printed(*remote, c.dialog); }, 5000)) << remote->stdout_data().toStdString();
    EXPECT_TRUE(printed(driver, "typed 0 portal_consent_refused")) << driver.stdout_data().toStdString();
    EXPECT_TRUE(printed(driver, "note dictation_not_typed_portal_refused")) << driver.stdout_data().toStdString();
    // The clipboard was never touched for a chord that could not come.
    EXPECT_EQ(clipboard(), "earlier");

    // The desktop is not asked at every dictation, nor the user told again.
    hold(keyboard, driver, 2);
    EXPECT_EQ(driver.stdout_data().count("typed 0 portal_consent_refused"), 2) << driver.stdout_data().toStdString();
    EXPECT_EQ(driver.stdout_data().count("note "), 1) << driver.stdout_data().toStdString();
    EXPECT_FALSE(remote->stdout_data().contains("dialog 2")) << remote->stdout_data().toStdString();
    EXPECT_FALSE(remote->stdout_data().contains("key ")) << remote->stdout_data().toStdString();
    EXPECT_FALSE(native.stdout_data().contains("text hello")) << native.stdout_data().toStdString();
    EXPECT_FALSE(driver.stdout_data().contains("typed 1"));
  }
}

// The desktop closes the session, or an upgrade restarts its backend under
// the frontend, which goes on answering key calls into the session the new
// backend never knew (and drops): the next paste opens a session, and no
// dictation is told typed that did not arrive.
TEST_F(WaylandDictation, ASessionTheDesktopLostIsOpenedAgainAtTheNextPaste) {
  struct Case {
    const char* name;
    bool restart_backend;
    const char* dialog;  // the backend's consent for the next session
  };
  const Case cases[] = {
      {"the desktop closed it", false, "dialog 2 granted"},
      {"the backend restarted", true, "dialog 1 granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_session_children(children);
    children.clear();
    backends.clear();
    start_remote_desktop_portal();
    bind_commands();
    ChildProcess& driver = start_portal_driver();
    ChildProcess& keyboard = start_keyboard();
    ChildProcess& native = start_target(true);
    hold(keyboard, driver, 1);
    ASSERT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
        << driver.stdout_data().toStdString() << native.stdout_data().toStdString();

    if (c.restart_backend) {
      remote->stop(5.0);
      remote = &run({FAKES + "/remote_desktop_portal_backend"});
      ASSERT_TRUE(wait_until([&] { return printed(*remote, "ready"); }, 10000)) << remote->stderr_data().toStdString();
    } else {
      run_to_end({"dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.impl.portal.desktop.pvremote",
                  "/org/freedesktop/portal/desktop", "org.parlovance.test.Drive.CloseSessions"});
      ASSERT_TRUE(wait_until([&] { return printed(*remote, "closed 1"); }, 5000))
          << remote->stdout_data().toStdString();
    }
    hold(keyboard, driver, 2);
    EXPECT_EQ(driver.stdout_data().count("typed 1"), 2) << driver.stdout_data().toStdString();
    EXPECT_TRUE(wait_until([&] { return printed(*remote, c.dialog); }, 5000)) << remote->stdout_data().toStdString();
    EXPECT_TRUE(wait_until([&] { return printed(native, "text hello world hello world "); }, 5000))
        << "told typed, never arrived: " << native.stdout_data().toStdString() << driver.stdout_data().toStdString();
  }
}

// A portal whose RemoteDesktop interface persists sessions (version 2, not
// yet in Debian's frontend: a stand-in of it) gives a restore token at Start;
// it is kept, opens the next start's session without a dialog, and the one
// that Start gives replaces it.
TEST_F(WaylandDictation, ARestoreTokenOpensTheNextStartsSessionWithoutAsking) {
  ChildProcess& portal = run({FAKES + "/remote_desktop_portal_frontend"});
  ASSERT_TRUE(wait_until([&] { return printed(portal, "ready"); }, 10000)) << portal.stderr_data().toStdString();
  bind_commands();
  // The driver's protection key, to read what it kept.
  testing::ScopedEnv env;
  env.set("XDG_STATE_HOME", folder.filePath("state"));
  QByteArray stored;
  auto kept_token = [&] {
    QDirIterator files(folder.filePath("local"), {"portal-restore-token"}, QDir::Files, QDirIterator::Subdirectories);
    stored = files.hasNext() ? file_text(files.next()) : QByteArray();
    try {
      return secure_store::unprotect_bytes(stored);
    } catch (const std::exception&) {
      return QByteArray();
    }
  };
  ChildProcess& keyboard = start_keyboard();

  ChildProcess& first = start_portal_driver();
  EXPECT_EQ(roads(first).value("remote_desktop_version", 0), 2);
  hold(keyboard, first, 1);
  EXPECT_TRUE(printed(first, "typed 1")) << first.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return printed(portal, "dialog 1"); }, 5000)) << portal.stdout_data().toStdString();
  const QByteArray token = line_after(portal, "token ");
  ASSERT_FALSE(token.isEmpty()) << portal.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return kept_token() == token; }, 5000)) << kept_token().toStdString();
  EXPECT_FALSE(stored.contains(token)) << "kept in the clear";
  first.stop(2.0);

  // The second start opens its session at once, from the kept token.
  ChildProcess& second = start_portal_driver();
  ASSERT_TRUE(wait_until([&] { return printed(portal, "restored"); }, 5000)) << portal.stdout_data().toStdString();
  hold(keyboard, second, 1);
  EXPECT_TRUE(printed(second, "typed 1")) << second.stdout_data().toStdString();
  EXPECT_FALSE(printed(portal, "dialog 2")) << portal.stdout_data().toStdString();
  // No window has the focus: Shift+Insert, once for each start.
  EXPECT_TRUE(wait_until([&] { return portal.stdout_data().count("key 110 1") == 2; }, 5000))
      << portal.stdout_data().toStdString();
  // Tokens are single use: the new one replaces the spent one.
  QByteArray latest;
  for (const QByteArray& line : portal.stdout_data().split('\n'))
    if (line.startsWith("token ")) latest = line.mid(6);
  EXPECT_NE(latest, token);
  EXPECT_TRUE(wait_until([&] { return kept_token() == latest; }, 5000)) << kept_token().toStdString();
  // For the user alone: it opens a keyboard session without asking.
  QDirIterator files(folder.filePath("local"), {"portal-restore-token"}, QDir::Files, QDirIterator::Subdirectories);
  ASSERT_TRUE(files.hasNext());
  EXPECT_FALSE(QFile(files.next()).permissions().testAnyFlags(QFileDevice::ReadGroup | QFileDevice::ReadOther));
}

// xdg-desktop-portal 1.19 on knows an unsandboxed program by the app id it
// registers before its first portal call, and only with a desktop file of
// that id: the program writes its own where the user has none.
TEST_F(WaylandDictation, TheProgramRegistersItsAppIdWithItsDesktopFileFirst) {
  const QString data = folder.filePath("data");
  ChildProcess& portal = run({FAKES + "/remote_desktop_portal_frontend"}, {"XDG_DATA_HOME=" + data});
  ASSERT_TRUE(wait_until([&] { return printed(portal, "ready"); }, 10000)) << portal.stderr_data().toStdString();
  bind_commands();
  ChildProcess& driver = start_driver({"XDG_DATA_HOME=" + data}, {"--no-virtual-keyboard"});
  ASSERT_TRUE(wait_until([&] { return printed(portal, "registered org.parlovance.Parlovance"); }, 10000))
      << portal.stdout_data().toStdString();
  const QByteArray entry = file_text(data + "/applications/org.parlovance.Parlovance.desktop");
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nExec=\"" + FAKES.toUtf8() + "/wayland_dictation_driver\"")) << entry.toStdString();
  // The keyboard session of the registered program works (the stand-in
  // tells its keys, it does not press them; with no window focused the
  // chord is Shift+Insert).
  ChildProcess& keyboard = start_keyboard();
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return printed(portal, "key 110 1"); }, 5000)) << portal.stdout_data().toStdString();
  EXPECT_FALSE(portal.stdout_data().contains("register refused")) << portal.stdout_data().toStdString();
}

// What the user copies while our text waits for the window's paste stays
// on the clipboard: the restore puts the earlier text back only over ours.
TEST_F(WaylandDictation, WhatTheUserCopiesBeforeTheRestoreStaysOnTheClipboard) {
  bind_commands();
  run_to_end({"sh", "-c", "wl-copy earlier"});
  ChildProcess& driver = start_driver();
  ChildProcess& keyboard = start_keyboard();
  ChildProcess& native = start_target(true);
  hold(keyboard, driver, 1);
  ASSERT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  // The restore waits a while after the window's read of our text.
  ASSERT_TRUE(wait_until([&] { return printed(native, "text hello world "); }, 5000))
      << native.stdout_data().toStdString();
  run_to_end({"sh", "-c", "wl-copy meanwhile"});
  // For as long as a restore may take, the user's copy stays.
  EXPECT_FALSE(wait_until([&] { return clipboard() != "meanwhile"; }, ClipboardTextWriter::RESTORE_DEADLINE_MS + 1000))
      << clipboard().toStdString();
}

}  // namespace
}  // namespace pv
