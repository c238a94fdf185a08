// The writer's restore of the user's clipboard on a real headless sway,
// through data control, with the chord's portal and the timers in the
// test's hands.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/input/wayland_text_writer.h"
#include "platform/wayland_seat.h"
#include "support/session_child.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using std::chrono::milliseconds;

std::string plain_text(const std::optional<SelectionContents>& contents) {
  if (!contents) return {};
  for (const auto& [type, bytes] : contents->formats)
    if (type == QStringLiteral("text/plain")) return bytes.toStdString();
  return {};
}

// Waits until the connection reads that text as the selection: news of a
// selection reaches each connection in its own time.
::testing::AssertionResult selection_reads(WaylandSeat& seat, const std::string& wanted) {
  std::string seen;
  if (testing::wait_until([&] { return (seen = plain_text(seat.read_selection())) == wanted; }, 5000))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the selection reads \"" << seen << "\", not \"" << wanted << "\"";
}

class WaylandTextWriterRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::use_session_display(env)) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
  }

  testing::ScopedEnv env;
};

// A clipboard manager reads our text as soon as it is offered, before a
// portal slow to send the chord has sent it: that read is not the paste.
// The user's clipboard comes back only after the target's own read, or at
// the deadline, so a target that reads a while after the chord still
// pastes our text.
TEST_F(WaylandTextWriterRestore, AReadBeforeTheChordIsNotThePaste) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  // The user's other programs: the clipboard manager and the target.
  const std::unique_ptr<WaylandSeat> others = WaylandSeat::connect(false);
  ASSERT_TRUE(others && others->has_data_control());
  ASSERT_NE(others->set_selection({{{QStringLiteral("text/plain"), "earlier"}}}), 0u);
  // The user copied a while before the dictation: by then the program's
  // connection has heard of the copy.
  ASSERT_TRUE(selection_reads(*seat, "earlier"));

  // The test's clock: the real one, moved on by the portal's delay and by
  // every timer the writer sets, run at once.
  milliseconds moved{0};
  std::vector<std::pair<int, std::function<void()>>> timers;
  std::string manager_read;
  WaylandTextWriter::Parts parts;
  parts.seat = seat;
  parts.portal_keyboard = true;
  parts.portal_ready = [] { return QString(); };
  parts.portal_chord = [&](PasteChord) {
    manager_read = plain_text(others->read_selection());
    moved += milliseconds(1000);
    return true;
  };
  parts.now = [&] { return std::chrono::steady_clock::now() + moved; };
  parts.defer = [&](int delay_ms, std::function<void()> callback) { timers.emplace_back(delay_ms, std::move(callback)); };
  parts.hand_on = [](const clipboard_keeper::WaylandOffers&) { return false; };
  WaylandTextWriter writer(std::move(parts));
  auto run_next_timer = [&] {
    auto [delay_ms, callback] = std::move(timers.front());
    timers.erase(timers.begin());
    moved += milliseconds(delay_ms);
    callback();
  };

  ASSERT_TRUE(writer.write_text(QStringLiteral("hello world")));
  EXPECT_EQ(manager_read, "hello world ");
  ASSERT_EQ(timers.size(), 1u);
  run_next_timer();  // the restore's first look, a restore delay after the chord
  EXPECT_TRUE(writer.restore_pending()) << "the manager's read before the chord was taken for the paste";
  EXPECT_EQ(plain_text(others->read_selection()), "hello world ") << "the target pasted the user's clipboard";

  for (int round = 0; round < 50 && !timers.empty(); ++round) run_next_timer();
  EXPECT_FALSE(writer.restore_pending());
  // The other programs hear of the restored selection a moment later: on a
  // busy machine their next read can still meet our withdrawn offer.
  EXPECT_TRUE(selection_reads(*others, "earlier"));
}

std::optional<QByteArray> format_bytes(const std::optional<SelectionContents>& contents, const char* format) {
  if (!contents) return std::nullopt;
  for (const auto& [type, bytes] : contents->formats)
    if (type == QLatin1String(format)) return bytes;
  return std::nullopt;
}

