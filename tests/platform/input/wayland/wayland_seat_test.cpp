// Our compositor connection when the compositor stops answering: a real
// headless sway stopped with SIGSTOP (tests/support/sway_launch.sh), and a
// silent socket that takes the connection and never replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "platform/process.h"
#include "platform/wayland_seat.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

constexpr unsigned KEY_LEFTSHIFT = 42;

SelectionContents text(const QByteArray& bytes) { return {{{QStringLiteral("text/plain;charset=utf-8"), bytes}}}; }

// sway's process id, from the name of its IPC socket (sway-ipc.UID.PID.sock).
pid_t sway_pid() {
  const QStringList parts = QFileInfo(qEnvironmentVariable("SWAYSOCK")).fileName().split('.');
  return parts.size() >= 4 ? parts[2].toInt() : 0;
}

char process_state(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return '?';
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
}

// Runs step on a thread of its own; true when it ended within timeout_ms.
// Otherwise release() is called so that the thread can still be joined.
bool ends_in_time(const std::function<void()>& step, int timeout_ms, const std::function<void()>& release) {
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    step();
    ended = true;
  });
  const bool in_time = wait_until([&] { return ended.load(); }, timeout_ms);
  if (!in_time) release();
  runner.join();
  return in_time;
}

// Our connection to the headless sway of tests/support/sway_launch.sh.
class SwaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("PV_SESSION_RUNTIME_DIR")) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
    // The test's own runtime folder is not the session's: name the socket in full.
    _display = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", qgetenv("PV_SESSION_RUNTIME_DIR") + '/' + _display);
  }
  void TearDown() override {
    if (!_display.isEmpty()) qputenv("WAYLAND_DISPLAY", _display);
  }
  // What another client runs: wl-paste or wl-copy with these arguments.
  static QByteArray run(const QStringList& argv) {
    ChildProcess child;
    child.start(argv);
    child.wait_for(10);
    return child.stdout_data();
  }
  // The selection as another client sees it.
  static QByteArray clipboard() { return run({"wl-paste", "--no-newline"}); }
  static QByteArray primary() { return run({"wl-paste", "--primary", "--no-newline"}); }

  QByteArray _display;
};

class StoppedCompositor : public SwaySession {
 protected:
  void SetUp() override {
    SwaySession::SetUp();
    if (IsSkipped()) return;
    _sway = sway_pid();
    ASSERT_GT(_sway, 0) << qPrintable(qEnvironmentVariable("SWAYSOCK"));
  }
  void TearDown() override {
    resume();
    SwaySession::TearDown();
  }

  void stop() {
    ASSERT_EQ(::kill(_sway, SIGSTOP), 0);
    _stopped = true;
    ASSERT_TRUE(wait_until([&] { return process_state(_sway) == 'T'; }, 5000));
  }
  void resume() {
    if (_stopped) ::kill(_sway, SIGCONT);
    _stopped = false;
  }

  pid_t _sway = 0;
  bool _stopped = false;
};

