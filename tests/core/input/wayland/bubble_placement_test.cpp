// The dictation bubble on a Wayland desktop with XWayland: it must neither
// take the keyboard focus from the native window the user dictates into
// nor be placed by the compositor. A headless sway (tests/support/
// sway_launch.sh) with a Qt-on-Wayland window focused, the real overlay in
// the bubble_driver, keys from a long-lived virtual keyboard.
#include <gtest/gtest.h>

#include <QRect>
#include <QRegularExpression>

#include "core/common/json.h"
#include "platform/process.h"
#include "support/session_child.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::start_session_child;
using testing::stop_session_children;
using testing::wait_until;

const QString FAKES = QStringLiteral(PV_FAKES_DIR);
const QRect OUTPUT(0, 0, 1280, 800);  // sway_launch.sh's HEADLESS-1
const QByteArray OPACITY_WARNING = "does not support setting window opacity";

QByteArray line_after(const ChildProcess& child, const QByteArray& prefix) {
  for (const QByteArray& line : child.stdout_data().split('\n'))
    if (line.startsWith(prefix)) return line.mid(prefix.size());
  return {};
}

// Every node of sway's tree, floating ones included.
void collect(const Json& node, std::vector<Json>& out) {
  out.push_back(node);
  for (const char* key : {"nodes", "floating_nodes"})
    if (auto it = node.find(key); it != node.end() && it->is_array())
      for (const Json& child : *it) collect(child, out);
}

class BubbleUnderSway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("PV_SESSION_RUNTIME_DIR")) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
  }
  void TearDown() override {
    stop_session_children(children);
  }

  // The program picks its own window platform on this session.
  ChildProcess& run(const QStringList& argv) { return start_session_child(children, argv, {"QT_QPA_PLATFORM"}); }
  QByteArray run_to_end(const QStringList& argv) {
    ChildProcess& child = run(argv);
    child.close_stdin();
    child.wait_for(10);
    return child.stdout_data();
  }
  std::vector<Json> sway_windows() {
    std::vector<Json> nodes;
    collect(Json::parse(run_to_end({"swaymsg", "-r", "-t", "get_tree"}).toStdString(), nullptr, false), nodes);
    std::vector<Json> windows;
    for (const Json& node : nodes)
      if (node.value("pid", 0) > 0) windows.push_back(node);
    return windows;
  }
  // The pid of the window sway gives the keyboard to; 0 for none.
  int focused_pid() {
    for (const Json& window : sway_windows())
      if (window.value("focused", false)) return window.value("pid", 0);
    return 0;
  }
  bool managed_by_sway(pid_t pid) {
    for (const Json& window : sway_windows())
      if (window.value("pid", 0) == pid) return true;
    return false;
  }
  // The X window's place on the XWayland screen, empty while it is unmapped.
  QRect x_window(const QByteArray& id) {
    const QString info = QString::fromUtf8(run_to_end({"xwininfo", "-id", QString::fromLatin1(id)}));
    if (!info.contains(QStringLiteral("Map State: IsViewable"))) return {};
    const auto number = [&](const char* label) {
      const auto match = QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)")).match(info);
      return match.hasMatch() ? match.captured(1).toInt() : -100000;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
  }
  // Near the bottom centre of the output and wholly on it.
  static bool in_place(const QRect& r) {
    return !r.isEmpty() && OUTPUT.contains(r) && std::abs(r.center().x() - OUTPUT.center().x()) <= 2 &&
           OUTPUT.bottom() - r.bottom() <= 80;
  }
  // One key of the virtual keyboard, down and up.
  void press(ChildProcess& keyboard, int code) {
    const qsizetype before = keyboard.stdout_data().count("done");
    keyboard.write_stdin(QByteArray("down ") + QByteArray::number(code) + "\nup " + QByteArray::number(code) + "\n");
    ASSERT_TRUE(wait_until([&] { return keyboard.stdout_data().count("done") >= before + 2; }, 5000));
  }

  std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(BubbleUnderSway, TheBubbleSitsAtTheBottomCentreAndLeavesTheFocusWithTheNativeWindow) {
  ChildProcess& keyboard = run({FAKES + "/virtual_keyboard"});
  ASSERT_TRUE(wait_until([&] { return keyboard.stdout_data().split('\n').contains("ready"); }, 10000))
      << keyboard.stderr_data().toStdString();
  ChildProcess& target = run({FAKES + "/paste_target", "--wayland"});
  ASSERT_TRUE(wait_until([&] { return !line_after(target, "window ").isEmpty(); }, 15000))
      << target.stderr_data().toStdString();
  ASSERT_TRUE(wait_until([&] { return focused_pid() == target.pid(); }, 10000));
  const auto typed = [&](const QByteArray& text) {
    return wait_until([&] { return target.stdout_data().split('\n').contains("text " + text); }, 5000);
  };
  press(keyboard, 30);  // a
  ASSERT_TRUE(typed("a")) << target.stdout_data().toStdString();

  ChildProcess& bubble = run({FAKES + "/bubble_driver"});
  ASSERT_TRUE(wait_until([&] { return !line_after(bubble, "window ").isEmpty(); }, 15000))
      << bubble.stderr_data().toStdString();
  EXPECT_EQ(line_after(bubble, "platform "), "xcb");
  // The choice is ours alone: programs we open choose their own.
  EXPECT_EQ(line_after(bubble, "platform variable "), "unset");
  const QByteArray id = line_after(bubble, "window ");
  ASSERT_NE(id, "0");

  struct Step {
    const char* command;  // nullptr: the idle bubble it starts with
    QByteArray key_text;  // what the focused window holds after one more key
    int key;
    bool panel;  // the result card, wider than the bubble
  };
  const Step steps[] = {
      {nullptr, "ab", 48, false}, {"record", "abc", 46, false}, {"result hello there", "abcd", 32, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command ? step.command : "idle");
    if (step.command) bubble.write_stdin(QByteArray(step.command) + "\n");
    QRect placed;
    EXPECT_TRUE(wait_until(
        [&] {
          placed = x_window(id);
          return in_place(placed) && (placed.width() > placed.height() * 2) == step.panel;
        },
        10000))
        << "the bubble is at " << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
    EXPECT_FALSE(managed_by_sway(bubble.pid())) << "sway manages the bubble as a window of its own";
    EXPECT_EQ(focused_pid(), target.pid()) << "the bubble took the focus";
    press(keyboard, step.key);
    EXPECT_TRUE(typed(step.key_text)) << target.stdout_data().toStdString();
  }
  EXPECT_FALSE(bubble.stderr_data().contains(OPACITY_WARNING)) << bubble.stderr_data().toStdString();
}

}  // namespace
}  // namespace pv
