#pragma once
// Rounded popup menu of the setup interface.
#include <QMenu>

namespace pv {

class ScreenChangeMonitor;

// A frameless, translucent QMenu that paints a rounded panel under its items,
// scrolls when taller than the screen and keeps itself inside the screen's
// available area (8 px in from each edge).
class RoundedMenu : public QMenu {
  Q_OBJECT

 public:
  static constexpr double CORNER_RADIUS = 8.0;
  explicit RoundedMenu(QWidget* parent = nullptr);
  void _fit_popup();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ScreenChangeMonitor* _screen_monitor = nullptr;
};

}  // namespace pv
