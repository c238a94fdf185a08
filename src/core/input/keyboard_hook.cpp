/*
 * Splits keyboard events between two kinds of hooks: suppressing ones, which process() runs on its
 * caller's thread and whose answers decide whether the event passes, and the rest, which a worker
 * thread runs later from a queue. Changes of the hooks, and some withheld presses and releases,
 * send the backend a fresh key set through suppressed_keys_changed. Hooks and listeners are copied
 * under _lock and called without it, so they may register, clear or query hooks themselves.
 * Stopping ends the worker and drops events still queued.
 */
#include "core/input/keyboard_hook.h"

#include <algorithm>
#include <chrono>

#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

struct KeyName {
  std::int64_t scan;
  const char* name;
};

// Names of the keys that type no character (or whose character is no
// word), over set-1 codes.
constexpr KeyName KEY_NAMES[] = {
    {0x01, "esc"},
    {0x0E, "backspace"},
    {0x0F, "tab"},
    {0x1C, "enter"},
    {0x1D, "ctrl"},
    {0x2A, "shift"},
    {0x36, "right shift"},
    {0x38, "alt"},
    {0x39, "space"},
    {0x3A, "caps lock"},
    {0x3B, "f1"},
    {0x3C, "f2"},
    {0x3D, "f3"},
    {0x3E, "f4"},
    {0x3F, "f5"},
    {0x40, "f6"},
    {0x41, "f7"},
    {0x42, "f8"},
    {0x43, "f9"},
    {0x44, "f10"},
    {0x45, "num lock"},
    {0x46, "scroll lock"},
    {0x47, "num 7"},
    {0x48, "num 8"},
    {0x49, "num 9"},
    {0x4A, "num -"},
    {0x4B, "num 4"},
    {0x4C, "num 5"},
    {0x4D, "num 6"},
    {0x4E, "num +"},
    {0x4F, "num 1"},
    {0x50, "num 2"},
    {0x51, "num 3"},
    {0x52, "num 0"},
    {0x53, "num del"},
    {0x57, "f11"},
    {0x58, "f12"},
    {0x64, "f13"},
    {0x65, "f14"},
    {0x66, "f15"},
    {0x67, "f16"},
    {0x68, "f17"},
    {0x69, "f18"},
    {0x6A, "f19"},
    {0x6B, "f20"},
    {0x6C, "f21"},
    {0x6D, "f22"},
    {0x6E, "f23"},
    {0x76, "f24"},
    {0xE01C, "num enter"},
    {0xE01D, "right ctrl"},
    {0xE035, "num /"},
    {0xE037, "prnt scrn"},
    {0xE038, "right alt"},
    {0xE045, "pause"},
    {0xE047, "home"},
    {0xE048, "up"},
    {0xE049, "page up"},
    {0xE04B, "left"},
    {0xE04D, "right"},
    {0xE04F, "end"},
    {0xE050, "down"},
    {0xE051, "page down"},
    {0xE052, "insert"},
    {0xE053, "delete"},
    {0xE05B, "left windows"},
    {0xE05C, "right windows"},
    {0xE05D, "application"},
    {0xE010, "previous track"},
    {0xE019, "next track"},
    {0xE020, "mute"},
    {0xE021, "launch app2"},
    {0xE022, "play/pause"},
    {0xE024, "stop media"},
    {0xE02E, "volume down"},
    {0xE030, "volume up"},
    {0xE032, "browser home"},
    {0xE065, "browser search"},
    {0xE066, "browser favorites"},
    {0xE067, "browser refresh"},
    {0xE068, "browser stop"},
    {0xE069, "browser forward"},
    {0xE06A, "browser back"},
    {0xE06B, "launch app1"},
    {0xE06C, "launch mail"},
    {0xE06D, "select media"},
};

void trace_hook_failure(const char* event, const std::exception* error) {
  diag_trace::trace_exception("input_manager", event, "KEYBOARD_HOOK_CALLBACK_FAILED", error);
}

// Runs a hook; a failure is traced and lets the event through.
bool guarded(const KeyboardHookFacility::Hook& hook, const KeyboardEvent& event, const char* trace_name) {
  // No exception may leave here: on the worker thread it would end the program, and in process()
  // it would skip the bookkeeping that follows the hooks.
  try {
    return hook(event);
  } catch (const std::exception& error) {
    trace_hook_failure(trace_name, &error);
  } catch (...) {
    trace_hook_failure(trace_name, nullptr);
  }
  return true;
}

