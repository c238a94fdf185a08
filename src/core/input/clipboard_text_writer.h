#pragma once
// Inserts text into the focused application by a clipboard paste: backs up
// the clipboard, puts the text on it, sends the paste chord and later puts
// the backup back unless something else was copied meanwhile. UI thread only.
//
// X11 targets fetch the clipboard only after the chord arrives, so with a
// read watch the restore waits until RESTORE_DELAY_MS after another client
// last read our text, and at most RESTORE_DEADLINE_MS after the chord:
// a slow target never pastes the previous clipboard.
#include <sys/types.h>

#include <QClipboard>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/input/clipboard_keeper.h"
#include "core/input/clipboard_loss.h"
#include "core/input/focused_window.h"

namespace pv {

// Clipboard managers keep no history of an offer that holds this format
// with this value (Klipper and CopyQ compare the bytes; wl-paste --watch,
// which feeds cliphist, looks for the format): the text a paste puts on the
// clipboard is there only for that paste.
inline constexpr const char* NO_HISTORY_FORMAT = "x-kde-passwordManagerHint";
inline constexpr const char* NO_HISTORY_VALUE = "secret";

// The text of a paste, marked for clipboard managers to pass over.
QMimeData* transient_text_mime(const QString& text);

// When another client last read the clipboard we own.
class ClipboardReadWatch {
 public:
  virtual ~ClipboardReadWatch() = default;
  // Monotonic time of the latest read, nullopt when none since the program
  // started watching.
  virtual std::optional<std::chrono::steady_clock::time_point> last_read() const = 0;
  // Called just before this program puts a new clipboard up.
  virtual void begin_offer() {}
  // The same for a paste into target_window (0: unknown), whose own reads
  // of the new offer the two below tell.
  virtual void begin_offer_to(std::uint64_t target_window) {
    (void)target_window;
    begin_offer();
  }
  // Whether the two below can be told at all.
  virtual bool tells_target_reads() const { return false; }
  // When the target asked which formats the latest offer holds, and when
  // it asked for the text itself; nullopt: not since the offer.
  virtual std::optional<std::chrono::steady_clock::time_point> last_target_formats_query() const {
    return std::nullopt;
  }
  virtual std::optional<std::chrono::steady_clock::time_point> last_target_text_read() const { return std::nullopt; }
  // The clipboard's alone: when the compositor last asked which formats the
  // latest offer holds (what a clipboard watcher or an older offer's reader
  // asks does not count). nullopt: none seen, or the watch cannot tell.
  virtual std::optional<std::chrono::steady_clock::time_point> last_formats_query() const { return std::nullopt; }
  // The same for the PRIMARY selection taken with that offer.
  virtual std::optional<std::chrono::steady_clock::time_point> last_primary_formats_query() const {
    return std::nullopt;
  }
};

// The watch on this application's own X connection; null without one.
std::shared_ptr<ClipboardReadWatch> make_x11_clipboard_read_watch();

// Whether a window of this WM_CLASS class or Wayland app id is a terminal
// emulator, which pastes on Ctrl+Shift+V (Ctrl+V inserts the next character
// literally).
bool is_terminal_window_class(const QString& window_class);

// The chord that pastes into a window with no configuration of its own:
// Ctrl+V; Ctrl+Shift+V in terminals; Shift+Insert in the X resource
// terminals (xterm, rxvt and their kin), which bind nothing to the clipboard
// and paste the PRIMARY selection there.
enum class PasteChord { CtrlV, CtrlShiftV, ShiftInsert };
PasteChord paste_chord_for_window_class(const QString& window_class);

// Runs the event loop until done() or timeout_ms have passed, looking every
// few ms; true when done. Our clipboard is answered meanwhile.
bool wait_in_event_loop(int timeout_ms, const std::function<bool()>& done);

class ClipboardTextWriter {
 public:
  static constexpr int RESTORE_DELAY_MS = 300;
  static constexpr int RESTORE_DEADLINE_MS = 2000;
  // A GTK window asks a new owner's TARGETS when the clipboard changes and
  // ignores a paste chord that arrives before the answer (GNOME Terminal
  // pastes nothing): the chord waits for that question, this long at most
  // (a window that never asks, such as xterm, costs this once per paste).
  static constexpr int TARGET_QUERY_WAIT_MS = 150;
  // How long after the chord the target has to ask for the text before the
  // paste counts as not taken.
  static constexpr int TEXT_READ_WAIT_MS = 1500;
  // last_failure(): the chord went, and the target never asked for the text.
  static constexpr const char* TEXT_NOT_READ = "text_not_read";

