/*
 * Answers which application keys belong to the focused window, asking about other processes on a
 * worker thread so that the caller waits at most FOCUS_TIMEOUT_MS. A question travels as a Request
 * through a queue of one, and its answer comes back in a Slot that both threads hold. Windows of
 * this process are answered on the calling thread from Qt's own focus state. An empty result
 * stands for every kind of failure: no window, a busy queue, a timeout or a focus that moved.
 */
#include "core/input/focused_input.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QThread>
#include <QVariant>
#include <QWindow>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"
#include "core/shell/desktop_apps.h"
#include "platform/desktop_windows.h"
#include "platform/idle_resources.h"

namespace pv::focused_input {
namespace {

// One question's answer, shared by the asking thread and the worker.
struct Slot {
  // The worker moves pending to running to finished; the asker moves only pending to cancelled,
  // when its wait runs out. Both do so under the slot's lock.
  enum class State { pending, cancelled, running, finished };
  std::mutex lock;
  std::condition_variable done;
  State state = State::pending;
  Keys answer;
  QString window_class;
};

struct Request {
  std::uint64_t window = 0;
  std::int64_t pid = 0;
  std::shared_ptr<Slot> slot;
};

// The worker and its queue of one request. `lock` guards every field.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::optional<Request> queued;
  bool stopping = false;
  // Set by warm() before the thread starts and cleared under the lock as it ends, so a false value
  // means the thread can be joined or replaced.
  bool running = false;
  // The worker closes its X connection at its next wake.
  bool releasing = false;
  std::thread thread;

  ~Worker() { stop(); }

  void run() {
    thread_name::set_current_thread_name(QStringLiteral("ParlovanceInputFocus"));
    for (;;) {
      Request request;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || queued.has_value() || releasing; });
        if (stopping) {
          running = false;
          return;
        }
        // The exchange clears the flag even when a question is queued; that question then wins and
        // the connection stays open until another release().
        if (std::exchange(releasing, false) && !queued) {
          guard.unlock();
          close_desktop_connection();
          // What the questions' X replies and lookups touched of its stack too.
          idle_resources::release_unused_stack();
          idle_resources::release_free_heap();
          continue;
        }
        request = std::move(*queued);
        queued.reset();
      }
      {
        std::lock_guard guard(request.slot->lock);
        // The asker has already timed out, so the lookups are skipped.
        if (request.slot->state == Slot::State::cancelled) continue;
        request.slot->state = Slot::State::running;
      }
      Keys answer;
      QString window_class;
      // An exception leaving a thread function would terminate the process; here it becomes an
      // empty answer, and the asker is still woken.
      try {
        answer = _query_focused_applications(request.window, request.pid, window_class);
      } catch (...) {
        answer.clear();
        window_class.clear();
      }
      {
        std::lock_guard guard(request.slot->lock);
        request.slot->answer = std::move(answer);
        request.slot->window_class = std::move(window_class);
        request.slot->state = Slot::State::finished;
      }
      request.slot->done.notify_all();
    }
  }

  void warm() {
    std::lock_guard guard(lock);
    if (running) return;
    if (thread.joinable()) thread.join();  // a worker that has ended
    stopping = false;
    running = true;
    thread = std::thread([this] { run(); });
  }

  void release() {
    std::lock_guard guard(lock);
    if (!running) return;
    releasing = true;
    wake.notify_one();
  }

  bool put(Request request) {
    std::lock_guard guard(lock);
    // A request leaves the queue when the worker takes it, so one may run while one more waits; a
    // third is refused at once.
    if (queued) return false;
    queued = std::move(request);
    wake.notify_one();
    return true;
  }

  void stop() {
    std::thread ending;
    {
      std::lock_guard guard(lock);
      stopping = true;
      queued.reset();
      // The thread is moved out and joined without the lock, which run() needs in order to see
      // stopping. A dropped request stays pending, so its asker waits out its timeout.
      ending = std::move(thread);
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard guard(lock);
    running = false;
  }
};

Worker& worker() {
  static Worker instance;
  return instance;
}

void trace_no_display_once() {
  static std::once_flag once;
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) return;
  std::call_once(once, [] { diag_trace::trace_event("dictation_mode", "focus.display_unavailable"); });
}

}  // namespace

// window_class is filled only together with a successful answer; each early return leaves it
// empty.
Keys _query_focused_applications(std::uint64_t window, std::int64_t pid, QString& window_class) {
  window_class.clear();
  if (window == 0 || pid <= 0 || pid == ::getpid()) return {};
  Keys keys = desktop_apps::process_application_keys(pid);
  const QString cls = desktop_windows()->window_class(window);
  const QString window_key = desktop_apps::class_application_key(cls);
  if (!window_key.isEmpty()) keys.insert(window_key);
  // The caller saw the window focused just before; one that lost the focus
  // meanwhile gives no answer.
  if (desktop_apps::foreground_window() != window) return {};
  window_class = cls;
  return keys;
}

Keys _own_focused_application_keys(std::uint64_t window) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Focus objects and their properties belong to the GUI thread, so a call from elsewhere gets no
  // answer.
  if (!app || QThread::currentThread() != app->thread()) return {};
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return {};
  const bool line_edit = focus->inherits("QLineEdit");
  if (!line_edit && !focus->inherits("QPlainTextEdit") && !focus->inherits("QTextEdit")) return {};
  if (!focus->property("enabled").toBool() || focus->property("readOnly").toBool() ||
      !focus->property("focus").toBool())
    return {};
  QWindow* top = QGuiApplication::focusWindow();
  if (!top || top->winId() != window) return {};
  // Anything but the normal echo mode is a password or hidden field.
  if (line_edit && focus->property("echoMode").toInt() != 0) return {};
  return desktop_apps::process_application_keys(::getpid());
}

Keys focused_application_keys() {
  trace_no_display_once();
  const std::uint64_t window = desktop_apps::foreground_window();
  if (window == 0) return {};
  return application_keys_of(window, desktop_apps::window_process_id(window));
}

Keys application_keys_of(std::uint64_t window, std::int64_t pid, QString* window_class) {
  if (window == 0) return {};
  if (pid == ::getpid()) return _own_focused_application_keys(window);
  warm_focused_input();
  auto slot = std::make_shared<Slot>();
  if (!worker().put({window, pid, slot})) return {};
  // The worker may finish before this lock is taken; the predicate is tested before waiting, so
  // that wake-up is not lost.
  std::unique_lock guard(slot->lock);
  const bool answered = slot->done.wait_for(guard, std::chrono::milliseconds(FOCUS_TIMEOUT_MS),
                                            [&] { return slot->state == Slot::State::finished; });
  if (answered) {
    if (window_class) *window_class = slot->window_class;
    return slot->answer;
  }
  // A request already running cannot be called back: it finishes into the slot, which its
  // shared_ptr keeps alive, and nobody reads it.
  if (slot->state == Slot::State::pending) slot->state = Slot::State::cancelled;
  return {};
}

// For another process this tells that its window yielded application keys; the kind of field is
// checked only for our own windows.
bool has_focused_editable_input() { return !focused_application_keys().empty(); }

void warm_focused_input() { worker().warm(); }

void release_focused_input_connection() { worker().release(); }

void stop_focused_input() { worker().stop(); }

}  // namespace pv::focused_input
