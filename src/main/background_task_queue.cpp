#include "main/background_task_queue.h"

#include <atomic>
#include <unordered_set>
#include <utility>

namespace pv {

namespace {

// The queues alive now, by address: a put checks its queue is one of them
// and holds the lock while it touches it. Never destroyed, so a queue that goes during the
// process's exit still finds it.
struct LiveQueues {
  std::mutex lock;
  std::unordered_set<const _BackgroundTaskQueue*> queues;
};
LiveQueues& live_queues() {
  static auto* live = new LiveQueues;
  return *live;
}
std::atomic<int> puts_after_destruction{0};

}  // namespace

_BackgroundTaskQueue::_BackgroundTaskQueue(std::function<void()> wakeup) : _wakeup(std::move(wakeup)) {
  LiveQueues& live = live_queues();
  std::lock_guard lock(live.lock);
  live.queues.insert(this);
}

_BackgroundTaskQueue::~_BackgroundTaskQueue() {
  LiveQueues& live = live_queues();
  std::lock_guard lock(live.lock);
  live.queues.erase(this);
}

int _BackgroundTaskQueue::_puts_after_destruction_for_testing() { return puts_after_destruction.load(); }

void _BackgroundTaskQueue::put(const QString& kind, Json payload, std::exception_ptr error) {
  // Held through the push and the wakeup, so the queue cannot be destroyed
  // between the check and its use.
  LiveQueues& live = live_queues();
  std::lock_guard live_lock(live.lock);
  if (!live.queues.contains(this)) {
    ++puts_after_destruction;
    return;
  }
  {
    std::lock_guard lock(_items_lock);
    _items.push_back(BackgroundTask{kind, std::move(payload), std::move(error)});
  }
  _request_wakeup();
}

void _BackgroundTaskQueue::put(const QString& kind, UiTask task) {
  put(kind, std::move(task.payload), std::move(task.error));
}

void _BackgroundTaskQueue::_request_wakeup() {
  {
    std::lock_guard lock(_wakeup_lock);
    if (_wakeup_pending) return;
    _wakeup_pending = true;
  }
  if (_wakeup) _wakeup();
}

void _BackgroundTaskQueue::begin_drain() {
  std::lock_guard lock(_wakeup_lock);
  _wakeup_pending = false;
}

void _BackgroundTaskQueue::request_wakeup_if_needed() {
  if (!empty()) _request_wakeup();
}

std::optional<BackgroundTask> _BackgroundTaskQueue::get_nowait() {
  std::lock_guard lock(_items_lock);
  if (_items.empty()) return std::nullopt;
  BackgroundTask task = std::move(_items.front());
  _items.pop_front();
  return task;
}

bool _BackgroundTaskQueue::empty() const {
  std::lock_guard lock(_items_lock);
  return _items.empty();
}

std::size_t _BackgroundTaskQueue::size() const {
  std::lock_guard lock(_items_lock);
  return _items.size();
}

}  // namespace pv
