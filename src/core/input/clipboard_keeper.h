#pragma once
// Keeps the user's clipboard after the program quits. The clipboard of a
// Wayland or X session lives in the process that offers it, so a restored
// user clipboard that only we still offer would go with us. It is handed to
// a keeper: a small program of its own without Qt, installed beside ours
// and started detached, which takes the exact types and bytes through a
// memory file, offers them from there whatever their size, and ends as soon
// as the user copies anew or the display goes. On an X session a clipboard
// manager of the desktop is asked first to keep one that passes in a single
// piece.
// The keeper inherits no descriptor of ours (no lock, no instance channel)
// but that memory file, and writes nothing to disk.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/kept_clipboard_wire.h"
#include "platform/wayland_seat.h"

class QMimeData;

namespace pv::clipboard_keeper {

// The keeper's executable and its first argument ("--keep-clipboard
// wayland|x11 DISPLAY").
inline constexpr const char* PROGRAM_NAME = kept_clipboard::KEEPER_PROGRAM_NAME;
inline constexpr const char* SERVE_SWITCH = kept_clipboard::SERVE_SWITCH;
// How long a hand-on waits for the keeper to have taken the selection.
inline constexpr int HAND_ON_TIMEOUT_MS = 3000;

enum class Road { Wayland, X11 };

// What the keeper offers: the clipboard and the PRIMARY selection.
struct Kept {
  SelectionContents clipboard;
  SelectionContents primary;
  // The names are an X owner's own: the X keeper offers them as they are.
  // Otherwise they are Qt's, and the text goes by X's names too.
  bool x_names = false;
  bool empty() const { return clipboard.empty() && primary.empty(); }
};

// The memory file holds what the keeper keeps, so a clipboard larger than
// this share of the memory the system has free is not kept whole: the most
// faithful formats that fit are (the text, the lossless image), the rest
// left behind.
inline constexpr double KEPT_SHARE_OF_FREE_MEMORY = 0.5;
// How faithful a format is to what the user copied, 0 the most: the text,
// a lossless picture, the rich text and file lists, other pictures without
// loss, then the rest (lossy pictures among them).
int faithfulness(const QString& format);
// The formats of kept that fit in budget bytes, the most faithful first;
// the names of those that do not go to left_behind.
Kept fitting(const Kept& kept, qint64 budget, QStringList& left_behind);
// The bytes a copy of the user's clipboard may hold: that share of the
// memory the system has free (MemAvailable); -1 (no bound) when it cannot tell.
qint64 clipboard_room();

// Every format of a clipboard snapshot with its bytes; an image only this
// process holds comes as PNG.
SelectionContents contents_of(const QMimeData& data);

// A clipboard snapshot holding every format with its bytes.
QMimeData* mime_of(const SelectionContents& contents);

// The keeper's executable; none set: nothing is handed on.
void set_program(const QString& executable);
QString program();

// Starts a keeper of kept on road; its process id, nullopt when it could
// not start (no program set, or the start failed). The formats it could
// not keep go to left_behind (and to the trace).
std::optional<pid_t> start(Road road, const Kept& kept, QStringList* left_behind = nullptr);

// Hands what this process still offers on: starts the keeper and waits, up
// to HAND_ON_TIMEOUT_MS, until it owns the selection. true when it does.
bool hand_on_x11(const Kept& kept);
// The same, the keeper's process id when it took over.
std::optional<pid_t> hand_on_x11_keeper(const Kept& kept);
// On Wayland each selection is ours by the token of our offer on seat (0:
// not ours, left alone).
struct WaylandOffers {
  Kept kept;
  std::uint64_t clipboard_token = 0;
  std::uint64_t primary_token = 0;
};
bool hand_on_wayland(WaylandSeat& seat, const WaylandOffers& offers);

// The keeper installed with this program: beside it, or in the installed
// layout's library folder; empty when there is none.
QString installed_program();

}  // namespace pv::clipboard_keeper