// Clipboard managers pass over an offer marked x-kde-passwordManagerHint
// "secret": our text is, on both selections the chord may paste from, and
// the user's clipboard that comes back is as the user copied it.
TEST_F(WaylandTextWriterRestore, TheDictatedTextIsMarkedSecretAndTheUsersClipboardIsNot) {
  using Which = WaylandSeat::Selection;
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_primary_selection());
  const std::unique_ptr<WaylandSeat> others = WaylandSeat::connect(false);
  ASSERT_TRUE(others && others->has_primary_selection());
  ASSERT_NE(others->set_selection({{{QStringLiteral("text/plain"), "earlier"}}}), 0u);
  ASSERT_TRUE(selection_reads(*seat, "earlier"));

  std::vector<std::function<void()>> timers;
  std::optional<SelectionContents> clipboard_at_chord, primary_at_chord;
  WaylandTextWriter::Parts parts;
  parts.seat = seat;
  parts.portal_keyboard = true;
  parts.portal_ready = [] { return QString(); };
  parts.portal_chord = [&](PasteChord chord) {
    EXPECT_EQ(chord, PasteChord::ShiftInsert) << "no window named: both selections hold the text";
    clipboard_at_chord = others->read_selection();
    primary_at_chord = others->read_selection(Which::Primary);
    return true;
  };
  parts.defer = [&](int, std::function<void()> callback) { timers.push_back(std::move(callback)); };
  parts.hand_on = [](const clipboard_keeper::WaylandOffers&) { return false; };
  WaylandTextWriter writer(std::move(parts));
  ASSERT_TRUE(writer.write_text(QStringLiteral("hello world")));
  for (const auto* at_chord : {&clipboard_at_chord, &primary_at_chord}) {
    EXPECT_EQ(plain_text(*at_chord), "hello world ");
    EXPECT_EQ(format_bytes(*at_chord, "x-kde-passwordManagerHint").value_or("none"), "secret");
  }

  // The restore comes at the deadline at the latest.
  for (int round = 0; round < 100 && writer.restore_pending() && !timers.empty(); ++round) {
    auto callback = std::move(timers.front());
    timers.erase(timers.begin());
    callback();
    if (writer.restore_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(writer.restore_pending());
  ASSERT_TRUE(selection_reads(*others, "earlier"));
  EXPECT_FALSE(format_bytes(others->read_selection(), "x-kde-passwordManagerHint"));
}

// An owner of the user's clipboard that never answers (stopped, hung): the
// text is still pasted, and the write says that the clipboard it could not
// read now holds the dictated text; one that answered says nothing.
TEST_F(WaylandTextWriterRestore, AClipboardThatCouldNotBeReadIsToldAsLost) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  std::vector<std::unique_ptr<ChildProcess>> children;
  testing::start_session_child(children, {"wl-copy", "--foreground", "user text"});
  ASSERT_TRUE(selection_reads(*seat, "user text"));

  std::vector<std::function<void()>> timers;
  WaylandTextWriter::Parts parts;
  parts.seat = seat;
  parts.portal_keyboard = true;
  parts.portal_ready = [] { return QString(); };
  parts.portal_chord = [](PasteChord) { return true; };
  parts.defer = [&](int, std::function<void()> callback) { timers.push_back(std::move(callback)); };
  parts.hand_on = [](const clipboard_keeper::WaylandOffers&) { return false; };
  WaylandTextWriter writer(std::move(parts));
  ASSERT_TRUE(writer.write_text(QStringLiteral("first")));
  EXPECT_TRUE(writer.last_clipboard_loss().empty());
  while (!timers.empty()) {
    auto callback = std::move(timers.front());
    timers.erase(timers.begin());
    callback();
  }
  ASSERT_TRUE(selection_reads(*seat, "user text"));

  // The user copies again, in a program that then hangs.
  ChildProcess& hung = testing::start_session_child(children, {"wl-copy", "--foreground", "copied later"});
  ASSERT_TRUE(selection_reads(*seat, "copied later"));
  ::kill(hung.pid(), SIGSTOP);
  const bool written = writer.write_text(QStringLiteral("second"));
  ::kill(hung.pid(), SIGCONT);
  EXPECT_TRUE(written);
  EXPECT_TRUE(writer.last_clipboard_loss().clipboard_unseen);
}


