// The rating dot of the model rows.
#include "ui/lists/model_rating_indicator.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/foundations/theme.h"
#include "ui/lists/list_painting.h"

namespace pv {
namespace {

constexpr int INDICATOR_SIZE = 18;

int mix_channel(int start, int end, double fraction) {
  return static_cast<int>(list_painting::round_half_even(start + (end - start) * fraction));
}

}  // namespace

_ModelRatingIndicator::_ModelRatingIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ModelRatingIndicator"));
  setFixedSize(INDICATOR_SIZE, INDICATOR_SIZE);
  setFocusPolicy(Qt::NoFocus);
  set_rating(50);
}

void _ModelRatingIndicator::set_rating(const QVariant& rating) {
  double value = rating.isValid() && !rating.isNull() ? rating.toDouble() : 0.0;
  if (!std::isfinite(value)) value = 0.0;
  const int score = static_cast<int>(std::clamp(std::trunc(value), 0.0, 100.0));
  if (score == _rating && !accessibleName().isEmpty()) return;
  _rating = score;
  const QString text = QStringLiteral("%1/100").arg(score);
  setAccessibleName(text);
  setToolTip(text);
  update();
}

QColor _ModelRatingIndicator::fill_color() const {
  if (property("forceGreen").toBool()) return theme::theme_qcolor(QStringLiteral("rating_green"));
  const double position = std::clamp((_rating - 35) / 61.0, 0.0, 1.0);
  QColor start;
  QColor end;
  double fraction = 0.0;
  if (position <= 0.5) {
    start = theme::theme_qcolor(QStringLiteral("rating_red"));
    end = theme::theme_qcolor(QStringLiteral("rating_amber"));
    fraction = position * 2.0;
  } else {
    start = theme::theme_qcolor(QStringLiteral("rating_amber"));
    end = theme::theme_qcolor(QStringLiteral("rating_green"));
    fraction = (position - 0.5) * 2.0;
  }
  return QColor(mix_channel(start.red(), end.red(), fraction), mix_channel(start.green(), end.green(), fraction),
                mix_channel(start.blue(), end.blue(), fraction));
}

void _ModelRatingIndicator::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  const QColor fill = fill_color();
  const QPointF centre = QRectF(rect()).center();
  const QRectF dot(centre.x() - DOT_SIDE / 2.0, centre.y() - DOT_SIDE / 2.0, DOT_SIDE, DOT_SIDE);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(fill.darker(112), 1.0));
  painter.setBrush(fill);
  painter.drawEllipse(dot);
}

}  // namespace pv
