#pragma once
// The queue through which worker threads hand results to the UI thread:
// unbounded, first in first out, with one coalesced wake-up. However many
// items arrive, at most one wake-up is outstanding until the UI thread
// begins its next pass (begin_drain).
//
// Locks: _items_lock (the items) and _wakeup_lock (the pending flag) are
// never nested; the wake-up runs with neither held.
//
// A put into a queue already destroyed (a worker that outlived the queue it
// reports into) is dropped and counted instead of touching freed memory.
#include <QString>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "core/common/json.h"
#include "core/updates/update_controller.h"

namespace pv {

// One item: the task kind, its payload, and the error a worker caught.
struct BackgroundTask {
  QString kind;
  Json payload;
  std::exception_ptr error;
};

class _BackgroundTaskQueue : public UiTaskQueue {
 public:
  explicit _BackgroundTaskQueue(std::function<void()> wakeup);
  ~_BackgroundTaskQueue() override;
  _BackgroundTaskQueue(const _BackgroundTaskQueue&) = delete;
  _BackgroundTaskQueue& operator=(const _BackgroundTaskQueue&) = delete;

  // Any thread: appends the item, then asks for a pass.
  void put(const QString& kind, Json payload = nullptr, std::exception_ptr error = nullptr);
  void put(const QString& kind, UiTask task) override;
  // UI thread, first step of every pass.
  void begin_drain();
  // Asks for another pass when items remain (a pass out of time).
  void request_wakeup_if_needed();
  std::optional<BackgroundTask> get_nowait();
  bool empty() const;
  std::size_t size() const;

  // Puts that found their queue already destroyed, since the process began.
  static int _puts_after_destruction_for_testing();

 private:
  void _request_wakeup();

  std::function<void()> _wakeup;
  mutable std::mutex _items_lock;
  std::deque<BackgroundTask> _items;
  std::mutex _wakeup_lock;
  bool _wakeup_pending = false;
};

}  // namespace pv
