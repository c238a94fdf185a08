/*
 * Runs each body on its own QThread, keeps the threads in a list under one mutex and joins them.
 * Every operation that changes the list first drops the threads that have ended. Waiting is done
 * outside the lock, on shared pointers copied from the list, so a Worker outlives its removal by
 * another thread. Two signals are kept apart: done says that the body has returned, while a
 * successful wait says that the thread itself has ended and its object may be destroyed.
 */
#include "core/common/thread_group.h"

#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>

#include "core/common/failure_report.h"
#include "core/common/thread_name.h"

namespace pv {

struct ThreadGroup::Worker {
  Id id = 0;
  // Qt aborts the program when a running QThread is destroyed, so a Worker may go only after a
  // successful wait or once this pointer has been released.
  std::unique_ptr<QThread> thread;
  // Set when the body has returned, before the thread itself ends.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  bool is_calling_thread() const { return thread.get() == QThread::currentThread(); }
  // A thread cannot wait for itself.
  bool wait(QDeadlineTimer deadline) const { return !is_calling_thread() && thread->wait(deadline); }
};

namespace {

// The deadline is a point in time, so several waits against it share one time limit instead of
// adding up.
QDeadlineTimer until(ThreadGroup::Clock::time_point deadline) { return QDeadlineTimer(deadline, Qt::PreciseTimer); }

void trace_body_failure(const QString& name, const std::exception* error) {
  failure_report::report("thread", "body_failed", "THREAD_BODY_FAILED", error, Json{{"thread", name}});
}

}  // namespace

ThreadGroup::ThreadGroup() : _report(trace_body_failure) {}

// An empty function would throw when called, so the default report takes its place.
ThreadGroup::ThreadGroup(FailureReport report) : _report(report ? std::move(report) : trace_body_failure) {}

ThreadGroup::~ThreadGroup() {
  join_all();
  abandon_running();  // only the calling thread can be left
}

ThreadGroup::Id ThreadGroup::start(const QString& name, std::function<void()> body) {
  std::lock_guard guard(_lock);
  _reap_finished_locked();
  // Tested under the lock that close() sets the flag under: a thread is either in the list before
  // close() copies it, or refused.
  if (_closed) return 0;
  auto worker = std::make_shared<Worker>();
  worker->id = _next_id++;
  // The body holds no reference to the group: a thread left running by a
  // group that is gone still finds everything it touches.
  worker->thread.reset(QThread::create([name, body = std::move(body), done = worker->done, report = _report] {
    if (!name.isEmpty()) thread_name::set_current_thread_name(name);
    try {
      // The inner try reports what escapes the body; the outer one catches what the report itself
      // throws, as an exception leaving a thread would end the program.
      try {
        body();
      } catch (const std::exception& error) {
        report(name, &error);
      } catch (...) {
        report(name, nullptr);
      }
    } catch (...) {
      // The report itself failed: there is nobody left to tell.
    }
    // Reached after a failed body too, so running() does not count it for ever.
    done->store(true);
  }));
  if (!name.isEmpty()) worker->thread->setObjectName(name);
  // The lock is still held, so a body that asks the group about itself waits until its Worker is
  // in the list.
  worker->thread->start();
  _workers.push_back(worker);
  return worker->id;
}

// isFinished() skips running threads without blocking; wait() then completes the join before the
// Worker and its QThread are dropped.
void ThreadGroup::_reap_finished_locked() {
  std::erase_if(_workers, [](const std::shared_ptr<Worker>& worker) {
    return worker->thread->isFinished() && worker->thread->wait();
  });
}

std::shared_ptr<ThreadGroup::Worker> ThreadGroup::_find_locked(Id id) const {
  for (const auto& worker : _workers)
    if (worker->id == id) return worker;
  return nullptr;
}

bool ThreadGroup::join(Id id, Clock::time_point deadline) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard guard(_lock);
    _reap_finished_locked();
    worker = _find_locked(id);
  }
  // An id that was reaped, or never given out such as 0, counts as ended.
  if (!worker) return true;
  // Waited for outside the lock: the body may use the group itself.
  if (!worker->wait(until(deadline))) return false;
  std::lock_guard guard(_lock);
  // Does nothing when another caller has removed the worker in the meantime.
  _workers.remove(worker);
  return true;
}

bool ThreadGroup::close(Clock::time_point deadline) {
  std::list<std::shared_ptr<Worker>> waiting;
  {
    std::lock_guard guard(_lock);
    _closed = true;
    _reap_finished_locked();
    waiting = _workers;
  }
  for (const auto& worker : waiting) worker->wait(until(deadline));
  std::lock_guard guard(_lock);
  _reap_finished_locked();
  // Judged by done, so a thread that is only winding down does not count. When one of the group's
  // own bodies calls close(), that body has not returned and the answer is false.
  return std::none_of(_workers.begin(), _workers.end(), [](const auto& worker) { return !worker->done->load(); });
}

void ThreadGroup::join_all() {
  // Repeats because a body may start further threads while this waits; it ends once a fresh look
  // at the list finds nobody but the calling thread.
  for (;;) {
    std::list<std::shared_ptr<Worker>> waiting;
    {
      std::lock_guard guard(_lock);
      _reap_finished_locked();
      for (const auto& worker : _workers)
        if (!worker->is_calling_thread()) waiting.push_back(worker);
    }
    if (waiting.empty()) return;
    for (const auto& worker : waiting) worker->wait(QDeadlineTimer(QDeadlineTimer::Forever));
  }
}

void ThreadGroup::abandon_running() {
  std::lock_guard guard(_lock);
  _reap_finished_locked();
  for (const auto& worker : _workers) (void)worker->thread.release();  // reaped above: each one left is running
  // The group forgets these threads: running() no longer counts them and join() on their ids
  // returns true.
  _workers.clear();
}

int ThreadGroup::running() const {
  std::lock_guard guard(_lock);
  return static_cast<int>(
      std::count_if(_workers.begin(), _workers.end(), [](const auto& worker) { return !worker->done->load(); }));
}

bool ThreadGroup::running(Id id) const {
  std::lock_guard guard(_lock);
  const auto worker = _find_locked(id);
  return worker && !worker->done->load();
}

bool ThreadGroup::closed() const {
  std::lock_guard guard(_lock);
  return _closed;
}

}  // namespace pv
