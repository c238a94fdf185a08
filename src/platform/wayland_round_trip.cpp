/*
 * Finds out whether the compositor answers by sending a sync request and letting Qt's event loop
 * wait for the reply. ask() creates _callback, the notifier runs _read() when the socket has data,
 * and dispatching there reaches _on_done() and _done(), which clear _callback and emit answered().
 * A broken connection goes to _lost(), which also removes the notifier, so later ask() calls do
 * nothing.
 */
#include "platform/wayland_round_trip.h"

#include <wayland-client.h>

#include <cerrno>

namespace pv {

std::unique_ptr<WaylandRoundTrip> WaylandRoundTrip::connect(QObject* parent) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<WaylandRoundTrip>(new WaylandRoundTrip(display, parent));
}

WaylandRoundTrip::WaylandRoundTrip(wl_display* display, QObject* parent)
    : QObject(parent),
      _display(display),
      _readable(std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read)) {
  QObject::connect(_readable.get(), &QSocketNotifier::activated, this, [this] { _read(); });
}

WaylandRoundTrip::~WaylandRoundTrip() {
  // The notifier goes first, since it watches the descriptor that wl_display_disconnect() closes.
  _readable.reset();
  if (_callback) wl_callback_destroy(_callback);
  wl_display_disconnect(_display);
}

void WaylandRoundTrip::ask() {
  if (_callback || !_readable) return;
  static const wl_callback_listener done_listener = {&WaylandRoundTrip::_on_done};
  _callback = wl_display_sync(_display);
  wl_callback_add_listener(_callback, &done_listener, this);
  // Never blocks: a full socket keeps the request for the next flush.
  if (wl_display_flush(_display) < 0 && errno != EAGAIN) _lost();
}

void WaylandRoundTrip::_read() {
  while (wl_display_prepare_read(_display) != 0) wl_display_dispatch_pending(_display);
  // The socket is readable, so this does not wait.
  if (wl_display_read_events(_display) < 0 && errno != EAGAIN) {
    _lost();
    return;
  }
  wl_display_dispatch_pending(_display);
  if (_callback && wl_display_flush(_display) < 0 && errno != EAGAIN) _lost();
}

void WaylandRoundTrip::_on_done(void* data, wl_callback* callback, uint32_t) {
  auto* self = static_cast<WaylandRoundTrip*>(data);
  if (callback != self->_callback) return;
  self->_done();
}

void WaylandRoundTrip::_done() {
  wl_callback_destroy(_callback);
  _callback = nullptr;
  emit answered();
}

void WaylandRoundTrip::_lost() {
  _readable.reset();
  if (!_callback) return;
  wl_callback_destroy(_callback);
  _callback = nullptr;
  // Sent for a broken connection too, so whoever waits is released; waiting() is already false by
  // then.
  emit answered();
}

}  // namespace pv
