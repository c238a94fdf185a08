#pragma once
// Holds the user's clicks, keys and wheel turns while the start finishes
// behind the bubble, and hands them on in their order once it is done, so
// that none reaches a window whose controller is not yet wired and none is
// lost. Pointer moves and hovering pass: they only paint.
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

class QEvent;

namespace pv {

class StartInputHold : public QObject {
 public:
  // Watches every object of the application from now on.
  StartInputHold();
  ~StartInputHold() override;
  StartInputHold(const StartInputHold&) = delete;
  StartInputHold& operator=(const StartInputHold&) = delete;

  // Stops holding and posts what was held, oldest first, to the objects
  // that are still there.
  void release();
  std::size_t held() const { return _held.size(); }

  // Whether events of this type wait for the end of the start.
  static bool holds(int event_type);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Held {
    QPointer<QObject> target;
    std::unique_ptr<QEvent> event;
  };
  std::vector<Held> _held;
  bool _holding = true;
};

}  // namespace pv
