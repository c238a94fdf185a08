// The user's clipboard after the program quits, on a real X server: the
// keeper (a small program of its own, without Qt) offers exactly the types
// and bytes it was given, holds nothing of ours, and ends when another
// client takes the clipboard or the X server goes. A binary of its own: the
// owners it changes leave this process's X time behind theirs, which would
// refuse the next test's Qt its clipboard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryFile>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/input/clipboard_keeper.h"
#include "core/input/clipboard_text_writer.h"
#include "support/deferred_calls.h"
#include "support/keeper_processes.h"
#include "support/temp_env.h"
#include "support/x11_selection.h"
#include "support/xvfb.h"

namespace pv {
namespace {

using testing::process_ended;
using testing::wait_until;
using testing::x11::Client;
using testing::x11::Reader;
using testing::x11::RichOwner;

// As the writer hands them on: the formats under Qt's names, which calls
// X's text "text/plain".
SelectionContents contents(const std::map<const char*, QByteArray>& data) {
  SelectionContents result;
  for (const auto& [type, bytes] : data)
    result.formats.emplace_back(
        qstrcmp(type, "UTF8_STRING") == 0 ? QStringLiteral("text/plain") : QString::fromLatin1(type), bytes);
  return result;
}

xcb_window_t owner_of(Client& x, const char* selection) {
  xcb_connection_t* c = x.connection();
  auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x.atom(selection)), nullptr);
  const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
  std::free(reply);
  return owner;
}

// A desktop's X clipboard manager: asked to SAVE_TARGETS, it reads every
// data type from the clipboard's owner, says it saved them, and offers them
// itself once the owner lets go. One that does not keep them says so all
// the same, as a Wayland compositor's bridge does.
class ClipboardManager {
 public:
  explicit ClipboardManager(bool keeps = true) : _keeps(keeps) {
    if (!_x.ok()) return;
    _window = _x.window();
    xcb_set_selection_owner(_x.connection(), _window, _x.atom("CLIPBOARD_MANAGER"), XCB_CURRENT_TIME);
    xcb_flush(_x.connection());
    _save_targets = _x.atom("SAVE_TARGETS");
    _thread = std::thread([this] { run(); });
  }
  ~ClipboardManager() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  bool offering() const { return _offering; }
  int asked() const { return _asked; }

