#pragma once
// Which window has the keyboard focus and whether it takes typed text, as
// the delivery asks it. Each kind of session answers in its own way, chosen
// once at start; where the desktop cannot tell whether a text field has the
// focus, the answer says so rather than guess.
#include <QString>
#include <cstdint>
#include <memory>

namespace pv {

class WaylandSeat;

struct FocusedWindow {
  enum class Field {
    editable,  // a control that takes text has the focus
    none,      // no window has the focus, or the focused control takes no text
    unknown,   // a window has the focus; what its focused control takes is not told
  };
  Field field = Field::none;
  // What the desktop calls the window (its X11 class or Wayland app id);
  // empty where it does not say.
  QString name;
};

// Why a text was not sent: the window it was meant for, the one with the
// focus when the dictation started, was closed meanwhile.
inline constexpr const char* WINDOW_CLOSED = "window_closed";

// A window as the session names it, to ask later whether it is still
// there; empty where the session cannot name it.
struct WindowRef {
  std::uint64_t x11 = 0;       // an X11 (or XWayland) window
  std::uint64_t toplevel = 0;  // a Wayland toplevel, as our seat numbers them
  bool empty() const { return x11 == 0 && toplevel == 0; }
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Meant for the UI thread; bounded by the focus worker's time-out.
  virtual FocusedWindow focused_window() = 0;
  // The window with the focus now, to ask is_open() of later.
  virtual WindowRef focused_window_ref() { return {}; }
  // false only when the window is known to be gone: closed, or withdrawn
  // without being minimised.
  virtual bool is_open(const WindowRef& window) {
    (void)window;
    return true;
  }
};

// The XWayland window with the keyboard focus; 0 when none has it. mutter
// parks XWayland's active window on an unnamed window of its own while a
// native window has the focus: a window without a class, or one the window
// manager does not list among its clients, is not one.
std::uint64_t xwayland_focused_window();

// X11: the active window. Our own windows answer from Qt's focus object;
// another program's field is unknown.
std::unique_ptr<FocusProbe> make_x11_focus_probe();
// Wayland: an XWayland window with the focus answers as on X11 (xwayland:
// our windows run there). Otherwise a native window has it: ours answers
// from Qt's focus object, another is named by the compositor's activated
// toplevel where it lists toplevels, its field unknown.
std::unique_ptr<FocusProbe> make_wayland_focus_probe(std::shared_ptr<WaylandSeat> seat, bool xwayland);

}  // namespace pv
