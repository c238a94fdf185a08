#pragma once
// Global middle and extra mouse buttons for mouse hotkeys. One listener
// thread (started by the first registration, ended by stop) reads the raw
// button events of the desktop and runs the handlers registered for each
// button and event type. Blocking handlers (suppress) decide together
// whether a press reaches the application under the pointer; releases are
// never withheld. Injected (synthetic) events reach no handler.
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace pv {

class X11MouseButtons;

inline constexpr const char* MOUSE_BUTTON_MIDDLE = "middle";
inline constexpr const char* MOUSE_BUTTON_X1 = "x1";
inline constexpr const char* MOUSE_BUTTON_X2 = "x2";
inline constexpr const char* MOUSE_EVENT_DOWN = "down";
inline constexpr const char* MOUSE_EVENT_UP = "up";

struct MouseButtonEvent {
  QString button;
  QString event_type;
};

// The desktop's raw button events, delivered on the listener thread.
class MouseButtonBackend {
 public:
  struct RawEvent {
    int button = 0;  // X11 numbering: 2 middle, 8 back (x1), 9 forward (x2)
    bool down = false;
    bool injected = false;
  };
  // Returns true to let a press through; only asked for withheld buttons.
  using Procedure = std::function<bool(const RawEvent&)>;

  virtual ~MouseButtonBackend() = default;
  // The listener body, on the manager's thread: sets up, calls ready() once
  // (installed or not), then delivers events until `stop` is set and wake()
  // called. Returns at once when it cannot set up. Must not throw.
  virtual void run(const Procedure& procedure, const std::function<void(bool installed)>& ready,
                   const std::atomic<bool>& stop) = 0;
  // Any thread: interrupts the running run()'s wait.
  virtual void wake() = 0;
  // Any thread: the buttons whose presses wait for the procedure's answer.
  virtual void set_withheld_buttons(const std::set<int>& buttons) = 0;
  // Button -> the modifier combinations (held_modifiers bits) with which
  // another program holds it; empty when none.
  using HeldReport = std::function<void(const std::map<int, std::set<unsigned>>&)>;
  // Any thread: told after each change of the withheld buttons, on the
  // listener thread. Backends that cannot tell never call it.
  virtual void set_held_report(HeldReport) {}
  // The X11 listener behind this backend, which the keyboard hook shares.
  virtual X11MouseButtons* x11_listener() { return nullptr; }
};

// The X11 backend (XInput2 raw events, a synchronous passive grab for the
// withheld buttons). xtest_is_physical counts XTEST events as physical
// (tests drive the buttons with xdotool).
std::shared_ptr<MouseButtonBackend> make_x11_mouse_buttons(bool xtest_is_physical = false);

class MouseHookManager {
 public:
  // A handler's result: true lets the press through, false or nullopt asks
  // to withhold it; ignored for non-blocking handlers.
  using Handler = std::function<std::optional<bool>(const MouseButtonEvent&)>;
  using Remove = std::function<void()>;

  // Default backend: X11. Starts nothing.
  explicit MouseHookManager(std::shared_ptr<MouseButtonBackend> backend = {});
  // Stops the listener and joins it.
  ~MouseHookManager();
  MouseHookManager(const MouseHookManager&) = delete;
  MouseHookManager& operator=(const MouseHookManager&) = delete;

  // Throws std::invalid_argument for a button other than middle, x1, x2.
  Remove on_button_down(const QString& button, Handler callback, bool suppress = false);
  // Release handlers are always non-blocking.
  Remove on_button_up(const QString& button, Handler callback, bool suppress = false);
  void clear_all();
  // Any thread: the withheld buttons by name ("middle") and who else holds
  // them, after each change of them (on the listener thread).
  void on_held_elsewhere(std::function<void(const std::map<QString, std::set<unsigned>>&)> listener);
  // Clears the handlers, ends the listener; true when it has ended. From a
  // handler it only asks the listener to end and returns false.
  bool stop(double timeout = 1.0);

  // Starts the listener without a handler (the keyboard hook shares it) and
  // waits (at most ready_timeout seconds) until it observes events, so that
  // a key pressed right after is not lost. True once it is ready.
  bool start_listener(double ready_timeout = 1.0);
  // The listener thread exists (for tests).
  bool running() const;

  // Decoded (button, event type); empty names for buttons it does not handle.
  static std::pair<QString, QString> _decode_mouse_message(int button, bool down);
  // The hook procedure: true lets the event through.
  bool _low_level_mouse_proc(const MouseButtonBackend::RawEvent& event);
  bool _dispatch(const MouseButtonEvent& event);

 private:
  using Key = std::pair<QString, QString>;
  struct Registration {
    std::uint64_t id;
    Handler handler;
  };
  using HandlerMap = std::map<Key, std::vector<Registration>>;

  Remove _register(const QString& button, const QString& event_type, Handler callback, bool suppress);
  void _start_if_needed();
  void _message_loop();
  void _update_withheld_locked();

  std::shared_ptr<MouseButtonBackend> _backend;
  // Guards the handler maps and the thread bookkeeping below.
  mutable std::recursive_mutex _lock;
  HandlerMap _blocking_handlers;
  HandlerMap _nonblocking_handlers;
  std::uint64_t _next_id = 1;
  std::thread _thread;
  std::thread::id _thread_id;
  bool _started = false;
  bool _ready = false;
  bool _ended = true;
  std::shared_ptr<std::atomic<bool>> _stop_flag;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::condition_variable_any _changed;
};

}  // namespace pv
