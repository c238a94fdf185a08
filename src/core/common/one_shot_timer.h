#pragma once
// One-shot timers that run a callback on a background thread after a delay
// and can be cancelled. A TimerThread owns the one thread its timers run on
// and joins it when destroyed, so a timer callback never outlives the object
// that owns the TimerThread (declare it as that object's last member).
// Services take a OneShotTimerFactory so tests can fire timers by hand.
#include <QString>
#include <functional>
#include <memory>

namespace pv {

class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  // Arms the timer; the delay counts from here.
  virtual void start() = 0;
  // Forgets the callback unless it has already begun; any thread.
  virtual void cancel() = 0;
};

using OneShotTimerFactory =
    std::function<std::shared_ptr<OneShotTimer>(double delay_seconds, std::function<void()> callback)>;

class TimerThread {
 public:
  // The thread is started with the first timer and named thread_name.
  explicit TimerThread(QString thread_name);
  // Cancels every pending timer, waits for a running callback, joins.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // A timer running on this thread; a negative delay counts as 0. A callback
  // that throws is traced and otherwise ignored.
  std::shared_ptr<OneShotTimer> make(double delay_seconds, std::function<void()> callback);
  OneShotTimerFactory factory();

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace pv
