/*
 * Stands in for the two things the setup window needs from the rest of the program. The store
 * hands out a locked copy of its record and counts saves, which succeed at once. The engine takes
 * query callbacks from the test's thread and runs them one by one on a worker thread, so that
 * answers arrive from another thread; flags set by a test decide whether a request is turned down,
 * queued or parked in held.
 */
#pragma once
// Doubles for the setup window: a settings store in memory and an audio
// engine that runs queued device queries on its own thread and can be busy,
// refuse, or keep a query without ever running it.
#include <QComboBox>
#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/config/settings.h"
#include "core/settings/settings_access.h"
#include "ui/setup/setup_window_host.h"

namespace pv::testing {

class MemorySettings : public SettingsAccess {
 public:
  AppSettings settings() const override {
    std::lock_guard guard(lock);
    return record;
  }
  // The change runs with the lock held, so it must not call settings() or update_settings() on the
  // same store: the mutex is not recursive.
  void update_settings(const std::function<void(AppSettings&)>& change) override {
    std::lock_guard guard(lock);
    change(record);
  }
  bool save_settings() override {
    ++saves;
    return true;
  }
  mutable std::mutex lock;
  AppSettings record;
  std::atomic<int> saves{0};
};

class FakeDeviceEngine : public SetupDeviceEngine {
 public:
  FakeDeviceEngine() : _thread([this] { loop(); }) {}
  ~FakeDeviceEngine() override {
    {
      std::lock_guard guard(_lock);
      // The loop empties its queue before it looks at _stop again, so queued queries still run
      // before join returns, while held ones are destroyed without running.
      _stop = true;
      held.clear();
    }
    _wake.notify_all();
    _thread.join();
  }
  bool request_audio_device_query(std::function<void()> callback) override {
    ++requests;
    // A refused request has already been counted, and its callback is destroyed without being
    // called.
    if (refuse || busy) return false;
    std::lock_guard guard(_lock);
    if (never_answer)
      held.push_back(std::move(callback));
    else
      _queue.push_back(std::move(callback));
    _wake.notify_all();
    return true;
  }
  bool is_capture_backend_busy() override { return busy; }
  bool is_recording() override { return recording; }
  QMetaObject::Connection connect_capture_finished(QObject* context, std::function<void()> slot) override {
    finished_context = context;
    finished_slot = std::move(slot);
    return {};
  }
  // As the engine's capture_finished: queued onto the context's thread.
  void emit_capture_finished() {
    if (finished_context) QMetaObject::invokeMethod(finished_context, finished_slot, Qt::QueuedConnection);
  }
  // Drops the queries that were kept and never run.
  void drop_held() {
    std::lock_guard guard(_lock);
    held.clear();
  }
  bool idle() {
    std::lock_guard guard(_lock);
    return _queue.empty() && !_running;
  }

  std::atomic<bool> busy{false}, refuse{false}, never_answer{false}, recording{false};
  std::atomic<int> requests{0};
  std::vector<std::function<void()>> held;
  QObject* finished_context = nullptr;
  std::function<void()> finished_slot;

 private:
  void loop() {
    std::unique_lock guard(_lock);
    while (!_stop) {
      _wake.wait(guard, [this] { return _stop || !_queue.empty(); });
      while (!_queue.empty()) {
        std::function<void()> call = std::move(_queue.front());
        _queue.pop_front();
        // Marks the query as running while the lock is released, as an empty queue alone would
        // make idle() true too early.
        _running = true;
        guard.unlock();
        call();
        // Destroys the callable and what it captured before idle() can turn true.
        call = nullptr;
        guard.lock();
        _running = false;
      }
    }
  }

  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _queue;
  bool _stop = false, _running = false;
  // Declared last, so the lock, queue and flags exist before loop() starts using them.
  std::thread _thread;
};

}  // namespace pv::testing
