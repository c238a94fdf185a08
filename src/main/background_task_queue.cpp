#include "main/background_task_queue.h"

#include <utility>

namespace pv {

_BackgroundTaskQueue::_BackgroundTaskQueue(std::function<void()> wakeup) : _wakeup(std::move(wakeup)) {}

void _BackgroundTaskQueue::put(const QString& kind, Json payload, std::exception_ptr error) {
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
