#include "platform/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <stdexcept>

namespace pv::x11_keyboard {
namespace {

// One connection for the program's life: opening one per chord would cost
// a round trip each time. Guarded by `lock`.
struct Connection {
  std::mutex lock;
  Display* display = nullptr;
  bool tried = false;
  bool xtest = false;

  Display* get() {
    if (!tried) {
      tried = true;
      display = XOpenDisplay(nullptr);
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      xtest = display && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    }
    return xtest ? display : nullptr;
  }
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

Connection& connection() {
  static Connection instance;
  return instance;
}

void send_key(Display* display, KeyCode code, bool down) {
  if (code == 0 || !XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime))
    throw std::runtime_error("XTest did not insert the keyboard event");
}

}  // namespace

bool available() {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  return c.get() != nullptr;
}

void send_ctrl_shortcut(const std::string& keysym_name) {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  Display* display = c.get();
  if (!display) throw std::runtime_error("No X display with the XTest extension");
  const KeySym keysym = XStringToKeysym(keysym_name.c_str());
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode key = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  try {
    send_chord([display](unsigned code, bool down) { send_key(display, static_cast<KeyCode>(code), down); }, control,
               key);
  } catch (...) {
    XSync(display, False);
    throw;
  }
  XSync(display, False);
}

void send_chord(const std::function<void(unsigned key, bool down)>& send_key, unsigned control, unsigned key) {
  send_key(control, true);
  // Once Control is down every up is sent, so no key stays held; the last
  // failure wins.
  std::exception_ptr failure;
  for (auto [code, down] : {std::pair{key, true}, std::pair{key, false}, std::pair{control, false}}) {
    try {
      send_key(code, down);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pv::x11_keyboard
