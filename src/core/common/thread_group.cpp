#include "core/common/thread_group.h"

#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {

void ThreadGroup::start(const QString& name, std::function<void()> body) {
  std::lock_guard guard(_lock);
  _reap_finished_locked();
  Worker worker;
  auto done = worker.done;
  worker.thread = std::thread([name, body = std::move(body), done] {
    if (!name.isEmpty()) thread_name::set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& error) {
      diag_trace::trace_exception("thread", "body_failed", "THREAD_BODY_FAILED", &error, Json{{"thread", name}});
    } catch (...) {
      diag_trace::trace_exception("thread", "body_failed", "THREAD_BODY_FAILED", nullptr, Json{{"thread", name}});
    }
    done->store(true);
  });
  _workers.push_back(std::move(worker));
}

void ThreadGroup::_reap_finished_locked() {
  for (auto it = _workers.begin(); it != _workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = _workers.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::join_all() {
  for (;;) {
    std::list<Worker> taken;
    {
      std::lock_guard guard(_lock);
      if (_workers.empty()) return;
      taken.swap(_workers);
    }
    for (Worker& worker : taken) worker.thread.join();
  }
}

int ThreadGroup::running() const {
  std::lock_guard guard(_lock);
  int count = 0;
  for (const Worker& worker : _workers) count += worker.done->load() ? 0 : 1;
  return count;
}

}  // namespace pv
