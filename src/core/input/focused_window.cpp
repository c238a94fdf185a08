/*
 * Answers which window has the keyboard focus, whether it takes typed text and whether a window
 * noted earlier is still open. X11 and XWayland windows go through the same two helpers under
 * either probe, so they get the same answer in both kinds of session. The Wayland probe asks in a
 * fixed order: an XWayland window first, then this process's own Qt window, then the toplevels the
 * seat lists.
 */
#include "core/input/focused_window.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>

#include "core/input/focused_input.h"
#include "core/shell/desktop_apps.h"
#include "platform/desktop_windows.h"
#include "platform/wayland_seat.h"

namespace pv {
namespace {

using Field = FocusedWindow::Field;

FocusedWindow x11_focused_window(std::uint64_t window) {
  if (window == 0) return {};
  const std::int64_t pid = desktop_apps::window_process_id(window);
  const bool own = pid == ::getpid();
  // No answer in time, or the focus moved meanwhile, reads as no field.
  QString window_class;
  if (focused_input::application_keys_of(window, pid, &window_class).empty()) return {};
  if (own) return {Field::editable, {}};
  // For another process, keys only show that its window holds the focus, not that the control
  // takes text, so the field stays unknown and the class is passed on as the name.
  return {Field::unknown, window_class};
}

bool x11_window_open(const WindowRef& window) {
  // A zero id names no window and so cannot be known to be closed; it counts as open.
  return window.x11 == 0 || desktop_windows()->is_window_open(window.x11);
}

class X11FocusProbe final : public FocusProbe {
 public:
  FocusedWindow focused_window() override { return x11_focused_window(desktop_apps::foreground_window()); }
  WindowRef focused_window_ref() override { return {desktop_apps::foreground_window(), 0}; }
  bool is_open(const WindowRef& window) override { return x11_window_open(window); }
};

class WaylandFocusProbe final : public FocusProbe {
 public:
  WaylandFocusProbe(std::shared_ptr<WaylandSeat> seat, bool xwayland) : _seat(std::move(seat)), _xwayland(xwayland) {}

  FocusedWindow focused_window() override {
    if (_xwayland) {
      if (const std::uint64_t window = xwayland_focused_window()) return x11_focused_window(window);
    }
    // With _xwayland set, our own windows are X11 windows and were answered above.
    if (!_xwayland) {
      if (QWindow* own = QGuiApplication::focusWindow()) {
        const bool editable = !focused_input::_own_focused_application_keys(own->winId()).empty();
        return {editable ? Field::editable : Field::none, {}};
      }
    }
    // Without a toplevel list, "no window has the focus" cannot be told from "not known", hence
    // unknown and not none.
    if (!_seat || !_seat->has_toplevels()) return {Field::unknown, {}};
    const std::optional<QString> app_id = _seat->activated_toplevel();
    // The list is there but nothing in it is activated: the default answer, Field::none.
    if (!app_id) return {};
    return {Field::unknown, *app_id};
  }

  WindowRef focused_window_ref() override {
    if (_xwayland) {
      if (const std::uint64_t window = xwayland_focused_window()) return {window, 0};
    }
    if (!_seat || !_seat->has_toplevels()) return {};
    return {0, _seat->activated_toplevel_id()};
  }

  bool is_open(const WindowRef& window) override {
    if (window.toplevel != 0) return !_seat || _seat->toplevel_open(window.toplevel);
    return x11_window_open(window);
  }

 private:
  std::shared_ptr<WaylandSeat> _seat;
  bool _xwayland;
};

}  // namespace

std::uint64_t xwayland_focused_window() {
  const auto windows = desktop_windows();
  const std::uint64_t window = windows->active_window();
  if (window == 0 || windows->window_class(window).isEmpty() || !windows->is_client_window(window)) return 0;
  return window;
}

std::unique_ptr<FocusProbe> make_x11_focus_probe() { return std::make_unique<X11FocusProbe>(); }

std::unique_ptr<FocusProbe> make_wayland_focus_probe(std::shared_ptr<WaylandSeat> seat, bool xwayland) {
  return std::make_unique<WaylandFocusProbe>(std::move(seat), xwayland);
}

}  // namespace pv