// Tells a listener taken under lock, outside it; a failure is traced.
template <typename Listener, typename... Args>
void tell(std::mutex& lock, const Listener& member, const char* trace_name, const Args&... args) {
  // The member arrives by reference and is first read under the lock, so callers pass the field
  // itself. The copy survives a replacement of the listener during the call.
  Listener listener;
  {
    std::lock_guard guard(lock);
    listener = member;
  }
  if (!listener) return;
  try {
    listener(args...);
  } catch (const std::exception& error) {
    trace_hook_failure(trace_name, &error);
  } catch (...) {
    trace_hook_failure(trace_name, nullptr);
  }
}

}  // namespace

QString english_key_name(std::int64_t scan_code) {
  // Extended keys differ from their plain twins by the 0xE000 part: 0x48 gives "num 8", 0xE048
  // gives "up".
  for (const KeyName& k : KEY_NAMES)
    if (k.scan == scan_code) return QString::fromLatin1(k.name);
  return {};
}

KeyboardHookDispatcher::KeyboardHookDispatcher() {
  // Started in the body, when all members exist; _report_lock is declared after _processing and
  // would not be built yet in the initialiser list.
  _processing = std::thread([this] {
    thread_name::set_current_thread_name(QStringLiteral("ParlovanceKeyboardEvents"));
    _processing_loop();
  });
}

KeyboardHookDispatcher::~KeyboardHookDispatcher() { KeyboardHookDispatcher::stop(); }

void KeyboardHookDispatcher::stop() {
  {
    // Set under the lock, or the worker could test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard guard(_lock);
    _stopping = true;
  }
  _changed.notify_all();
  // A hook on the worker may call stop(), and a thread cannot join itself; it then stays joinable
  // for a later call from another thread.
  if (_processing.joinable() && _processing.get_id() != std::this_thread::get_id()) _processing.join();
}

void KeyboardHookDispatcher::_add(Registration registration) {
  {
    std::lock_guard guard(_lock);
    _hooks.push_back(std::move(registration));
  }
  _report_suppressed_keys();
}

void KeyboardHookDispatcher::_report_suppressed_keys() {
  // Held through the callback, so an older set cannot arrive after a newer one. An override of
  // suppressed_keys_changed must not register or clear hooks, which would take this lock again.
  std::lock_guard report(_report_lock);
  std::set<std::int64_t> keys;
  {
    std::lock_guard guard(_lock);
    // Clearing the hooks while a withheld 0x43 is down therefore still reports {0x43}.
    keys = _withheld_down;
    for (const Registration& r : _hooks)
      if (r.suppress && r.scan_code >= 0) keys.insert(r.scan_code);
  }
  suppressed_keys_changed(keys);
}

void KeyboardHookDispatcher::on_press_key(std::int64_t scan_code, Hook hook, bool suppress) {
  _add({scan_code, true, suppress, std::move(hook)});
}

void KeyboardHookDispatcher::on_release_key(std::int64_t scan_code, Hook hook, bool suppress) {
  _add({scan_code, false, suppress, std::move(hook)});
}

// For scan code -1 _matching ignores on_down, so such a hook sees presses and releases alike.
void KeyboardHookDispatcher::hook_all(Hook hook, bool suppress) { _add({-1, true, suppress, std::move(hook)}); }

void KeyboardHookDispatcher::unhook_all() {
  {
    std::lock_guard guard(_lock);
    _hooks.clear();
  }
  _report_suppressed_keys();
}

void KeyboardHookDispatcher::on_held_elsewhere(HeldListener listener) {
  std::lock_guard guard(_lock);
  _held_listener = std::move(listener);
}

void KeyboardHookDispatcher::on_press_taken(TakenListener listener) {
  std::lock_guard guard(_lock);
  _taken_listener = std::move(listener);
}

void KeyboardHookDispatcher::report_press_taken(std::int64_t scan_code) {
  tell(_lock, _taken_listener, "keyboard_hook.taken_listener_failed", scan_code);
}

void KeyboardHookDispatcher::report_held_elsewhere(const HeldElsewhere& keys) {
  tell(_lock, _held_listener, "keyboard_hook.held_listener_failed", keys);
}

bool KeyboardHookDispatcher::is_pressed(std::int64_t scan_code) {
  std::lock_guard guard(_lock);
  // A key not seen yet counts as up; a withheld press counts as down.
  auto it = _pressed.find(scan_code);
  return it != _pressed.end() && it->second;
}

