#pragma once
// The global keyboard hook the hotkeys sit on: press, release and
// every-event hooks by scan code (set-1 make codes, 0xE000 added for
// extended keys), with or without suppression, a pressed table and key
// sending. KeyboardHookDispatcher keeps the promises every backend shares:
//  - the pressed table changes before any hook of the event runs;
//  - suppressing hooks run on the hook thread (the caller of process()) in
//    registration order until the first false, which withholds the event;
//    a hook that throws is traced and lets the event through;
//  - an event that was not withheld reaches the other hooks later, in
//    arrival order, on the dispatcher's own processing thread;
//  - a key whose press was withheld stays grabbed until its release; should
//    its hooks go meanwhile (a refused press switches the hotkeys off while
//    the key is still down), its repeats and its release are withheld.
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pv {

struct KeyboardEvent {
  QString event_type;  // "down" or "up"
  std::int64_t scan_code = 0;
  QString name;  // lower-case English key name; "esc" for Escape
};

// Modifier combinations as bits, in reports of keys and buttons another
// program holds.
namespace held_modifiers {
inline constexpr unsigned SHIFT = 1, CTRL = 2, ALT = 4, WINDOWS = 8;
}  // namespace held_modifiers

class KeyboardHookFacility {
 public:
  // true lets the event through (only asked of suppressing hooks).
  using Hook = std::function<bool(const KeyboardEvent&)>;
  // Scan code -> the modifier combinations (held_modifiers bits) with which
  // another program holds the key, so that its presses there are not ours;
  // empty when none.
  using HeldElsewhere = std::map<std::int64_t, std::set<unsigned>>;
  using HeldListener = std::function<void(const HeldElsewhere&)>;

  virtual ~KeyboardHookFacility() = default;
  virtual void on_press_key(std::int64_t scan_code, Hook hook, bool suppress) = 0;
  virtual void on_release_key(std::int64_t scan_code, Hook hook, bool suppress) = 0;
  virtual void hook_all(Hook hook, bool suppress) = 0;
  // Every hook, whoever installed it; safe from inside a hook.
  virtual void unhook_all() = 0;
  virtual bool is_pressed(std::int64_t scan_code) = 0;
  // One press and one release, unseen by the hooks.
  virtual void send(std::int64_t scan_code) = 0;
  // Hook capture needs events; false when none can arrive (no display).
  virtual bool available() { return true; }
  // Ends and joins the facility's threads; hooks registered later are kept
  // but nothing fires.
  virtual void stop() {}
  // Any thread: after each change of the keys with suppressing hooks, the
  // listener hears every such key and who else holds it (on the hook
  // thread). Empty: none. Backends that cannot tell never call it.
  virtual void on_held_elsewhere(HeldListener) {}
  // Any thread: the listener hears (on the hook thread) each press of a key
  // with suppressing hooks that another program took while it held the
  // whole keyboard (an open menu), a press no hook saw. Empty: none.
  // Backends that cannot tell never call it.
  using TakenListener = std::function<void(std::int64_t scan_code)>;
  virtual void on_press_taken(TakenListener) {}
};

// The English name of a key for the users ("f1", "page up"), empty when
// the table has none.
QString english_key_name(std::int64_t scan_code);

class KeyboardHookDispatcher : public KeyboardHookFacility {
 public:
  KeyboardHookDispatcher();
  ~KeyboardHookDispatcher() override;

  void on_press_key(std::int64_t scan_code, Hook hook, bool suppress) override;
  void on_release_key(std::int64_t scan_code, Hook hook, bool suppress) override;
  void hook_all(Hook hook, bool suppress) override;
  void unhook_all() override;
  bool is_pressed(std::int64_t scan_code) override;
  void stop() override;
  void on_held_elsewhere(HeldListener listener) override;
  void on_press_taken(TakenListener listener) override;

  // Hook thread: one key event as the keyboard reported it; true lets it
  // through to the focused application.
  bool process(std::int64_t scan_code, bool down);
  // Waits (at most timeout_ms) until every event queued so far was handled.
  bool wait_idle(int timeout_ms = 5000);

 protected:
  // The keys that have suppressing hooks or a withheld press still down (a
  // backend grabs them); called with no lock held, after every change, in
  // the order of the changes.
  virtual void suppressed_keys_changed(const std::set<std::int64_t>&) {}
  // Backends: what the grabs of those keys found; no lock held.
  void report_held_elsewhere(const HeldElsewhere& keys);
  void report_press_taken(std::int64_t scan_code);

 private:
  struct Registration {
    std::int64_t scan_code = -1;  // -1: every event
    bool on_down = true;
    bool suppress = false;
    Hook hook;
  };
  void _add(Registration registration);
  // Tells the backend the keys to grab now.
  void _report_suppressed_keys();
  // Whether the key has a suppressing hook of its own; under _lock.
  bool _suppressed_locked(std::int64_t scan_code) const;
  std::vector<Registration> _matching(std::int64_t scan_code, bool down, bool suppress);
  void _processing_loop();

  // Guards the hooks, the pressed table, the queue and the listener below.
  std::mutex _lock;
  HeldListener _held_listener;
  TakenListener _taken_listener;
  std::condition_variable _changed;
  std::vector<Registration> _hooks;
  std::map<std::int64_t, bool> _pressed;
  // Keys down whose press was withheld.
  std::set<std::int64_t> _withheld_down;
  std::deque<KeyboardEvent> _queue;
  std::uint64_t _queued = 0;
  std::uint64_t _handled = 0;
  bool _stopping = false;
  std::thread _processing;
  // Held while the keys to grab are worked out and told, so that the
  // backend hears them in the order they changed; taken before _lock.
  std::mutex _report_lock;
};

}  // namespace pv

namespace pv {
class MouseButtonBackend;
// The X11 keyboard hook: XInput2 raw key events and synchronous passive
// grabs on the listener thread of `listener` (an X11 mouse-button backend
// from make_x11_mouse_buttons, which it shares), XTest for sending.
// start_listener makes sure that listener runs and observes events. Without
// a display nothing fires and available() is false.
std::shared_ptr<KeyboardHookFacility> make_x11_keyboard_hook(std::shared_ptr<MouseButtonBackend> listener,
                                                             std::function<void()> start_listener);
}  // namespace pv
