/*
 * Runs each piece of work on a QThread of its own and brings results back to this object's thread
 * by queued calls. run lists a thread under a serial number before starting it, and the finished
 * signal queues reap, which unlists and deletes it. join_all takes the whole list at once, so a
 * thread is deleted by whichever of the two removed its entry. Both wait for threads only after
 * releasing _lock.
 */
#include "ui/foundations/page_workers.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <algorithm>

#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

constexpr const char* RELAY_NAME = "PageWorkerRelay";
constexpr int JOIN_BOUND_MS = 1500;

}  // namespace

PageWorkers::PageWorkers(QObject* parent) : QObject(parent) {}

PageWorkers::~PageWorkers() { join_all(); }

// A page's workers share one relay. A null page gives a null relay: the work still runs, but its
// result is dropped.
QObject* PageWorkers::relay_for(QObject* page) {
  if (!page) return nullptr;
  if (auto* existing = page->findChild<QObject*>(QString::fromLatin1(RELAY_NAME), Qt::FindDirectChildrenOnly))
    return existing;
  auto* relay = new QObject(page);
  relay->setObjectName(QString::fromLatin1(RELAY_NAME));
  return relay;
}

bool PageWorkers::run(const QString& name, std::function<void()> body) {
  std::lock_guard guard(_lock);
  // Tested under the same lock that covers the append below, so work racing with join_all is
  // either refused or in the list it joins.
  if (_closed) return false;
  QThread* thread = QThread::create([body = std::move(body), name]() mutable {
    try {
      body();
    } catch (const std::exception& error) {
      diag_trace::trace_exception("setup_window", "page_worker.failed", "page_worker_failed", &error,
                                  Json{{"thread", name.toStdString()}});
    } catch (...) {
      diag_trace::trace_event("setup_window", "page_worker.failed", Json{{"thread", name.toStdString()}});
    }
  });
  thread->setObjectName(name);
  const int serial = ++_serial;
  // Queued, so reap runs on this object's thread and not on the one it waits for. A reap that
  // arrives after join_all finds no entry for its serial and returns.
  connect(
      thread, &QThread::finished, this, [this, serial] { reap(serial); }, Qt::QueuedConnection);
  _threads.emplace_back(serial, thread);
  thread->start();
  return true;
}

void PageWorkers::post(std::function<void()> call) {
  QMetaObject::invokeMethod(
      this,
      [call = std::move(call)] {
        try {
          call();
        } catch (const std::exception& error) {
          diag_trace::trace_exception("setup_window", "page_worker.delivery_failed", "page_worker_failed", &error);
        } catch (...) {
        }
      },
      Qt::QueuedConnection);
}

void PageWorkers::reap(int serial) {
  QThread* thread = nullptr;
  {
    std::lock_guard guard(_lock);
    auto it = std::find_if(_threads.begin(), _threads.end(), [serial](const auto& t) { return t.first == serial; });
    if (it == _threads.end()) return;
    thread = it->second;
    _threads.erase(it);
  }
  // finished is emitted shortly before the thread really ends, and deleting a QThread that still
  // runs aborts the program.
  thread->wait();
  delete thread;
}

void PageWorkers::join_all() {
  std::vector<std::pair<int, QThread*>> threads;
  {
    std::lock_guard guard(_lock);
    _closed = true;
    threads.swap(_threads);
  }
  // Page work ends at its next step once the window's operations are told
  // to stop and the downloads cut. A thread still running at the deadline
  // is named in the trace, then waited for: its body uses this object.
  const QDeadlineTimer deadline(JOIN_BOUND_MS);
  // The deadline is shared: if the first thread takes 1200 ms to end, the second has 300 ms left
  // before it is traced.
  for (auto& [serial, thread] : threads) {
    if (!thread->wait(deadline)) {
      diag_trace::trace_event("setup_window", "page_worker.join_timed_out",
                              Json{{"thread", thread->objectName().toStdString()}});
      thread->wait();
    }
    delete thread;
  }
}

void PageWorkers::reopen() {
  std::lock_guard guard(_lock);
  _closed = false;
}

int PageWorkers::running() const {
  std::lock_guard guard(_lock);
  return static_cast<int>(_threads.size());
}

}  // namespace pv
