#include "ui/foundations/screen_changes.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "core/diagnostics/diag_trace.h"

namespace pv {

std::optional<QRect> screen_changes::usable_area(const QScreen* screen) {
  if (!screen) return std::nullopt;
  if (const QRect available = screen->availableGeometry(); !available.isEmpty()) return available;
  if (const QRect whole = screen->geometry(); !whole.isEmpty()) return whole;
  return std::nullopt;
}

QScreen* screen_changes::screen_with_area(QScreen* preferred) {
  if (usable_area(preferred)) return preferred;
  if (QScreen* primary = QGuiApplication::primaryScreen(); usable_area(primary)) return primary;
  for (QScreen* screen : QGuiApplication::screens())
    if (usable_area(screen)) return screen;
  return nullptr;
}

std::vector<QRect> screen_changes::usable_areas() {
  std::vector<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens())
    if (const auto area = usable_area(screen)) areas.push_back(*area);
  return areas;
}

ScreenChangeMonitor::ScreenChangeMonitor(QWidget* window, std::function<void()> callback)
    : QObject(window), window(window), callback(std::move(callback)), _timer(new QTimer(this)) {
  _timer->setSingleShot(true);
  connect(_timer, &QTimer::timeout, this, &ScreenChangeMonitor::_apply);
  window->installEventFilter(this);
  // A screen that comes may be the only one with room; one that goes may
  // leave a window on none. The fit runs on a later pass, once Qt has moved
  // the windows of a removed screen.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::screenAdded, this, &ScreenChangeMonitor::schedule);
    connect(app, &QGuiApplication::screenRemoved, this, &ScreenChangeMonitor::schedule);
  }
}

bool ScreenChangeMonitor::eventFilter(QObject* watched, QEvent* event) {
  if (!window || watched != window.data()) return false;
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::WinIdChange:
      _bind_handle(window->windowHandle());
      _watch_screen(window->screen());
      break;
    case QEvent::ScreenChangeInternal:
    case QEvent::Expose: {
      // Qt 6.4 has no device-pixel-ratio event: compare on the events that
      // follow a change.
      const qreal ratio = window->devicePixelRatioF();
      if (_device_pixel_ratio != 0 && ratio != _device_pixel_ratio) schedule();
      _device_pixel_ratio = ratio;
      break;
    }
    default:
      break;
  }
  return false;
}

void ScreenChangeMonitor::_bind_handle(QWindow* handle) {
  if (!handle || handle == _handle) return;
  if (_handle) disconnect(_handle, &QWindow::screenChanged, this, nullptr);
  _handle = handle;
  connect(handle, &QWindow::screenChanged, this, &ScreenChangeMonitor::_watch_screen);
}

void ScreenChangeMonitor::_watch_screen(QScreen* screen) {
  if (screen != _screen) {
    if (_screen) {
      disconnect(_screen, &QScreen::availableGeometryChanged, this, nullptr);
      disconnect(_screen, &QScreen::geometryChanged, this, nullptr);
      disconnect(_screen, &QScreen::logicalDotsPerInchChanged, this, nullptr);
    }
    _screen = screen;
    if (screen) {
      connect(screen, &QScreen::availableGeometryChanged, this, &ScreenChangeMonitor::schedule);
      connect(screen, &QScreen::geometryChanged, this, &ScreenChangeMonitor::schedule);
      // Stands in for the device-pixel-ratio event Qt 6.4 lacks.
      connect(screen, &QScreen::logicalDotsPerInchChanged, this, &ScreenChangeMonitor::schedule);
    }
  }
  schedule();
}

void ScreenChangeMonitor::schedule() { _timer->start(0); }

void ScreenChangeMonitor::_apply() {
  if (!window || !window->isVisible() || !callback) return;
  // A timer slot: the owner's failure must not unwind through the event loop.
  try {
    callback();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("ui", "screen_fit_failed", "SCREEN_FIT_FAILED", &e);
  }
}

}  // namespace pv
