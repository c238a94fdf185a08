#pragma once
// The chart side of the meeting detail view: a stored chart card shown at a
// capped width with its aspect ratio, and the sweep that uncovers the tabs
// once when a meeting finishes on screen.
#include <QPixmap>
#include <QString>
#include <QWidget>

class QVariantAnimation;

namespace pv {

class _ChartImage : public QWidget {
  Q_OBJECT

 public:
  explicit _ChartImage(const QString& path, QWidget* parent = nullptr);

  // The drawing width for an available width: 1 to CHART_MAX_WIDTH.
  static int _width(int available);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  QPixmap _pixmap;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A mouse-transparent overlay over its parent: a glowing line moves down in
// DURATION_MS, covering everything below it with the page colour.
class _ScanReveal : public QWidget {
  Q_OBJECT

 public:
  static constexpr int DURATION_MS = 1900;
  static constexpr int GLOW = 36;

  explicit _ScanReveal(QWidget* parent);
  // Starts one sweep from the top, restarting a running one.
  void play();
  void _set_progress(const QVariant& value);
  bool eventFilter(QObject* watched, QEvent* event) override;

  double _progress = 0.0;
  QVariantAnimation* _animation;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pv
