/*
 * Draws colour fades over the top and bottom of a scroll area to show that more content lies that
 * way. The controller belongs to the scroll area and owns no scroll state: scroll bar signals lead
 * to refresh, which shows or hides the two overlays. Resize and show events of the viewport move
 * the overlays first and then queue a refresh. The overlays let mouse events through to what lies
 * beneath.
 */
#include <QAbstractScrollArea>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

// An edge other than "bottom" counts as "top", and an empty colour token falls back to
// surface_page. The height is at least 1, and the overlay stays hidden until set_active.
_ScrollEdgeFadeOverlay::_ScrollEdgeFadeOverlay(QWidget* parent, const QString& edge, const QString& color_token,
                                               int extent)
    : QWidget(parent),
      _edge(edge == QLatin1String("bottom") ? QStringLiteral("bottom") : QStringLiteral("top")),
      _color_token(color_token.isEmpty() ? QStringLiteral("surface_page") : color_token) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setFixedHeight(std::max(1, extent));
  hide();
}

void _ScrollEdgeFadeOverlay::set_active(bool active) {
  if (active) {
    show();
    raise();
  } else {
    hide();
  }
}

void _ScrollEdgeFadeOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient gradient(0.0, 0.0, 0.0, height());
  const QColor base = theme::theme_qcolor(_color_token);
  // The stop's factor replaces the token's own alpha.
  const auto stop = [&](qreal position, qreal alpha) {
    QColor color = base;
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    gradient.setColorAt(position, color);
  };
  // The colour is strongest at the outer edge and clear towards the content, so the two gradients
  // mirror each other.
  if (_edge == QLatin1String("bottom")) {
    stop(0.0, 0.0);
    stop(0.55, 0.72);
    stop(1.0, 0.98);
  } else {
    stop(0.0, 0.98);
    stop(0.45, 0.72);
    stop(1.0, 0.0);
  }
  painter.fillRect(rect(), gradient);
}

ScrollEdgeFadeController::ScrollEdgeFadeController(QAbstractScrollArea* scroll_area, const QString& color_token,
                                                   int extent)
    : QObject(scroll_area), _scroll_area(scroll_area), _viewport(scroll_area->viewport()) {
  // Children of the area, not the viewport, so they stay put while the
  // content scrolls.
  _top_overlay = new _ScrollEdgeFadeOverlay(scroll_area, QStringLiteral("top"), color_token, extent);
  _bottom_overlay = new _ScrollEdgeFadeOverlay(scroll_area, QStringLiteral("bottom"), color_token, extent);
  _viewport->installEventFilter(this);
  QScrollBar* bar = scroll_area->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, &ScrollEdgeFadeController::_on_scrollbar_changed);
  connect(bar, &QScrollBar::rangeChanged, this, &ScrollEdgeFadeController::_on_scrollbar_changed);
  _update_geometry();
  refresh();
  _schedule_refresh();
}

// For a range of 0 to 300, value 0 shows just the bottom fade, 150 shows both and 300 just the top
// one. A range of 0 to 0 shows neither.
void ScrollEdgeFadeController::refresh() {
  const QScrollBar* bar = _scroll_area->verticalScrollBar();
  const bool overflows = bar->maximum() > bar->minimum();
  _top_overlay->set_active(overflows && bar->value() > bar->minimum());
  _bottom_overlay->set_active(overflows && bar->value() < bar->maximum());
}

bool ScrollEdgeFadeController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _viewport && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    _update_geometry();
    _schedule_refresh();
  }
  return QObject::eventFilter(watched, event);
}

// Waits for the event loop, so that layout work still running can settle the scroll bar's range
// before it is read.
void ScrollEdgeFadeController::_schedule_refresh() {
  // Dropped with the controller.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void ScrollEdgeFadeController::_update_geometry() {
  const QRect area = _viewport->geometry();
  const int width = std::max(0, area.width());
  _top_overlay->setGeometry(area.x(), area.y(), width, _top_overlay->height());
  const int height = _bottom_overlay->height();
  // QRect::bottom() is y + height - 1, hence the + 1: a viewport at y 0 with height 200 and a
  // 24-pixel overlay gives 199 - 24 + 1 = 176. The max keeps an overlay taller than the viewport
  // from starting above it.
  _bottom_overlay->setGeometry(area.x(), std::max(area.y(), area.bottom() - height + 1), width, height);
  _top_overlay->raise();
  _bottom_overlay->raise();
}

}  // namespace pv
