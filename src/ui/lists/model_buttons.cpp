// Download, install and delete buttons and the model selection button.
#include "ui/lists/model_buttons.h"

#include <QPainter>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "ui/foundations/theme.h"
#include "ui/lists/list_painting.h"

namespace pv {
namespace {

constexpr int ICON_BUTTON_SIZE = 34;
constexpr int SELECTION_BUTTON_SIZE = 26;
constexpr const char* BASE_NAME_PROPERTY = "baseAccessibleName";

QColor with_alpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

}  // namespace

IconActionButton::IconActionButton(QWidget* parent) : QPushButton(QString(), parent) {
  _download_icon = list_painting::_model_download_icon();
  _install_icon = list_painting::_model_download_icon(QStringLiteral("update-ready.png"));
  setObjectName(QStringLiteral("ModelIconActionButton"));
  setFixedSize(ICON_BUTTON_SIZE, ICON_BUTTON_SIZE);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconActionButton::set_action_state(const QString& action_kind, double progress, bool busy,
                                        const QString& accessible_name) {
  const double fraction = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
  const QString base_name = property(BASE_NAME_PROPERTY).toString();
  if (action_kind == _action_kind && fraction == _progress && busy == _busy && accessible_name == base_name) return;
  _action_kind = action_kind;
  _progress = fraction;
  _busy = busy;
  setProperty(BASE_NAME_PROPERTY, accessible_name);
  if (busy) {
    const auto percent = static_cast<long long>(list_painting::round_half_even(fraction * 100.0));
    setAccessibleName(QStringLiteral("%1 (%2%)").arg(accessible_name).arg(percent));
  } else {
    setAccessibleName(accessible_name);
  }
  update();
}

void IconActionButton::paintEvent(QPaintEvent* event) {
  // The stylesheet face of the base button comes first.
  QPushButton::paintEvent(event);
  const bool download = _action_kind == QLatin1String("download");
  const bool install = _action_kind == QLatin1String("install");
  if (!download && !install && _action_kind != QLatin1String("delete")) return;

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre = QRectF(rect()).center();
  const double side = download ? 24.0 : install ? 30.0 : 22.0;
  const QRectF icon_rect(centre.x() - side / 2.0, centre.y() - side / 2.0, side, side);

  painter.setOpacity(isEnabled() || _busy ? 1.0 : 0.32);
  if (download && !_download_icon.isNull())
    _download_icon.paint(&painter, icon_rect.toRect(), Qt::AlignCenter);
  else if (install && !_install_icon.isNull())
    _install_icon.paint(&painter, icon_rect.toRect(), Qt::AlignCenter);
  else if (!download && !install)
    list_painting::paint_action_icon(painter, icon_rect, QStringLiteral("delete"));
  painter.setOpacity(1.0);
  if (!_busy) return;

  const QColor color = theme::theme_qcolor(download ? QStringLiteral("update_green") : QStringLiteral("danger"));
  const QRectF ring(centre.x() - 15.0, centre.y() - 15.0, 30.0, 30.0);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(with_alpha(color, 48), 2.0, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(ring);
  if (_progress > 0.0) {
    painter.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(ring, 1440, static_cast<int>(-5760.0 * _progress));
  }
}

_ModelSelectionButton::_ModelSelectionButton(QWidget* parent) : QPushButton(QString(), parent) {
  setObjectName(QStringLiteral("ModelSelectionButton"));
  setCheckable(true);
  setFixedSize(SELECTION_BUTTON_SIZE, SELECTION_BUTTON_SIZE);
  setFocusPolicy(Qt::NoFocus);
}

void _ModelSelectionButton::set_activating(bool activating) {
  if (activating == _activating) return;
  _activating = activating;
  update();
}

void _ModelSelectionButton::set_activation_angle(double angle) {
  double reduced = std::isfinite(angle) ? std::fmod(angle, 360.0) : 0.0;
  if (reduced < 0.0) reduced += 360.0;
  // A tiny negative angle can round up to 360 itself.
  _activation_angle = reduced >= 360.0 ? 0.0 : reduced;
  if (_activating) update();
}

void _ModelSelectionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  const double cx = centre.x();
  const double cy = centre.y();
  const bool checked = isChecked();
  const bool hovered = underMouse() && isEnabled();

  const QString border = checked   ? QStringLiteral("accent")
                         : hovered ? QStringLiteral("accent_border_soft")
                                   : QStringLiteral("border_page");
  const QString fill = checked   ? QStringLiteral("accent")
                       : hovered ? QStringLiteral("button_light_hover")
                                 : QStringLiteral("surface_page");
  painter.setPen(QPen(theme::theme_qcolor(border), 1.2));
  painter.setBrush(theme::theme_qcolor(fill));
  painter.drawEllipse(QRectF(cx - 9.5, cy - 9.5, 19.0, 19.0));

  if (checked) {
    painter.setPen(
        QPen(theme::theme_qcolor(QStringLiteral("text_on_accent")), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(cx - 4.0, cy), QPointF(cx - 1.0, cy + 3.0));
    painter.drawLine(QPointF(cx - 1.0, cy + 3.0), QPointF(cx + 4.5, cy - 3.5));
  }
  if (!_activating) return;

  const QRectF ring(cx - 12.0, cy - 12.0, 24.0, 24.0);
  const QColor accent = theme::theme_qcolor(QStringLiteral("accent"));
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(with_alpha(accent, 42), 1.8, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(ring);
  painter.setPen(QPen(accent, 2.4, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(ring, static_cast<int>((90.0 - _activation_angle) * 16.0), -1792);
}

}  // namespace pv