// Where the desktop names no window, the text goes on both selections for
// Shift+Insert: each is set, read and given up apart from the other.
TEST_F(SwaySession, ThePrimarySelectionIsSetReadAndGivenBackApartFromTheClipboard) {
  using Which = WaylandSeat::Selection;
  std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect();
  ASSERT_TRUE(seat && seat->has_primary_selection());
  run({"wl-copy", "--primary", "user selected"});
  ASSERT_TRUE(wait_until([&] { return primary() == "user selected"; }, 5000));
  const std::optional<SelectionContents> user = seat->read_selection(Which::Primary);
  ASSERT_TRUE(user && !user->empty());
  EXPECT_EQ(user->formats.front().second, "user selected");

  const std::uint64_t on_clipboard = seat->set_selection(text("dictated"));
  const std::uint64_t on_primary = seat->set_selection(text("dictated too"), std::nullopt, Which::Primary);
  ASSERT_NE(on_clipboard, 0u);
  ASSERT_NE(on_primary, 0u);
  EXPECT_EQ(clipboard(), "dictated");
  EXPECT_EQ(primary(), "dictated too");
  EXPECT_TRUE(seat->last_read(on_primary)) << "a terminal's read of the primary selection is seen";
  EXPECT_TRUE(seat->owns_selection(on_clipboard) && seat->owns_selection(on_primary));

  // The user's selection back; the clipboard stays ours.
  ASSERT_NE(seat->set_selection(*user, std::nullopt, Which::Primary), 0u);
  EXPECT_EQ(primary(), "user selected");
  EXPECT_FALSE(seat->owns_selection(on_primary));
  EXPECT_TRUE(seat->owns_selection(on_clipboard));
  EXPECT_EQ(clipboard(), "dictated");

  // Another client's selection ends our offer of that selection only.
  run({"wl-copy", "--primary", "selected later"});
  EXPECT_TRUE(wait_until([&] { return primary() == "selected later"; }, 5000));
  EXPECT_TRUE(seat->owns_selection(on_clipboard));
  // Cleared, the primary selection is nobody's; the clipboard is kept.
  ASSERT_NE(seat->set_selection({}, std::nullopt, Which::Primary), 0u);
  EXPECT_TRUE(primary().isEmpty());
  EXPECT_EQ(clipboard(), "dictated");
}

// A user's clipboard far larger than any pipe (a copied log of 100 MiB in
// every text type wl-copy offers) is read whole and held once, and served
// back in pieces: a reader that takes its time gets every byte, and the
// seat answers meanwhile. The type is given: Debian 13's libmagic takes a
// run of one letter for tape data, and wl-copy would offer only that.
TEST_F(SwaySession, ALargeSelectionIsReadWholeHeldOnceAndServedToASlowReader) {
  std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect();
  ASSERT_TRUE(seat && seat->has_data_control());
  QTemporaryDir dir;
  const QString copied = dir.filePath(QStringLiteral("copied"));
  {
    QFile file(copied);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray mib(1024 * 1024, 'L');
    for (int i = 0; i < 100; ++i) ASSERT_EQ(file.write(mib), mib.size());
  }
  ChildProcess owner;
  owner.start({"sh", "-c", QStringLiteral("exec wl-copy --foreground --type text/plain < '%1'").arg(copied)});
  ASSERT_TRUE(wait_until([&] { return run({"wl-paste", "--list-types"}).contains("text/plain"); }, 5000));
  const std::optional<SelectionContents> user = seat->read_selection();
  ASSERT_TRUE(user && user->formats.size() >= 2) << "the large clipboard was not read";
  for (const auto& [format, bytes] : user->formats) {
    SCOPED_TRACE(format.toStdString());
    EXPECT_EQ(bytes.size(), 100 * 1024 * 1024);
    EXPECT_EQ(bytes.constData(), user->formats.front().second.constData()) << "the same text held again";
  }
  owner.terminate();

  const std::uint64_t token = seat->set_selection(*user);
  ASSERT_NE(token, 0u);
  // The reader waits before it reads, longer than any one write may wait.
  const QString received = dir.filePath(QStringLiteral("received"));
  ChildProcess reader;
  reader.start({"sh", "-c", QStringLiteral("wl-paste --no-newline | { sleep 3; cat > '%1'; }").arg(received)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(seat->owns_selection(token));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500))
      << "the seat was held up by a reader";
  reader.wait_for(30);
  EXPECT_EQ(QFileInfo(received).size(), 100 * 1024 * 1024) << "the reader did not get every byte";
}

