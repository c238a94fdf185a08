#pragma once
// A plain value that one thread writes and others read: each read and each
// write is one indivisible step under a small lock of its own.
#include <mutex>
#include <utility>

namespace pv {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : _value(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard guard(_lock);
    return _value;
  }
  void set(T value) {
    std::lock_guard guard(_lock);
    _value = std::move(value);
  }

 private:
  mutable std::mutex _lock;
  T _value{};
};

}  // namespace pv
