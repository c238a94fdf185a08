// UI freeze watchdog and the awake-time clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/thread_group.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_diagnostics_internal.h"

namespace pv::desktop_diagnostics {
namespace {

constexpr auto JOIN_AT_EXIT = std::chrono::seconds(2);

// Manual-reset stop event of one watchdog thread.
class StopEvent {
 public:
  void set() {
    {
      std::lock_guard guard(_lock);
      _set = true;
    }
    _changed.notify_all();
  }
  // Waits up to seconds; true when the event is set.
  bool wait_for(double seconds) {
    std::unique_lock guard(_lock);
    return _changed.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return _set; });
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _set = false;
};

// The one watchdog of the process. Threads that outlive their 1-second join
// (a stop from the callback, a hung callback) stay in the group and are
// joined later.
struct Watchdog {
  std::mutex lock;  // guards stop and current
  std::shared_ptr<StopEvent> stop = std::make_shared<StopEvent>();
  ThreadGroup::Id current = 0;  // the thread that stop belongs to
  ThreadGroup threads;

  ~Watchdog() {
    stop->set();
    // Still inside a hung callback at exit: left to end with the process.
    if (!threads.close(ThreadGroup::Clock::now() + JOIN_AT_EXIT)) threads.abandon_running();
  }
};

Watchdog& watchdog() {
  static Watchdog w;
  return w;
}

std::atomic<double> g_last_beat{0.0};
std::atomic<std::uint64_t> g_polls{0};

double ui_clock() { return active_clock().awake_seconds(); }

void watch_loop(const WatchdogReport& report, double timeout_seconds, const std::string& phase,
                std::int64_t worker_thread_id, const std::shared_ptr<StopEvent>& stop) {
  const bool startup = phase == "startup";
  const std::string event = startup ? "desktop.startup.watchdog_timeout" : "desktop.ui.watchdog_timeout";
  const std::string code = startup ? "desktop_startup_stalled" : "ui_unresponsive";
  std::optional<double> last_reported;
  try {
    while (!stop->wait_for(_poll_interval(timeout_seconds))) {
      const double beat = g_last_beat.load();
      const double duration = ui_clock() - beat;
      g_polls.fetch_add(1);
      if (duration >= timeout_seconds && last_reported != beat) {
        last_reported = beat;
        report(event, code,
               Json{{"phase", phase},
                    {"duration_ms", static_cast<std::int64_t>(std::trunc(duration * 1000.0))},
                    {"timeout_seconds", timeout_seconds},
                    {"worker_thread_id", worker_thread_id}});
      }
    }
  } catch (...) {
    // A failing clock or callback ends this watchdog until the next start.
  }
}

}  // namespace

double _poll_interval(double timeout_seconds) { return std::min(1.0, timeout_seconds / 2.0); }

std::uint64_t _watchdog_poll_count() { return g_polls.load(); }

void ui_heartbeat() { g_last_beat.store(ui_clock()); }

void start_ui_watchdog(WatchdogReport report, double timeout_seconds, const std::string& phase) {
  auto& w = watchdog();
  std::lock_guard guard(w.lock);
  if (w.threads.running(w.current)) return;  // one that ended on an error is replaced

  const std::int64_t worker_thread_id = current_thread_id();
  const std::string normalized = phase == "startup" ? "startup" : "qt_event_loop";
  w.stop = std::make_shared<StopEvent>();
  ui_heartbeat();
  auto body = [report = std::move(report), timeout_seconds, normalized, worker_thread_id, stop = w.stop] {
    watch_loop(report, timeout_seconds, normalized, worker_thread_id, stop);
  };
  w.current = w.threads.start(QString::fromLatin1(WATCHDOG_THREAD_NAME), std::move(body));
}

void stop_ui_watchdog() {
  auto& w = watchdog();
  ThreadGroup::Id id = 0;
  {
    std::lock_guard guard(w.lock);
    w.stop->set();
    id = std::exchange(w.current, 0);
  }
  // Joined outside the lock: the callback may itself stop the watchdog.
  w.threads.join(id, ThreadGroup::Clock::now() + std::chrono::seconds(1));
}

}  // namespace pv::desktop_diagnostics
