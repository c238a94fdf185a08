#pragma once
// Our own connection to the Wayland compositor, beside the one Qt may hold:
// the seat's selection through data control (ext or wlr), a long-lived virtual
// keyboard with the evdev/pc105/us keymap, and which toplevel is activated
// (wlr foreign toplevels). One thread ("ParlovanceWayland") owns the
// connection; every public call hands it a task and waits for the answer
// with a deadline, so any thread may call. The thread's own waits on the
// compositor are bounded too, so quitting ends in time.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace pv {

// Every format of a selection, as its owner offered them.
struct SelectionContents {
  std::vector<std::pair<QString, QByteArray>> formats;
  bool empty() const { return formats.empty(); }
};

// The data control a client binds among the compositor's globals
// (interface name, version): ext's where offered, else wlr's, at the
// highest version both sides know.
struct DataControlChoice {
  QString interface;
  std::uint32_t version = 0;
  bool primary_selection = false;  // that version sets the primary selection too
  bool operator==(const DataControlChoice&) const = default;
};
std::optional<DataControlChoice> choose_data_control(const std::vector<std::pair<QString, std::uint32_t>>& globals);

// Everything the pipe gives until its end, read in pieces; nullopt when the
// writer stalled for stall_ms or had not finished by the deadline. Bytes
// equal to one of earlier's (a text offered as text/plain, UTF8_STRING,
// STRING...) come back as that one, shared rather than held again.
// wait: until fd can be read or the time given, true when it can (default: a
// plain poll). room: the most new bytes it may hold (negative: no bound);
// past it, nullopt with over_room set.
using WaitReadable = std::function<bool(int fd, std::chrono::steady_clock::time_point until)>;
std::optional<QByteArray> read_pipe_whole(int fd, int stall_ms, std::chrono::steady_clock::time_point deadline,
                                          const std::vector<QByteArray>& earlier = {}, const WaitReadable& wait = {},
                                          qsizetype room = -1, bool* over_room = nullptr);

// The XKB name of what an evdev key code types on the evdev/pc105/us
// keymap ("space", "F9", "a"); empty when it types nothing.
QString us_keysym_name(unsigned evdev_code);

class WaylandSeat {
 public:
  static constexpr int CALL_TIMEOUT_MS = 2000;
  static constexpr int READ_TIMEOUT_MS = 500;
  // An owner that sends nothing of a format for this long is given up on: a
  // Qt program encodes a 4K picture as XPM, its whole 25 MB, before the
  // first byte, a second on an idle machine and more on a busy one.
  static constexpr int OWNER_STALL_MS = 5000;
  // An image viewer offers its picture in every format its image plugins
  // write: Gwenview through KImageFormats 35, and more with each release.
  static constexpr int MAX_SELECTION_FORMATS = 256;
  // An owner's whole selection, however large, must come within this. An
  // owner that keeps sending is waited for so long: Gwenview encodes its
  // picture in each of its formats at each ask, 8 s for all of them on an
  // idle machine and four times that on a busy one. One that stops is
  // given up on after OWNER_STALL_MS, and no later format is asked of it.
  static constexpr int READ_TOTAL_MS = 60000;
  // A copy made during a read of the selection starts it again, this many
  // times at most; then it counts as not read.
  static constexpr int READ_ATTEMPTS = 3;

  // Connects to the compositor of $WAYLAND_DISPLAY; nullptr when none
  // answers or it offers no seat. Without virtual_keyboard the seat gains
  // no keyboard of ours (a connection that only serves the selection).
  static std::unique_ptr<WaylandSeat> connect(bool virtual_keyboard = true);
  ~WaylandSeat();
  WaylandSeat(const WaylandSeat&) = delete;
  WaylandSeat& operator=(const WaylandSeat&) = delete;

  // The interface names of the compositor's globals, sorted.
  QStringList globals() const;
  bool has_data_control() const;
  // The data-control manager in use ("ext_data_control_manager_v1",
  // "zwlr_data_control_manager_v1"); empty without one.
  QString data_control_interface() const;
  // Data control can also set the primary selection (version 2).
  bool has_primary_selection() const;
  bool has_virtual_keyboard() const;
  bool has_toplevels() const;

  enum class Selection { Clipboard, Primary };

