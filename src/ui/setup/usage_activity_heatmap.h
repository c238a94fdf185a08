#pragma once
// One year of daily usage as a grid of small squares, seven consecutive days
// per column from January 1 (rows are not weekdays), shaded by the number of
// usage events; clicking a day selects it.
#include <QDate>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/json.h"

class QFontMetricsF;

namespace pv {

class UsageActivityHeatmap : public QWidget {
  Q_OBJECT

 public:
  static constexpr double CELL = 9.9;
  static constexpr double GAP = 1.3;
  static constexpr int MONTH_LABEL_HEIGHT = 19;
  static const char* const MONTHS[12];
  // CELL + GAP in double precision, just above 11.2.
  static double pitch() { return CELL + GAP; }

  using DayClicked = std::function<void(const QDate& day, double saved_seconds)>;
  explicit UsageActivityHeatmap(DayClicked on_day_clicked, QWidget* parent = nullptr);

  void set_year(int year);
  // daily: ISO date -> {"event_count", "saved_seconds"}.
  void set_activity(int year, const Json& daily, const QDate& today = QDate::currentDate());
  std::optional<QDate> _day_at(const QPoint& position) const;

  // Level 0..4 of an event count.
  static int level_for(const Json& event_count);
  // The five level colours of the active palette.
  static std::array<QColor, 5> level_colors();
  // Left edges of the drawn month labels (a label may be left out).
  std::vector<std::pair<int, double>> month_label_positions(const QFontMetricsF& metrics) const;

  QDate first_day;
  QDate last_day;
  int day_count() const { return _day_count; }
  std::optional<QDate> selected_day() const { return _selected_day; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  DayClicked _on_day_clicked;
  Json _daily = Json::object();
  std::optional<QDate> _selected_day;
  int _day_count = 365;
};

}  // namespace pv
