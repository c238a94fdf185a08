/*
 * Opens an X connection of its own for each call, reads the window's WM_PROTOCOLS list and writes
 * it back only when the presence of WM_TAKE_FOCUS differs from what is asked. No state outlives
 * the call.
 */
#include "platform/x11_window_focus.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pv::x11_window_focus {
namespace {

// Creates the atom on the server if it is new, and gives XCB_ATOM_NONE when no reply comes.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

void offer_take_focus(unsigned long window, bool offer) {
  if (window == 0) return;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS");
  const xcb_atom_t take_focus = intern(c, "WM_TAKE_FOCUS");
  const auto id = static_cast<xcb_window_t>(window);
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, id, protocols, XCB_ATOM_ATOM, 0, 64), nullptr);
  // A window without the property answers with format 0, so it is left alone even when offer is
  // true.
  if (protocols != XCB_ATOM_NONE && take_focus != XCB_ATOM_NONE && reply && reply->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    // The length is in bytes and an atom takes four: 12 bytes make 3 atoms.
    std::vector<xcb_atom_t> listed(atoms, atoms + xcb_get_property_value_length(reply) / 4);
    const bool named = std::find(listed.begin(), listed.end(), take_focus) != listed.end();
    if (named != offer) {
      if (offer)
        listed.push_back(take_focus);
      else
        listed.erase(std::remove(listed.begin(), listed.end(), take_focus), listed.end());
      // This only queues the request. The reply awaited below shows that the server has handled
      // it, since requests of one connection run in order.
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, protocols, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(listed.size()), listed.data());
    }
  }
  std::free(reply);
  // The change is made before the window is mapped or its hints change.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace pv::x11_window_focus
