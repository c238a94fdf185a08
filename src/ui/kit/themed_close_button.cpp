/*
 * Paints a close cross over a style-sheet button and recolours both as the mouse enters, leaves,
 * presses and releases. The event handlers only pick a state name; _apply_visual turns it into a
 * style sheet and a stored cross colour, which the next paint reads.
 */
#include <QMouseEvent>
#include <QPainter>

#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {

ThemedCloseButton::ThemedCloseButton(const QString& object_name, bool enabled_button, QWidget* parent)
    : QPushButton(parent) {
  setObjectName(object_name);
  // A click leaves the keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(30, 30);
  setCursor(enabled_button ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setEnabled(enabled_button);
  // During construction this virtual call reaches this class's version, even for a derived button.
  _apply_visual(enabled_button ? QStringLiteral("normal") : QStringLiteral("disabled"));
}

void ThemedCloseButton::_apply_visual(const QString& state) {
  // These defaults are the normal look, which unknown states get too; disabled changes the cross
  // alone.
  QString background = QStringLiteral("surface_soft");
  QString border = QStringLiteral("border_soft");
  QString cross = QStringLiteral("text_tertiary");
  if (state == QLatin1String("disabled")) {
    cross = QStringLiteral("icon_muted");
  } else if (state == QLatin1String("hover")) {
    background = border = QStringLiteral("danger_hover");
    cross = QStringLiteral("surface_icon_white");
  } else if (state == QLatin1String("pressed")) {
    background = border = QStringLiteral("danger_pressed");
    cross = QStringLiteral("surface_icon_white");
  }
  const QString background_color = theme::theme_color(background);
  const QString border_color = theme::theme_color(border);
  const QString cross_color = theme::theme_color(cross);
  setStyleSheet(
      theme::themed_stylesheet(QStringLiteral("QPushButton {background-color: @bg@; border: 1px solid @border@; "
                                              "border-radius: @control_radius@; padding: 0px;}"),
                               {{QStringLiteral("bg"), background_color}, {QStringLiteral("border"), border_color}}));
  // update only queues a repaint, and the style sheet knows nothing of the cross, so both lines
  // are needed for a new cross colour to show.
  _icon_color = cross_color;
  update();
}

void ThemedCloseButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // setEnabled does not go through _apply_visual, so the muted colour depends on the live enabled
  // flag and not on the last state.
  const QColor color =
      isEnabled() ? theme::parse_color_text(_icon_color) : theme::theme_qcolor(QStringLiteral("icon_muted"));
  painter.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap));
  // The float centre: (15, 15) on 30 x 30, not the integer rect's (14, 14).
  const QPointF c = QRectF(rect()).center();
  // Two diagonals reaching 4 px from the centre: (11, 11) to (19, 19), then (19, 11) to (11, 19).
  painter.drawLine(QPointF(c.x() - 4.0, c.y() - 4.0), QPointF(c.x() + 4.0, c.y() + 4.0));
  painter.drawLine(QPointF(c.x() + 4.0, c.y() - 4.0), QPointF(c.x() - 4.0, c.y() + 4.0));
}

void ThemedCloseButton::enterEvent(QEnterEvent* event) {
  if (isEnabled()) _apply_visual(QStringLiteral("hover"));
  QPushButton::enterEvent(event);
}

void ThemedCloseButton::leaveEvent(QEvent* event) {
  if (isEnabled()) _apply_visual(QStringLiteral("normal"));
  QPushButton::leaveEvent(event);
}

void ThemedCloseButton::mousePressEvent(QMouseEvent* event) {
  if (isEnabled() && event->button() == Qt::LeftButton) _apply_visual(QStringLiteral("pressed"));
  QPushButton::mousePressEvent(event);
}

void ThemedCloseButton::mouseReleaseEvent(QMouseEvent* event) {
  // The base class emits clicked in here, and a slot may disable the button, so the enabled check
  // comes after it.
  QPushButton::mouseReleaseEvent(event);
  if (!isEnabled()) return;
  // The pointer can be dragged off while pressed; released outside, the button returns to normal
  // instead of hover.
  _apply_visual(rect().contains(event->position().toPoint()) ? QStringLiteral("hover") : QStringLiteral("normal"));
}

}  // namespace pv