 private:
  void run() {
    while (!_stop) {
      xcb_generic_event_t* event = xcb_poll_for_event(_x.connection());
      if (!event) {
        if (_keeps && !_data.empty() && !_owner && owner_of(_x, "CLIPBOARD") == XCB_NONE) {
          _owner = std::make_unique<RichOwner>(_data);
          _offering = _owner->owning();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        if (request.target == _save_targets) {
          ++_asked;
          const bool kept = save();
          testing::x11::send_selection_notify(_x.connection(), request,
                                              kept ? request.property : xcb_atom_t{XCB_ATOM_NONE});
        }
      }
      std::free(event);
    }
  }
  bool save() {
    Reader reader;
    for (const QByteArray& target : reader.targets()) {
      if (target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" || target == "SAVE_TARGETS") continue;
      if (const auto bytes = reader.read(target)) _data[target] = *bytes;
    }
    return !_data.empty();
  }
  const bool _keeps;
  Client _x;  // the manager's thread alone uses it once it runs
  xcb_window_t _window = 0;
  xcb_atom_t _save_targets = 0;
  std::map<QByteArray, QByteArray> _data;
  std::unique_ptr<RichOwner> _owner;
  std::atomic<bool> _offering{false};
  std::atomic<int> _asked{0};
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

class ClipboardKeeperX11 : public testing::KeeperTest {
 protected:
  ClipboardKeeperX11() : KeeperTest(QStringLiteral(PV_CLIPBOARD_KEEPER_EXE)) {}
};

TEST_F(ClipboardKeeperX11, ServesTheExactClipboardAndSelectionUntilOthersTakeThem) {
  // A descriptor of ours that any child could inherit.
  const int ours = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(ours, 0);
  const std::map<const char*, QByteArray> primary = {{"text/plain", "selected words"}};
  const auto pid = clipboard_keeper::start(Road::X11, Kept{contents(RichOwner::DATA()), contents(primary)});
  ::close(ours);
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(
      wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE && owner_of(x, "PRIMARY") != XCB_NONE; }, 15000));
  Reader clipboard;
  testing::x11::expect_rich_offered(clipboard);
  Reader selection("PRIMARY");
  EXPECT_EQ(selection.read("UTF8_STRING").value_or("none"), "selected words");

  // Only its display connection and the memory file it serves from: no
  // file, lock or other memory file of ours.
  for (const QString& file : testing::open_files(*pid)) {
    const bool kept_file = file.startsWith(QLatin1String("/memfd:parlovance-clipboard"));
    EXPECT_FALSE(file.startsWith('/') && file != QLatin1String("/dev/null") && !kept_file) << file.toStdString();
  }

  RichOwner other;
  ASSERT_TRUE(other.owning());
  xcb_set_selection_owner(x.connection(), x.window(), XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
  xcb_flush(x.connection());
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
}

// Not the Qt program: a small one, within 3 MiB resident as it serves.
TEST_F(ClipboardKeeperX11, IsASmallProgramWithoutQt) {
  const auto pid = clipboard_keeper::start(Road::X11, Kept{contents({{"UTF8_STRING", "kept"}}), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader reader;
  EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "kept");
  testing::expect_small_keeper(*pid);
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

// A format larger than one X request goes in INCR steps, byte for byte,
// to each reader.
TEST_F(ClipboardKeeperX11, ServesALargeFormatInSteps) {
  QByteArray image(3 * 1024 * 1024 + 5, '\0');
  for (qsizetype i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
  const auto pid = clipboard_keeper::start(
      Road::X11, Kept{contents({{"UTF8_STRING", "kept"}, {"image/x-large", image}}), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader first;
  EXPECT_TRUE(first.read("image/x-large") == image) << "the large format differs";
  EXPECT_EQ(first.read("UTF8_STRING").value_or("none"), "kept");
  EXPECT_TRUE(Reader().read("image/x-large") == image) << "the large format differs for the next reader";
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

// A reader that gave up a transfer halfway and asks again into the same
// property (as Qt's readers all do) gets the whole format, not the rest of
// the one it left.
TEST_F(ClipboardKeeperX11, ALeftTransferDoesNotSpillIntoTheNextRead) {
  QByteArray image(1024 * 1024 + 3, '\0');
  for (qsizetype i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 4096);
  const auto pid = clipboard_keeper::start(Road::X11, Kept{contents({{"image/x-large", image}}), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader reader;
  ASSERT_TRUE(reader.give_up_after_first_step("image/x-large"));
  const std::optional<QByteArray> again = reader.read("image/x-large");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), image.size());
  EXPECT_TRUE(*again == image) << "the second read holds bytes of the first";
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

// MULTIPLE: one request for several targets, each into a property of its
// own; a target not offered gets None in its pair.
TEST_F(ClipboardKeeperX11, AnswersManyTargetsInOneRequest) {
  const auto pid = clipboard_keeper::start(
      Road::X11, Kept{contents({{"UTF8_STRING", "kept"}, {"text/html", "<b>kept</b>"}}), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  xcb_connection_t* c = x.connection();
  const xcb_window_t window = x.window();
  const xcb_atom_t pairs_property = x.atom("PV_PAIRS");
  const std::vector<xcb_atom_t> asked = {x.atom("UTF8_STRING"), x.atom("PV_ONE"), x.atom("text/html"),
                                         x.atom("PV_TWO"),      x.atom("image/none"), x.atom("PV_THREE")};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pairs_property, x.atom("ATOM_PAIR"), 32,
                      static_cast<std::uint32_t>(asked.size()), asked.data());
  xcb_convert_selection(c, window, x.atom("CLIPBOARD"), x.atom("MULTIPLE"), pairs_property, XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_atom_t answered = XCB_ATOM_NONE;
  ASSERT_TRUE(wait_until(
      [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
          if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
            answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
          std::free(event);
        }
        return answered != XCB_ATOM_NONE;
      },
      15000));
  EXPECT_EQ(answered, pairs_property);
  const auto property = [&](const char* name) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, x.atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr);
    QByteArray bytes;
    if (reply)
      bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    return bytes;
  };
  EXPECT_EQ(property("PV_ONE"), "kept");
  EXPECT_EQ(property("PV_TWO"), "<b>kept</b>");
  const QByteArray pairs = property("PV_PAIRS");
  ASSERT_EQ(pairs.size(), 6 * 4);
  xcb_atom_t third = 1;
  std::memcpy(&third, pairs.constData() + 5 * 4, 4);
  EXPECT_EQ(third, xcb_atom_t{XCB_ATOM_NONE}) << "a target not offered was answered";
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

// The user's next copy into either selection ends the keeper: what it
// keeps is no longer the user's latest. A copy that is read at once and
// ends (xclip -loops 1 read by a clipboard watcher) can be over before a
// busy keeper looks at its loss; it counts all the same, and the keeper
// leaves the user's copy where it is.
TEST_F(ClipboardKeeperX11, EndsAtTheUsersNextCopyIntoEitherSelection) {
  for (const char* copied : {"CLIPBOARD", "PRIMARY"}) {
    SCOPED_TRACE(copied);
    const auto pid = clipboard_keeper::start(Road::X11, Kept{contents({{"UTF8_STRING", "kept"}}),
                                                             contents({{"UTF8_STRING", "selected"}})});
    ASSERT_TRUE(pid);
    Client x;
    ASSERT_TRUE(wait_until(
        [&] { return owner_of(x, "CLIPBOARD") != XCB_NONE && owner_of(x, "PRIMARY") != XCB_NONE; }, 15000));
    // The keeper sees nothing until the copy has come and gone.
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    {
      Client copier;
      xcb_set_selection_owner(copier.connection(), copier.window(), copier.atom(copied), XCB_CURRENT_TIME);
      copier.sync();
    }
    EXPECT_TRUE(wait_until([&] { return owner_of(x, copied) == XCB_NONE; }, 15000));
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
  }
  // A copy that stays is left alone.
  const auto pid = clipboard_keeper::start(Road::X11, Kept{{}, contents({{"UTF8_STRING", "selected"}})});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "PRIMARY") != XCB_NONE; }, 15000));
  RichOwner user;
  ASSERT_TRUE(user.owning());
  xcb_set_selection_owner(x.connection(), x.window(), XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
  x.sync();
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
  Reader clipboard;
  testing::x11::expect_rich_offered(clipboard);
}

TEST_F(ClipboardKeeperX11, EndsWhenTheDisplayGoes) {
  auto server = std::make_unique<testing::XvfbServer>();
  std::optional<pid_t> pid;
  {
    testing::ScopedEnv env;
    env.set("DISPLAY", server->display());
    pid = clipboard_keeper::start(Road::X11, Kept{contents({{"UTF8_STRING", "kept"}}), {}});
    ASSERT_TRUE(pid);
    Client x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  }
  server.reset();
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper outlived its display";
}

// Beside the desktop's clipboard manager the keeper serves the copy itself
// until the next one: handing it on would leave a moment with no owner, in
// which a window manager's own manager puts back the text it saved last.
TEST_F(ClipboardKeeperX11, KeepsTheClipboardItselfBesideTheDesktopsClipboardManager) {
  ClipboardManager manager;
  const auto pid = clipboard_keeper::start(Road::X11, Kept{contents(RichOwner::DATA()), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader reader;
  testing::x11::expect_rich_offered(reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(manager.asked(), 0);
  EXPECT_FALSE(manager.offering());
  EXPECT_FALSE(process_ended(*pid)) << "the keeper let go of the user's copy";
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

// A clipboard that needs INCR steps stays with the keeper, whole, until
// the user's next copy: the desktops' managers take the clipboard before
// the last step and refuse its large formats meanwhile, and MATE's serves
// none of them afterwards.
TEST_F(ClipboardKeeperX11, KeepsALargeClipboardItselfBesideTheDesktopsClipboardManager) {
  ClipboardManager manager;
  QByteArray picture(24 * 1024 * 1024 + 11, '\0');
  for (qsizetype i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + i / 65536);
  const auto pid =
      clipboard_keeper::start(Road::X11, Kept{contents({{"UTF8_STRING", "kept"}, {"image/bmp", picture}}), {}});
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader reader;
  EXPECT_TRUE(reader.read("image/bmp") == picture) << "the picture came short";
  EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "kept");
  EXPECT_EQ(manager.asked(), 0);
  EXPECT_FALSE(process_ended(*pid));
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

TEST_F(ClipboardKeeperX11, UnderAWaylandCompositorKeepsServingBesideItsBridge) {
  ClipboardManager bridge(false);
  std::optional<pid_t> pid;
  {
    testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", QStringLiteral("wayland-test"));
    pid = clipboard_keeper::start(Road::X11, Kept{contents(RichOwner::DATA()), {}});
  }
  ASSERT_TRUE(pid);
  Client x;
  ASSERT_TRUE(wait_until([&] { return owner_of(x, "CLIPBOARD") != XCB_NONE; }, 15000));
  Reader reader;
  testing::x11::expect_rich_offered(reader);
  EXPECT_EQ(bridge.asked(), 0);
  EXPECT_FALSE(process_ended(*pid));
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000));
}

TEST_F(ClipboardKeeperX11, TheRestoredClipboardOutlivesTheWriter) {
  // A keeper of an earlier server that had this display's number may still
  // be ending: only the one this writer starts counts.
  const QString display = qEnvironmentVariable("DISPLAY");
  const QList<pid_t> earlier = testing::keepers_on(display);
  // Qt's X time catches up with the new owner's, as a running program's does.
  bool seen = false;
  const auto watch = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed,
                                      [&](QClipboard::Mode mode) { seen = seen || mode == QClipboard::Clipboard; });
  auto owner = std::make_unique<RichOwner>();
  ASSERT_TRUE(owner->owning());
  ASSERT_TRUE(wait_until([&] { return seen; }, 10000));
  QObject::disconnect(watch);
  {
    testing::DeferredCalls deferred;
    ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                               deferred.clock(), [] { return PasteChord::CtrlV; });
    ASSERT_TRUE(writer.write_text("dictated words"));
    // Quit before the restore was due: it is made at once, then handed on.
    owner.reset();
    EXPECT_TRUE(writer.keep_user_clipboard());
    // Qt lets go too, so it asks no clipboard manager to save it at exit.
    EXPECT_TRUE(wait_until([] { return !QGuiApplication::clipboard()->ownsClipboard(); }, 10000));
  }
  QList<pid_t> keepers = testing::keepers_on(display);
  keepers.removeIf([&](pid_t pid) { return earlier.contains(pid); });
  ASSERT_EQ(keepers.size(), 1);
  Reader reader;
  testing::x11::expect_rich_offered(reader);
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(keepers[0]); }, 15000));
}

// What a Qt program offers when its user copies: started windowless, it
// owns the clipboard once told what to copy.
class QtOwner {
 public:
  explicit QtOwner(const QByteArray& copy) {
    _process.start(QStringLiteral(PV_FAKES_DIR "/rich_field"), {QStringLiteral("--no-window")});
    if (!said("owner")) return;
    _process.write(copy + '\n');
    _copied = said("copied");
  }
  ~QtOwner() {
    _process.closeWriteChannel();
    _process.terminate();
    _process.waitForFinished(5000);
  }
  bool copied() const { return _copied; }

 private:
  bool said(const QByteArray& line) {
    while (_process.waitForReadyRead(60000))
      while (_process.canReadLine())
        if (_process.readLine().trimmed() == line) return true;
    return false;
  }
  QProcess _process;
  bool _copied = false;
};

// Every data format on offer, with its bytes; Qt's name for "an image is
// here" is its owner's bookkeeping (its bytes are the image/png's).
std::map<QByteArray, QByteArray> every_format(Reader& reader) {
  std::map<QByteArray, QByteArray> formats;
  for (const QByteArray& target : reader.targets()) {
    if (target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" || target == "SAVE_TARGETS" ||
        target == "application/x-qt-image")
      continue;
    formats[target] = reader.read(target).value_or("unread");
  }
  return formats;
}

qsizetype total_size(const std::map<QByteArray, QByteArray>& formats) {
  qsizetype size = 0;
  for (const auto& [target, bytes] : formats) size += bytes.size();
  return size;
}

// Each format the user's program offered comes back with the same bytes.
void expect_same_formats(const std::map<QByteArray, QByteArray>& user, const std::map<QByteArray, QByteArray>& now) {
  for (const auto& [target, bytes] : user) {
    SCOPED_TRACE(target.toStdString());
    const auto it = now.find(target);
    ASSERT_NE(it, now.end()) << "not offered";
    EXPECT_EQ(it->second.size(), bytes.size());
    EXPECT_TRUE(it->second == bytes) << "other bytes";
  }
}

// Large clipboards as a Qt program offers them: a 4K picture in every
// format Qt writes (about 115 MiB), and 100 MiB of text. Each comes back
// byte for byte after a dictation and after quit, the hand-on at quit
// takes at most 3 s, and the keeper serves it without holding it.
TEST_F(ClipboardKeeperX11, LargeClipboardsComeBackAfterADictationAndAfterQuit) {
  const QString display = qEnvironmentVariable("DISPLAY");
  for (const QByteArray& copy : {QByteArray("image 3840x2160"), QByteArray("text 104857600")}) {
    SCOPED_TRACE(copy.toStdString());
    const QList<pid_t> earlier = testing::keepers_on(display);
    bool seen = false;
    const auto watch = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed,
                                        [&](QClipboard::Mode mode) { seen = seen || mode == QClipboard::Clipboard; });
    auto owner = std::make_unique<QtOwner>(copy);
    ASSERT_TRUE(owner->copied());
    ASSERT_TRUE(wait_until([&] { return seen; }, 10000));
    QObject::disconnect(watch);
    Reader reader;
    const std::map<QByteArray, QByteArray> user = every_format(reader);
    ASSERT_GE(total_size(user), 100 * 1024 * 1024) << user.size() << " formats";
    std::cout << copy.toStdString() << ": " << user.size() << " formats, " << total_size(user) << " bytes\n";
    {
      testing::DeferredCalls deferred;
      ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {},
                                 {}, deferred.clock(), [] { return PasteChord::CtrlV; });
      ASSERT_TRUE(writer.write_text("dictated words"));
      deferred.run_while([&] { return writer.restore_pending(); });
      expect_same_formats(user, every_format(reader));
      // The user's program quits; then ours.
      owner.reset();
      QElapsedTimer quit;
      quit.start();
      EXPECT_TRUE(writer.keep_user_clipboard());
      EXPECT_LE(quit.elapsed(), 3000) << "the hand-on at quit took ms";
      std::cout << "  hand-on at quit: " << quit.elapsed() << " ms\n";
    }
    QList<pid_t> keepers = testing::keepers_on(display);
    keepers.removeIf([&](pid_t pid) { return earlier.contains(pid); });
    ASSERT_EQ(keepers.size(), 1);
    expect_same_formats(user, every_format(reader));
    // Its peak, not what stays after: a format read whole for a reader
    // would be gone again by then.
    const long long peak = testing::proc_kib(keepers[0], "status", "VmHWM:");
    std::cout << "  keeper's peak resident after serving every format: " << peak << " kB\n";
    EXPECT_LE(peak, 8 * 1024) << "peak resident kB";
    RichOwner next;
    EXPECT_TRUE(wait_until([&] { return process_ended(keepers[0]); }, 15000));
  }
}

// A dictation between the user's copy and its quit, Qt having seen the copy
// as a running program has; true when the paste's restore came.
bool dictate_beside(const std::function<bool()>& copied, ClipboardTextWriter& writer,
                    testing::DeferredCalls& deferred) {
  if (!wait_until(copied, 15000)) return false;
  if (!writer.write_text("dictated words")) return false;
  deferred.run_while([&] { return writer.restore_pending(); });
  return !writer.restore_pending();
}

// Qt has seen another owner take the clipboard.
std::function<bool()> clipboard_changed() {
  auto seen = std::make_shared<bool>(false);
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed,
                   [seen](QClipboard::Mode mode) { *seen = *seen || mode == QClipboard::Clipboard; });
  return [seen] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return *seen;
  };
}