std::vector<KeyboardHookDispatcher::Registration> KeyboardHookDispatcher::_matching(std::int64_t scan_code, bool down,
                                                                                    bool suppress) {
  // Returns copies, so a hook cleared while an event is being handled can still run for that
  // event.
  std::vector<Registration> key_hooks, every;
  std::lock_guard guard(_lock);
  for (const Registration& r : _hooks) {
    if (r.suppress != suppress) continue;
    if (r.scan_code < 0)
      every.push_back(r);
    else if (r.scan_code == scan_code && r.on_down == down)
      key_hooks.push_back(r);
  }
  // Every-event hooks come after the key's own hooks.
  key_hooks.insert(key_hooks.end(), every.begin(), every.end());
  return key_hooks;
}

// Every-event hooks carry -1 and do not count here, so a press that only such a hook withheld is
// treated as orphaned on its repeats and release.
bool KeyboardHookDispatcher::_suppressed_locked(std::int64_t scan_code) const {
  return std::any_of(_hooks.begin(), _hooks.end(),
                     [&](const Registration& r) { return r.suppress && r.scan_code == scan_code; });
}

bool KeyboardHookDispatcher::process(std::int64_t scan_code, bool down) {
  const KeyboardEvent event{QString::fromLatin1(down ? "down" : "up"), scan_code, english_key_name(scan_code)};
  // A withheld press whose hooks went while the key is down (a refusal
  // switches the hotkeys off mid-hold): the window does not get the rest of
  // that key, its repeats would type into it.
  bool orphaned = false;
  {
    std::lock_guard guard(_lock);
    _pressed[scan_code] = down;
    orphaned = _withheld_down.contains(scan_code) && !_suppressed_locked(scan_code);
  }
  bool pass = !orphaned;
  for (const Registration& r : _matching(scan_code, down, true)) {
    if (!guarded(r.hook, event, "keyboard_hook.blocking_callback_failed")) {
      pass = false;
      break;
    }
  }
  bool regrab = false;
  {
    std::lock_guard guard(_lock);
    // A hook that switched the hotkeys off has told the backend to let go
    // of this key already: told again, it keeps it until the release.
    const bool hooked = _suppressed_locked(scan_code);
    // Example: the hook of 0x43 clears all hooks and returns false. The press inserts 0x43 and
    // reports {0x43}; a repeat finds it present and reports nothing; the release erases it and
    // reports the set without it. While the key has a suppressing hook, it is in the set anyway
    // and needs no new report.
    if (!down)
      regrab = _withheld_down.erase(scan_code) > 0 && !hooked;
    else if (!pass)
      regrab = _withheld_down.insert(scan_code).second && !hooked;
  }
  if (regrab) _report_suppressed_keys();
  if (!pass) return false;
  {
    std::lock_guard guard(_lock);
    if (_stopping) return true;
    _queue.push_back(event);
    ++_queued;
  }
  _changed.notify_all();
  return true;
}

void KeyboardHookDispatcher::_processing_loop() {
  std::unique_lock guard(_lock);
  for (;;) {
    _changed.wait(guard, [this] { return _stopping || !_queue.empty(); });
    if (_stopping) return;
    const KeyboardEvent event = _queue.front();
    _queue.pop_front();
    guard.unlock();
    bool every_done = false;
    // Hooks are looked up now, not when the event was queued, so registrations and removals in
    // between take effect.
    for (const Registration& r : _matching(event.scan_code, event.event_type == QLatin1String("down"), false)) {
      if (r.scan_code < 0) {
        if (every_done) continue;
        // A true answer keeps the later every-event hooks from the event.
        every_done = guarded(r.hook, event, "keyboard_hook.nonblocking_callback_failed");
        continue;
      }
      guarded(r.hook, event, "keyboard_hook.nonblocking_callback_failed");
    }
    guard.lock();
    // Counted after the hooks have returned, so wait_idle does not take a running event for a
    // finished one. The worker and the waiters share _changed, hence notify_all.
    ++_handled;
    _changed.notify_all();
  }
}

bool KeyboardHookDispatcher::wait_idle(int timeout_ms) {
  std::unique_lock guard(_lock);
  // Later events do not prolong the wait: with 7 queued and 5 handled it ends at 7. A stop also
  // ends it with true. Called from a hook on the worker, it would wait out the timeout, as that
  // hook's own event is not counted yet.
  const std::uint64_t target = _queued;
  return _changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return _handled >= target || _stopping; });
}

}  // namespace pv
