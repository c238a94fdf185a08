#pragma once
// Named worker threads with one owner that joins them. Threads that have
// finished are joined and dropped whenever a new one starts, so a
// long-lived owner holds only the threads still running.
#include <QString>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pv {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_all(); }

  // Starts body on a new thread named name (empty: unnamed). The body should
  // not throw; whatever escapes it is traced and goes no further.
  void start(const QString& name, std::function<void()> body);
  // Joins every thread, including ones started while waiting. Must not be
  // called from one of the group's own threads.
  void join_all();
  // Threads not yet finished.
  int running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void _reap_finished_locked();

  mutable std::mutex _lock;  // guards _workers
  std::list<Worker> _workers;
};

}  // namespace pv
