/*
 * Turns raw X11 button events from one listener thread into named middle, x1 and x2 events for
 * registered handlers. A registration stores the handler, tells the backend which buttons to
 * withhold and starts the listener if none runs. The backend calls _low_level_mouse_proc for an
 * event, which decodes it and hands it to _dispatch, whose answer goes back to the backend. One
 * recursive lock guards the handler maps and the thread state, while handlers run without it.
 * After the listener has ended, the next registration or start_listener call starts a new one.
 */
#include "core/input/mouse_hook.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/x11_mouse_buttons.h"

namespace pv {
namespace {

using diag_trace::trace_exception;

// No display (or no XInput2): no button events; said once.
void trace_unavailable_once() {
  static std::once_flag once;
  std::call_once(once, [] { diag_trace::trace_event("mouse_hook", "listener_unavailable"); });
}

class X11Backend : public MouseButtonBackend {
 public:
  explicit X11Backend(bool xtest_is_physical) : _buttons(xtest_is_physical) {}
  void run(const Procedure& procedure, const std::function<void(bool)>& ready, const std::atomic<bool>& stop) override {
    _buttons.run(
        [&](int button, bool down, bool injected) {
          return procedure({button, down, injected});
        },
        [&](bool installed) {
          if (!installed) trace_unavailable_once();
          ready(installed);
        },
        stop);
  }
  void wake() override { _buttons.wake(); }
  void set_withheld_buttons(const std::set<int>& buttons) override { _buttons.set_withheld_buttons(buttons); }
  void set_held_report(HeldReport report) override { _buttons.set_button_grab_report(std::move(report)); }
  // Points into this object, so whoever uses the listener must keep the backend alive.
  X11MouseButtons* x11_listener() override { return &_buttons; }