  using ClipboardProvider = std::function<QClipboard*()>;
  using Defer = std::function<void(int delay_ms, std::function<void()> callback)>;
  using PasteShortcut = std::function<void(PasteChord chord)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using TargetChord = std::function<PasteChord()>;

  // Defaults: the application's clipboard, a single-shot QTimer, the chord
  // sent through XTest, no read watch (the plain 300 ms rule), the steady
  // clock, the chord of the active window's class.
  explicit ClipboardTextWriter(ClipboardProvider clipboard_provider = {}, Defer defer = {},
                               PasteShortcut paste_shortcut = {}, std::shared_ptr<ClipboardReadWatch> read_watch = {},
                               Now now = {}, TargetChord target_chord = {});
  ~ClipboardTextWriter();
  ClipboardTextWriter(const ClipboardTextWriter&) = delete;
  ClipboardTextWriter& operator=(const ClipboardTextWriter&) = delete;

  // true when the text was put on the clipboard and the chord was sent
  // (and, with confirm_target_reads, the target asked for the text).
  bool write_text(const QString& text);
  // Why the last write_text returned false; empty after one that did not.
  QString last_failure() const { return _last_failure; }

  // From now on a write counts only where the target window's own client
  // asked for the text, as the read watch tells (a watch that cannot tell
  // changes nothing). Defaults: wait_in_event_loop, the active window.
  using WaitUntil = std::function<bool(int timeout_ms, const std::function<bool()>& done)>;
  using TargetWindow = std::function<std::uint64_t()>;
  void confirm_target_reads(WaitUntil wait_until = {}, TargetWindow target_window = {});

  // Asked just before the chord goes: the window the text is meant for has
  // gone, and a chord would paste into whichever took its place. The write
  // then sends nothing, puts the user's clipboard back at once and fails
  // with WINDOW_CLOSED.
  void set_target_closed(std::function<bool()> target_closed) { _target_closed = std::move(target_closed); }

  // In a Wayland session Qt's clipboard is XWayland's, which a compositor
  // may not fill from the Wayland clipboard: its bridge then owns the X
  // clipboard with nothing but X bookkeeping (KWin 6.7). read_wayland reads
  // the Wayland clipboard another way (empty or nullopt: it cannot). A
  // clipboard that neither shows is not restored as an empty one: the
  // dictated text stays, and the trace says so.
  using WaylandClipboardRead = std::function<std::optional<SelectionContents>()>;
  void set_wayland_session(WaylandClipboardRead read_wayland);
  // The last write found the user's clipboard unseen: it now holds the
  // dictated text.
  bool user_clipboard_unseen() const { return _user_clipboard_unseen; }
  // What the last write could not keep of the user's clipboard.
  ClipboardLoss last_clipboard_loss() const;
  // The bytes a backup may hold; default: clipboard_keeper::clipboard_room.
  void set_room(std::function<qint64()> room) { _room = std::move(room); }
  // Starts reading another client's X clipboard now, on a thread of its own
  // (a dictation's start): a large copy is then read while the user speaks,
  // and the next write_text takes it if its owner still holds that copy.
  void prefetch_user_clipboard();

  // A snapshot of every format the clipboard (or the selection) holds. An
  // owner that lets a read go unanswered for UNANSWERED_READ_MS by the clock
  // NOW is asked no more: X gives each read 5 s, so one such owner of many
  // formats held a paste for over a minute.
  static constexpr int UNANSWERED_READ_MS = 1000;
  // Another client's X selection is read on a connection of our own, each
  // format's bytes once; room bounds the bytes it may hold (negative: no
  // bound): a format past it is left out and named in left_behind, the most
  // faithful formats read first. A copy made meanwhile starts the backup
  // again, BACKUP_ATTEMPTS times at most; null when the selection never
  // stayed the same through one, or when its owner left the list of its
  // formats unanswered (then unanswered is set): neither is an empty one.
  static constexpr int BACKUP_ATTEMPTS = 3;
  static std::unique_ptr<QMimeData> _backup_clipboard(QClipboard* clipboard,
                                                      QClipboard::Mode mode = QClipboard::Clipboard,
                                                      const Now& now = {}, qint64 room = -1,
                                                      QStringList* left_behind = nullptr, bool* unanswered = nullptr);

