#include "core/input/clipboard_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QClipboard>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "platform/process.h"

namespace pv::clipboard_keeper {
namespace {

using diag_trace::trace_event;

constexpr quint32 MAGIC = 0x50564b31;  // "PVK1"
// The seat keeps no larger selection for a restore; a little room for names.
constexpr qsizetype MAX_ENCODED_BYTES = 2 * 32 * 1024 * 1024 + 64 * 1024;

struct Program {
  std::mutex lock;
  QString path;
};
Program& keeper_program() {
  static Program program;
  return program;
}

using Pairs = QList<QPair<QString, QByteArray>>;

Pairs pairs_of(const SelectionContents& contents) {
  Pairs pairs;
  for (const auto& [format, bytes] : contents.formats) pairs.append({format, bytes});
  return pairs;
}

SelectionContents contents_from(const Pairs& pairs) {
  SelectionContents contents;
  for (const auto& [format, bytes] : pairs) contents.formats.emplace_back(format, bytes);
  return contents;
}

// A memory file with bytes, read from its start; -1 when none could be made.
int memory_file(const QByteArray& bytes) {
  const int fd = ::memfd_create("parlovance-clipboard", MFD_CLOEXEC);
  if (fd < 0) return -1;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += n;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::optional<QByteArray> read_standard_input() {
  ::lseek(STDIN_FILENO, 0, SEEK_SET);
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, n);
    if (bytes.size() > MAX_ENCODED_BYTES) return std::nullopt;
  }
}

// Runs the event loop until done() or the bound; done() once more at the end.
bool wait_events(int timeout_ms, const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeout_ms)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  return done();
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
  auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_NONE};
  std::free(reply);
  return owner;
}

// Asks the desktop's X clipboard manager to save the clipboard we own
// (SAVE_TARGETS), answering its reads meanwhile; true when it said it kept
// it. A connection of its own sees the answer: Qt's sees only Qt's requests.
bool saved_by_manager() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  bool saved = false;
  const xcb_atom_t manager = intern(c, "CLIPBOARD_MANAGER");
  if (selection_owner(c, manager) != XCB_NONE) {
    const xcb_window_t window = xcb_generate_id(c);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t property = intern(c, "PV_CLIPBOARD_SAVED");
    xcb_convert_selection(c, window, manager, intern(c, "SAVE_TARGETS"), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    bool answered = false;
    wait_events(MANAGER_TIMEOUT_MS, [&] {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
          answered = true;
          saved = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property != XCB_ATOM_NONE;
        }
        std::free(event);
      }
      return answered || xcb_connection_has_error(c);
    });
  }
  xcb_disconnect(c);
  return saved;
}

// Under a Wayland compositor the X clipboard manager is the compositor's
// bridge, which says it saved the clipboard and keeps nothing.
bool wayland_session() {
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

int serve_x11(const Kept& kept, char* name) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Who owns each selection is asked of the server: when the client that
  // took one has already ended by the time Qt looks at the loss, as a copy
  // read at once by a clipboard watcher can, Qt takes it for its own clear
  // and goes on counting the selection as its own.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return 1;
  }
  const xcb_atom_t clipboard_atom = intern(c, "CLIPBOARD");
  const bool clipboard_kept = !kept.clipboard.empty();
  const bool primary_kept = !kept.primary.empty() && clipboard->supportsSelection();
  if (clipboard_kept) clipboard->setMimeData(mime_of(kept.clipboard), QClipboard::Clipboard);
  if (primary_kept) clipboard->setMimeData(mime_of(kept.primary), QClipboard::Selection);
  // Qt's window, which owns what it offers.
  const xcb_window_t window = clipboard_kept && clipboard->ownsClipboard()   ? selection_owner(c, clipboard_atom)
                              : primary_kept && clipboard->ownsSelection() ? selection_owner(c, XCB_ATOM_PRIMARY)
                                                                            : xcb_window_t{XCB_NONE};
  bool clipboard_served = clipboard_kept;
  const auto serving = [&] {
    return window != XCB_NONE && ((clipboard_served && selection_owner(c, clipboard_atom) == window) ||
                                  (primary_kept && selection_owner(c, XCB_ATOM_PRIMARY) == window));
  };
  if (!serving()) {
    xcb_disconnect(c);
    return 1;
  }
  if (clipboard_kept && !wayland_session() && saved_by_manager()) {
    // The manager offers it once we let go; so does Qt not ask it again.
    clipboard->clear(QClipboard::Clipboard);
    clipboard_served = false;
    if (!serving()) {
      xcb_disconnect(c);
      return 0;
    }
  }
  // Qt tells of each new owner and of an owner that went. Once others hold
  // everything we offered, the keeper goes without a word to the server: a
  // clear carries Qt's latest time, which can be the new owner's own, and
  // would take the user's copy away; Qt's own teardown would ask a
  // clipboard manager to save what is no longer ours.
  QObject::connect(clipboard, &QClipboard::changed, &app, [&] {
    if (!serving()) ::_exit(0);
  });
  // A lost X connection ends the process inside Qt.
  const int code = app.exec();
  xcb_disconnect(c);
  return code;
}

