/*
 * Finds out whether the desktop blends translucent windows and, where it does not, cuts a window
 * to a rounded pixel mask. RoundedWindowMask drives this from the window's own events: Show asks
 * the probe again and stores the answer, Resize reuses that answer for the new size, and Paint
 * lays the edge colour while the window is cut.
 */
#include "ui/foundations/window_shape.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/compositing.h"
#include "ui/foundations/theme.h"

namespace pv {

namespace window_shape {

bool translucency_available() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  // Asked at every show of a menu: over the application's own connection
  // rather than a new one each time.
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    char* host = nullptr;
    int display = 0, screen = 0;
    const bool parsed = xcb_parse_display(nullptr, &host, &display, &screen) != 0;
    // xcb allocates host and leaves freeing it to the caller; after a failed parse it is still
    // null, which free accepts.
    std::free(host);
    if (parsed && x11->connection())
      return compositing::x11_compositing_manager_running(x11->connection(), screen).value_or(true);
  }
  // No answer counts as composited, so the window then stays uncut.
  return compositing::x11_compositing_manager_running().value_or(true);
}

void apply_rounded_mask(QWidget* window, const QRectF& outline, double radius, bool translucent) {
  if (translucent) {
    if (!window->mask().isEmpty()) window->clearMask();
    return;
  }
  QPainterPath path;
  path.addRoundedRect(outline, radius, radius);
  // A mask holds whole pixels, so the curve is rounded to integer points and the cut edge has no
  // antialiasing.
  window->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void flush_window_system() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    if (x11->connection()) xcb_flush(x11->connection());
}

}  // namespace window_shape

RoundedWindowMask::RoundedWindowMask(QWidget* window, double radius, QString edge_color, double inset)
    : QObject(window),
      _window(window),
      _radius(radius),
      _edge_color(std::move(edge_color)),
      _inset(inset),
      _probe(window_shape::translucency_available) {
  window->installEventFilter(this);
}

void RoundedWindowMask::set_translucency_probe(TranslucencyProbe probe) {
  // An empty function brings back the default, so _probe can always be called. A hidden window
  // waits for its next Show to ask.
  _probe = probe ? std::move(probe) : TranslucencyProbe(window_shape::translucency_available);
  if (_window->isVisible()) {
    _translucent = _probe();
    _apply();
  }
}

bool RoundedWindowMask::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window) {
    // A compositing manager may have come or gone while the window was hidden.
    if (event->type() == QEvent::Show) {
      _translucent = _probe();
      _apply();
    } else if (event->type() == QEvent::Resize) {
      _apply();
    } else if (event->type() == QEvent::Paint && !_translucent) {
      // Runs inside the paint event, before the window's own painting.
      QPainter painter(_window);
      // The event goes on to the window afterwards, and this painter has ended by then, since two
      // may not be active on one widget.
      painter.fillRect(_window->rect(), theme::theme_qcolor(_edge_color));
    }
  }
  return QObject::eventFilter(watched, event);
}

void RoundedWindowMask::_apply() {
  // With an inset of 10, a 200 by 100 window keeps the 180 by 80 area starting at (10, 10).
  window_shape::apply_rounded_mask(_window, QRectF(_window->rect()).adjusted(_inset, _inset, -_inset, -_inset),
                                   _radius, _translucent);
}

}  // namespace pv