  // The current selection, nullopt when it cannot be read (no data control,
  // an owner that never answered, a selection copied anew through every
  // attempt). Formats that could not be read (past
  // MAX_SELECTION_FORMATS, past max_bytes held in all when not negative, or
  // after the owner stopped answering) are left out and named in
  // left_behind, when given.
  std::optional<SelectionContents> read_selection(Selection which = Selection::Clipboard,
                                                  QStringList* left_behind = nullptr, qint64 max_bytes = -1);
  // The same read begun on the connection thread, for a caller whose own
  // thread goes on meanwhile (the UI's event loop): it waits on done().
  class PendingRead {
   public:
    bool done() const;
    // Once done: what read_selection would have answered.
    std::optional<SelectionContents> contents() const;
    QStringList left_behind() const;
    // Ends the read within a few tens of ms; its answer is then nullopt.
    void cancel() { _cancelled = true; }

   private:
    friend class WaylandSeat;
    void _finish(std::optional<SelectionContents> contents, QStringList left_behind);
    std::atomic<bool> _cancelled = false;
    mutable std::mutex _lock;  // guards the three below
    bool _done = false;
    std::optional<SelectionContents> _contents;
    QStringList _left_behind;
  };
  std::shared_ptr<PendingRead> begin_read(Selection which = Selection::Clipboard, qint64 max_bytes = -1);
  // Makes contents the selection (empty: clears it); returns the token of
  // our offer, 0 when the compositor did not take it in time. Where it was
  // sent but not answered in time, put_back (when given) is made the
  // selection again, so a failed call never leaves contents behind.
  std::uint64_t set_selection(const SelectionContents& contents,
                              const std::optional<SelectionContents>& put_back = std::nullopt,
                              Selection which = Selection::Clipboard);
  // Our offer of that token is still the selection it was made for.
  bool owns_selection(std::uint64_t token) const;
  // Counts the selections this connection was told of: a copy made since an
  // earlier answer changes it. 0 when it cannot be asked.
  std::uint64_t selection_serial(Selection which = Selection::Clipboard) const;
  // When another client last read our offer of that token.
  std::optional<std::chrono::steady_clock::time_point> last_read(std::uint64_t token) const;
  // Waits until our offer of that token is no longer the selection (another
  // one took its place, or the connection is gone); false when it still is
  // after timeout_ms (negative: no limit).
  bool wait_until_replaced(std::uint64_t token, int timeout_ms) const;

  // Presses the modifiers in order, then the key, and lets all go (evdev
  // key codes); false when the compositor has no virtual keyboard for us.
  bool send_chord(const std::vector<unsigned>& modifiers, unsigned key);
  // One key event (evdev code), modifiers kept as a keyboard would.
  bool send_key(unsigned key, bool down);

  // The application id of the activated toplevel; empty when unknown.
  QString activated_app_id() const;
  // The app id of the activated toplevel ("" when it has none); nullopt
  // when no toplevel is activated or the answer did not come in time.
  std::optional<QString> activated_toplevel() const;
  // Our number for the activated toplevel, to ask later whether it is still
  // open; 0 when none is activated or the answer did not come in time.
  std::uint64_t activated_toplevel_id() const;
  // false once the compositor closed that toplevel; true when it cannot
  // tell (no answer in time, or it stopped listing toplevels).
  bool toplevel_open(std::uint64_t id) const;

  struct State;

 private:
  WaylandSeat() = default;
  // Runs task on the connection thread and waits for its answer; nullopt
  // when the connection is gone or the answer did not come in time. A task
  // whose caller has gone is not run; one its caller gave up on while it ran
  // hands its answer to late instead.
  template <typename T>
  std::optional<T> _call(std::function<T(State&)> task, int timeout_ms = CALL_TIMEOUT_MS,
                         std::function<void(State&, const T&)> late = {}) const;
  void _run();

  std::unique_ptr<State> _state;  // touched only on the connection thread
  // Guards the task queue, every call's answer and _dead.
  mutable std::mutex _lock;
  mutable std::condition_variable _done;
  mutable std::deque<std::function<void()>> _tasks;
  bool _dead = false;
  // Tokens of our offers that another took the place of, newest kept.
  mutable std::set<std::uint64_t> _replaced;
  // Asked at quit; the connection thread's waits all watch _wake_fd for it.
  std::atomic<bool> _quit = false;
  int _wake_fd = -1;
  QStringList _globals;
  bool _data_control = false;
  QString _data_control_interface;
  bool _primary_selection = false;
  bool _virtual_keyboard = false;
  bool _toplevels = false;
  std::thread _thread;
};

}  // namespace pv