int serve_wayland(const Kept& kept) {
  using Which = WaylandSeat::Selection;
  const std::unique_ptr<WaylandSeat> seat = WaylandSeat::connect(false);
  if (!seat || !seat->has_data_control()) return 1;
  const std::uint64_t clipboard =
      kept.clipboard.empty() ? 0 : seat->set_selection(kept.clipboard, std::nullopt, Which::Clipboard);
  const std::uint64_t primary = kept.primary.empty() || !seat->has_primary_selection()
                                    ? 0
                                    : seat->set_selection(kept.primary, std::nullopt, Which::Primary);
  if (clipboard == 0 && primary == 0) return 1;
  // Serves until another client owns each selection it offered, or the
  // compositor is gone.
  for (const std::uint64_t token : {clipboard, primary})
    if (token != 0) seat->wait_until_replaced(token, -1);
  return 0;
}

// The display the keeper serves, named in its arguments: a Wayland socket
// by its whole path, so that the name is this session's alone.
QString display_of(Road road) {
  if (road == Road::X11) return qEnvironmentVariable("DISPLAY");
  const QString socket = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
  if (socket.startsWith(QLatin1Char('/'))) return socket;
  return qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + socket;
}

}  // namespace

QByteArray encode(const Kept& kept) {
  QByteArray bytes;
  QDataStream stream(&bytes, QIODevice::WriteOnly);
  stream.setVersion(QDataStream::Qt_6_4);
  stream << MAGIC << pairs_of(kept.clipboard) << pairs_of(kept.primary);
  return bytes;
}

std::optional<Kept> decode(const QByteArray& bytes) {
  QDataStream stream(bytes);
  stream.setVersion(QDataStream::Qt_6_4);
  quint32 magic = 0;
  Pairs clipboard;
  Pairs primary;
  stream >> magic >> clipboard >> primary;
  if (stream.status() != QDataStream::Ok || magic != MAGIC || !stream.atEnd()) return std::nullopt;
  return Kept{contents_from(clipboard), contents_from(primary)};
}

SelectionContents contents_of(const QMimeData& data) {
  SelectionContents contents;
  bool image_bytes = false;
  for (const QString& format : data.formats()) {
    if (format == QLatin1String("application/x-qt-image")) continue;
    contents.formats.emplace_back(format, data.data(format));
    image_bytes = image_bytes || format.startsWith(QLatin1String("image/"));
  }
  if (!image_bytes && data.hasImage()) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (qvariant_cast<QImage>(data.imageData()).save(&buffer, "PNG"))
      contents.formats.emplace_back(QStringLiteral("image/png"), png);
  }
  return contents;
}

QMimeData* mime_of(const SelectionContents& contents) {
  auto* data = new QMimeData;
  for (const auto& [format, bytes] : contents.formats) data->setData(format, bytes);
  return data;
}

void set_program(const QString& executable) {
  std::lock_guard guard(keeper_program().lock);
  keeper_program().path = executable;
}

QString program() {
  std::lock_guard guard(keeper_program().lock);
  return keeper_program().path;
}

