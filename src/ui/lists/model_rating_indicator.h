#pragma once
// A dot that shows a 0..100 score as a colour from red through amber to
// green, with the score as text in its tool tip and accessible name.
#include <QColor>
#include <QVariant>
#include <QWidget>

namespace pv {

class _ModelRatingIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr double DOT_SIDE = 11.0;

  explicit _ModelRatingIndicator(QWidget* parent = nullptr);

  int rating() const { return _rating; }
  // Truncates numbers, counts an invalid value as 0, clamps to 0..100.
  void set_rating(const QVariant& rating);
  // The fill of the dot for the active palette; the dynamic property
  // "forceGreen" overrides the score.
  QColor fill_color() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _rating = 50;
};

}  // namespace pv
