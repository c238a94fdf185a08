#include "platform/x11_clipboard_watch.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>

namespace pv {
namespace {

std::uint32_t intern(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const std::uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

std::optional<std::chrono::steady_clock::time_point> from_ticks(std::int64_t ticks) {
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace

X11ClipboardWatch::X11ClipboardWatch() {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || !QCoreApplication::instance()) return;
  // Atoms are the same on every connection to one server.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (!xcb_connection_has_error(connection)) {
    _clipboard_atom = intern(connection, "CLIPBOARD");
    _targets_atom = intern(connection, "TARGETS");
  }
  xcb_disconnect(connection);
  if (_clipboard_atom != 0) QCoreApplication::instance()->installNativeEventFilter(this);
}

X11ClipboardWatch::~X11ClipboardWatch() {
  if (_clipboard_atom != 0 && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_read() const {
  return from_ticks(_last_read.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_targets_query() const {
  return from_ticks(_last_targets_query.load());
}

std::optional<std::chrono::steady_clock::time_point> X11ClipboardWatch::last_contents_read() const {
  return from_ticks(_last_contents_read.load());
}

bool X11ClipboardWatch::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (event_type != "xcb_generic_event_t" || !message) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
  const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
  if (request->selection != _clipboard_atom && request->selection != XCB_ATOM_PRIMARY) return false;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  _last_read.store(now);
  if (request->selection == _clipboard_atom)
    (request->target == _targets_atom ? _last_targets_query : _last_contents_read).store(now);
  return false;  // Qt still answers the request
}

}  // namespace pv