// A reader that goes away mid-transfer (a paste that timed out, a watcher
// piped into `head`) ends that transfer; the program and its offer stay.
TEST_F(SwaySession, AReaderThatGoesAwayMidTransferLeavesTheOfferServed) {
  std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect();
  ASSERT_TRUE(seat && seat->has_data_control());
  // Far more than a pipe holds, so the write is still going when head quits.
  const QByteArray big(4 * 1024 * 1024, 'x');
  const std::uint64_t token = seat->set_selection(text(big));
  ASSERT_NE(token, 0u);
  EXPECT_EQ(run({"sh", "-c", "wl-paste --no-newline | head -c 5"}), "xxxxx");
  EXPECT_TRUE(seat->owns_selection(token));
  EXPECT_EQ(clipboard().size(), big.size()) << "the offer was not served whole after a reader went away";
}

TEST_F(StoppedCompositor, QuitEndsInTimeWhileTheConnectionThreadWaitsForAnAnswer) {
  std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect();
  ASSERT_TRUE(seat && seat->has_virtual_keyboard());
  stop();
  // The connection thread now waits in the round trip of this key.
  EXPECT_FALSE(seat->send_key(KEY_LEFTSHIFT, false));
  EXPECT_TRUE(ends_in_time([&] { seat.reset(); }, WaylandSeat::CALL_TIMEOUT_MS + 1000, [&] { resume(); }))
      << "the connection thread was not joined while the compositor was stopped";
}

// The writer that gave up on its selection reports failure; the selection
// must then be left as it was, whether the work was still queued or already
// sent when its caller went.
TEST_F(StoppedCompositor, ASelectionItsCallerGaveUpOnDoesNotStayTheClipboard) {
  std::unique_ptr<WaylandSeat> owner = WaylandSeat::connect();
  ASSERT_TRUE(owner && owner->has_data_control());
  struct Case {
    const char* name;
    bool queued;  // behind two calls that wait for the compositor
  };
  for (const Case& c : {Case{"queued behind stalled calls", true}, Case{"sent, then given up", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(owner->set_selection(text("earlier")), 0u);
    std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect();
    ASSERT_TRUE(seat && seat->has_virtual_keyboard());
    ASSERT_EQ(clipboard(), "earlier");
    stop();
    std::vector<std::thread> stalled;
    if (c.queued) {
      std::atomic<int> started{0};
      for (int i = 0; i < 2; ++i)
        stalled.emplace_back([&] {
          ++started;
          seat->send_key(KEY_LEFTSHIFT, false);
        });
      ASSERT_TRUE(wait_until([&] { return started == 2; }, 5000));
    }
    EXPECT_EQ(seat->set_selection(text("dictated"), text("earlier")), 0u);
    resume();
    for (auto& t : stalled) t.join();
    // A key's round trip answers once all that came before has been done.
    ASSERT_TRUE(wait_until([&] { return seat->send_key(KEY_LEFTSHIFT, false); }, 10000));
    EXPECT_EQ(clipboard(), "earlier");
  }
}

// A compositor that takes the connection and never answers: the connection
// is given up within its bound rather than holding the caller for ever.
TEST(SilentCompositor, ConnectingGivesUpWithinItsBound) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QByteArray path = QFile::encodeName(folder.filePath("wayland-silent"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(static_cast<size_t>(path.size()), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const QByteArray display = qgetenv("WAYLAND_DISPLAY");
  qputenv("WAYLAND_DISPLAY", path);

  std::atomic<int> accepted{-1};
  std::thread acceptor([&] { accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  std::unique_ptr<WaylandSeat> seat;
  const bool in_time = ends_in_time([&] { seat = WaylandSeat::connect(); }, WaylandSeat::CALL_TIMEOUT_MS + 2000, [&] {
    // Hanging up lets the connection fail, so the test ends.
    wait_until([&] { return accepted.load() >= 0; }, 5000);
    if (accepted >= 0) ::shutdown(accepted, SHUT_RDWR);
  });
  acceptor.join();
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
  qputenv("WAYLAND_DISPLAY", display);
  EXPECT_TRUE(in_time) << "connect() waited for ever on a compositor that never answers";
  EXPECT_EQ(seat, nullptr);
}

}  // namespace
}  // namespace pv
