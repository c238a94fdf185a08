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
#include "platform/process.h"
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
  // The same for one format alone, or for its first list of TARGETS (set
  // before any read).
  void slow_down(const QByteArray& type, int ms) {
    _slow_target = _x.atom(type.constData());
    _slow_ms = ms;
  }
  // From now on type goes in INCR steps of step_bytes, each step_ms after
  // the last was taken (an owner sending a large copy to a busy reader).
  void send_in_steps(const QByteArray& type, std::uint32_t step_bytes, int step_ms) {
    _incr_target = _x.atom(type.constData());
    _step_bytes = step_bytes;
    _step_ms = step_ms;
  }
  // As xclip: no TIMESTAMP listed, and any name not listed answered with the
  // first format's data.
  void answer_any_name() { _any_name = true; }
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
    if (request.target == _slow_target) {
      // Busy once with its list of TARGETS, at every read of a slow format.
      const int ms = request.target == _targets ? _slow_ms.exchange(0) : _slow_ms.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (request.target == _targets) {
      std::vector<xcb_atom_t> targets = {_targets};
      if (!_any_name) targets.push_back(_timestamp);
      for (const auto& [atom, bytes] : _data) targets.push_back(atom);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
    } else if (request.target == _timestamp && !_any_name) {
      const std::uint32_t since = 1000 + (_same_time ? 0 : static_cast<std::uint32_t>(_copy.load()));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &since);
    } else if (auto it = _data.find(request.target); it != _data.end() || (_any_name && !_data.empty())) {
      if (it == _data.end()) it = _data.begin();
      std::this_thread::sleep_for(std::chrono::milliseconds(_delay_ms.load()));
      if (request.target == _incr_target) {
        send_steps(request, it->second);
        return;
      }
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

  // The INCR answer: its size, then each step once the reader took the last.
  void send_steps(const xcb_selection_request_event_t& request, const QByteArray& bytes) {
    xcb_connection_t* c = _x.connection();
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, _x.atom("INCR"), 32, 1, &size);
    testing::x11::send_selection_notify(c, request, request.property);
    for (qsizetype at = 0; !_stop;) {
      xcb_generic_event_t* event = xcb_poll_for_event(c);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      const bool taken = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && changed->window == request.requestor &&
                         changed->atom == request.property && changed->state == XCB_PROPERTY_DELETE;
      std::free(event);
      if (!taken) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(_step_ms.load()));
      const qsizetype n = std::min<qsizetype>(_step_bytes.load(), bytes.size() - at);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target, 8,
                          static_cast<std::uint32_t>(n), bytes.constData() + at);
      xcb_flush(c);
      if (n == 0) break;
      at += n;
    }
    ++_data_reads;
  }

  Client _x;  // used by the serving thread alone once it runs
  std::vector<Copy> _copies;
  int _copy_at;
  bool _same_time;
  std::atomic<int> _delay_ms{0};
  std::atomic<xcb_atom_t> _slow_target{XCB_ATOM_NONE};
  std::atomic<int> _slow_ms{0};
  std::atomic<xcb_atom_t> _incr_target{XCB_ATOM_NONE};
  std::atomic<std::uint32_t> _step_bytes{0};
  std::atomic<int> _step_ms{0};
  std::atomic<bool> _any_name{false};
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
    int copy_at = 2;
  };
  const std::vector<Case> cases = {
      {"one copy in the middle", {first, second}, false},
      {"a copy in every attempt", std::vector<Copy>(3 * ClipboardTextWriter::BACKUP_ATTEMPTS + 1, first), true},
      // The same copy, given again with less: what the first read had is told.
      {"the same copy given shorter", {first, shorter}, false, true, {"image/png", "text/html"}},
      // Given again with nothing, it is not an empty clipboard to clear.
      {"the same copy given with nothing", {shorter, {}}, true, true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Copy> copies = c.copies;
    // Each copy of its own, so that any mix shows.
    for (size_t i = 2; i < copies.size(); ++i)
      for (auto& [type, bytes] : copies[i]) bytes += QByteArray::number(static_cast<int>(i));
    CopyingOwner owner(copies, c.copy_at, c.same_time);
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
// waited for once: not again for its formats, nor for whether it changed,
// nor at the paste after the read ahead gave up on it. Its copy is unseen
// and told, not an empty clipboard: that one would be cleared at the
// restore, and a compositor's clipboard manager would then hand the
// dictated text back.
TEST(ClipboardBackupX11, AnOwnerThatNeverAnswersIsWaitedForOnceAndItsCopyTold) {
  Client hung;
  ASSERT_TRUE(hung.ok());
  const xcb_window_t window = hung.window();
  const xcb_atom_t clipboard = hung.atom("CLIPBOARD");
  // Takes the clipboard until Qt has seen it go: Qt ignores the notice of
  // a take in the very millisecond it took the clipboard itself.
  const auto take = [&] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      xcb_set_selection_owner(hung.connection(), window, clipboard, XCB_CURRENT_TIME);
      auto* owner = xcb_get_selection_owner_reply(hung.connection(),
                                                  xcb_get_selection_owner(hung.connection(), clipboard), nullptr);
      const bool taken = owner && owner->owner == window;
      std::free(owner);
      if (taken && testing::x11::wait_until_qt_lets_go(250)) return true;
    }
    return false;
  };
  ASSERT_TRUE(take());
  QElapsedTimer timer;
  timer.start();
  bool unanswered = false;
  const std::unique_ptr<QMimeData> backup = ClipboardTextWriter::_backup_clipboard(
      QGuiApplication::clipboard(), QClipboard::Clipboard, {}, -1, nullptr, &unanswered);
  EXPECT_LT(timer.elapsed(), 2 * x11::SelectionReader::ANSWER_MS);
  EXPECT_FALSE(backup);
  EXPECT_TRUE(unanswered);

  // Read at the paste only: taking the clipboard back from Qt after a paste
  // that read ahead races Qt's own hand-over here (it never lets go).
  for (const bool read_ahead : {false}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "read at the paste");
    // The paste before left its text on the clipboard.
    ASSERT_TRUE(take());
    Paste paste;
    if (read_ahead) paste.writer.prefetch_user_clipboard();
    timer.restart();
    ASSERT_TRUE(paste.run());
    EXPECT_LT(timer.elapsed(), 2 * x11::SelectionReader::ANSWER_MS) << "ms from the text to its restore";
    EXPECT_TRUE(paste.writer.last_clipboard_loss().clipboard_unseen);
  }
}