// The user's copy as it was, during the program's run and after it quits:
// each type the owner offered with its bytes, and no other. Copies shaped
// as image viewers, file managers and office programs make them.
TEST_F(ClipboardKeeperX11, TheRestoredClipboardIsExactlyTheUsersCopy) {
  QByteArray picture(300 * 1024, '\0');
  for (qsizetype i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + i / 1021);
  const auto image = [&](const char* kind) { return QByteArray(kind) + picture.left(picture.size() / 2); };
  const QByteArray uri = "file:///home/u/B%C3%A4r%20%C3%A4.txt";
  struct Case {
    const char* name;
    std::map<QByteArray, QByteArray> copy;
  };
  const std::vector<Case> cases = {
      {"an image viewer's picture with its file's name",
       {{"image/png", picture},
        {"image/jpeg", image("jpeg")},
        {"image/webp", image("webp")},
        {"image/bmp", image("bmp")},
        {"text/plain", "/home/u/Pictures/photo.jpg"},
        {"text/uri-list", "file:///home/u/Pictures/photo.jpg\r\n"}}},
      {"a file manager's file list, a name with a non-ASCII letter",
       {{"x-special/gnome-copied-files", "copy\n" + uri},
        {"text/uri-list", uri + "\r\n"},
        {"UTF8_STRING", "/home/u/B\xc3\xa4r \xc3\xa4.txt"},
        {"text/plain;charset=utf-8", "/home/u/B\xc3\xa4r \xc3\xa4.txt"}}},
      {"an office program's rich copy",
       {{"text/html", "<html><body><p><b>Gr\xc3\xbc\xc3\x9f</b></p></body></html>"},
        {"text/richtext", "{\\rtf1 Gr\\'fc\\'df}"},
        {"text/rtf", "{\\rtf1\\ansi Gr\\'fc\\'df}"},
        {"application/x-openoffice-embed-source-xml;windows_formatname=\"Star Embed Source (XML)\"", "PK\3\4odf"},
        {"UTF8_STRING", "Gr\xc3\xbc\xc3\x9f"},
        {"STRING", "Gr\xfc\xdf"},
        {"text/plain;charset=utf-8", "Gr\xc3\xbc\xc3\x9f"},
        {"text/plain;charset=utf-16", QByteArray("\xff\xfeG\0r\0\xfc\0\xdf\0", 10)}}},
      {"a Qt image viewer's picture in every format it writes",
       {{"image/png", picture},
        {"image/bmp", image("bmp")},
        {"image/jpeg", image("jpeg")},
        {"image/tga", image("tga")},
        {"image/x-xbitmap", image("xbm")},
        {"image/xpm", image("xpm")},
        {"image/x-portable-pixmap", image("ppm")}}},
  };
  const QString display = qEnvironmentVariable("DISPLAY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<pid_t> earlier = testing::keepers_on(display);
    const auto copied = clipboard_changed();
    auto owner = std::make_unique<RichOwner>(c.copy);
    ASSERT_TRUE(owner->owning());
    Reader reader;
    {
      testing::DeferredCalls deferred;
      ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                                 deferred.clock(), [] { return PasteChord::CtrlV; });
      ASSERT_TRUE(dictate_beside(copied, writer, deferred));
      EXPECT_EQ(every_format(reader), c.copy) << "during the run";
      owner.reset();
      // A second dictation reads it from where the first put it back.
      ASSERT_TRUE(dictate_beside([] { return true; }, writer, deferred));
      EXPECT_EQ(every_format(reader), c.copy) << "after a second dictation";
      EXPECT_TRUE(writer.keep_user_clipboard());
    }
    EXPECT_EQ(every_format(reader), c.copy) << "after quit";
    QList<pid_t> keepers = testing::keepers_on(display);
    keepers.removeIf([&](pid_t pid) { return earlier.contains(pid); });
    ASSERT_EQ(keepers.size(), 1);
    RichOwner next;
    EXPECT_TRUE(wait_until([&] { return process_ended(keepers[0]); }, 15000));
  }
}

