// Dictation on a real Wayland desktop: a headless sway with XWayland
// (tests/support/sway_launch.sh), a long-lived virtual keyboard holding the
// hotkey, the real xdg-desktop-portal frontend over a stand-in backend
// driven by sway's key bindings, and the program's input layer in the
// wayland_dictation_driver. Targets: a Qt window on Wayland, foot, and a Qt
// window on XWayland.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "core/common/json.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

const QString FAKES = QStringLiteral(PV_FAKES_DIR);
const QString PARLOVANCE = QStringLiteral(PV_PARLOVANCE_EXE);
const QString PORTAL_FRONTEND = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const char* const HOLD_CTRL_SPACE = "hold 1500 29 57\n";  // evdev Ctrl, Space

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
    for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->stop(2.0);
  }

  ChildProcess& run(const QStringList& argv, const QStringList& extra_env = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The session's programs (sway's bindings among them) share its runtime folder.
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("PV_SESSION_RUNTIME_DIR"));
    for (const QString& entry : extra_env) {
      const qsizetype eq = entry.indexOf('=');
      env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    ChildProcess::Options options;
    options.environment = env.toStringList();
    options.stdin_pipe = true;
    children.push_back(std::make_unique<ChildProcess>());
    children.back()->start(argv, options);
    return *children.back();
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
  void start_portal() {
    QDir(folder.path()).mkpath("portals");
    QFile file(folder.filePath("portals/pvtest.portal"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pvtest\n"
               "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pvtest\n");
    file.close();
    backend = &run({FAKES + "/shortcuts_portal_backend"});
    ASSERT_TRUE(wait_until([&] { return printed(*backend, "ready"); }, 10000)) << backend->stderr_data().toStdString();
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
  }
  void bind_commands() {
    swaymsg({"bindsym", "Ctrl+space", "exec " + PARLOVANCE + " dictate --press"});
    swaymsg({"bindsym", "--release", "Ctrl+space", "exec " + PARLOVANCE + " dictate --release"});
  }
  ChildProcess& start_driver(const QStringList& extra_env = {}) {
    // The program of a source build answers under the development instance's
    // names; the driver must be the instance its commands find.
    ChildProcess& d = run({FAKES + "/wayland_dictation_driver", "hello world"},
                          QStringList{"PARLOVANCE_DEV_INSTANCE=1"} + extra_env);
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
  // Holds Ctrl+Space and waits for the driver's answer to that dictation.
  void hold(ChildProcess& keyboard, ChildProcess& driver, int dictation) {
    const qsizetype before = driver.stdout_data().count("typed ");
    keyboard.write_stdin(HOLD_CTRL_SPACE);
    ASSERT_TRUE(wait_until([&] { return driver.stdout_data().count("typed ") > before; }, 20000))
        << "dictation " << dictation << ": " << driver.stdout_data().toStdString() << driver.stderr_data().toStdString();
  }

  QTemporaryDir folder;
  std::vector<std::unique_ptr<ChildProcess>> children;
  ChildProcess* backend = nullptr;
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
  EXPECT_TRUE(printed(*backend, "activated press_to_talk") && printed(*backend, "deactivated press_to_talk"));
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

TEST_F(WaylandDictation, TheDesktopsBindingHoldsThroughOurCommandsAndTypesIntoFoot) {
  bind_commands();
  ChildProcess& driver = start_driver();
  EXPECT_EQ(roads(driver).value("hotkey_road", ""), "desktop_binding");
  ChildProcess& keyboard = start_keyboard();
  const QString out = folder.filePath("foot.out");
  run({"foot", "--", "sh", "-c", "stty -icanon -echo; printf ready > \"$0.ready\"; exec cat > \"$0\"", out});
  ASSERT_TRUE(wait_until([&] { return QFile::exists(out + ".ready"); }, 15000));
  hold(keyboard, driver, 1);
  EXPECT_TRUE(printed(driver, "started") && printed(driver, "stopped")) << driver.stdout_data().toStdString();
  EXPECT_TRUE(printed(driver, "typed 1")) << driver.stdout_data().toStdString();
  auto typed = [&] {
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  // foot pastes on Ctrl+Shift+V; Ctrl+V would have typed a control character.
  EXPECT_TRUE(wait_until([&] { return typed() == "hello world "; }, 5000)) << typed().toStdString();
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

}  // namespace
}  // namespace pv
