#pragma once
// Frameless windows with rounded, translucent corners. The corners show what
// lies beneath only where something composites the window; on X11 without a
// compositing manager they would show black, so the window is cut to its
// rounded outline instead.
#include <QObject>
#include <QRectF>
#include <QString>
#include <functional>

class QWidget;

namespace pv {

namespace window_shape {

// Whether a translucent window shows what lies beneath: always off X11, on
// X11 only while a compositing manager runs.
bool translucency_available();

// Cuts window to the rounded rectangle outline, or lifts the cut when the
// window is translucent (its painted corners are see-through already).
void apply_rounded_mask(QWidget* window, const QRectF& outline, double radius, bool translucent);

// Sends the requests queued on the application's X11 connection; elsewhere
// nothing (Qt sends them when the event loop next waits).
void flush_window_system();

}  // namespace window_shape

// Keeps a window cut to its rounded rectangle while nothing composites it:
// asks at every show and follows every resize. Cut, the window lays its edge
// colour (a theme colour name) under its own painting, so the pixels its
// antialiased outline only partly covers do not show black.
class RoundedWindowMask : public QObject {
 public:
  using TranslucencyProbe = std::function<bool()>;

  // A child of window: it ends with it. inset: the transparent margin around
  // the rounded outline (a drawn shadow's room), cut away with the corners.
  RoundedWindowMask(QWidget* window, double radius, QString edge_color, double inset = 0.0);

  // Replaces the question asked at each show (window_shape's by default).
  void set_translucency_probe(TranslucencyProbe probe);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _apply();

  QWidget* _window;
  double _radius;
  QString _edge_color;
  double _inset;
  TranslucencyProbe _probe;
  bool _translucent = true;
};

}  // namespace pv
