#pragma once
// Doubles for the settings and model tabs: a controller whose commands
// record their calls and can be held on a gate, and a worker runner that owns its threads, joins them and
// delivers results queued onto the UI thread, as the window's runner does.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_settings.h"
#include "ui/settings/model_tab.h"
#include "ui/settings/settings_page_ports.h"

namespace pv::testing {

// Holds a worker until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(_m);
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
  }
  void open() {
    std::lock_guard lock(_m);
    _open = true;
    _changed.notify_all();
  }
  // True once a worker waits, within the deadline.
  bool wait_for_waiter(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(_m);
    return _changed.wait_for(lock, deadline, [this] { return _waiting > 0; });
  }

 private:
  std::mutex _m;
  std::condition_variable _changed;
  bool _open = false;
  int _waiting = 0;
};

// Runs each work item on a named thread it owns; join waits for them all.
// A result is posted to the application object and handed on there.
class ThreadRunner {
 public:
  ~ThreadRunner() { join(); }

  PageWorkRunner runner() {
    return [this](const QString& name, std::function<Json()> work, std::function<void(const Json&)> deliver) {
      std::lock_guard lock(_m);
      names.push_back(name);
      _threads.emplace_back([name, work = std::move(work), deliver = std::move(deliver)] {
        QThread::currentThread()->setObjectName(name);
        const Json result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [deliver, result] { deliver(result); }, Qt::QueuedConnection);
      });
    };
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(_m);
      threads.swap(_threads);
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<QString> names;

 private:
  std::mutex _m;
  std::vector<std::thread> _threads;
};

// The controller's commands with their calls recorded.
struct ControllerDouble {
  std::vector<Json> applied_settings;
  std::vector<bool> auto_update_calls;
  int reset_requests = 0;
  int clear_calls = 0;
  QString cache_dir;
  Json clear_result = Json{{"deleted", Json::array()}, {"freed_bytes", 0}};
  std::exception_ptr clear_error;
  std::shared_ptr<Gate> clear_gate;

  SettingsPageCommands commands() {
    SettingsPageCommands c;
    c.set_auto_update_enabled = [this](bool enabled) { auto_update_calls.push_back(enabled); };
    c.model_cache_dir = [this] { return cache_dir; };
    c.clear_unused_model_cache = [this]() -> Json {
      ++clear_calls;
      if (clear_gate) clear_gate->wait();
      if (clear_error) std::rethrow_exception(clear_error);
      return clear_result;
    };
    c.request_data_reset = [this] { ++reset_requests; };
    return c;
  }
  ApplySettings apply() {
    return [this](const Json& values) { applied_settings.push_back(values); };
  }
};

// The controller's transcription model operations: statuses to answer,
// scripted download and delete (progress steps, a failure, a gate that holds
// the worker), activation request ids.
class FakeModelApi : public ModelApi {
 public:
  Json get_transcription_model_statuses() override {
    std::lock_guard guard(_m);
    if (fail_statuses) throw std::runtime_error("statuses unavailable");
    return statuses;
  }
  Json download_transcription_model(const QString& model_id, const ModelProgressCallback& progress) override {
    return _run(model_id, progress, download_error, download_result, download_steps);
  }
  Json delete_transcription_model(const QString& model_id, const ModelProgressCallback& progress) override {
    return _run(model_id, progress, delete_error, Json{{"status", "deleted"}}, {{2, 3}, {3, 3}});
  }
  std::int64_t request_transcription_model_activation(const QString& model_id) override {
    activation_requests.push_back(model_id);
    return next_request_id;
  }

  Json statuses = Json::array();
  bool fail_statuses = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> download_steps{{50, 100}};
  Json download_result = Json{{"status", "downloaded"}};
  std::exception_ptr download_error;
  std::exception_ptr delete_error;
  std::shared_ptr<Gate> gate;
  // Keeps reporting progress until the callback throws (a quit).
  bool report_until_cancelled = false;
  std::int64_t next_request_id = 1;
  std::vector<QString> activation_requests;
  std::atomic<int> calls{0};

 private:
  Json _run(const QString& model_id, const ModelProgressCallback& progress, std::exception_ptr error, Json result,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& steps) {
    ++calls;
    if (gate) gate->wait();
    for (const auto& [done, total] : steps) progress(done, total, model_id);
    while (report_until_cancelled) {
      progress(1, 100, model_id);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (error) std::rethrow_exception(error);
    return result;
  }
  std::mutex _m;
};

}  // namespace pv::testing