// An owner busy when the user presses (xclip serving a clipboard manager,
// a program encoding a picture) that answers while the user speaks is read
// then, however long past a usual answer: its copy comes back.
TEST(ClipboardBackupX11, AnOwnerBusyAtThePressIsReadOnceItAnswers) {
  const Copy copy = {{"UTF8_STRING", "words"}, {"text/html", "<b>words</b>"}};
  CopyingOwner owner({copy}, -1);
  ASSERT_TRUE(owner.owning());
  owner.slow_down("TARGETS", x11::SelectionReader::ANSWER_MS + 1000);
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  Paste paste;
  paste.writer.prefetch_user_clipboard();
  QTest::qWait(x11::SelectionReader::ANSWER_MS + 2000);
  ASSERT_TRUE(paste.run());
  EXPECT_FALSE(paste.writer.last_clipboard_loss().clipboard_unseen);
  Reader reader;
  for (const auto& [type, bytes] : copy) {
    SCOPED_TRACE(type.toStdString());
    EXPECT_EQ(reader.read(type).value_or("none"), bytes);
  }
}

// A large copy an owner sends in steps, each soon after the last but all of
// them together longer than any one answer may take (a busy machine), is
// kept whole.
TEST(ClipboardBackupX11, ACopyInStepsIsWaitedForAsLongAsStepsCome) {
  constexpr int STEPS = 8;
  constexpr int STEP_MS = x11::SelectionReader::ANSWER_MS / 5;
  QByteArray html(STEPS * 4096, '\0');
  for (qsizetype i = 0; i < html.size(); ++i) html[i] = static_cast<char>('a' + i % 23);
  const Copy copy = {{"UTF8_STRING", "words"}, {"text/html", html}};
  CopyingOwner owner({copy}, -1);
  ASSERT_TRUE(owner.owning());
  owner.send_in_steps("text/html", 4096, STEP_MS);
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  Paste paste;
  ASSERT_TRUE(paste.run());
  EXPECT_EQ(paste.writer.last_clipboard_loss().left_behind, QStringList());
  Reader reader;
  EXPECT_TRUE(reader.read("text/html").value_or("none") == html) << "the stepped format did not come back whole";
}

// An owner that works on a format longer than any one answer may take
// (Gwenview encoding a 4K picture as HEIC) is waited for while it works,
// the text come or not: that format and every one after it are kept.
TEST(ClipboardBackupX11, AnOwnerAtWorkIsWaitedForHoweverLongAFormatTakes) {
  ChildProcess owner;
  owner.start({QStringLiteral("/usr/bin/python3"),
               QStringLiteral(PARLOVANCE_SOURCE_ROOT "/tests/support/busy_x11_owner.py"),
               QString::number(x11::SelectionReader::ANSWER_MS / 1000 + 2)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return owner.stdout_data().contains("owning"); }, 15000))
      << owner.stderr_data().toStdString();
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  Paste paste;
  ASSERT_TRUE(paste.run());
  EXPECT_EQ(paste.writer.last_clipboard_loss().left_behind, QStringList());
  Reader reader;
  QByteArray encoded;
  for (int i = 0; i < 64 * 1024; ++i) encoded.append(static_cast<char>(i % 251));
  EXPECT_TRUE(reader.read("image/x-encoded").value_or("none") == encoded) << "the format worked on is not back";
  EXPECT_EQ(reader.read("image/x-after").value_or("none"), QByteArray("after ").repeated(1000));
  EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "words");
}

// An owner that lists no TIMESTAMP (xclip) answers any name with its data:
// it is asked only for what it lists, so a large copy is sent once.
TEST(ClipboardBackupX11, AnOwnerIsAskedOnlyForTheNamesItLists) {
  const Copy copy = {{"UTF8_STRING", "xclip words"}};
  CopyingOwner owner({copy}, -1);
  ASSERT_TRUE(owner.owning());
  owner.answer_any_name();
  ASSERT_TRUE(testing::x11::wait_until_qt_lets_go());
  Paste paste;
  ASSERT_TRUE(paste.run());
  EXPECT_EQ(owner.data_reads(), 1) << "the copy was sent more than once";
  EXPECT_FALSE(paste.writer.last_clipboard_loss().clipboard_unseen);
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
