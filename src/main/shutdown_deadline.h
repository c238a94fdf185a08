#pragma once
// A bound on the last stretch of the process: from the end of the event loop
// to the end of the controller's destruction. The controller cuts and joins
// its own work within its bounds; should something still hold on (a call
// that no cancel reaches), the process must not live on without window or
// tray, so the deadline's action ends it.
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pv {

class ShutdownDeadline {
 public:
  // Runs overrun on its own thread when the object still exists after
  // bound. overrun normally ends the process and does not return.
  ShutdownDeadline(std::chrono::milliseconds bound, std::function<void()> overrun);
  // Disarms the deadline and joins its thread.
  ~ShutdownDeadline();
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

 private:
  std::mutex _lock;  // guards _done
  std::condition_variable _changed;
  bool _done = false;
  std::thread _thread;
};

// A thread that cannot be joined because it is inside a foreign library's
// call that never came back: its owner keeps what it uses, and the process
// ends without running its exit handlers, which that call may hold, once
// everything else has closed.
namespace shutdown_deadline {

// Records the thread, by name, as left.
void leave_thread(const QString& name);
// The threads left, in order; empty when every thread was joined.
QStringList threads_left();

}  // namespace shutdown_deadline

}  // namespace pv
