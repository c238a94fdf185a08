// The paste road on a private X server: the clipboard writer (in a driver
// process on xcb) pastes into the paste_target stand-in through the real
// clipboard and XTest, then the earlier clipboard comes back.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/input/focused_input.h"
#include "platform/desktop_windows.h"
#include "support/private_bus.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

namespace pv {
namespace {

using testing::wait_until;
using testing::XvfbServer;

const QString FAKES = QStringLiteral(PV_FAKES_DIR);

QString line_after(const ChildProcess& child, const QByteArray& prefix) {
  for (const QByteArray& line : child.stdout_data().split('\n'))
    if (line.startsWith(prefix)) return QString::fromUtf8(line.mid(prefix.size()));
  return {};
}

bool printed(const ChildProcess& child, const QByteArray& line) {
  return child.stdout_data().split('\n').contains(line);
}

struct PasteScene {
  XvfbServer x;
  std::unique_ptr<ChildProcess> earlier;
  std::unique_ptr<ChildProcess> target;
  std::unique_ptr<ChildProcess> driver;
  std::uint64_t window = 0;

  explicit PasteScene(int read_late_ms, const QStringList& target_options = {}) {
    earlier = x.run({"sh", "-c", "printf earlier | xclip -selection clipboard -i -quiet"});
    target = x.run(QStringList{FAKES + "/paste_target", "--read-late-ms", QString::number(read_late_ms)} +
                   target_options);
    EXPECT_TRUE(wait_until([&] { return !line_after(*target, "window ").isEmpty(); }, 15000))
        << target->stderr_data().toStdString();
    window = line_after(*target, "window ").toULongLong();
    x.set_active_window(window);
    driver = x.run({FAKES + "/paste_driver"});
    EXPECT_TRUE(wait_until([&] { return printed(*driver, "ready"); }, 15000)) << driver->stderr_data().toStdString();
  }
  ~PasteScene() {
    for (auto* child : {driver.get(), target.get(), earlier.get()})
      if (child) child->stop(2.0);
  }
  QByteArray clipboard() const {
    auto reader = x.run({"xclip", "-o", "-selection", "clipboard"});
    reader->close_stdin();
    reader->wait_for(10);
    return reader->stdout_data();
  }
};

TEST(X11Paste, TextReachesTheTargetAndTheEarlierClipboardComesBack) {
  for (int late_ms : {0, 1000}) {
    PasteScene scene(late_ms);
    ASSERT_TRUE(wait_until([&] { return scene.clipboard() == "earlier"; }, 10000));
    scene.driver->write_stdin("hello world\n");
    ASSERT_TRUE(wait_until([&] { return printed(*scene.driver, "written 1"); }, 10000))
        << scene.driver->stdout_data().toStdString();
    ASSERT_TRUE(wait_until([&] { return printed(*scene.driver, "restored"); }, 10000));
    EXPECT_TRUE(wait_until([&] { return printed(*scene.target, "text hello world "); }, 5000))
        << "late " << late_ms << ": " << scene.target->stdout_data().toStdString();
    EXPECT_FALSE(scene.target->stdout_data().contains("text earlier")) << late_ms;
    EXPECT_EQ(scene.clipboard(), "earlier") << late_ms;
  }
}

// A window that takes the chord and asks only which formats the clipboard
// holds took nothing: the write says so, and the clipboard still comes back.
TEST(X11Paste, ATargetThatNeverAsksForTheTextIsNotTyped) {
  PasteScene scene(0, {"--formats-only"});
  ASSERT_TRUE(wait_until([&] { return scene.clipboard() == "earlier"; }, 10000));
  scene.driver->write_stdin("hello world\n");
  ASSERT_TRUE(wait_until([&] { return scene.driver->stdout_data().contains("written "); }, 10000));
  EXPECT_TRUE(wait_until([&] { return scene.target->stdout_data().contains("formats "); }, 5000))
      << scene.target->stdout_data().toStdString();
  EXPECT_TRUE(printed(*scene.driver, "written 0 text_not_read")) << scene.driver->stdout_data().toStdString();
  ASSERT_TRUE(wait_until([&] { return printed(*scene.driver, "restored"); }, 10000));
  EXPECT_EQ(scene.clipboard(), "earlier");
}

// GNOME Terminal (GTK 3 and VTE) asks a new owner's TARGETS as the
// clipboard changes and ignores a paste chord that comes before the answer.
// Three dictations in a row arrive byte for byte, under a window manager as
// on a desktop; its server runs on a bus of the test's own.
TEST(X11Paste, DictationsReachGnomeTerminal) {
  const QString server_exe = QStringLiteral("/usr/libexec/gnome-terminal-server");
  for (const char* tool : {"gnome-terminal", "openbox", "dbus-daemon", "xdotool"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
        << tool << " is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(QFileInfo(server_exe).isExecutable()) << "gnome-terminal-server is not installed";
  QTemporaryDir dir;
  const QString out = dir.path() + "/pasted";
  XvfbServer x;
  auto wm = x.run({"openbox"});
  testing::PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.start()) << bus.log().toStdString();
  const QString app_id = QStringLiteral("org.parlovance.TestTerminal");
  const ChildProcess::Options options =
      bus.child_options({"DISPLAY=" + x.display(), "HOME=" + dir.path(), "GSETTINGS_BACKEND=memory",
                         "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"});
  ChildProcess server;
  server.start({server_exe, "--app-id", app_id}, options);
  auto run = [&](const QStringList& args) {
    auto child = x.run(args);
    child->close_stdin();
    child->wait_for(10);
    return child->stdout_data().trimmed();
  };
  // The client is asked again until the server has its name on the bus.
  QByteArray window;
  QByteArray client_errors;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!(window = run({"xdotool", "search", "--onlyvisible", "--class", "gnome-terminal"})).isEmpty())
          return true;
        ChildProcess client;
        client.start({"gnome-terminal", "--app-id", app_id, "--", "sh", "-c",
                      "stty raw -echo; exec cat > '" + out + "'"},
                     options);
        client.wait_for(10);
        client_errors = client.stderr_data();
        return false;
      },
      30000))
      << server.stderr_data().toStdString() << client_errors.toStdString();
  // Asked again, for each terminal window found each time: a window manager
  // still starting under load drops the first ask, and the window found
  // first may be one the terminal has replaced since.
  QByteArray active;
  ASSERT_TRUE(wait_until(
      [&] {
        window = run({"xdotool", "search", "--onlyvisible", "--class", "gnome-terminal"});
        for (const QByteArray& id : window.split('\n')) {
          if (id.isEmpty()) continue;
          run({"xdotool", "windowactivate", id});
          if ((active = run({"xdotool", "getactivewindow"})) == id) return true;
        }
        return false;
      },
      30000))
      << "terminal windows: " << window.toStdString() << "; active: " << active.toStdString()
      << (wm->poll() ? "; the window manager has ended" : "");
  auto driver = x.run({FAKES + "/paste_driver"});
  ASSERT_TRUE(wait_until([&] { return printed(*driver, "ready"); }, 15000)) << driver->stderr_data().toStdString();
  const QStringList spoken = {"first dictated words", "second one", "and the third"};
  QByteArray expected;
  for (int i = 0; i < spoken.size(); ++i) {
    driver->write_stdin(spoken[i].toUtf8() + "\n");
    expected += spoken[i].toUtf8() + " ";
    ASSERT_TRUE(wait_until([&] { return driver->stdout_data().count("restored") == i + 1; }, 10000))
        << driver->stdout_data().toStdString();
  }
  EXPECT_EQ(driver->stdout_data().count("written 1"), spoken.size()) << driver->stdout_data().toStdString();
  QFile file(out);
  EXPECT_TRUE(wait_until([&] { return file.size() >= expected.size(); }, 5000)) << file.size();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), expected);
  driver->stop(2.0);
  server.stop(2.0);
  wm->stop(2.0);
}

