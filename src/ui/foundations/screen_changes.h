#pragma once
// Runs a window owner's fitting callback once per pass of the event loop
// after the window was shown, moved to another screen, its screen's
// available area changed or its device pixel ratio changed.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

class QScreen;
class QWidget;
class QWindow;

namespace pv {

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
