/*
 * Hands the clipboard and the primary selection to a separate, detached process that can go on
 * offering them, over X11 or Wayland. start cuts the contents to a share of the available memory,
 * writes them to a memory file and launches the keeper with it; the hand_on functions then wait
 * until the selections change hands. set_program must have named the executable before, or nothing
 * is started. contents_of and mime_of translate from and to Qt's clipboard data.
 */
#include "core/input/clipboard_keeper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "platform/executables.h"
#include "platform/kept_clipboard_wire.h"
#include "platform/process.h"
#include "platform/x11_selection_notify.h"


namespace pv::clipboard_keeper {
namespace {

using diag_trace::trace_event;

// The lock guards path, which set_program and program may use from different threads.
struct Program {
  std::mutex lock;
  QString path;
};
Program& keeper_program() {
  static Program program;
  return program;
}

// The bytes point into contents: nothing is copied on the way to the file.
kept_clipboard::Formats wire_formats(const SelectionContents& contents, std::vector<QByteArray>& names) {
  // The views returned point into contents and names, so both must outlive them. The UTF-8 form of
  // each name is made here and has no other holder than names.
  kept_clipboard::Formats formats;
  for (const auto& [format, bytes] : contents.formats) {
    names.push_back(format.toUtf8());
    formats.push_back({std::string_view(names.back().constData(), static_cast<size_t>(names.back().size())),
                       std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))});
  }
  return formats;
}

