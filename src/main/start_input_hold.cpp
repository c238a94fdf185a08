/*
 * Puts clones of clicks, keys, wheel, touch and tablet events in a queue by filtering them at the
 * window, and swallows the originals. Release takes the filter off and posts the clones in arrival
 * order, so the event loop delivers them after release returns.
 */
#include "main/start_input_hold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

namespace pv {

StartInputHold::StartInputHold() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

StartInputHold::~StartInputHold() { release(); }

bool StartInputHold::holds(int event_type) {
  switch (event_type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

bool StartInputHold::eventFilter(QObject* watched, QEvent* event) {
  // Input reaches a window first, then its widgets: holding it at the window
  // keeps grabs and double-click timing to the window's own handling later.
  if (!_holding || !holds(event->type()) || !watched->isWindowType()) return false;
  _held.push_back({QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone())});
  return true;
}

void StartInputHold::release() {
  if (!_holding) return;
  // Cleared first, so the destructor's call after an explicit release finds nothing to do.
  _holding = false;
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  // postEvent takes ownership of the event; a clone whose window is gone is freed with the emptied
  // list.
  for (Held& held : std::exchange(_held, {}))
    if (held.target) QCoreApplication::postEvent(held.target, held.event.release());
}

}  // namespace pv
