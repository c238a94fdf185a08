#pragma once
// Inserts text into the focused window of a Wayland session. An XWayland
// window with the focus takes the X11 road (the X clipboard and XTest inside
// XWayland). A native window gets the text on the seat's selection through
// data control (or, without it, on the X clipboard that the compositor hands
// on to native windows) and the paste chord from our virtual keyboard or the
// RemoteDesktop portal, the chord chosen by the activated window's
// application id as on X11 (Shift+Insert, with the text on the primary
// selection too, where the compositor does not tell it); the user's
// selections come back once the target has read ours. Where no road exists
// the write fails with a reason and nothing claims it typed. UI thread.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/input/clipboard_keeper.h"
#include "core/input/clipboard_loss.h"
#include "core/input/clipboard_text_writer.h"
#include "platform/wayland_seat.h"

namespace pv {

class WaylandTextWriter {
 public:
  // Failure codes of last_failure().
  static constexpr const char* NO_CLIPBOARD_ROAD = "no_clipboard_road";
  static constexpr const char* CLIPBOARD_REFUSED = "clipboard_refused";
  static constexpr const char* NO_KEYBOARD_ROAD = "no_keyboard_road";
  static constexpr const char* CHORD_FAILED = "chord_failed";
  static constexpr const char* XWAYLAND_PASTE_FAILED = "xwayland_paste_failed";
  // Our X clipboard: the compositor never took it over, so a chord would
  // paste the one before.
  static constexpr const char* CLIPBOARD_NOT_HANDED_ON = "clipboard_not_handed_on";
  // The same for our X primary selection before a Shift+Insert, which
  // terminals paste from: they would paste what it held before.
  static constexpr const char* PRIMARY_NOT_HANDED_ON = "primary_not_handed_on";
  // The wait for the backup of the user's selection ended before it did
  // (a quit): the clipboard is left as it was.
  static constexpr const char* BACKUP_UNFINISHED = "backup_unfinished";

  // mutter asks an X clipboard's formats when it changes and offers it to
  // native windows a few ms after that answer; a target reads it at the
  // chord. The bound of each selection's wait, with room for a busy session.
  static constexpr int HANDOFF_TIMEOUT_MS = 2000;
  static constexpr int HANDOFF_SETTLE_MS = 30;
  // A desktop's own key binding runs the stop while the user still holds
  // its keys, and mutter adds a Ctrl still held on the user's keyboard to
  // the portal's chord (Shift+Insert becomes Ctrl+Shift+Insert and pastes
  // nothing in GTK): the portal's chord leaves no sooner than this after
  // the stop. Keys held longer still spoil it.
  static constexpr int STOP_KEYS_LET_GO_MS = 400;

  using WaitUntil = std::function<bool(int timeout_ms, const std::function<bool()>& done)>;

  struct Parts {
    std::shared_ptr<WaylandSeat> seat;  // null: no compositor connection of our own
    // The chord goes through the RemoteDesktop portal, never our virtual
    // keyboard (the road chosen at start).
    bool portal_keyboard = false;
    // Makes the portal's session ready, waiting for the user's consent where
    // the desktop asks; empty when ready, else the failure code.
    std::function<QString()> portal_ready;
    // Sends a chord through the RemoteDesktop portal; empty or false: none.
    std::function<bool(PasteChord)> portal_chord;
    // Without data control the portal's chord pastes Qt's X clipboard.
    bool portal_x11_clipboard = false;
    // When the compositor took our X clipboard over, on the road above;
    // default: our own X connection's watch (none: the chord leaves at once).
    std::shared_ptr<ClipboardReadWatch> x11_clipboard_watch;
    // Runs the event loop until done() or timeout_ms; true when done.
    // Default: a nested loop that looks every few ms.
    WaitUntil wait_until;
    // When the last dictation's stop was asked; empty or none: no wait for
    // the stop's keys.
    std::function<std::optional<std::chrono::steady_clock::time_point>()> last_stop;
    // Asked after the portal's consent and just before the chord: the
    // window the text is meant for has gone, so nothing is sent and the
    // write fails with WINDOW_CLOSED; empty: never.
    std::function<bool()> target_closed;
    // An XWayland window has the focus; empty: never.
    std::function<bool()> xwayland_focused;
    // The X11 road for XWayland windows; null: none.
    std::shared_ptr<ClipboardTextWriter> x11_writer;
    ClipboardTextWriter::Defer defer;  // default: a single-shot QTimer
    ClipboardTextWriter::Now now;      // default: the steady clock
    // Hands the user's selections that are still our offers on to a
    // process that outlives ours; true when taken. Default: the keeper.
    std::function<bool(const clipboard_keeper::WaylandOffers& offers)> hand_on;
  };

