#pragma once
// Named worker threads with one owner that joins them. Threads that have
// finished are joined and dropped whenever the group is used, so a long-lived
// owner holds only the threads still running. A thread that misses a join
// deadline stays in the group and is joined later, never destroyed running.
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace pv {

class ThreadGroup {
 public:
  using Clock = std::chrono::steady_clock;
  // One started thread; 0 is never a thread (a refused start).
  using Id = std::uint64_t;
  // Told about whatever escaped a body: (thread name, the exception or
  // nullptr when it was not a std::exception). Runs on that thread.
  using FailureReport = std::function<void(const QString& name, const std::exception* error)>;

  // Failures escaping a body are traced as "thread" "body_failed".
  ThreadGroup();
  explicit ThreadGroup(FailureReport report);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Joins every thread; a group destroyed by one of its own threads leaves
  // that one running (it cannot join itself).
  ~ThreadGroup();

  // Starts body on a new thread named name (empty: unnamed). Nothing escapes
  // the body: a failure goes to the group's report. 0 once closed (the body
  // never runs).
  Id start(const QString& name, std::function<void()> body);
  // Waits until thread id has ended or deadline passes; true when it has
  // ended or is no longer in the group. False at once for the calling thread.
  bool join(Id id, Clock::time_point deadline);
  // Refuses new threads, then waits for the running ones against this one
  // deadline (never for the calling thread); true when none is running then.
  bool close(Clock::time_point deadline);
  // Joins every thread, including ones started while waiting, except the
  // calling thread when it is one of the group's.
  void join_all();
  // Gives up on the threads still running so that a process-wide owner can
  // go at exit, where waiting longer would hang the exit. Their thread
  // objects are left behind, never destroyed while running.
  void abandon_running();
  // Threads whose body has not returned yet.
  int running() const;
  // Whether thread id's body has not returned yet.
  bool running(Id id) const;
  bool closed() const;

 private:
  struct Worker;
  void _reap_finished_locked();
  std::shared_ptr<Worker> _find_locked(Id id) const;

  const FailureReport _report;
  mutable std::mutex _lock;  // guards _workers, _next_id and _closed
  std::list<std::shared_ptr<Worker>> _workers;
  Id _next_id = 1;
  bool _closed = false;
};

}  // namespace pv
