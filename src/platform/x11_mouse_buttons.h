#pragma once
// The desktop's mouse buttons and keys on X11 through XInput2: raw press
// and release events of every device, and synchronous passive grabs on the
// root window for the buttons and keys whose presses may be withheld
// (replayed to let them through). A withheld button or key lets the device
// go at once so that the user's other buttons and keys reach their windows;
// its release is learnt from the raw events. The listener runs on its
// caller's thread with its own X connection; wake() interrupts its wait
// through a pipe.
#include <atomic>
#include <functional>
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

 private:
  bool _xtest_is_physical;
  int _wake_pipe[2] = {-1, -1};
  std::mutex _lock;  // guards _withheld, _withheld_keys and _key_procedure
  std::set<int> _withheld;
  std::set<int> _withheld_keys;
  KeyProcedure _key_procedure;
};

}  // namespace pv