// A memory file holding kept, read from its start; -1 when none could be
// made.
int memory_file(const Kept& kept) {
  const int fd = ::memfd_create("parlovance-clipboard", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // The names' bytes stay put while they are written.
  std::vector<QByteArray> names;
  names.reserve(kept.clipboard.formats.size() + kept.primary.formats.size());
  const kept_clipboard::Formats clipboard = wire_formats(kept.clipboard, names);
  const kept_clipboard::Formats primary = wire_formats(kept.primary, names);
  if (!kept_clipboard::write_to(fd, {clipboard, primary})) {
    // Closing may overwrite errno, and start reports the errno of the failed write.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The display the keeper serves, named in its arguments: a Wayland socket
// by its whole path, so that the name is this session's alone.
QString display_of(Road road) {
  if (road == Road::X11) return qEnvironmentVariable("DISPLAY");
  const QString socket = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
  if (socket.startsWith(QLatin1Char('/'))) return socket;
  // A bare name is completed from the runtime directory: "wayland-1" under /run/user/1000 becomes
  // /run/user/1000/wayland-1.
  return qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + socket;
}

}  // namespace

// Ranks a format for fitting: the lower the number, the earlier it is kept. The exact text names
// are tested before the "text/" prefix, so text/plain gets 0 and text/html 2; an unlisted one such
// as image/jpeg gets 4.
int faithfulness(const QString& format) {
  static const QStringList TEXT = {"text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "STRING", "TEXT"};
  static const QStringList LOSSLESS = {"image/bmp", "image/x-bmp", "image/x-MS-bmp", "image/ppm",
                                       "image/x-portable-pixmap", "image/tiff", "image/x-ms-bmp", "PIXMAP"};
  if (TEXT.contains(format, Qt::CaseInsensitive)) return 0;
  if (format.compare(QLatin1String("image/png"), Qt::CaseInsensitive) == 0) return 1;
  if (format.startsWith(QLatin1String("text/")) || format.startsWith(QLatin1String("x-special/"))) return 2;
  if (LOSSLESS.contains(format, Qt::CaseInsensitive)) return 3;
  return 4;
}

// Both selections share one budget, and the names of dropped formats are appended to left_behind.
// With a budget of 100, text of 10 and a PNG of 80 are kept, HTML of 30 is dropped, and a JPEG of
// 5 still fits after it.
Kept fitting(const Kept& kept, qint64 budget, QStringList& left_behind) {
  struct Candidate {
    int rank;
    qint64 size;
    bool primary;
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (const bool primary : {false, true}) {
    const auto& formats = (primary ? kept.primary : kept.clipboard).formats;
    for (size_t i = 0; i < formats.size(); ++i)
      candidates.push_back({faithfulness(formats[i].first), formats[i].second.size(), primary, i});
  }
  // The most faithful first, and of those the smaller: each that still
  // fits is kept.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // The sort is stable, so at equal rank and size the clipboard goes before the primary
    // selection.
    return a.rank != b.rank ? a.rank < b.rank : a.size < b.size;
  });
  std::vector<bool> keep_clipboard(kept.clipboard.formats.size()), keep_primary(kept.primary.formats.size());
  qint64 used = 0;
  for (const Candidate& c : candidates) {
    if (used + c.size > budget) continue;
    used += c.size;
    (c.primary ? keep_primary : keep_clipboard)[c.index] = true;
  }
  Kept result;
  result.x_names = kept.x_names;
  // Rebuilt by index rather than from the sorted list, so the formats keep the order in which they
  // were offered.
  for (size_t i = 0; i < keep_clipboard.size(); ++i) {
    if (keep_clipboard[i])
      result.clipboard.formats.push_back(kept.clipboard.formats[i]);
    else
      left_behind << kept.clipboard.formats[i].first;
  }
  for (size_t i = 0; i < keep_primary.size(); ++i) {
    if (keep_primary[i])
      result.primary.formats.push_back(kept.primary.formats[i]);
    else
      left_behind << kept.primary.formats[i].first;
  }
  return result;
}

namespace {

qint64 free_memory() {
  QFile meminfo(QStringLiteral("/proc/meminfo"));
  if (!meminfo.open(QIODevice::ReadOnly)) return -1;
  // The label is 13 characters long and the figure is in kB: "MemAvailable: 8000000 kB" gives
  // 8192000000 bytes.
  for (const QByteArray& line : meminfo.readAll().split('\n'))
    if (line.startsWith("MemAvailable:")) return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
  return -1;
}

}  // namespace

// Passes on -1 when the available memory cannot be read; start then sets no limit.
qint64 clipboard_room() {
  const qint64 free = free_memory();
  return free < 0 ? -1 : static_cast<qint64>(static_cast<double>(free) * KEPT_SHARE_OF_FREE_MEMORY);
}

SelectionContents contents_of(const QMimeData& data) {
  SelectionContents contents;
  bool image_bytes = false;
  for (const QString& format : data.formats()) {
    if (format == QLatin1String("application/x-qt-image")) continue;
    contents.formats.emplace_back(format, data.data(format));
    image_bytes = image_bytes || format.startsWith(QLatin1String("image/"));
  }
  // Qt's own image entry is skipped above because it is no format other programs read. An image
  // offered in that way alone is encoded as PNG here, so that it is not lost.
  if (!image_bytes && data.hasImage()) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (qvariant_cast<QImage>(data.imageData()).save(&buffer, "PNG"))
      contents.formats.emplace_back(QStringLiteral("image/png"), png);
  }
  return contents;
}

// The new object has no parent: the caller owns it until it is handed to something that takes it
// over.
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

// A pid means only that the keeper was launched, not that it holds the selections yet; the hand_on
// functions wait for that. The result is empty when no program is set, nothing is kept or fits, or
// the memory file or the launch fails.
std::optional<pid_t> start(Road road, const Kept& whole, QStringList* left_behind) {
  const QString executable = program();
  if (executable.isEmpty() || whole.empty()) return std::nullopt;
  const qint64 room = clipboard_room();
  QStringList left;
  const Kept kept = fitting(whole, room < 0 ? std::numeric_limits<qint64>::max() : room, left);
  if (!left.isEmpty())
    trace_event("clipboard_keeper", "left_behind",
                {{"formats", left.join(QLatin1Char(' '))}, {"reason", "free_memory"}, {"room_bytes", room}});
  // Filled in before the later steps can fail, so the caller learns what did not fit even when no
  // keeper starts.
  if (left_behind) *left_behind = left;
  if (kept.empty()) return std::nullopt;
  const int input = memory_file(kept);
  if (input < 0) {
    trace_event("clipboard_keeper", "start_failed", {{"reason", "memory_file"}, {"errno", errno}});
    return std::nullopt;
  }
  // Declared outside the try block so that our descriptor is closed below whether or not the
  // launch worked.
  std::optional<pid_t> pid;
  try {
    QStringList arguments = {executable, QString::fromLatin1(SERVE_SWITCH),
                             road == Road::Wayland ? QStringLiteral("wayland") : QStringLiteral("x11"),
                             display_of(road)};
    if (road == Road::X11 && kept.x_names) arguments << QString::fromLatin1(kept_clipboard::X_NAMES_SWITCH);
    pid = ChildProcess::start_detached(arguments, {}, {}, input);
  } catch (const std::system_error& error) {
    trace_event("clipboard_keeper", "start_failed", {{"reason", "spawn"}, {"errno", error.code().value()}});
  }
  ::close(input);
  return pid;
}

bool hand_on_x11(const Kept& kept) { return hand_on_x11_keeper(kept).has_value(); }

std::optional<pid_t> hand_on_x11_keeper(const Kept& kept) {
  // Asked of the server on a connection of our own: no event of the
  // program's is handled while it quits.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  const auto owner = [c](xcb_atom_t selection) { return x11::selection_owner(c, selection); };
  const xcb_atom_t clipboard = kept.clipboard.empty() ? xcb_atom_t{XCB_ATOM_NONE} : x11::intern_atom(c, "CLIPBOARD");
  const xcb_atom_t primary = kept.primary.empty() ? xcb_atom_t{XCB_ATOM_NONE} : xcb_atom_t{XCB_ATOM_PRIMARY};
  // The owners must be noted before the keeper starts. Read later, the keeper's own window could
  // pass for the old owner, and the wait would never see a change.
  const xcb_window_t clipboard_before = clipboard ? owner(clipboard) : XCB_NONE;
  const xcb_window_t primary_before = primary ? owner(primary) : XCB_NONE;
  bool taken = false;
  const std::optional<pid_t> keeper = start(Road::X11, kept);
  if (keeper) {
    QElapsedTimer timer;
    timer.start();
    while (!taken && timer.elapsed() < HAND_ON_TIMEOUT_MS && !xcb_connection_has_error(c)) {
      // A selection with nothing to hand on counts as done; the others are done once their owner
      // is a different window from before.
      taken = (!clipboard || owner(clipboard) != clipboard_before) && (!primary || owner(primary) != primary_before);
      if (!taken) ::usleep(10'000);
    }
    trace_event("clipboard_keeper", taken ? "handed_on" : "hand_on_timed_out", {{"road", "x11"}});
  }
  xcb_disconnect(c);
  return taken ? keeper : std::nullopt;
}

bool hand_on_wayland(WaylandSeat& seat, const WaylandOffers& offers) {
  // Only what is still our offer: anything newer is someone else's.
  Kept kept;
  if (offers.clipboard_token != 0 && seat.owns_selection(offers.clipboard_token)) kept.clipboard = offers.kept.clipboard;
  if (offers.primary_token != 0 && seat.owns_selection(offers.primary_token)) kept.primary = offers.kept.primary;
  if (kept.empty() || !start(Road::Wayland, kept)) return false;
  QElapsedTimer timer;
  timer.start();
  // Both waits share one time limit: what the first uses is taken from the second, down to 0. The
  // wait stands before "&& taken" so that the second selection is waited for even after the first
  // timed out.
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

// The first executable candidate wins, so their order matters. An empty result, given to
// set_program, keeps start from launching anything.
QString installed_program() {
  for (const QString& candidate : executables::companion_candidates(QLatin1String(PROGRAM_NAME)))
    if (QFileInfo(candidate).isExecutable()) return candidate;
  return {};
}

}  // namespace pv::clipboard_keeper
