#pragma once
// Whether an X11 compositing manager runs, for windows that need one to be
// translucent. Any thread; opens a short connection of its own.
#include <optional>

struct xcb_connection_t;

namespace pv::compositing {

// true when the _NET_WM_CM_S<screen> selection of the default screen has an
// owner; nullopt without an X display.
std::optional<bool> x11_compositing_manager_running();

// The same question over a connection the caller already holds (a toolkit's
// own), for the given screen number; nullopt when the server does not answer.
std::optional<bool> x11_compositing_manager_running(xcb_connection_t* connection, int screen);

}  // namespace pv::compositing
