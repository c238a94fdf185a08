// The user's clipboard after the program quits, on a real headless sway:
// the keeper (a small program of its own, without Qt) offers through data
// control exactly the types and bytes it was given, the clipboard and the
// primary selection, and ends when other clients own both or the
// compositor goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/input/clipboard_keeper.h"
#include "core/input/wayland_text_writer.h"
#include "platform/process.h"
#include "platform/wayland_seat.h"
#include "support/keeper_processes.h"
#include "support/session_child.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::process_ended;
using testing::wait_until;

// 1x1 PNG.
const QByteArray PNG = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

SelectionContents rich() {
  return {{{QStringLiteral("text/html"), "<b>Gr\xc3\xbc\xc3\x9f</b> \xe6\x97\xa5"},
           {QStringLiteral("text/plain;charset=utf-8"), "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
           {QStringLiteral("text/plain"), "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
           {QStringLiteral("image/png"), PNG}}};
}

SelectionContents selected() {
  return {{{QStringLiteral("text/plain;charset=utf-8"), "ausgew\xc3\xa4hlt"}, {QStringLiteral("text/plain"), "ausgew\xc3\xa4hlt"}}};
}

using Which = WaylandSeat::Selection;

class ClipboardKeeperWayland : public testing::KeeperTest {
 protected:
  ClipboardKeeperWayland() : KeeperTest(QStringLiteral(PV_CLIPBOARD_KEEPER_EXE)) {}
  void SetUp() override {
    if (!testing::use_session_display(env)) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
    KeeperTest::SetUp();
  }

  // The user's own connection, and what it reads of a selection once that
  // is offered.
  std::unique_ptr<WaylandSeat> user_seat() {
    std::unique_ptr<WaylandSeat> user = WaylandSeat::connect(false);
    EXPECT_TRUE(user && user->has_data_control());
    return user;
  }
  static std::optional<SelectionContents> offered(WaylandSeat& user, Which which) {
    std::optional<SelectionContents> seen;
    wait_until(
        [&] {
          seen = user.read_selection(which);
          return seen && !seen->empty();
        },
        15000);
    return seen;
  }
  // Both selections are the user's, read from whoever offers them now.
  static void expect_users_selections(WaylandSeat& user) {
    const auto clipboard = offered(user, Which::Clipboard);
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->formats, rich().formats);
    const auto primary = offered(user, Which::Primary);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->formats, selected().formats) << "the primary selection is not kept";
  }

  testing::ScopedEnv env;
};

TEST_F(ClipboardKeeperWayland, ServesTheExactClipboardUntilAnotherClientCopies) {
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), {}});
  ASSERT_TRUE(pid);
  const std::unique_ptr<WaylandSeat> user = WaylandSeat::connect(false);
  ASSERT_TRUE(user && user->has_data_control());
  std::optional<SelectionContents> seen;
  const auto offered = [&] {
    seen = user->read_selection();
    return seen && !seen->empty();
  };
  ASSERT_TRUE(wait_until(offered, 15000));
  EXPECT_EQ(seen->formats, rich().formats);
  testing::expect_small_keeper(*pid);

  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
}

TEST_F(ClipboardKeeperWayland, EndsWhenTheCompositorGoes) {
  // A compositor of its own, to be stopped.
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
  QFile config(runtime.filePath("sway.conf"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("xwayland disable\n");
  config.close();
  QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
  environment.removeIf([](const QString& entry) {
    return entry.startsWith("WAYLAND_DISPLAY=") || entry.startsWith("SWAYSOCK=") || entry.startsWith("DISPLAY=") ||
           entry.startsWith("XDG_RUNTIME_DIR=");
  });
  environment << "XDG_RUNTIME_DIR=" + runtime.path() << "WLR_BACKENDS=headless"
              << "WLR_LIBINPUT_NO_DEVICES=1"
              << "WLR_RENDERER=pixman";
  ChildProcess sway;
  ChildProcess::Options options;
  options.environment = environment;
  sway.start({"sway", "-c", config.fileName()}, options);
  QString socket;
  ASSERT_TRUE(wait_until(
      [&] {
        const QStringList sockets =
            QDir(runtime.path()).entryList({"wayland-*"}, QDir::System).filter(QRegularExpression("^wayland-[0-9]+$"));
        if (!sockets.isEmpty()) socket = runtime.filePath(sockets.front());
        return !socket.isEmpty() || sway.poll().has_value();
      },
      20000));
  ASSERT_FALSE(socket.isEmpty()) << sway.stderr_data().toStdString();
  env.set("WAYLAND_DISPLAY", socket);
  std::unique_ptr<WaylandSeat> user;
  ASSERT_TRUE(wait_until([&] { return (user = WaylandSeat::connect(false)) != nullptr; }, 15000));
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), {}});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto seen = user->read_selection();
        return seen && !seen->empty();
      },
      15000));
  user.reset();
  sway.stop(5.0);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper outlived its compositor";
}

