/*
 * An event filter on the application lets one window's update request through, asks the compositor
 * for a round trip and starts a 40 ms timer. Requests that arrive before the answer are swallowed
 * and their windows kept in _waiting. If the timer runs out first, _late switches off the updates
 * of the visible windows and keeps those in _stilled. _answered empties both lists, switching
 * updates back on and posting the swallowed requests anew.
 */
#include "ui/foundations/paced_windows.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>

#include "core/diagnostics/diag_trace.h"
#include "platform/wayland_round_trip.h"

namespace pv {

namespace {

void add_once(std::vector<QPointer<QWidget>>& windows, QWidget* window) {
  for (const QPointer<QWidget>& w : windows)
    if (w == window) return;
  windows.emplace_back(window);
}

}  // namespace

std::unique_ptr<PacedWindows> PacedWindows::install() {
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return nullptr;
  std::unique_ptr<WaylandRoundTrip> round_trip = WaylandRoundTrip::connect();
  if (!round_trip) return nullptr;
  return std::make_unique<PacedWindows>(std::move(round_trip));
}

PacedWindows::PacedWindows(std::unique_ptr<WaylandRoundTrip> round_trip) : _round_trip(std::move(round_trip)) {
  _late_timer.setSingleShot(true);
  _late_timer.setInterval(LATE_MS);
  connect(&_late_timer, &QTimer::timeout, this, &PacedWindows::_late);
  connect(_round_trip.get(), &WaylandRoundTrip::answered, this, &PacedWindows::_answered);
  qApp->installEventFilter(this);
}

PacedWindows::~PacedWindows() {
  if (qApp) qApp->removeEventFilter(this);
  for (const QPointer<QWidget>& w : _stilled)
    if (w) w->setUpdatesEnabled(true);
}

bool PacedWindows::eventFilter(QObject* watched, QEvent* event) {
  // A window's paints all start from its update request, or from a resize
  // or an expose, which the updates switched off hold while an answer is late.
  if (event->type() != QEvent::UpdateRequest || !watched->isWidgetType()) return false;
  auto* window = static_cast<QWidget*>(watched);
  if (!window->isWindow()) return false;
  if (_round_trip->waiting()) {
    add_once(_waiting, window);
    // Returning true eats the request, so the window stays unpainted until _answered posts a new
    // one.
    return true;
  }
  _round_trip->ask();
  _late_timer.start();
  return false;
}

void PacedWindows::_late() {
  if (!_round_trip->waiting()) return;
  diag_trace::trace_event("ui", "compositor_late", Json{{"waited_ms", LATE_MS}});
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // A window whose updates were already off is not listed, so _answered does not switch on what
    // other code switched off.
    if (!window->isVisible() || !window->updatesEnabled()) continue;
    window->setUpdatesEnabled(false);
    add_once(_stilled, window);
  }
}

void PacedWindows::_answered() {
  _late_timer.stop();
  if (!_stilled.empty()) diag_trace::trace_event("ui", "compositor_answered");
  for (const QPointer<QWidget>& w : std::exchange(_stilled, {})) {
    // Repaints the whole window: what changed meanwhile was not marked.
    if (w) w->setUpdatesEnabled(true);
  }
  // The new requests pass through eventFilter again: with A and B held, A's asks for the next
  // round trip and paints, and B waits for that answer.
  for (const QPointer<QWidget>& w : std::exchange(_waiting, {}))
    if (w) QCoreApplication::postEvent(w, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

}  // namespace pv