// A writer whose chord always goes and whose timers the test runs.
struct PortalWriter {
  std::vector<std::function<void()>> timers;
  std::unique_ptr<WaylandTextWriter> writer;
  explicit PortalWriter(std::shared_ptr<WaylandSeat> seat) {
    WaylandTextWriter::Parts parts;
    parts.seat = std::move(seat);
    parts.portal_keyboard = true;
    parts.portal_ready = [] { return QString(); };
    parts.portal_chord = [](PasteChord) { return true; };
    parts.defer = [this](int, std::function<void()> callback) { timers.push_back(std::move(callback)); };
    parts.hand_on = [](const clipboard_keeper::WaylandOffers&) { return false; };
    writer = std::make_unique<WaylandTextWriter>(std::move(parts));
  }
  void restore() {
    for (int round = 0; round < 100 && writer->restore_pending() && !timers.empty(); ++round) {
      auto callback = std::move(timers.front());
      timers.erase(timers.begin());
      callback();
      if (writer->restore_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// The backup waits for an owner slow to answer without holding the UI: its
// timers keep firing. A quit in the middle ends the write at once, leaves
// the clipboard alone and calls the read off, so the seat answers the next
// question without waiting for the owner.
TEST_F(WaylandTextWriterRestore, TheBackupOfASlowOwnerDoesNotHoldTheUiAndAQuitEndsIt) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  std::vector<std::unique_ptr<ChildProcess>> children;
  PortalWriter portal(seat);
  int ticks = 0;
  QTimer ui;
  QObject::connect(&ui, &QTimer::timeout, [&] { ++ticks; });
  ui.start(10);
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "a quit during the backup" : "the backup to its end");
    const std::string copied = quit ? "copied before the quit" : "copied in a hung program";
    ChildProcess& hung = testing::start_session_child(children, {"wl-copy", "--foreground", QString::fromStdString(copied)});
    ASSERT_TRUE(selection_reads(*seat, copied));
    ::kill(hung.pid(), SIGSTOP);
    if (quit) QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
    ticks = 0;
    QElapsedTimer timer;
    timer.start();
    const bool written = portal.writer->write_text(QStringLiteral("dictated"));
    const qint64 took_ms = timer.elapsed();
    if (!quit) {
      EXPECT_TRUE(written);
      EXPECT_TRUE(portal.writer->last_clipboard_loss().clipboard_unseen);
      EXPECT_GE(took_ms, WaylandSeat::OWNER_STALL_MS);
      EXPECT_GE(ticks, WaylandSeat::OWNER_STALL_MS / 10 / 2) << "the UI thread was held for " << took_ms << " ms";
      portal.restore();
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(portal.writer->last_failure(), WaylandTextWriter::BACKUP_UNFINISHED);
      EXPECT_LT(took_ms, WaylandSeat::READ_TIMEOUT_MS - 200);
      EXPECT_FALSE(portal.writer->restore_pending());
      QElapsedTimer next;
      next.start();
      seat->owns_selection(1);
      EXPECT_LT(next.elapsed(), 150) << "the seat was still reading the hung owner";
    }
    ::kill(hung.pid(), SIGCONT);
  }
  testing::stop_session_children(children);
}

// The user's copy is read while the user speaks: an owner that then hangs
// (as one encoding a large picture at each ask takes seconds) costs the
// paste nothing, and comes back whole. A copy made after that read is the
// one that comes back.
TEST_F(WaylandTextWriterRestore, ACopyReadWhileTheUserSpeaksCostsThePasteNothing) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  const std::unique_ptr<WaylandSeat> others = WaylandSeat::connect(false);
  ASSERT_TRUE(others && others->has_data_control());
  std::vector<std::unique_ptr<ChildProcess>> children;
  PortalWriter portal(seat);
  for (const bool copied_again : {false, true}) {
    SCOPED_TRACE(copied_again ? "a copy after the read ahead" : "an owner hung at the paste");
    const std::string copied = copied_again ? "read ahead, then copied over" : "copied in a program that hangs";
    ChildProcess& owner =
        testing::start_session_child(children, {"wl-copy", "--foreground", QString::fromStdString(copied)});
    ASSERT_TRUE(selection_reads(*seat, copied));
    portal.writer->prefetch_user_clipboard();
    // The user speaks; the read ahead takes a few ms of it.
    QElapsedTimer spoke;
    spoke.start();
    while (spoke.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::string expected = copied;
    if (copied_again) {
      expected = "the newer copy";
      ASSERT_NE(others->set_selection({{{QStringLiteral("text/plain"), QByteArray::fromStdString(expected)}}}), 0u);
      ASSERT_TRUE(selection_reads(*seat, expected));
    } else {
      ::kill(owner.pid(), SIGSTOP);
    }
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(portal.writer->write_text(QStringLiteral("dictated")));
    if (!copied_again) {
      EXPECT_LT(timer.elapsed(), 1000) << "the paste read the hung owner again";
    }
    EXPECT_FALSE(portal.writer->last_clipboard_loss().clipboard_unseen);
    portal.restore();
    ASSERT_FALSE(portal.writer->restore_pending());
    EXPECT_TRUE(selection_reads(*others, expected));
    ::kill(owner.pid(), SIGCONT);
  }
  testing::stop_session_children(children);
}

// The user copies again while the backup reads the clipboard: what comes
// back is the newer copy whole, not its first format from one copy and the
// rest from the other.
TEST_F(WaylandTextWriterRestore, ACopyDuringTheBackupComesBackWholeNotMixed) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  const std::unique_ptr<WaylandSeat> others = WaylandSeat::connect(false);
  ASSERT_TRUE(others && others->has_data_control());
  // The first format large enough that the new copy lands while it is read.
  const QByteArray large(32 * 1024 * 1024, 'a');
  const std::uint64_t first = others->set_selection(
      {{{QStringLiteral("text/plain"), large}, {QStringLiteral("text/html"), "<b>first</b>"}}});
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(testing::wait_until([&] { return plain_text(seat->read_selection()).size() == size_t(large.size()); }, 5000));
  const auto read_before = others->last_read(first);
  // Copies anew as soon as the backup's read of the first copy begins.
  bool copied = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (copied || others->last_read(first) == read_before) return;
    copied = others->set_selection({{{QStringLiteral("text/plain"), "second"}, {QStringLiteral("text/html"), "<b>second</b>"}}}) != 0;
  });
  watch.start(1);

  PortalWriter portal(seat);
  ASSERT_TRUE(portal.writer->write_text(QStringLiteral("dictated")));
  ASSERT_TRUE(copied) << "the new copy came only after the backup";
  portal.restore();
  ASSERT_FALSE(portal.writer->restore_pending());
  ASSERT_TRUE(selection_reads(*others, "second"));
  EXPECT_EQ(format_bytes(others->read_selection(), "text/html").value_or("none"), "<b>second</b>");
}

