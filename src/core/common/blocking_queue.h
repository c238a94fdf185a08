#pragma once
// An unbounded first-in first-out queue that any thread may put to and take
// from, with a bounded wait for the taker.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace pv {

template <class T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard guard(_lock);
      _items.push_back(std::move(item));
    }
    _ready.notify_one();
  }

  // The oldest item, waiting at most timeout for one to arrive.
  std::optional<T> get(std::chrono::milliseconds timeout) {
    std::unique_lock guard(_lock);
    if (!_ready.wait_for(guard, timeout, [this] { return !_items.empty(); })) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  std::optional<T> try_get() { return get(std::chrono::milliseconds(0)); }

  std::size_t size() const {
    std::lock_guard guard(_lock);
    return _items.size();
  }
  bool empty() const { return size() == 0; }

  // Takes every waiting item at once.
  std::deque<T> drain() {
    std::lock_guard guard(_lock);
    return std::exchange(_items, {});
  }

 private:
  mutable std::mutex _lock;
  std::condition_variable _ready;
  std::deque<T> _items;
};

}  // namespace pv
