#pragma once
// Which window has the keyboard focus and whether it takes typed text, as
// the delivery asks it. Each kind of session answers in its own way, chosen
// once at start; where the desktop cannot tell whether a text field has the
// focus, the answer says so rather than guess.
#include <QString>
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

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Meant for the UI thread; bounded by the focus worker's time-out.
  virtual FocusedWindow focused_window() = 0;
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
