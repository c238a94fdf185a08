/*
 * Notes when other X11 clients ask for the CLIPBOARD or PRIMARY selection, by looking at the
 * selection requests that pass through Qt's native event filter. The constructor looks up the
 * atoms and the resource mask, and installs the filter only if that worked. begin_offer then sets
 * whose requests count and a sequence mark that separates the new offer from older ones. The
 * filter stores a time for each kind of request it recognises, and the last_... getters hand those
 * times out.
 */
#include "platform/x11_clipboard_watch.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pv {
namespace {

// Waits for the server's reply, creating the atom if it does not exist yet; 0 stands for failure.
std::uint32_t intern(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const std::uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

// A stored 0 means "not seen", which is how begin_offer clears a time.
std::optional<std::chrono::steady_clock::time_point> from_ticks(std::int64_t ticks) {
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace

X11ClipboardWatch::X11ClipboardWatch(xcb_connection_t* connection) : _connection(connection) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || !QCoreApplication::instance()) return;
  // Atoms and the resource mask are the same on every connection to one server.
  xcb_connection_t* own = xcb_connect(nullptr, nullptr);
  // Without a usable server _clipboard_atom stays 0, so no filter is installed and the destructor
  // removes none.
  if (!xcb_connection_has_error(own)) {
    _clipboard_atom = intern(own, "CLIPBOARD");
    _targets_atom = intern(own, "TARGETS");
    _wm_check_atom = intern(own, "_NET_SUPPORTING_WM_CHECK");
    _resource_mask = xcb_get_setup(own)->resource_id_mask;
    _text_atoms = {XCB_ATOM_STRING};
    for (const char* name : {"UTF8_STRING", "TEXT", "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8"})
      if (const std::uint32_t atom = intern(own, name)) _text_atoms.push_back(atom);
  }
  // Needed after a failed connect too: xcb_connect returns an object to be released even then.
  xcb_disconnect(own);
  if (_clipboard_atom != 0) QCoreApplication::instance()->installNativeEventFilter(this);
}

X11ClipboardWatch::~X11ClipboardWatch() {
  if (_clipboard_atom != 0 && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_read() const {
  return from_ticks(_last_read.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_compositor_targets_query() const {
  return from_ticks(_last_compositor_targets_query.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_compositor_primary_targets_query() const {
  return from_ticks(_last_compositor_primary_targets_query.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_target_formats_query() const {
  return from_ticks(_last_target_formats_query.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_target_text_read() const {
  return from_ticks(_last_target_text_read.load());
}

void X11ClipboardWatch::begin_offer(std::uint32_t target_window) {
  // Clearing the resource bits leaves the part of an id shared by all windows of one client: with
  // mask 0x1fffff, window 0x3a00007 gives 0x3a00000. A request may come from another window of the
  // target, so clients are compared, not windows. Window 0 gives base 0, which lets every
  // requestor count as the target.
  _target_base = target_window & ~_resource_mask;
  _last_target_formats_query.store(0);
  _last_target_text_read.store(0);
  if (!_connection || !active() || xcb_connection_has_error(_connection)) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
  // A round trip: its sequence number is the mark, and the reply names the
  // window manager as it is now.
  const xcb_get_property_cookie_t cookie = xcb_get_property(_connection, 0, root, _wm_check_atom, XCB_ATOM_WINDOW, 0, 1);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(_connection, cookie, nullptr);
  std::uint32_t check = 0;
  if (reply && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) >= 4)
    std::memcpy(&check, xcb_get_property_value(reply), 4);
  std::free(reply);
  // Stays 0 when the property is missing or of another type; the filter then takes a TARGETS query
  // from any client.
  _compositor_base = check & ~_resource_mask;
  // The filter compares by signed 32-bit difference, so the counter may wrap: mark 0xfffffffe and
  // event 3 differ by 5, which is still later.
  _offer_sequence = cookie.sequence;
  _offer_marked = true;
  _last_compositor_targets_query.store(0);
  _last_compositor_primary_targets_query.store(0);
}

bool X11ClipboardWatch::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (event_type != "xcb_generic_event_t" || !message) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client, so it is masked off before comparing
  // types.
  if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
  const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
  if (request->selection != _clipboard_atom && request->selection != XCB_ATOM_PRIMARY) return false;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Stored ahead of the mark and client checks, so last_read covers any requestor, either
  // selection and older offers.
  _last_read.store(now);
  // Handled by the server before the mark: a request for an older offer.
  if (_offer_marked && static_cast<std::int32_t>(event->full_sequence - _offer_sequence) <= 0) return false;
  const std::uint32_t requestor_base = request->requestor & ~_resource_mask;
  if (_target_base == 0 || requestor_base == _target_base) {
    if (request->target == _targets_atom) _last_target_formats_query.store(now);
    if (std::find(_text_atoms.begin(), _text_atoms.end(), request->target) != _text_atoms.end())
      _last_target_text_read.store(now);
  }
  // From here on only format queries matter; a read of the data itself says nothing about the
  // compositor's query.
  if (request->target != _targets_atom) return false;
  if (_compositor_base != 0 && (request->requestor & ~_resource_mask) != _compositor_base) return false;
  (request->selection == _clipboard_atom ? _last_compositor_targets_query : _last_compositor_primary_targets_query)
      .store(now);
  return false;  // Qt still answers the request
}

}  // namespace pv