 private:
  X11MouseButtons _buttons;
};

std::chrono::steady_clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The reverse of _decode_mouse_message; a new button needs a case in both. 0 means unsupported and
// makes _register throw.
int x11_button(const QString& name) {
  if (name == QLatin1String(MOUSE_BUTTON_MIDDLE)) return 2;
  if (name == QLatin1String(MOUSE_BUTTON_X1)) return 8;
  if (name == QLatin1String(MOUSE_BUTTON_X2)) return 9;
  return 0;
}

template <class Fn>
void guarded_call(const char* event, Fn&& fn) {
  // A throw abandons the rest of fn: a blocking handler that throws in _dispatch never reaches the
  // line that refuses the press, so it does not withhold it.
  try {
    fn();
  } catch (const std::exception& error) {
    trace_exception("mouse_hook", event, "MOUSE_HOOK_CALLBACK_FAILED", &error);
  } catch (...) {
    trace_exception("mouse_hook", event, "MOUSE_HOOK_CALLBACK_FAILED");
  }
}

}  // namespace

std::shared_ptr<MouseButtonBackend> make_x11_mouse_buttons(bool xtest_is_physical) {
  return std::make_shared<X11Backend>(xtest_is_physical);
}

void MouseHookManager::on_held_elsewhere(std::function<void(const std::map<QString, std::set<unsigned>>&)> listener) {
  if (!listener) {
    _backend->set_held_report({});
    return;
  }
  // Captures the listener but not the manager, so the backend may call it after the manager is
  // gone. An empty report is passed on too, which tells the listener that nobody else holds a
  // button now.
  _backend->set_held_report([listener = std::move(listener)](const std::map<int, std::set<unsigned>>& buttons) {
    std::map<QString, std::set<unsigned>> named;
    for (const auto& [button, combinations] : buttons) {
      const QString name = _decode_mouse_message(button, true).first;
      if (!name.isEmpty()) named[name] = combinations;
    }
    guarded_call("held_listener_failed", [&] { listener(named); });
  });
}

MouseHookManager::MouseHookManager(std::shared_ptr<MouseButtonBackend> backend) : _backend(std::move(backend)) {
  if (!_backend) _backend = make_x11_mouse_buttons();
}

MouseHookManager::~MouseHookManager() {
  *_alive = false;
  std::thread ending;
  {
    std::lock_guard guard(_lock);
    _blocking_handlers.clear();
    _nonblocking_handlers.clear();
    if (_stop_flag) _stop_flag->store(true);
    // Moved out and joined without the lock, because the listener takes _lock once more on its way
    // out and a join under it would deadlock.
    ending = std::move(_thread);
  }
  _backend->wake();
  // The owner destroys the manager on its own thread, never from a handler.
  if (ending.joinable()) ending.join();
}

MouseHookManager::Remove MouseHookManager::on_button_down(const QString& button, Handler callback, bool suppress) {
  return _register(button, QString::fromLatin1(MOUSE_EVENT_DOWN), std::move(callback), suppress);
}

MouseHookManager::Remove MouseHookManager::on_button_up(const QString& button, Handler callback, bool) {
  return _register(button, QString::fromLatin1(MOUSE_EVENT_UP), std::move(callback), false);
}

MouseHookManager::Remove MouseHookManager::_register(const QString& button, const QString& event_type, Handler callback,
                                                     bool suppress) {
  // " X1 " is stored as "x1", the spelling _decode_mouse_message produces, so _dispatch finds the
  // key. A bad name throws before anything has changed.
  const QString name = text_utils::lower(button.trimmed());
  if (x11_button(name) == 0) throw std::invalid_argument("Unsupported mouse button: '" + button.toStdString() + "'");
  const Key key{name, event_type};
  std::uint64_t id = 0;
  {
    std::lock_guard guard(_lock);
    id = _next_id++;
    (suppress ? _blocking_handlers : _nonblocking_handlers)[key].push_back({id, std::move(callback)});
    _update_withheld_locked();
  }
  // Must run without the lock: waiting on a recursive mutex gives up one level only, so an outer
  // hold would keep the listener from reporting that it is ready.
  start_listener();
  std::weak_ptr<bool> alive = _alive;
  return [this, alive, suppress, key, id] {
    // A Remove may outlive the manager and then does nothing. A second call is harmless too, since
    // ids are not reused.
    if (alive.expired()) return;
    std::lock_guard guard(_lock);
    HandlerMap& map = suppress ? _blocking_handlers : _nonblocking_handlers;
    auto it = map.find(key);
    if (it == map.end()) return;
    std::erase_if(it->second, [id](const Registration& r) { return r.id == id; });
    if (it->second.empty()) map.erase(it);
    _update_withheld_locked();
  };
}

void MouseHookManager::_update_withheld_locked() {
  // Rebuilt in full from the blocking press handlers: middle and x2 give {2, 9}, and non-blocking
  // handlers add nothing.
  std::set<int> buttons;
  for (const auto& [key, list] : _blocking_handlers)
    if (key.second == QLatin1String(MOUSE_EVENT_DOWN) && !list.empty()) buttons.insert(x11_button(key.first));
  _backend->set_withheld_buttons(buttons);
}

void MouseHookManager::clear_all() {
  std::lock_guard guard(_lock);
  _blocking_handlers.clear();
  _nonblocking_handlers.clear();
  _update_withheld_locked();
}

bool MouseHookManager::running() const {
  std::lock_guard guard(_lock);
  return _started;
}

void MouseHookManager::_start_if_needed() {
  std::lock_guard guard(_lock);
  // The old thread clears _started in its last locked section. Once it reads false here, that
  // thread needs _lock no more, and joining it under the lock cannot deadlock.
  if (_started) return;
  // A listener that has ended is joined before the next one starts.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
  _started = true;
  _ready = false;
  _ended = false;
  _stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The thread keeps its own share of the flag, so run() can read it even after a later start has
  // replaced _stop_flag.
  _thread = std::thread([this, stop = _stop_flag] {
    {
      std::lock_guard inner(_lock);
      _thread_id = std::this_thread::get_id();
    }
    _backend->run([this](const MouseButtonBackend::RawEvent& e) { return _low_level_mouse_proc(e); },
                  [this](bool) {
                    // Set whether or not the set-up succeeded, so that waiters do not sit out
                    // their timeout after a failure.
                    std::lock_guard inner(_lock);
                    _ready = true;
                    _changed.notify_all();
                  },
                  *stop);
    std::lock_guard inner(_lock);
    _thread_id = {};
    _started = false;
    _ready = true;
    _ended = true;
    _changed.notify_all();
  });
}

bool MouseHookManager::start_listener(double ready_timeout) {
  _start_if_needed();
  std::unique_lock guard(_lock);
  // The listener itself never waits for its own set-up.
  if (_thread_id != std::this_thread::get_id())
    _changed.wait_for(guard, to_duration(std::max(0.0, ready_timeout)), [this] { return _ready; });
  return _ready && !_ended;
}

bool MouseHookManager::stop(double timeout) {
  clear_all();
  std::unique_lock guard(_lock);
  if (!_thread.joinable()) return true;
  // On the listener thread a wait for _ended could not succeed, as run() must return first. A
  // later stop() or start joins the thread.
  if (_thread_id == std::this_thread::get_id()) {
    if (_stop_flag) _stop_flag->store(true);
    _backend->wake();
    return false;
  }
  // A listener still setting up gets at most a quarter of a second extra: with a timeout of 1.0
  // the two waits last up to 1.25 seconds.
  if (!_ended && !_ready)
    _changed.wait_for(guard, to_duration(std::max(0.0, std::min(timeout, 0.25))), [this] { return _ready; });
  if (_stop_flag) _stop_flag->store(true);
  _backend->wake();
  _changed.wait_for(guard, to_duration(std::max(0.0, timeout)), [this] { return _ended; });
  // The thread stays in _thread, so stop() can be called again to finish the job.
  if (!_ended) return false;
  std::thread ended = std::move(_thread);
  guard.unlock();
  ended.join();
  return true;
}

std::pair<QString, QString> MouseHookManager::_decode_mouse_message(int button, bool down) {
  const QString type = QString::fromLatin1(down ? MOUSE_EVENT_DOWN : MOUSE_EVENT_UP);
  switch (button) {
    case 2:
      return {QString::fromLatin1(MOUSE_BUTTON_MIDDLE), type};
    case 8:
      return {QString::fromLatin1(MOUSE_BUTTON_X1), type};
    case 9:
      return {QString::fromLatin1(MOUSE_BUTTON_X2), type};
    default:
      return {};
  }
}

bool MouseHookManager::_low_level_mouse_proc(const MouseButtonBackend::RawEvent& event) {
  try {
    const auto [button, type] = _decode_mouse_message(event.button, event.down);
    if (button.isEmpty() || event.injected) return true;
    return _dispatch({button, type});
  } catch (...) {
    return true;  // our own failure never withholds an event
  }
}

bool MouseHookManager::_dispatch(const MouseButtonEvent& event) {
  const Key key{event.button, event.event_type};
  std::vector<Registration> nonblocking, blocking;
  {
    // Copied so that handlers run unlocked and may add or remove handlers; one removed meanwhile
    // can still get this event.
    std::lock_guard guard(_lock);
    if (auto it = _nonblocking_handlers.find(key); it != _nonblocking_handlers.end()) nonblocking = it->second;
    if (auto it = _blocking_handlers.find(key); it != _blocking_handlers.end()) blocking = it->second;
  }
  for (const auto& r : nonblocking) guarded_call("nonblocking_callback_failed", [&] { r.handler(event); });
  bool accept = true;
  for (const auto& r : blocking) {
    guarded_call("blocking_callback_failed", [&] {
      const std::optional<bool> result = r.handler(event);
      // One refusal is enough, but the remaining handlers still run: answers of true and nullopt
      // give false. Without blocking handlers the event passes.
      if (!result.value_or(false)) accept = false;
    });
  }
  return accept;
}

}  // namespace pv
