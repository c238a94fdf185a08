// The backup of another client's X clipboard before a paste, on a real X
// server: what it costs in memory, what it leaves out when the memory there
// is cannot hold it all, and a copy the user makes in the middle of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "core/input/clipboard_keeper.h"
#include "core/input/clipboard_text_writer.h"
#include "platform/x11_selection_read.h"
#include "support/deferred_calls.h"
#include "support/keeper_processes.h"
#include "support/x11_selection.h"

namespace pv {
namespace {

using testing::x11::Client;
using testing::x11::Reader;
using Copy = std::map<QByteArray, QByteArray>;

long long status_kib(const QByteArray& key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Owns the CLIPBOARD on a thread of its own and answers TIMESTAMP with the
// copy it offers, as owners do. After the data read numbered copy_at of
// each copy it takes the selection again with the next copy, as a user
// copying anew in the same program; with same_time it goes on telling the
// first copy's time, as a program that gives less of one copy.
class CopyingOwner {
 public:
  CopyingOwner(std::vector<Copy> copies, int copy_at, bool same_time = false)
      : _copies(std::move(copies)), _copy_at(copy_at), _same_time(same_time) {
    if (!_x.ok()) return;
    _window = _x.window();
    _clipboard = _x.atom("CLIPBOARD");
    _targets = _x.atom("TARGETS");
    _timestamp = _x.atom("TIMESTAMP");
    take(0);
    _thread = std::thread([this] { serve(); });
  }
  ~CopyingOwner() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  bool owning() const { return _window != 0; }
  int copies_made() const { return _copy.load() + 1; }
  // Each format's answer takes this long from now on, as an owner that
  // encodes a large picture on demand.
  void slow_down(int ms) { _delay_ms = ms; }
  // The same for one format alone (set before any read).
  void slow_down(const QByteArray& type, int ms) {
    _slow_target = _x.atom(type.constData());
    _slow_ms = ms;
  }
  int data_reads() const { return _data_reads.load(); }

 private:
  void take(int copy) {
    _copy = copy;
    _data.clear();
    for (const auto& [type, bytes] : _copies[copy]) _data[_x.atom(type.constData())] = bytes;
    _reads = 0;
    xcb_set_selection_owner(_x.connection(), _window, _clipboard, XCB_CURRENT_TIME);
    xcb_flush(_x.connection());
  }
  void serve() {
    testing::x11::serve_selection_requests(_x.connection(), _stop, [this](const auto& request) { answer(request); });
  }
  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = _x.connection();
    xcb_atom_t property = request.property;
    bool data = false;
    if (request.target == _targets) {
      std::vector<xcb_atom_t> targets = {_targets, _timestamp};
      for (const auto& [atom, bytes] : _data) targets.push_back(atom);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
    } else if (request.target == _timestamp) {
      const std::uint32_t since = 1000 + (_same_time ? 0 : static_cast<std::uint32_t>(_copy.load()));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &since);
    } else if (auto it = _data.find(request.target); it != _data.end()) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(request.target == _slow_target ? _slow_ms.load() : _delay_ms.load()));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<std::uint32_t>(it->second.size()), it->second.constData());
      data = true;
      ++_data_reads;
    } else {
      property = XCB_ATOM_NONE;
    }
    testing::x11::send_selection_notify(c, request, property);
    if (data && ++_reads == _copy_at && _copy.load() + 1 < static_cast<int>(_copies.size())) take(_copy.load() + 1);
  }

  Client _x;  // used by the serving thread alone once it runs
  std::vector<Copy> _copies;
  int _copy_at;
  bool _same_time;
  std::atomic<int> _delay_ms{0};
  std::atomic<xcb_atom_t> _slow_target{XCB_ATOM_NONE};
  std::atomic<int> _slow_ms{0};
  std::atomic<int> _data_reads{0};
  std::atomic<int> _copy{0};
  int _reads = 0;
  std::map<xcb_atom_t, QByteArray> _data;
  xcb_window_t _window = 0;
  xcb_atom_t _clipboard = 0, _targets = 0, _timestamp = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

struct Paste {
  testing::DeferredCalls deferred;
  ClipboardTextWriter writer{[] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                             deferred.clock(), [] { return PasteChord::CtrlV; }};
  // A paste whose restore has come.
  bool run() {
    if (!writer.write_text("dictated words")) return false;
    deferred.run_while([&] { return writer.restore_pending(); });
    return !writer.restore_pending();
  }
};

