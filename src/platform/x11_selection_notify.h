#pragma once
// Plain xcb, shared by the clipboard keeper and the tests' X clients.
#include <xcb/xcb.h>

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

}  // namespace pv::x11