// The user's copy as another client sees it: each type it offers with its
// bytes, read by wl-paste.
std::map<std::string, std::string> pasted_types() {
  std::vector<std::unique_ptr<ChildProcess>> children;
  ChildProcess& paste = testing::start_session_child(
      children, {"sh", "-c",
                 "wl-paste --list-types | while read -r t; do printf '%s=' \"$t\"; wl-paste -n -t \"$t\"; echo; done"});
  paste.wait_for(30);
  std::map<std::string, std::string> types;
  for (const QByteArray& line : paste.stdout_data().split('\n')) {
    const qsizetype eq = line.indexOf('=');
    if (eq > 0) types[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
  }
  return types;
}

// An image viewer offers its picture in every format its image plugins
// write (Gwenview through KImageFormats: 35 on Plasma 6.3 and 6.7, and more
// with each release): every one comes back with its bytes. Only an owner
// past the seat's bound of formats has the rest left out, each named.
TEST_F(WaylandTextWriterRestore, ACopyInEveryFormatAViewerWritesComesBackWhole) {
  const std::shared_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  ASSERT_TRUE(seat && seat->has_data_control());
  const std::unique_ptr<WaylandSeat> others = WaylandSeat::connect(false);
  ASSERT_TRUE(others && others->has_data_control());
  PortalWriter portal(seat);
  // Formats offered, and how many come back.
  const std::pair<int, int> rows[] = {{40, 40},
                                      {WaylandSeat::MAX_SELECTION_FORMATS + 3, WaylandSeat::MAX_SELECTION_FORMATS}};
  for (const auto& [offered, kept] : rows) {
    SCOPED_TRACE(offered);
    SelectionContents copy;
    for (int i = 0; i < offered; ++i) {
      const QString type = QStringLiteral("image/x-format-%1").arg(i, 3, 10, QLatin1Char('0'));
      copy.formats.emplace_back(type, QByteArray("picture as ") + type.toLatin1());
    }
    ASSERT_NE(others->set_selection(copy), 0u);
    const std::string first = copy.formats.front().first.toStdString(), last = copy.formats.back().first.toStdString();
    ASSERT_TRUE(testing::wait_until([&] { return pasted_types().count(last) == 1; }, 5000));

    ASSERT_TRUE(portal.writer->write_text(QStringLiteral("dictated")));
    portal.restore();
    ASSERT_FALSE(portal.writer->restore_pending());
    std::map<std::string, std::string> expected;
    std::string left;
    for (int i = 0; i < offered; ++i) {
      const auto& [type, bytes] = copy.formats[static_cast<size_t>(i)];
      if (i < kept)
        expected[type.toStdString()] = bytes.toStdString();
      else
        left += (left.empty() ? "" : " ") + type.toStdString();
    }
    EXPECT_EQ(portal.writer->last_clipboard_loss().left_behind.join(QLatin1Char(' ')).toStdString(), left);
    std::map<std::string, std::string> back;
    testing::wait_until([&] { return (back = pasted_types()).count(first) == 1; }, 5000);
    EXPECT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected) << "the restored copy is not the user's";
  }
}

}  // namespace
}  // namespace pv
