#pragma once
#include <QObject>

namespace pv {

// The controller's wake-up call from any thread: emitting available, with a
// queued connection, runs the controller's drain on the UI thread.
class _BackgroundTaskNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void available();
};

}  // namespace pv
