#pragma once
// The desktop's mouse buttons and keys on X11 through XInput2: raw press
// and release events of every device, and synchronous passive grabs on the
// root window for the buttons and keys whose presses may be withheld
// (replayed to let them through). A withheld button or key lets the device
// go at once so that the user's other buttons and keys reach their windows;
// its release is learnt from the raw events. The listener runs on its
// caller's thread with its own X connection; wake() interrupts its wait
// through a pipe.
//
// Another program may already hold a key or button with some modifiers
// (a core grab, which an XInput2 grab would silently take over, or another
// XInput2 grab, which refuses ours). Before each grab the listener asks the
// server which combinations are held, grabs only the others, and reports
// what it left to their holders.
//
// While another client holds the whole keyboard (an open menu's grab), X
// gives a press to that client and activates no passive grab: the press of
// a withheld key comes only as its raw event, and is reported as taken.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace pv {

class X11MouseButtons {
 public:
  // (button, down, injected) -> let the press through.
  using Procedure = std::function<bool(int button, bool down, bool injected)>;
  // (X keycode, down, from an XTest device) -> let a grabbed press through;
  // other answers cannot withhold anything.
  using KeyProcedure = std::function<bool(int keycode, bool down, bool xtest)>;

  // xtest_is_physical: events of the XTEST devices count as physical.
  explicit X11MouseButtons(bool xtest_is_physical = false);
  ~X11MouseButtons();
  X11MouseButtons(const X11MouseButtons&) = delete;
  X11MouseButtons& operator=(const X11MouseButtons&) = delete;

  // Returns when stop is set and wake() called, or at once without a display
  // or XInput2 (ready(false)). Never throws.
  void run(const Procedure& procedure, const std::function<void(bool installed)>& ready, const std::atomic<bool>& stop);
  void wake();
  void set_withheld_buttons(const std::set<int>& buttons);
  // Any thread: the key events' receiver (empty: none).
  void set_key_procedure(KeyProcedure procedure);
  // Any thread: the keycodes whose presses wait for the key procedure.
  void set_withheld_keys(const std::set<int>& keycodes);

  // Modifier combinations in grab reports, as bits; the lock modifiers
  // (Caps Lock, Num Lock) are left out.
  static constexpr unsigned SHIFT = 1, CTRL = 2, ALT = 4, WINDOWS = 8;
  // X keycode or button -> the combinations another program holds it with
  // (empty: all ours), for every withheld key or button after each change
  // of them. Listener thread, no lock held.
  using GrabReport = std::function<void(const std::map<int, std::set<unsigned>>& held_elsewhere)>;
  // Any thread.
  void set_key_grab_report(GrabReport report);
  void set_button_grab_report(GrabReport report);
  // X keycode of a withheld key pressed while another client held the
  // keyboard, so that the press was that client's. Listener thread, no lock
  // held. Any thread may set it.
  using KeyTakenReport = std::function<void(int keycode)>;
  void set_key_taken_report(KeyTakenReport report);

 private:
  bool _xtest_is_physical;
  int _wake_pipe[2] = {-1, -1};
  // Guards _withheld, _withheld_keys, _changes, _key_procedure and the
  // three reports.
  std::mutex _lock;
  std::set<int> _withheld;
  std::set<int> _withheld_keys;
  std::uint64_t _changes = 0;  // counts the calls that set either set
  KeyProcedure _key_procedure;
  GrabReport _key_grab_report;
  GrabReport _button_grab_report;
  KeyTakenReport _key_taken_report;
};

}  // namespace pv
