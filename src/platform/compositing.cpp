/*
 * Tells whether an X11 compositing manager runs by asking who owns the screen's _NET_WM_CM_Sn
 * selection: an owner gives true, no owner false, and no answer nullopt. ask_ahead sends the atom
 * look-up early for one connection and screen; later queries for that pair keep the atom and ask
 * only for the owner, which can change. Other queries wait for both replies.
 */
#include "platform/compositing.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace pv::compositing {
namespace {

std::string selection_name(int screen) { return "_NET_WM_CM_S" + std::to_string(screen); }

xcb_intern_atom_cookie_t intern(xcb_connection_t* connection, int screen) {
  const std::string name = selection_name(screen);
  // The 0 lets the server create a missing atom, so a successful look-up never yields XCB_NONE,
  // which Known uses for "not yet known".
  return xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str());
}

// The name's atom for one long-lived connection and screen, or the look-up
// sent ahead for it.
struct Known {
  std::mutex lock;
  xcb_connection_t* connection = nullptr;
  int screen = -1;
  std::optional<xcb_intern_atom_cookie_t> asked;
  xcb_atom_t atom = XCB_NONE;
};

Known& known() {
  static Known k;
  return k;
}

std::optional<bool> owner_of(xcb_connection_t* connection, xcb_atom_t atom) {
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr);
  if (!owner) return std::nullopt;
  const bool running = owner->owner != XCB_NONE;
  std::free(owner);
  return running;
}

std::optional<xcb_atom_t> atom_from(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return std::nullopt;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Both answers waited for in turn, for a connection nothing is kept for.
std::optional<bool> asked_afresh(xcb_connection_t* connection, int screen) {
  const std::optional<xcb_atom_t> atom = atom_from(connection, intern(connection, screen));
  return atom ? owner_of(connection, *atom) : std::nullopt;
}

}  // namespace

std::optional<bool> x11_compositing_manager_running() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  // xcb_connect reports failure through the connection's error state, and a failed connection must
  // still be disconnected to free it.
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return std::nullopt;
  }
  const std::optional<bool> running = asked_afresh(connection, screen);
  xcb_disconnect(connection);
  return running;
}

std::optional<bool> x11_compositing_manager_running(xcb_connection_t* connection, int screen) {
  Known& k = known();
  std::unique_lock guard(k.lock);
  if (k.connection != connection || k.screen != screen) {
    // The fresh look-up uses no shared state, so other callers need not wait for its round trips.
    guard.unlock();
    return asked_afresh(connection, screen);
  }
  if (k.atom == XCB_NONE) {
    const std::optional<xcb_atom_t> atom = atom_from(connection, k.asked ? *k.asked : intern(connection, screen));
    // A cookie's reply can be read only once, so it is dropped even on failure; the next call then
    // sends a new look-up.
    k.asked.reset();
    if (!atom) return std::nullopt;
    k.atom = *atom;
  }
  return owner_of(connection, k.atom);
}

void ask_ahead(xcb_connection_t* connection) {
  char* host = nullptr;
  int display = 0, screen = 0;
  // A null name means DISPLAY is parsed: ":0.1" gives screen 1, hence _NET_WM_CM_S1.
  const bool parsed = xcb_parse_display(nullptr, &host, &display, &screen) != 0;
  std::free(host);
  if (!parsed) return;
  Known& k = known();
  std::lock_guard guard(k.lock);
  // A look-up still unanswered for a connection given up is left unread
  // in that connection's queue: it may be gone.
  k.connection = connection;
  k.screen = screen;
  k.atom = XCB_NONE;
  k.asked = intern(connection, screen);
  // Without the flush the request could stay in XCB's output buffer, and asking early would gain
  // nothing.
  xcb_flush(connection);
}

}  // namespace pv::compositing
