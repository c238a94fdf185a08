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
// own, kept until the process ends), for the given screen number; nullopt
// when the server does not answer. The selection's name is looked up once
// per connection and screen, so a later question waits for one answer.
std::optional<bool> x11_compositing_manager_running(xcb_connection_t* connection, int screen);
// Sends the look-up of that name for the screen $DISPLAY names, without
// waiting for it: the first question over this connection then waits for
// one answer instead of two.
void ask_ahead(xcb_connection_t* connection);

}  // namespace pv::compositing