TEST(X11Paste, TheActiveTargetIsEditableWithItsProgramKey) {
  PasteScene scene(0);
  testing::ScopedEnv env;
  env.set("DISPLAY", scene.x.display());
  set_desktop_windows(nullptr);
  const auto keys = focused_input::focused_application_keys();
  focused_input::stop_focused_input();
  const QString program = QFileInfo(FAKES + "/paste_target").canonicalFilePath();
  EXPECT_TRUE(keys.contains("exe:" + program)) << keys.size();
}

// Dictation reaches the prompt of terminals as they come: a stock xterm and
// rxvt-unicode (Shift+Insert, PRIMARY) and one that binds Ctrl+Shift+V to
// the clipboard (an xterm under a terminal's class, bound like those);
// the user's clipboard and PRIMARY selection come back afterwards.
TEST(X11Paste, TextReachesATerminalsPrompt) {
  struct Case {
    const char* name;
    QStringList command;  // followed by -e and the shell
    QString window_class;
  };
  const QString geometry = QStringLiteral("60x5+0+0");
  const Case cases[] = {
      {"stock xterm", {"xterm", "-geometry", geometry}, "XTerm"},
      {"stock rxvt-unicode", {"urxvt", "-geometry", geometry}, "URxvt"},
      {"a terminal bound to Ctrl+Shift+V",
       {"xterm", "-class", "kitty", "-geometry", geometry, "-xrm",
        "*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)"},
       "kitty"},
  };
  for (const Case& c : cases) {
    if (QStandardPaths::findExecutable(c.command.front()).isEmpty()) {
      ADD_FAILURE() << c.command.front().toStdString() << " is not installed (scripts/install-deps.sh installs it)";
      continue;
    }
    QTemporaryDir dir;
    const QString out = dir.path() + "/line";
    XvfbServer x;
    auto earlier = x.run({"sh", "-c", "printf earlier | xclip -selection clipboard -i -quiet"});
    auto earlier_primary = x.run({"sh", "-c", "printf chosen | xclip -selection primary -i -quiet"});
    auto term = x.run(c.command + QStringList{"-e", "sh", "-c",
                                              "echo ready; IFS= read -r line; printf %s \"$line\" > '" + out + "'"});
    auto run = [&](const QStringList& args) {
      auto child = x.run(args);
      child->close_stdin();
      child->wait_for(10);
      return child->stdout_data().trimmed();
    };
    auto selection = [&](const char* which) { return run({"xclip", "-o", "-selection", which}); };
    // Mapped, not only created: keys go to the window under the pointer, and
    // a busy machine can leave a created terminal unmapped for a while.
    QByteArray window;
    ASSERT_TRUE(wait_until(
        [&] {
          return !(window = run({"xdotool", "search", "--onlyvisible", "--class", c.window_class})).isEmpty();
        },
        15000))
        << c.name;
    ASSERT_TRUE(wait_until([&] { return selection("clipboard") == "earlier" && selection("primary") == "chosen"; },
                           10000))
        << c.name;
    x.set_active_window(window.split('\n').constFirst().toULongLong());
    run({"xdotool", "mousemove", "20", "20"});
    auto driver = x.run({FAKES + "/paste_driver"});
    ASSERT_TRUE(wait_until([&] { return printed(*driver, "ready"); }, 15000)) << driver->stderr_data().toStdString();
    driver->write_stdin("dictated words\n");
    ASSERT_TRUE(wait_until([&] { return printed(*driver, "written 1"); }, 10000)) << c.name;
    // The line ends once the text is in: Return after the paste was read.
    ASSERT_TRUE(wait_until([&] { return printed(*driver, "restored"); }, 10000)) << c.name;
    run({"xdotool", "key", "Return"});
    QFile file(out);
    EXPECT_TRUE(wait_until([&] { return file.exists() && file.size() > 0; }, 10000)) << c.name;
    if (file.open(QIODevice::ReadOnly)) {
      EXPECT_EQ(file.readAll(), "dictated words ") << c.name;
    }
    EXPECT_EQ(selection("clipboard"), "earlier") << c.name;
    EXPECT_EQ(selection("primary"), "chosen") << c.name;
    driver->stop(2.0);
    term->stop(2.0);
    earlier->stop(2.0);
    earlier_primary->stop(2.0);
  }
}

TEST(X11Paste, WithoutADisplayThereIsNoFocusAndThePasteFails) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  set_desktop_windows(nullptr);
  EXPECT_FALSE(focused_input::has_focused_editable_input());
}

}  // namespace
}  // namespace pv