// A clipboard far larger than a pipe holds, so a reader that stops or goes
// away does so mid-transfer.
QByteArray large_text() {
  QByteArray text(4 << 20, Qt::Uninitialized);
  for (qsizetype i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// A paste as the user's programs make one: wl-paste reads the clipboard's
// text as it comes.
void start_paste(ChildProcess& paste) {
  paste.start({"wl-paste", "--no-newline", "--type", "text/plain"});
}
std::optional<QByteArray> pasted(ChildProcess& paste, double seconds) {
  const std::optional<int> status = paste.wait_for(seconds);
  if (status != 0) {
    paste.kill();
    paste.wait_for(5.0);
    return std::nullopt;
  }
  return paste.stdout_data();
}

// A paste cancelled mid-transfer (the reader closes its end) ends that
// transfer only: the keeper serves the next paste whole.
TEST_F(ClipboardKeeperWayland, APasteCancelledMidTransferLeavesTheKeeperServing) {
  const QByteArray text = large_text();
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{{{{QStringLiteral("text/plain"), text}}}, {}});
  ASSERT_TRUE(pid);
  const std::unique_ptr<WaylandSeat> user = user_seat();
  ASSERT_TRUE(user);
  ASSERT_TRUE(offered(*user, Which::Clipboard));
  ChildProcess cancelled;
  start_paste(cancelled);
  ASSERT_TRUE(wait_until([&] { return cancelled.stdout_data().size() >= 65536; }, 10000))
      << cancelled.stderr_data().toStdString();
  cancelled.kill();
  cancelled.wait_for(5.0);
  ChildProcess next;
  start_paste(next);
  const std::optional<QByteArray> bytes = pasted(next, 10.0);
  EXPECT_TRUE(bytes && *bytes == text) << "the next paste got " << (bytes ? bytes->size() : -1) << " bytes";
  EXPECT_FALSE(process_ended(*pid)) << "the keeper died of the cancelled paste";
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
  if (!process_ended(*pid)) ::kill(*pid, SIGKILL);
}

// A reader that stops taking bytes (a program hung mid-paste) holds up no
// other paste, and is let go after a while, so that the keeper still ends
// once the clipboard is another's.
TEST_F(ClipboardKeeperWayland, AStalledReaderHoldsUpNoOtherPasteAndIsLetGo) {
  const QByteArray text = large_text();
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{{{{QStringLiteral("text/plain"), text}}}, {}});
  ASSERT_TRUE(pid);
  const std::unique_ptr<WaylandSeat> user = user_seat();
  ASSERT_TRUE(user);
  ASSERT_TRUE(offered(*user, Which::Clipboard));
  ChildProcess stalled;
  start_paste(stalled);
  ASSERT_TRUE(wait_until([&] { return !stalled.stdout_data().isEmpty(); }, 10000)) << stalled.stderr_data().toStdString();
  stalled.signal_group(SIGSTOP);
  // Well within the time a stalled reader is given.
  ChildProcess other;
  start_paste(other);
  const std::optional<QByteArray> bytes = pasted(other, 3.0);
  EXPECT_TRUE(bytes && *bytes == text) << "the other paste got " << (bytes ? bytes->size() : -1) << " bytes";
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 10000)) << "the stalled reader keeps the keeper";
  stalled.signal_group(SIGCONT);
  stalled.kill();
  stalled.wait_for(5.0);
  if (!process_ended(*pid)) ::kill(*pid, SIGKILL);
}

// The primary selection is what terminals paste with Shift+Insert and what
// the user last selected: it is kept as the clipboard is, and the keeper
// serves on until other clients own both.
TEST_F(ClipboardKeeperWayland, ServesThePrimarySelectionTooUntilBothAreReplaced) {
  const std::unique_ptr<WaylandSeat> user = user_seat();
  ASSERT_TRUE(user);
  if (!user->has_primary_selection()) GTEST_SKIP() << "the compositor offers no primary selection";
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), selected()});
  ASSERT_TRUE(pid);
  ASSERT_NO_FATAL_FAILURE(expect_users_selections(*user));

  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  // Still served: the primary selection is read from the keeper.
  const auto still = user->read_selection(Which::Primary);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->formats, selected().formats);
  EXPECT_FALSE(process_ended(*pid));
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "selected later"}}}, std::nullopt, Which::Primary), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
}

// A dictation into a terminal puts the text on both selections and gives
// the user's back; at quit both are handed to the keeper, so that both are
// still the user's once the program is gone.
TEST_F(ClipboardKeeperWayland, AtQuitTheWriterHandsOnTheUsersClipboardAndPrimarySelection) {
  std::unique_ptr<WaylandSeat> user = user_seat();
  ASSERT_TRUE(user);
  if (!user->has_primary_selection()) GTEST_SKIP() << "the compositor offers no primary selection";
  ASSERT_NE(user->set_selection(rich()), 0u);
  ASSERT_NE(user->set_selection(selected(), std::nullopt, Which::Primary), 0u);
  {
    WaylandTextWriter::Parts parts;
    parts.seat = WaylandSeat::connect();
    ASSERT_TRUE(parts.seat && parts.seat->has_virtual_keyboard());
    WaylandTextWriter writer(std::move(parts));
    // No window has the focus: the chord is Shift+Insert, which takes both.
    ASSERT_TRUE(writer.write_text(QStringLiteral("dictated"))) << writer.last_failure().toStdString();
    const auto ours = user->read_selection(Which::Primary);
    ASSERT_TRUE(ours);
    ASSERT_FALSE(ours->formats.empty());
    EXPECT_EQ(ours->formats.front().second, "dictated ");
    EXPECT_TRUE(writer.keep_user_clipboard());
  }
  // The program's connection is gone: what the user reads is the keeper's.
  ASSERT_NO_FATAL_FAILURE(expect_users_selections(*user));
  // Let the keeper go.
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "selected later"}}}, std::nullopt, Which::Primary), 0u);
}

}  // namespace
}  // namespace pv