// xclip lists only TARGETS and its text, answers any other name with that
// text too (in INCR steps when large), and once such an answer is left
// unfollowed answers nothing more: its large copy is asked only for what
// it lists, read whole, and comes back byte for byte during the run and
// after quit.
TEST_F(ClipboardKeeperX11, AnXclipCopyComesBackWhole) {
  QByteArray text(6 * 1024 * 1024, 'x');
  for (qsizetype i = 0; i < text.size(); ++i) text[i] = i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 7) % 26);
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  ASSERT_EQ(file.write(text), text.size());
  file.close();
  const QString display = qEnvironmentVariable("DISPLAY");
  const QList<pid_t> earlier = testing::keepers_on(display);
  const auto copied = clipboard_changed();
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-i", file.fileName()});
  ASSERT_TRUE(xclip.waitForStarted(5000)) << "xclip is missing";
  ASSERT_TRUE(wait_until([] { return Reader().targets() == QList<QByteArray>{"TARGETS", "UTF8_STRING"}; }, 15000));
  const std::map<QByteArray, QByteArray> user = {{"UTF8_STRING", text}};
  {
    testing::DeferredCalls deferred;
    ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                               deferred.clock(), [] { return PasteChord::CtrlV; });
    ASSERT_TRUE(dictate_beside(copied, writer, deferred));
    const ClipboardLoss loss = writer.last_clipboard_loss();
    EXPECT_TRUE(loss.empty()) << loss.left_behind.join(' ').toStdString();
    Reader reader;
    EXPECT_TRUE(every_format(reader) == user) << "during the run";
    xclip.terminate();
    xclip.waitForFinished(5000);
    EXPECT_TRUE(writer.keep_user_clipboard());
  }
  Reader reader;
  EXPECT_TRUE(every_format(reader) == user) << "after quit";
  QList<pid_t> keepers = testing::keepers_on(display);
  keepers.removeIf([&](pid_t pid) { return earlier.contains(pid); });
  ASSERT_EQ(keepers.size(), 1);
  RichOwner next;
  EXPECT_TRUE(wait_until([&] { return process_ended(keepers[0]); }, 15000));
}

}  // namespace
}  // namespace pv