// A large text held as the owner gives it costs about its own size: not
// again for each name it goes by, nor through UTF-16 on the way. The
// owner is a keeper, which gives it in INCR steps.
TEST(ClipboardBackupX11, ALargeTextCostsAboutItsOwnSize) {
  clipboard_keeper::set_program(QStringLiteral(PV_CLIPBOARD_KEEPER_EXE));
  constexpr qsizetype SIZE = 48 * 1024 * 1024;
  QByteArray text(SIZE, 'a');
  for (qsizetype i = 0; i < SIZE; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::atomic<bool> changed{false};
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Gone with the test: a later change would write into its stack.
  QObject watching;
  QObject::connect(clipboard, &QClipboard::changed, &watching,
                   [&](QClipboard::Mode m) { changed = changed || m == QClipboard::Clipboard; });
  const auto keeper = clipboard_keeper::start(
      clipboard_keeper::Road::X11,
      {{{{QStringLiteral("text/plain"), text}, {QStringLiteral("text/plain;charset=utf-8"), text}}}, {}});
  ASSERT_TRUE(keeper);
  QElapsedTimer timer;
  timer.start();
  while (!changed && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(changed);

  const long long before = status_kib("VmRSS:");
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  ASSERT_TRUE(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
  clear.close();
  std::unique_ptr<QMimeData> backup = ClipboardTextWriter::_backup_clipboard(clipboard);
  const long long peak_mib = (status_kib("VmHWM:") - before) / 1024;
  ::kill(*keeper, SIGTERM);
  clipboard_keeper::set_program({});

  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->data(QStringLiteral("text/plain")), text);
  EXPECT_EQ(backup->data(QStringLiteral("text/plain;charset=utf-8")), text);
  EXPECT_LE(peak_mib, SIZE / (1024 * 1024) * 3 / 2) << "peak above what was held before, MiB";
}

// With less room than the clipboard needs, the most faithful formats that
// fit are kept (the text, the lossless image), a format past the room is
// left out and told, and smaller ones after it are still read.
TEST(ClipboardBackupX11, PastTheRoomAFormatIsLeftOutAndTold) {
  const QByteArray text(600 * 1024, 't'), png(600 * 1024, 'p'), html(100 * 1024, 'h');
  const QByteArray bmp(3 * 1024 * 1024, 'b'), lossy(700 * 1024, 'l'), small(10 * 1024, 's');
  testing::x11::RichOwner owner({{"UTF8_STRING", text},
                                 {"image/png", png},
                                 {"text/html", html},
                                 {"image/bmp", bmp},
                                 {"application/x-lossy", lossy},
                                 {"application/x-small", small}});
  ASSERT_TRUE(owner.owning());
  Paste paste;
  paste.writer.set_room([] { return qint64(1536 * 1024); });
  ASSERT_TRUE(paste.run());

  const ClipboardLoss loss = paste.writer.last_clipboard_loss();
  EXPECT_FALSE(loss.clipboard_unseen);
  QStringList left = loss.left_behind;
  left.sort();
  EXPECT_EQ(left, QStringList({"application/x-lossy", "image/bmp"}));
  Reader reader;
  for (const auto& [type, bytes] : std::map<QByteArray, QByteArray>{
           {"UTF8_STRING", text}, {"image/png", png}, {"text/html", html}, {"application/x-small", small}}) {
    SCOPED_TRACE(type.toStdString());
    EXPECT_EQ(reader.read(type).value_or("none"), bytes);
  }
  const QList<QByteArray> targets = reader.targets();
  EXPECT_FALSE(targets.contains("image/bmp"));
  EXPECT_FALSE(targets.contains("application/x-lossy"));
}

// A copy in the middle of the backup: what comes back is the newer copy
// whole, never a mix of the two; a clipboard that changes through every
// attempt is told as not seen, and the dictated text stays.
TEST(ClipboardBackupX11, ACopyDuringTheBackupLeavesNoMixOfTwoCopies) {
  const Copy first = {{"UTF8_STRING", "first words"}, {"text/html", "<b>first</b>"}, {"image/png", "first png"}};
  const Copy second = {{"UTF8_STRING", "second words"}, {"text/html", "<b>second</b>"}, {"image/png", "second png"}};
  const Copy shorter = {{"UTF8_STRING", "first words"}};
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    bool unseen;
    bool same_time = false;
    QStringList left_behind = {};
  };
  const std::vector<Case> cases = {
      {"one copy in the middle", {first, second}, false},
      {"a copy in every attempt", std::vector<Copy>(3 * ClipboardTextWriter::BACKUP_ATTEMPTS + 1, first), true},
      // The same copy, given again with less: what the first read had is told.
      {"the same copy given shorter", {first, shorter}, false, true, {"image/png", "text/html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Copy> copies = c.copies;
    // Each copy of its own, so that any mix shows.
    for (size_t i = 2; i < copies.size(); ++i)
      for (auto& [type, bytes] : copies[i]) bytes += QByteArray::number(static_cast<int>(i));
    CopyingOwner owner(copies, 2, c.same_time);
    ASSERT_TRUE(owner.owning());
    // Qt takes the clipboard at the time of the last X event it saw: the
    // owner's copy is one.
    QTest::qWait(50);
    Paste paste;
    ASSERT_TRUE(paste.run());
    EXPECT_EQ(paste.writer.last_clipboard_loss().clipboard_unseen, c.unseen);
    QStringList left = paste.writer.last_clipboard_loss().left_behind;
    left.sort();
    EXPECT_EQ(left, c.left_behind);
    Reader reader;
    if (c.unseen) {
      EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "dictated words ");
      continue;
    }
    EXPECT_EQ(owner.copies_made(), 2);
    for (const auto& [type, bytes] : copies[1]) {
      SCOPED_TRACE(type.toStdString());
      EXPECT_EQ(reader.read(type).value_or("none"), bytes);
    }
  }
}

// An owner that never answers (hung, or xclip busy with another reader) is
// waited for once: not again for its formats, nor for whether it changed.
// Its copy is unseen and told, not an
// empty clipboard: that one would be cleared at the restore, and a
// compositor's clipboard manager would then hand the dictated text back.
TEST(ClipboardBackupX11, AnOwnerThatNeverAnswersIsWaitedForOnceAndItsCopyTold) {
  Client hung;
  ASSERT_TRUE(hung.ok());
  xcb_set_selection_owner(hung.connection(), hung.window(), hung.atom("CLIPBOARD"), XCB_CURRENT_TIME);
  xcb_flush(hung.connection());
  testing::x11::wait_until_qt_lets_go();
  QElapsedTimer timer;
  timer.start();
  bool unanswered = false;
  const std::unique_ptr<QMimeData> backup = ClipboardTextWriter::_backup_clipboard(
      QGuiApplication::clipboard(), QClipboard::Clipboard, {}, -1, nullptr, &unanswered);
  EXPECT_LT(timer.elapsed(), 2 * x11::SelectionReader::ANSWER_MS);
  EXPECT_FALSE(backup);
  EXPECT_TRUE(unanswered);

  // At the paste: told, waited for once.
  Paste paste;
  timer.restart();
  ASSERT_TRUE(paste.run());
  EXPECT_LT(timer.elapsed(), 2 * x11::SelectionReader::ANSWER_MS) << "ms from the text to its restore";
  EXPECT_TRUE(paste.writer.last_clipboard_loss().clipboard_unseen);
}

// A clipboard whose owner is slow to give its formats (a large picture
// encoded on demand) is read while the user speaks: the paste afterwards
// costs about what a small clipboard's does, and brings the copy back whole.
TEST(ClipboardBackupX11, AClipboardReadWhileTheUserSpeaksCostsThePasteLittle) {
  constexpr int FORMATS = 6, ANSWER_MS = 300;
  Copy copy;
  for (int i = 0; i < FORMATS; ++i)
    copy["image/x-format-" + QByteArray::number(i)] = QByteArray(256 * 1024, static_cast<char>('a' + i));
  CopyingOwner owner({copy}, -1);
  ASSERT_TRUE(owner.owning());
  owner.slow_down(ANSWER_MS);
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  Paste paste;
  paste.writer.prefetch_user_clipboard();
  // The user speaks for longer than the owner takes.
  QTest::qWait(FORMATS * ANSWER_MS + 1000);
  QElapsedTimer paste_time;
  paste_time.start();
  ASSERT_TRUE(paste.writer.write_text("dictated words"));
  EXPECT_LT(paste_time.elapsed(), 2 * ANSWER_MS) << "ms from the text to its paste";
  paste.deferred.run_while([&] { return paste.writer.restore_pending(); });
  EXPECT_EQ(owner.data_reads(), FORMATS) << "a format read twice";
  owner.slow_down(0);
  Reader reader;
  for (const auto& [type, bytes] : copy) {
    SCOPED_TRACE(type.toStdString());
    EXPECT_TRUE(reader.read(type).value_or("none") == bytes);
  }
}

// The copy read while the user speaks is the user's until another takes its
// place: an owner that is gone by the paste (killed, or a clipboard manager
// that held it and ended) leaves nothing to read then, and the copy comes
// back; a new copy meanwhile is the one that comes back.
TEST(ClipboardBackupX11, TheCopyReadAheadOutlivesItsOwnerButNotANewerCopy) {
  const Copy first = {{"UTF8_STRING", "first copy"}, {"text/html", "<b>first</b>"}};
  const Copy newer = {{"UTF8_STRING", "newer copy"}};
  for (const bool copied_again : {false, true}) {
    SCOPED_TRACE(copied_again ? "a newer copy" : "the owner gone");
    auto owner = std::make_unique<CopyingOwner>(std::vector<Copy>{first}, -1);
    ASSERT_TRUE(owner->owning());
    ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
    Paste paste;
    paste.writer.prefetch_user_clipboard();
    QTest::qWait(500);
    owner.reset();
    std::unique_ptr<CopyingOwner> next;
    if (copied_again) {
      next = std::make_unique<CopyingOwner>(std::vector<Copy>{newer}, -1);
      ASSERT_TRUE(next->owning());
    }
    Reader reader;
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader.targets().contains("UTF8_STRING") == copied_again; }, 5000));
    ASSERT_TRUE(paste.run());
    const Copy& back = copied_again ? newer : first;
    for (const auto& [type, bytes] : back) {
      SCOPED_TRACE(type.toStdString());
      EXPECT_EQ(reader.read(type).value_or("none"), bytes);
    }
  }
}