  // The pending restore: the user's clipboard and the text we put there,
  // and the same for the PRIMARY selection when a Shift+Insert target
  // needed it.
  struct PendingRestore {
    std::unique_ptr<QMimeData> backup;
    QPointer<QMimeData> temporary;  // owned by the clipboard
    std::unique_ptr<QMimeData> selection_backup;
    QPointer<QMimeData> selection_temporary;  // owned by the clipboard
    std::chrono::steady_clock::time_point chord_sent;
  };
  void restore_clipboard(const std::shared_ptr<PendingRestore>& restore);
  bool restore_pending() const { return _pending_restore != nullptr; }

  // Hands the user's clipboard (and selection) on where the one on offer is
  // still the copy we restored; true when taken.
  using HandOn = std::function<bool(const clipboard_keeper::Kept& kept)>;
  // Default: the keeper, on an X session only.
  void set_hand_on(HandOn hand_on) { _hand_on = std::move(hand_on); }
  // Offers the restored user's clipboard (and selection) in a process of
  // its own, each type with its bytes as read; its id, nullopt when it
  // could not (then Qt offers them). Default: the keeper, on an X session
  // with a keeper program.
  using OfferExactly = std::function<std::optional<pid_t>(const clipboard_keeper::Kept& kept)>;
  void set_offer_exactly(OfferExactly offer) { _offer_exactly = std::move(offer); }
  // At quit: a pending restore is made now, and what of the user's we still
  // offer goes to the hand-on, so that it outlives this process. true when
  // something was handed on.
  bool keep_user_clipboard();
  // The user's clipboard (or selection) that this process offers again on
  // X after a paste, while nothing was copied since; none otherwise. Read
  // through the compositor's bridge it would wait on our own busy thread.
  std::optional<SelectionContents> offered_user_clipboard(QClipboard::Mode mode = QClipboard::Clipboard) const;

 private:
  void _schedule_restore(const std::shared_ptr<PendingRestore>& restore, int delay_ms);
  void _restore_when_read(const std::shared_ptr<PendingRestore>& restore);
  void _take_selection(QClipboard* clipboard, PendingRestore& pair, const QString& text);
  std::unique_ptr<QMimeData> _backup_user_clipboard(QClipboard* clipboard);
  bool _confirming() const { return _confirm_reads && _read_watch && _read_watch->tells_target_reads(); }

  ClipboardProvider _clipboard_provider;
  Defer _defer;
  PasteShortcut _paste_shortcut;
  std::shared_ptr<ClipboardReadWatch> _read_watch;
  Now _now;
  TargetChord _target_chord;
  std::shared_ptr<PendingRestore> _pending_restore;
  HandOn _hand_on;
  OfferExactly _offer_exactly;
  // The keeper offering the last restore.
  std::optional<pid_t> _keeper;
  bool _wayland_session = false;
  bool _confirm_reads = false;
  WaitUntil _wait_until;
  TargetWindow _target_window;
  std::function<bool()> _target_closed;
  QString _last_failure;
  WaylandClipboardRead _read_wayland;
  bool _user_clipboard_unseen = false;
  QStringList _left_behind;
  std::function<qint64()> _room = clipboard_keeper::clipboard_room;
  // The user's clipboard and selection as we offer them again.
  QPointer<QMimeData> _restored;
  QPointer<QMimeData> _restored_selection;
  // The backup read ahead of the write, by its own thread (joined before
  // the result is read and at destruction).
  struct Prefetch;
  std::unique_ptr<Prefetch> _prefetch;
  std::unique_ptr<QMimeData> _take_prefetched(bool* unanswered, bool* gone);
  // Deferred callbacks check it: none runs on a destroyed writer.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pv
