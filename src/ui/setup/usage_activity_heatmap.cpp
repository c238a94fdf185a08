/*
 * Paints a year of days as rounded squares under a strip of month names and reports a left click
 * on a square through a callback. set_year fixes the date range and the widget size; set_activity
 * calls it, then stores the counts and the selected day and asks for a repaint. Painting and hit
 * testing share one layout, day index i in column i / 7 and row i % 7, so paintEvent and _day_at
 * must change together.
 */
#include "ui/setup/usage_activity_heatmap.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <array>
#include <cmath>

#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

// Rounds up so that a partly filled last column counts: 365 and 366 days both give 53.
int columns(int day_count) { return (day_count + 6) / 7; }

// Channel mix rounded half to even, opaque.
QColor mix(const QColor& from, const QColor& to, double t) {
  auto channel = [t](int a, int b) { return static_cast<int>(std::nearbyint(a + (b - a) * t)); };
  return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()), 255);
}

}  // namespace

const char* const UsageActivityHeatmap::MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

UsageActivityHeatmap::UsageActivityHeatmap(DayClicked on_day_clicked, QWidget* parent)
    : QWidget(parent), _on_day_clicked(std::move(on_day_clicked)) {
  set_year(QDate::currentDate().year());
  setCursor(Qt::PointingHandCursor);
}

void UsageActivityHeatmap::set_year(int year) {
  first_day = QDate(year, 1, 1);
  last_day = QDate(year, 12, 31);
  _day_count = static_cast<int>(first_day.daysTo(last_day)) + 1;
  const int cols = columns(_day_count);
  // The gap after the last square is taken off and the rest rounded up to whole pixels: 53 * 11.2
  // - 1.3 = 592.3 gives a width of 593, and 19 + 78.4 - 1.3 = 96.1 a height of 97.
  setFixedSize(static_cast<int>(std::ceil(cols * pitch() - GAP)),
               static_cast<int>(std::ceil(MONTH_LABEL_HEIGHT + 7 * pitch() - GAP)));
}

void UsageActivityHeatmap::set_activity(int year, const Json& daily, const QDate& today) {
  set_year(year);
  _daily = daily.is_object() ? daily : Json::object();
  // Needs the last_day that set_year has just set. A past year gets December 31 selected, the
  // current year gets today.
  _selected_day = std::min(today, last_day);
  update();
}

int UsageActivityHeatmap::level_for(const Json& event_count) {
  long long count = 0;
  if (event_count.is_number()) count = event_count.get<long long>();
  // A value that is not a number has left count at 0 and ends here too. The steps above zero are
  // 1, 2 to 3, 4 to 6, and 7 or more.
  if (count <= 0) return 0;
  if (count == 1) return 1;
  if (count <= 3) return 2;
  if (count <= 6) return 3;
  return 4;
}

std::array<QColor, 5> UsageActivityHeatmap::level_colors() {
  const QColor muted = theme::theme_qcolor(QStringLiteral("surface_muted"));
  const QColor accent = theme::theme_qcolor(QStringLiteral("accent"));
  // The strongest shade stops at 0.75, which leaves the full accent colour to the outline of the
  // selected day.
  return {muted, mix(muted, accent, 0.18), mix(muted, accent, 0.36), mix(muted, accent, 0.54),
          mix(muted, accent, 0.75)};
}

std::vector<std::pair<int, double>> UsageActivityHeatmap::month_label_positions(const QFontMetricsF& metrics) const {
  std::vector<std::pair<int, double>> out;
  // With this start January passes the overlap test at x 0, since -4 + 4 is not above it.
  double last_label_right = -4;
  for (int month = 1; month <= 12; ++month) {
    const QDate start(first_day.year(), month, 1);
    // Whole columns only: February 1 is 31 days in, 31 / 7 is 4, so x is 44.8.
    double x = static_cast<double>(first_day.daysTo(start) / 7) * pitch();
    const double w = metrics.horizontalAdvance(QString::fromLatin1(MONTHS[month - 1]));
    x = std::min(x, width() - w);
    if (x < last_label_right + 4) continue;
    out.emplace_back(month, x);
    last_label_right = x + w;
  }
  return out;
}

void UsageActivityHeatmap::paintEvent(QPaintEvent*) {
  const std::array<QColor, 5> colors = level_colors();
  const QColor accent = theme::theme_qcolor(QStringLiteral("accent"));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont font = this->font();
  font.setPixelSize(10);
  painter.setFont(font);
  painter.setPen(theme::theme_qcolor(QStringLiteral("text_secondary")));
  const QFontMetricsF metrics(font);
  for (const auto& [month, x] : month_label_positions(metrics)) {
    const QString label = QString::fromLatin1(MONTHS[month - 1]);
    painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(label), MONTH_LABEL_HEIGHT),
                     Qt::AlignLeft | Qt::AlignVCenter, label);
    // A label past the last column is cut by the widget's edge.
    if (painted_text::has_listener())
      painted_text::report(this, label, QFontMetrics(font),
                           QRectF(x, 0, std::max(0.0, width() - x), MONTH_LABEL_HEIGHT));
  }
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < _day_count; ++i) {
    const QDate day = first_day.addDays(i);
    const std::string key = day.toString(Qt::ISODate).toStdString();
    Json count;
    // value() throws on anything but an object, hence the check. Without an entry count stays
    // null, which is level 0.
    if (auto it = _daily.find(key); it != _daily.end() && it->is_object()) count = it->value("event_count", Json());
    const QRectF cell((i / 7) * pitch(), MONTH_LABEL_HEIGHT + (i % 7) * pitch(), CELL, CELL);
    painter.setBrush(colors[level_for(count)]);
    painter.drawRoundedRect(cell, 1.5, 1.5);
    if (_selected_day && day == *_selected_day) {
      // Moving the outline half a pixel inward keeps its 1 pixel stroke inside the square. The pen
      // goes off again for the squares that follow.
      painter.setPen(QPen(accent, 1.0));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 1.5, 1.5);
      painter.setPen(Qt::NoPen);
    }
  }
}

std::optional<QDate> UsageActivityHeatmap::_day_at(const QPoint& position) const {
  const double p = pitch();
  const double column = std::floor(position.x() / p);
  const double x_offset = position.x() - column * p;
  const double row = std::floor((position.y() - MONTH_LABEL_HEIGHT) / p);
  const double y_offset = (position.y() - MONTH_LABEL_HEIGHT) - row * p;
  // Point (25, 45) gives column 2 and row 2, so index 16, January 17. floor puts a point in the
  // label strip in row -1, where a plain cast could give row 0.
  const long long index = static_cast<long long>(column) * 7 + static_cast<long long>(row);
  if (column < 0 || column >= columns(_day_count) || row < 0 || row >= 7 || index < 0 || index >= _day_count)
    return std::nullopt;
  // The gap belongs to no day: x = 10 has offset 10, which is past CELL.
  if (x_offset >= CELL || y_offset >= CELL) return std::nullopt;
  return first_day.addDays(index);
}

void UsageActivityHeatmap::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    if (const std::optional<QDate> day = _day_at(event->position().toPoint())) {
      _selected_day = day;
      double saved = 0.0;
      const std::string key = day->toString(Qt::ISODate).toStdString();
      if (auto it = _daily.find(key); it != _daily.end() && it->is_object()) {
        const Json value = it->value("saved_seconds", Json(0.0));
        if (value.is_number()) saved = value.get<double>();
      }
      if (_on_day_clicked) _on_day_clicked(*day, saved);
      update();
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

}  // namespace pv
