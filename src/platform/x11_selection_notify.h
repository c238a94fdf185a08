#pragma once
// Plain xcb, shared by the clipboard keeper, the program's hand-on to it
// and the tests' X clients.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace pv::x11 {

// Answers a selection request: the data is in property, or none (XCB_ATOM_NONE).
inline void send_selection_notify(xcb_connection_t* c, const xcb_selection_request_event_t& request,
                                  xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c);
}

// XCB_ATOM_NONE when the connection fails.
inline xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

inline xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
  auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const xcb_window_t window = reply ? reply->owner : xcb_window_t{XCB_NONE};
  std::free(reply);
  return window;
}

}  // namespace pv::x11