std::optional<pid_t> start(Road road, const Kept& kept) {
  const QString executable = program();
  if (executable.isEmpty() || kept.empty()) return std::nullopt;
  const int input = memory_file(encode(kept));
  if (input < 0) {
    trace_event("clipboard_keeper", "start_failed", {{"reason", "memory_file"}, {"errno", errno}});
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  try {
    pid = ChildProcess::start_detached(
        {executable, QString::fromLatin1(SERVE_SWITCH),
         road == Road::Wayland ? QStringLiteral("wayland") : QStringLiteral("x11"), display_of(road)},
        {}, {}, input);
  } catch (const std::system_error& error) {
    trace_event("clipboard_keeper", "start_failed", {{"reason", "spawn"}, {"errno", error.code().value()}});
  }
  ::close(input);
  return pid;
}

bool hand_on_x11(const Kept& kept) {
  // Asked of the server on a connection of our own: no event of the
  // program's is handled while it quits.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const auto owner = [c](xcb_atom_t selection) {
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t window = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    return window;
  };
  const xcb_atom_t clipboard = kept.clipboard.empty() ? xcb_atom_t{XCB_ATOM_NONE} : intern(c, "CLIPBOARD");
  const xcb_atom_t primary = kept.primary.empty() ? xcb_atom_t{XCB_ATOM_NONE} : xcb_atom_t{XCB_ATOM_PRIMARY};
  const xcb_window_t clipboard_before = clipboard ? owner(clipboard) : XCB_NONE;
  const xcb_window_t primary_before = primary ? owner(primary) : XCB_NONE;
  bool taken = false;
  if (start(Road::X11, kept)) {
    QElapsedTimer timer;
    timer.start();
    while (!taken && timer.elapsed() < HAND_ON_TIMEOUT_MS && !xcb_connection_has_error(c)) {
      taken = (!clipboard || owner(clipboard) != clipboard_before) && (!primary || owner(primary) != primary_before);
      if (!taken) ::usleep(10'000);
    }
    trace_event("clipboard_keeper", taken ? "handed_on" : "hand_on_timed_out", {{"road", "x11"}});
  }
  xcb_disconnect(c);
  return taken;
}

bool hand_on_wayland(WaylandSeat& seat, const WaylandOffers& offers) {
  // Only what is still our offer: anything newer is someone else's.
  Kept kept;
  if (offers.clipboard_token != 0 && seat.owns_selection(offers.clipboard_token)) kept.clipboard = offers.kept.clipboard;
  if (offers.primary_token != 0 && seat.owns_selection(offers.primary_token)) kept.primary = offers.kept.primary;
  if (kept.empty() || !start(Road::Wayland, kept)) return false;
  QElapsedTimer timer;
  timer.start();
  bool taken = true;
  for (const auto& [token, contents] : {std::pair{offers.clipboard_token, &kept.clipboard},
                                        std::pair{offers.primary_token, &kept.primary}})
    if (!contents->empty())
      taken = seat.wait_until_replaced(token, std::max<int>(0, HAND_ON_TIMEOUT_MS - static_cast<int>(timer.elapsed()))) &&
              taken;
  trace_event("clipboard_keeper", taken ? "handed_on" : "hand_on_timed_out",
              {{"road", "wayland"}, {"primary", !kept.primary.empty()}});
  return taken;
}

std::optional<int> serve_if_asked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], SERVE_SWITCH) != 0) {
    set_program(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    return std::nullopt;
  }
  // No core file holds the user's clipboard; a reader that goes away
  // mid-transfer ends that transfer, not the keeper.
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const std::optional<QByteArray> bytes = read_standard_input();
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  const std::optional<Kept> kept = bytes ? decode(*bytes) : std::nullopt;
  if (!kept || argc < 4) return 2;
  const QByteArray road = argv[2];
  qputenv(road == "wayland" ? "WAYLAND_DISPLAY" : "DISPLAY", argv[3]);
  if (road == "wayland") return serve_wayland(*kept);
  if (road == "x11") return serve_x11(*kept, argv[0]);
  return 2;
}

}  // namespace pv::clipboard_keeper