  explicit WaylandTextWriter(Parts parts);
  ~WaylandTextWriter();
  WaylandTextWriter(const WaylandTextWriter&) = delete;
  WaylandTextWriter& operator=(const WaylandTextWriter&) = delete;

  // true when the text was put on the clipboard and the chord was sent.
  bool write_text(const QString& text);
  // Why the last write failed; empty after one that succeeded.
  QString last_failure() const { return _last_failure; }
  bool restore_pending() const { return _pending != nullptr; }
  // What the last write could not keep of the user's selections.
  const ClipboardLoss& last_clipboard_loss() const { return _last_loss; }
  // Reads the user's clipboard while the user speaks, on a connection of
  // its own (a picture in many formats takes its owner seconds to encode);
  // the next write takes it when no copy was made since.
  void prefetch_user_clipboard();
  // The road the last write took: "xwayland", "virtual_keyboard", "portal" or "".
  QString last_road() const { return _last_road; }
  // At quit: a pending restore is made now, and the user's clipboard that we
  // still offer (on every road this writer used) is handed on so that it
  // outlives this process. true when something was handed on.
  bool keep_user_clipboard();

 private:
  struct Pending {
    std::uint64_t token = 0;
    std::optional<SelectionContents> backup;
    // The primary selection, taken too for a Shift+Insert; 0: left alone.
    std::uint64_t primary_token = 0;
    std::optional<SelectionContents> primary_backup;
    ClipboardLoss loss;  // what the backups could not hold
    std::chrono::steady_clock::time_point chord_sent;
  };
  bool _fail(const QString& reason, const QString& detail = {});
  bool _target_closed() const { return _parts.target_closed && _parts.target_closed(); }
  bool _send_chord(PasteChord chord);
  std::optional<SelectionContents> _x11_offered_user_clipboard(WaylandSeat::Selection which) const;
  // The user's selection read on the seat's thread while this one runs its
  // event loop; finished false when the wait ended first (the read is then
  // called off).
  struct Backup {
    std::optional<SelectionContents> contents;
    QStringList left_behind;
    bool finished = false;
  };
  static Backup _read_user_selection(WaylandSeat& seat, WaylandSeat::Selection which, const WaitUntil& wait_until);
  // The read ahead, once its thread has ended; unfinished when the wait
  // for it ended first (a quit), nullopt when there is none or a copy came
  // since it began.
  std::optional<Backup> _take_prefetched(WaylandSeat& seat);
  struct Prefetch;
  std::unique_ptr<Prefetch> _prefetch;
  ClipboardTextWriter::WaylandClipboardRead _wayland_clipboard_read() const;
  // Waits out what is left of STOP_KEYS_LET_GO_MS since the last stop;
  // false when the writer went meanwhile.
  bool _let_stop_keys_go();
  PasteChord _target_chord() const;
  bool _write_through_x11_clipboard(const QString& text);
  void _schedule_restore(const std::shared_ptr<Pending>& pending, int delay_ms);
  void _restore_when_read(const std::shared_ptr<Pending>& pending);
  void _restore(const std::shared_ptr<Pending>& pending);

  Parts _parts;
  QString _last_failure;
  QString _last_road;
  ClipboardLoss _last_loss;
  std::shared_ptr<Pending> _pending;
  // The user's selections as we offer them again (0: we offer none).
  std::uint64_t _restored_token = 0;
  SelectionContents _restored;
  std::uint64_t _restored_primary_token = 0;
  SelectionContents _restored_primary;
  std::unique_ptr<ClipboardTextWriter> _x11_clipboard_writer;  // the portal road without data control
  void _paste_x11_clipboard(PasteChord chord);
  bool _x11_chord_sent = false;
  QString _x11_failure;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The text formats a copied text is offered in.
SelectionContents text_selection(const QString& text);
// The same for the text of a paste, which clipboard managers pass over.
SelectionContents transient_text_selection(const QString& text);
// The evdev modifier codes and key of a paste chord.
std::pair<std::vector<unsigned>, unsigned> evdev_chord(PasteChord chord);
// The modifiers a chord through the desktop's own input lets go of first:
// every one not among CHORD_MODIFIERS. That input shares one key state with
// the user's keyboard, so a key still held from the shortcut that ended the
// dictation (Ctrl of Ctrl+Space) would join the chord (Ctrl+Shift+Insert
// pastes nothing). Letting go of a key nobody holds changes nothing.
std::vector<unsigned> evdev_modifiers_to_let_go(const std::vector<unsigned>& chord_modifiers);

}  // namespace pv
