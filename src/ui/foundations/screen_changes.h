#pragma once
// Runs a window owner's fitting callback once per pass of the event loop
// after the window was shown, moved to another screen, its screen's
// geometry or available area changed, its device pixel ratio changed, or a
// screen came or went. And where a window can go on the screens there are.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

class QScreen;
class QWidget;
class QWindow;

namespace pv {

namespace screen_changes {

// The part of the screen a window can use: its available area, else (a
// work area that lags behind or is empty while an output changes) the whole
// screen; none for a screen of no size.
std::optional<QRect> usable_area(const QScreen* screen);
// The screen to place a window on: preferred when it has a usable area,
// else the primary screen, else the first screen with one; null when no
// screen has any.
QScreen* screen_with_area(QScreen* preferred);
// Every screen's usable area.
std::vector<QRect> usable_areas();

}  // namespace screen_changes

class ScreenChangeMonitor : public QObject {
  Q_OBJECT

 public:
  // A child of window: it ends with it.
  ScreenChangeMonitor(QWidget* window, std::function<void()> callback);

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  // Asks for one run; requests before the next pass of the event loop merge.
  void schedule();

 private:
  void _watch_screen(QScreen* screen);
  void _apply();
  void _bind_handle(QWindow* handle);

  QPointer<QWidget> window;
  std::function<void()> callback;
  QPointer<QWindow> _handle;
  QPointer<QScreen> _screen;
  QTimer* _timer;
  qreal _device_pixel_ratio = 0;
};

}  // namespace pv
