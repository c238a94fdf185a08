#include "platform/compositing.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace pv::compositing {

std::optional<bool> x11_compositing_manager_running() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return std::nullopt;
  }
  const std::optional<bool> running = x11_compositing_manager_running(connection, screen);
  xcb_disconnect(connection);
  return running;
}

std::optional<bool> x11_compositing_manager_running(xcb_connection_t* connection, int screen) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  std::optional<bool> running;
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (atom) {
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    if (owner) {
      running = owner->owner != XCB_NONE;
      std::free(owner);
    }
    std::free(atom);
  }
  return running;
}

}  // namespace pv::compositing
