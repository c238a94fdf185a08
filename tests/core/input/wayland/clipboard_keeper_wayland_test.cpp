// The user's clipboard after the program quits, on a real headless sway:
// the keeper (a small program of its own, without Qt) offers through data
// control exactly the types and bytes it was given, the clipboard and the
// primary selection, and ends at the user's next copy into either or when
// the compositor goes.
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

// A large format goes to its reader from the file a piece at a time: the
// keeper's peak stays far below the format's size.
TEST_F(ClipboardKeeperWayland, ServesALargeFormatInPieces) {
  QByteArray large(4 * 1024 * 1024, '\0');
  for (qsizetype i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4093);
  const SelectionContents kept{{{QStringLiteral("text/plain"), "kept"}, {QStringLiteral("image/x-large"), large}}};
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{kept, {}});
  ASSERT_TRUE(pid);
  const std::unique_ptr<WaylandSeat> user = WaylandSeat::connect(false);
  ASSERT_TRUE(user && user->has_data_control());
  const auto seen = offered(*user, Which::Clipboard);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->formats == kept.formats) << "the large format differs";
  testing::expect_small_keeper(*pid);
  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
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

// The keeper serving a clipboard far larger than a pipe holds, so that a
// reader that stops or goes away does so mid-transfer; pastes as the user's
// programs make them, through wl-paste.
class LargeClipboardKeeper : public ClipboardKeeperWayland {
 protected:
  void SetUp() override {
    ClipboardKeeperWayland::SetUp();
    if (IsSkipped()) return;
    text = QByteArray(4 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    pid = clipboard_keeper::start(Road::Wayland, Kept{{{{QStringLiteral("text/plain"), text}}}, {}});
    ASSERT_TRUE(pid);
    user = user_seat();
    ASSERT_TRUE(user);
    ASSERT_TRUE(offered(*user, Which::Clipboard));
  }
  void TearDown() override {
    if (pid && !process_ended(*pid)) ::kill(*pid, SIGKILL);
    ClipboardKeeperWayland::TearDown();
  }
  static void start_paste(ChildProcess& paste) { paste.start({"wl-paste", "--no-newline", "--type", "text/plain"}); }
  // A paste that has taken a pipe's worth.
  static bool paste_under_way(ChildProcess& paste) {
    start_paste(paste);
    return wait_until([&] { return paste.stdout_data().size() >= 65536; }, 10000);
  }
  // A whole paste within seconds: the text it gave.
  void expect_whole_paste(double seconds) {
    ChildProcess paste;
    start_paste(paste);
    const std::optional<int> status = paste.wait_for(seconds);
    if (status != 0) paste.kill();
    EXPECT_EQ(status, 0) << "the paste got " << paste.stdout_data().size() << " bytes";
    EXPECT_TRUE(paste.stdout_data() == text) << "the paste got other bytes";
  }
  bool keeper_ends_once_replaced(int timeout_ms) {
    return user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}) != 0 &&
           wait_until([&] { return process_ended(*pid); }, timeout_ms);
  }

  QByteArray text;
  std::optional<pid_t> pid;
  std::unique_ptr<WaylandSeat> user;
};

// A paste cancelled mid-transfer (the reader closes its end) ends that
// transfer only: the keeper serves the next paste whole.
TEST_F(LargeClipboardKeeper, APasteCancelledMidTransferLeavesTheKeeperServing) {
  ChildProcess cancelled;
  ASSERT_TRUE(paste_under_way(cancelled)) << cancelled.stderr_data().toStdString();
  cancelled.kill();
  cancelled.wait_for(5.0);
  expect_whole_paste(10.0);
  EXPECT_FALSE(process_ended(*pid)) << "the keeper died of the cancelled paste";
  EXPECT_TRUE(keeper_ends_once_replaced(15000));
}

// A reader that stops taking bytes (a program hung mid-paste) holds up no
// other paste, and is let go after a while, so that the keeper still ends
// once the clipboard is another's. It stops with its pipe full in the middle
// of one of the keeper's pieces, where a write that waits would wait for it.
TEST_F(LargeClipboardKeeper, AStalledReaderHoldsUpNoOtherPasteAndIsLetGo) {
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  ASSERT_TRUE(QFile::link(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/tests/support/stalled_pipe_reader.py"),
                          bin.filePath(QStringLiteral("cat"))));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("PATH"), bin.path() + u':' + environment.value(QStringLiteral("PATH")));
  ChildProcess::Options options;
  options.environment = environment.toStringList();
  ChildProcess stalled;
  stalled.start({"wl-paste", "--no-newline", "--type", "text/plain"}, options);
  ASSERT_TRUE(wait_until([&] { return stalled.stdout_data().contains("stalled"); }, 10000))
      << stalled.stderr_data().toStdString();
  // Well within the time a stalled reader is given.
  expect_whole_paste(3.0);
  EXPECT_TRUE(keeper_ends_once_replaced(10000)) << "the stalled reader keeps the keeper";
  stalled.kill();
  stalled.wait_for(5.0);
}

// The primary selection is what terminals paste with Shift+Insert and what
// the user last selected: it is kept as the clipboard is. The user's next
// copy into either selection ends the keeper: what it keeps is no longer
// the user's latest.
TEST_F(ClipboardKeeperWayland, ServesThePrimarySelectionTooAndEndsAtTheNextCopyIntoEither) {
  const std::unique_ptr<WaylandSeat> user = user_seat();
  ASSERT_TRUE(user);
  if (!user->has_primary_selection()) GTEST_SKIP() << "the compositor offers no primary selection";
  for (const Which copied : {Which::Clipboard, Which::Primary}) {
    SCOPED_TRACE(copied == Which::Clipboard ? "clipboard" : "primary");
    const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), selected()});
    ASSERT_TRUE(pid);
    // The last round's copy is the clipboard until the keeper's offer is.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = user->read_selection(Which::Clipboard);
          return now && now->formats == rich().formats;
        },
        15000));
    ASSERT_NO_FATAL_FAILURE(expect_users_selections(*user));
    ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}, std::nullopt, copied), 0u);
    EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
  }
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
