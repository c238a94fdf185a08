// The focused application's keys with a desktop-windows double; the
// application's own widgets on the offscreen platform.
#include "core/input/focused_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop_windows.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop's windows. The fields are atomic because a worker thread may still be
// reading them inside a class query while the test sets new values.
struct FakeWindows : DesktopWindows {
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::int64_t> pid{4242};
  // Zero means the focus stays where it is, since window_class switches only on a non-zero value.
  std::atomic<std::uint64_t> switch_to{0};  // the active window after a class read
  std::atomic<int> class_delay_ms{0};
  std::uint64_t active_window() override { return active; }
  // A window that has lost the focus has no process here, apart from window 9. After a switch from
  // 7 to 8, asking for 7 gives 0.
  std::int64_t window_pid(std::uint64_t w) override { return w == active || w == 9 ? pid.load() : 0; }
  QString window_class(std::uint64_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(class_delay_ms.load()));
    // The switch happens before the class is returned, so the caller holds the class of one window
    // while another is already active.
    if (switch_to) active = switch_to.load();
    return QStringLiteral("Editor");
  }
  // The test's own process resolves to its real binary, which lets own widgets be recognised; 4242
  // is the foreign editor, and other processes have no path.
  QString process_executable(std::int64_t p) override {
    if (p == ::getpid()) return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return p == 4242 ? QStringLiteral("/opt/editor/bin/editor") : QString();
  }
};

class FocusedInputTest : public ::testing::Test {
 protected:
  void SetUp() override { set_desktop_windows(windows); }
  // Stopping comes first, while the double is still installed, because a test may leave a question
  // running on the worker.
  void TearDown() override {
    focused_input::stop_focused_input();
    set_desktop_windows(nullptr);
  }
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
};

TEST_F(FocusedInputTest, AnotherApplicationCountsAsEditableWithItsProcessAndClassKeys) {
  EXPECT_TRUE(focused_input::focused_application_keys().empty());  // no active window
  windows->active = 7;
  // The window class is spelt "Editor", yet the key is expected in lower case.
  EXPECT_EQ(focused_input::focused_application_keys(),
            (focused_input::Keys{"app:editor", "exe:/opt/editor/bin/editor"}));
  EXPECT_TRUE(focused_input::has_focused_editable_input());
  // Without a process there are no keys at all, not even the one from the window class, which is
  // still available.
  windows->pid = 0;
  EXPECT_TRUE(focused_input::focused_application_keys().empty());
}

TEST_F(FocusedInputTest, AFocusChangeDuringTheQuestionGivesNothing) {
  windows->active = 7;
  // Window 7 is asked about, and reading its class moves the focus to 8. Keys gathered across the
  // switch could belong to either window, so the answer must be empty.
  windows->switch_to = 8;
  EXPECT_TRUE(focused_input::focused_application_keys().empty());
}

TEST_F(FocusedInputTest, ASlowAnswerIsGivenUpAfterTheTimeoutAndTheQueueHoldsOneQuestion) {
  windows->active = 7;
  // Longer than two waits of up to 1200 ms, so the worker is still in the first class read when
  // the third question comes.
  windows->class_delay_ms = 2500;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(focused_input::focused_application_keys().empty());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the caller did wait for an answer, the upper one that it gave up
  // long before the 2500 ms read ended.
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1200ms);
  // The worker is still busy: the next question waits in the queue and is
  // given up in turn; while it stays queued a third finds the queue full.
  EXPECT_TRUE(focused_input::focused_application_keys().empty());
  const auto third_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(focused_input::focused_application_keys().empty());
  // Below the 450 ms minimum of a full wait, so the third question was turned away without
  // waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - third_started, 300ms);
}

TEST_F(FocusedInputTest, OwnWidgetsAnswerFromQtFocus) {
  struct Case {
    const char* name;
    std::function<QWidget*(QWidget* parent)> make;
    bool editable;
  };
  const std::vector<Case> cases = {
      {"plain text edit", [](QWidget* p) { return new QPlainTextEdit(p); }, true},
      {"line edit", [](QWidget* p) { return new QLineEdit(p); }, true},
      {"password",
       [](QWidget* p) {
         auto* e = new QLineEdit(p);
         e->setEchoMode(QLineEdit::Password);
         return e;
       },
       false},
      {"read-only",
       [](QWidget* p) {
         auto* e = new QPlainTextEdit(p);
         e->setReadOnly(true);
         return e;
       },
       false},
      {"button", [](QWidget* p) { return new QPushButton(p); }, false},
  };
  for (const auto& c : cases) {
    QWidget window;
    QWidget* field = c.make(&window);
    window.show();
    window.activateWindow();
    field->setFocus();
    // Focus arrives through the event loop, so up to 50 rounds are processed. The assertion after
    // it stops the test if the field still has no focus.
    for (int i = 0; i < 50 && QApplication::focusWidget() != field; ++i) QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field) << c.name;
    // The double has to report the real window id and this process, or the question would be
    // treated as one about another application.
    windows->active = window.winId();
    windows->pid = ::getpid();
    const auto keys = focused_input::focused_application_keys();
    EXPECT_EQ(!keys.empty(), c.editable) << c.name;
    if (c.editable) {
      EXPECT_EQ(*keys.begin(), "exe:" + QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
      // From another thread the own-window answer is empty.
      focused_input::Keys other;
      // Qt widgets belong to the GUI thread, so a call from elsewhere must not consult them.
      // Joining at once keeps window and other alive for the thread.
      std::thread([&] { other = focused_input::_own_focused_application_keys(window.winId()); }).join();
      EXPECT_TRUE(other.empty());
    }
  }
}

}  // namespace
}  // namespace pv
