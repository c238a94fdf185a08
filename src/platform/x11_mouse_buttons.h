#pragma once
// The desktop's mouse buttons on X11 through XInput2: raw press and release
// events of every device, and a synchronous passive grab on the root window
// for the buttons whose presses may be withheld (replayed to let them
// through). The listener runs on its caller's thread with its own X
// connection; wake() interrupts its wait through a pipe.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

namespace pv {

class X11MouseButtons {
 public:
  // (button, down, injected) -> let the press through.
  using Procedure = std::function<bool(int button, bool down, bool injected)>;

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

 private:
  bool _xtest_is_physical;
  int _wake_pipe[2] = {-1, -1};
  std::mutex _lock;  // guards _withheld
  std::set<int> _withheld;
};

}  // namespace pv
