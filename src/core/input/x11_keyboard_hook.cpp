/*
 * Feeds the key events of an X11 listener into the shared hook dispatcher and sends keys of its
 * own through XTest. The factory at the end connects the two: the listener calls on_key(),
 * on_grabs() and on_taken() on its own thread, and these turn X keycodes into scan codes before
 * they reach the dispatcher. In the other direction the set of suppressed keys goes back to the
 * listener as keycodes. Registering a hook also asks for the listener to be started. The counts in
 * _own link send() with the events that come back from it.
 */
#include <map>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "core/input/keyboard_hook.h"
#include "core/input/mouse_hook.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_mouse_buttons.h"

namespace pv {
namespace {

// on_grabs() hands the listener's modifier combinations on without translating them, so both sides
// must use the same bits.
static_assert(X11MouseButtons::SHIFT == held_modifiers::SHIFT && X11MouseButtons::CTRL == held_modifiers::CTRL &&
              X11MouseButtons::ALT == held_modifiers::ALT && X11MouseButtons::WINDOWS == held_modifiers::WINDOWS);

// The keyboard on the mouse listener's thread and X connection: that
// thread is the hook thread. Keys with suppressing hooks are grabbed; our
// own XTest keys are recognised by the events we expect back and pass
// without hooks, while any other program's XTest keys reach the hooks.
class X11KeyboardHook final : public KeyboardHookDispatcher {
 public:
  X11KeyboardHook(X11MouseButtons* listener, std::function<void()> start_listener)
      : _listener(listener), _start_listener(std::move(start_listener)) {}

  bool available() override { return _listener && _xtest.available(); }

  void stop() override {
    KeyboardHookDispatcher::stop();
    _xtest.close();
  }

  // Each registration goes through _listen() first, so start_listener is called once per hook and
  // must bear being called when the listener already runs.
  void on_press_key(std::int64_t scan_code, Hook hook, bool suppress) override {
    _listen();
    KeyboardHookDispatcher::on_press_key(scan_code, std::move(hook), suppress);
  }
  void on_release_key(std::int64_t scan_code, Hook hook, bool suppress) override {
    _listen();
    KeyboardHookDispatcher::on_release_key(scan_code, std::move(hook), suppress);
  }
  void hook_all(Hook hook, bool suppress) override {
    _listen();
    KeyboardHookDispatcher::hook_all(std::move(hook), suppress);
  }

  void send(std::int64_t scan_code) override {
    const int keycode = x11_keyboard::keycode_for_scan_code(scan_code);
    if (keycode == 0) return;
    {
      // Both events are counted before the key is sent, because the listener thread may see the
      // press before send_keycode() returns. Counted afterwards, our own press could reach the
      // hooks.
      std::lock_guard guard(_own_lock);
      ++_own[{keycode, true}];
      ++_own[{keycode, false}];
    }
    try {
      _xtest.send_keycode(keycode);
    } catch (...) {
      std::lock_guard guard(_own_lock);
      _own.erase({keycode, true});
      _own.erase({keycode, false});
      throw;
    }
  }

  // Listener thread: the grab report by scan code.
  void on_grabs(const std::map<int, std::set<unsigned>>& keycodes) {
    HeldElsewhere keys;
    for (const auto& [keycode, combinations] : keycodes)
      if (const std::int64_t scan = x11_keyboard::scan_code_for_keycode(keycode)) keys[scan] = combinations;
    report_held_elsewhere(keys);
  }

  // Listener thread: a press another client's keyboard grab took.
  void on_taken(int keycode) {
    if (const std::int64_t scan = x11_keyboard::scan_code_for_keycode(keycode)) report_press_taken(scan);
  }

  // Listener thread.
  bool on_key(int keycode, bool down, bool xtest) {
    // Only events marked as XTest are checked against the counts, so the user pressing the same
    // key meanwhile uses none of them up. A result of true lets the key through.
    if (xtest && _take_own(keycode, down)) return true;
    const std::int64_t scan = x11_keyboard::scan_code_for_keycode(keycode);
    if (scan == 0) return true;
    return process(scan, down);
  }

 protected:
  void suppressed_keys_changed(const std::set<std::int64_t>& keys) override {
    if (!_listener) return;
    std::set<int> keycodes;
    for (std::int64_t scan : keys)
      if (int keycode = x11_keyboard::keycode_for_scan_code(scan)) keycodes.insert(keycode);
    _listener->set_withheld_keys(keycodes);
  }

 private:
  void _listen() {
    if (!available()) {
      static std::once_flag once;
      std::call_once(once, [] { diag_trace::trace_event("input_manager", "keyboard_hook.unavailable"); });
      return;
    }
    if (_start_listener) _start_listener();
  }
  bool _take_own(int keycode, bool down) {
    std::lock_guard guard(_own_lock);
    // Two sends of one key leave a count of 2 for its press: the first press back makes it 1, the
    // second removes the entry, and a third is not ours and goes to the hooks.
    auto it = _own.find({keycode, down});
    if (it == _own.end()) return false;
    if (--it->second <= 0) _own.erase(it);
    return true;
  }

  // Not owned; null when the backend has no X11 listener, and then available() is false and no
  // keys are withheld.
  X11MouseButtons* _listener;
  x11_keyboard::XTestConnection _xtest;
  std::function<void()> _start_listener;
  std::mutex _own_lock;  // guards _own
  std::map<std::pair<int, bool>, int> _own;
};

}  // namespace

std::shared_ptr<KeyboardHookFacility> make_x11_keyboard_hook(std::shared_ptr<MouseButtonBackend> listener,
                                                             std::function<void()> start_listener) {
  X11MouseButtons* x11 = listener ? listener->x11_listener() : nullptr;
  auto hook = std::make_shared<X11KeyboardHook>(x11, std::move(start_listener));
  if (x11) {
    // The callbacks hold the hook weakly, so the listener does not keep it alive. Once it is gone,
    // keys pass and reports are dropped.
    std::weak_ptr<X11KeyboardHook> weak = hook;
    x11->set_key_procedure([weak](int keycode, bool down, bool xtest) {
      auto alive = weak.lock();
      return alive ? alive->on_key(keycode, down, xtest) : true;
    });
    x11->set_key_grab_report([weak](const std::map<int, std::set<unsigned>>& keycodes) {
      if (auto alive = weak.lock()) alive->on_grabs(keycodes);
    });
    x11->set_key_taken_report([weak](int keycode) {
      if (auto alive = weak.lock()) alive->on_taken(keycode);
    });
  }
  return hook;
}

}  // namespace pv
