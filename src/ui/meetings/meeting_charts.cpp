#include "ui/meetings/meeting_charts.h"

#include <QEasingCurve>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/foundations/theme.h"
#include "ui/meetings/setup_meetings_page_widget.h"

namespace pv {

_ChartImage::_ChartImage(const QString& path, QWidget* parent) : QWidget(parent), _pixmap(path) {
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int _ChartImage::_width(int available) { return std::max(1, std::min(available, meetings_page::CHART_MAX_WIDTH)); }

int _ChartImage::heightForWidth(int width) const {
  const double ratio = static_cast<double>(_pixmap.height()) / std::max(1, _pixmap.width());
  // nearbyint rounds exact halves to the even neighbour.
  return static_cast<int>(std::nearbyint(_width(width) * ratio));
}

QSize _ChartImage::sizeHint() const {
  return {meetings_page::CHART_MAX_WIDTH, heightForWidth(meetings_page::CHART_MAX_WIDTH)};
}

void _ChartImage::paintEvent(QPaintEvent*) {
  const int w = _width(width());
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRect(0, 0, w, heightForWidth(w)), _pixmap, _pixmap.rect());
}

_ScanReveal::_ScanReveal(QWidget* parent) : QWidget(parent), _animation(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
  _animation->setDuration(DURATION_MS);
  _animation->setEasingCurve(QEasingCurve::InOutSine);
  connect(_animation, &QVariantAnimation::valueChanged, this, &_ScanReveal::_set_progress);
  connect(_animation, &QVariantAnimation::finished, this, &QWidget::hide);
  parent->installEventFilter(this);
  hide();
}

void _ScanReveal::play() {
  setGeometry(parentWidget()->rect());
  _progress = 0.0;
  raise();
  show();
  _animation->stop();
  _animation->start();
}

void _ScanReveal::_set_progress(const QVariant& value) {
  _progress = value.toDouble();
  update();
}

bool _ScanReveal::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

void _ScanReveal::paintEvent(QPaintEvent*) {
  const double w = width();
  const double h = height();
  const double travel = h + GLOW;
  const double y = -GLOW + travel * _progress;
  QPainter painter(this);
  painter.fillRect(QRectF(0, y, w, h - y), theme::theme_qcolor(QStringLiteral("surface_page")));
  QColor glow = theme::theme_qcolor(QStringLiteral("accent"));
  QLinearGradient gradient(0, y - GLOW, 0, y);
  glow.setAlpha(0);
  gradient.setColorAt(0.0, glow);
  glow.setAlpha(20);
  gradient.setColorAt(1.0, glow);
  painter.fillRect(QRectF(0, y - GLOW, w, GLOW), gradient);
  QColor line = theme::theme_qcolor(QStringLiteral("accent"));
  line.setAlpha(120);
  painter.fillRect(QRectF(0, y - 0.75, w, 1.5), line);
}

}  // namespace pv
