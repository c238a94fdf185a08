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

  explicit PasteScene(int read_late_ms) {
    earlier = x.run({"sh", "-c", "printf earlier | xclip -selection clipboard -i -quiet"});
    target = x.run({FAKES + "/paste_target", "--read-late-ms", QString::number(read_late_ms)});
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