// A format its owner takes longer to give than a paste can wait for (a 4K
// picture as XPM) is kept when it comes while the user speaks; when the
// text comes first, the paste waits for it no longer than for any owner's
// answer, and it is left out and told.
TEST(ClipboardBackupX11, AFormatSlowToComeIsKeptWhenItComesWhileTheUserSpeaks) {
  constexpr int SLOW_MS = x11::SelectionReader::ANSWER_MS + 1000;
  const Copy copy = {{"UTF8_STRING", "words"}, {"image/xpm", QByteArray(512 * 1024, 'x')}};
  struct Case {
    const char* name;
    int speaking_ms;
    bool kept;
  };
  for (const Case& c : {Case{"the user speaks longer", SLOW_MS + 1000, true}, Case{"the text comes first", 0, false}}) {
    SCOPED_TRACE(c.name);
    CopyingOwner owner({copy}, -1);
    ASSERT_TRUE(owner.owning());
    owner.slow_down("image/xpm", SLOW_MS);
    ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
    Paste paste;
    paste.writer.prefetch_user_clipboard();
    if (c.speaking_ms > 0) QTest::qWait(c.speaking_ms);
    QElapsedTimer paste_time;
    paste_time.start();
    ASSERT_TRUE(paste.writer.write_text("dictated words"));
    EXPECT_LT(paste_time.elapsed(), x11::SelectionReader::ANSWER_MS + 1000) << "ms from the text to its paste";
    paste.deferred.run_while([&] { return paste.writer.restore_pending(); });
    EXPECT_EQ(paste.writer.last_clipboard_loss().left_behind,
              c.kept ? QStringList() : QStringList{QStringLiteral("image/xpm")});
    Reader reader;
    EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "words");
    EXPECT_EQ(reader.targets().contains("image/xpm"), c.kept);
  }
  // A writer that goes (the program quits) waits for it no longer.
  CopyingOwner owner({copy}, -1);
  ASSERT_TRUE(owner.owning());
  owner.slow_down("image/xpm", SLOW_MS);
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  QElapsedTimer gone;
  {
    Paste paste;
    paste.writer.prefetch_user_clipboard();
    QTest::qWait(500);
    gone.start();
  }
  EXPECT_LT(gone.elapsed(), 1000) << "ms for the writer to go";
}

}  // namespace
}  // namespace pv
