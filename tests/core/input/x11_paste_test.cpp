// The paste road on a private X server: the clipboard writer (in a driver
// process on xcb) pastes into the paste_target stand-in through the real
// clipboard and XTest, then the earlier clipboard comes back.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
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

// A terminal pastes on Ctrl+Shift+V: the dictated text reaches the prompt.
// xterm binds no key to the clipboard by itself, so it gets the binding the
// other terminals ship with.
TEST(X11Paste, TextReachesATerminalsPrompt) {
  if (!QFileInfo::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
  QTemporaryDir dir;
  const QString out = dir.path() + "/line";
  XvfbServer x;
  auto term = x.run({"xterm", "-geometry", "60x5+0+0", "-xrm",
                     "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)", "-e", "sh",
                     "-c", "echo ready; IFS= read -r line; printf %s \"$line\" > '" + out + "'"});
  auto xdotool = [&](const QStringList& args) {
    auto child = x.run(QStringList{"xdotool"} + args);
    child->close_stdin();
    child->wait_for(10);
    return child->stdout_data().trimmed();
  };
  QByteArray window;
  ASSERT_TRUE(wait_until([&] { return !(window = xdotool({"search", "--class", "XTerm"})).isEmpty(); }, 15000));
  x.set_active_window(window.split('\n').constFirst().toULongLong());
  xdotool({"mousemove", "20", "20"});
  auto driver = x.run({FAKES + "/paste_driver"});
  ASSERT_TRUE(wait_until([&] { return printed(*driver, "ready"); }, 15000)) << driver->stderr_data().toStdString();
  driver->write_stdin("dictated words\n");
  ASSERT_TRUE(wait_until([&] { return printed(*driver, "written 1"); }, 10000));
  // The line ends once the text is in: Return after the paste was read.
  ASSERT_TRUE(wait_until([&] { return printed(*driver, "restored"); }, 10000));
  xdotool({"key", "Return"});
  QFile file(out);
  ASSERT_TRUE(wait_until([&] { return file.exists(); }, 10000));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "dictated words ");
  driver->stop(2.0);
  term->stop(2.0);
}

TEST(X11Paste, WithoutADisplayThereIsNoFocusAndThePasteFails) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  set_desktop_windows(nullptr);
  EXPECT_FALSE(focused_input::has_focused_editable_input());
}

}  // namespace
}  // namespace pv
