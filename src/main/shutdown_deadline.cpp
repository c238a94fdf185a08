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

namespace shutdown_deadline {
namespace {

struct LeftThreads {
  std::mutex lock;  // guards names
  QStringList names;
};

LeftThreads& left_threads() {
  static LeftThreads left;
  return left;
}

}  // namespace

void leave_thread(const QString& name) {
  std::lock_guard guard(left_threads().lock);
  left_threads().names.append(name);
}

QStringList threads_left() {
  std::lock_guard guard(left_threads().lock);
  return left_threads().names;
}

}  // namespace shutdown_deadline

ShutdownDeadline::~ShutdownDeadline() {
  {
    std::lock_guard guard(_lock);
    _done = true;
  }
  _changed.notify_all();
  _thread.join();
}

}  // namespace pv
