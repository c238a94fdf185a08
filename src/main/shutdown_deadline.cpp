#include "main/shutdown_deadline.h"

#include <QString>

#include "core/common/thread_name.h"

namespace pv {

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds bound, std::function<void()> overrun) {
  _thread = std::thread([this, bound, overrun = std::move(overrun)] {
    thread_name::set_current_thread_name(QStringLiteral("ParlovanceShutdownDeadline"));
    {
      std::unique_lock guard(_lock);
      if (_changed.wait_for(guard, bound, [this] { return _done; })) return;
    }
    try {
      if (overrun) overrun();
    } catch (...) {
      // Nothing may escape a thread body; the process goes on shutting down.
    }
  });
}

ShutdownDeadline::~ShutdownDeadline() {
  {
    std::lock_guard guard(_lock);
    _done = true;
  }
  _changed.notify_all();
  _thread.join();
}

}  // namespace pv
