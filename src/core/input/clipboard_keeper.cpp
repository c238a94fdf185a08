#include "core/input/clipboard_keeper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "platform/executables.h"
#include "platform/kept_clipboard_wire.h"
#include "platform/process.h"


namespace pv::clipboard_keeper {
namespace {

using diag_trace::trace_event;

struct Program {
  std::mutex lock;
  QString path;
};
Program& keeper_program() {
  static Program program;
  return program;
}

kept_clipboard::Formats wire_formats(const SelectionContents& contents, std::vector<QByteArray>& names) {
  kept_clipboard::Formats formats;
  for (const auto& [format, bytes] : contents.formats) {
    names.push_back(format.toUtf8());
    formats.push_back({std::string_view(names.back().constData(), static_cast<size_t>(names.back().size())),
                       std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))});
  }
  return formats;
}

SelectionContents contents_from(const kept_clipboard::Formats& formats) {
  SelectionContents contents;
  for (const auto& [name, bytes] : formats)
    contents.formats.emplace_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                                  QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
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

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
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
  // The names' bytes stay put while the encoding reads them.
  std::vector<QByteArray> names;
  names.reserve(kept.clipboard.formats.size() + kept.primary.formats.size());
  const kept_clipboard::Formats clipboard = wire_formats(kept.clipboard, names);
  const kept_clipboard::Formats primary = wire_formats(kept.primary, names);
  return QByteArray::fromStdString(kept_clipboard::encode({clipboard, primary}));
}

std::optional<Kept> decode(const QByteArray& bytes) {
  const auto selections =
      kept_clipboard::decode(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  if (!selections) return std::nullopt;
  return Kept{contents_from(selections->clipboard), contents_from(selections->primary)};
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

QString installed_program() {
  for (const QString& candidate : executables::companion_candidates(QLatin1String(PROGRAM_NAME)))
    if (QFileInfo(candidate).isExecutable()) return candidate;
  return {};
}

}  // namespace pv::clipboard_keeper
