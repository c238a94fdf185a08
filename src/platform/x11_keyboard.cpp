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

// evdev code -> set-1 code for the keys whose codes differ; evdev codes 1
// to 88 equal their set-1 make codes.
constexpr std::pair<int, std::int64_t> EXTENDED[] = {
    {96, 0xE01C},  {97, 0xE01D},  {98, 0xE035},  {99, 0xE037},  {100, 0xE038}, {102, 0xE047}, {103, 0xE048},
    {104, 0xE049}, {105, 0xE04B}, {106, 0xE04D}, {107, 0xE04F}, {108, 0xE050}, {109, 0xE051}, {110, 0xE052},
    {111, 0xE053}, {119, 0xE045}, {125, 0xE05B}, {126, 0xE05C}, {127, 0xE05D},
};

}  // namespace

std::int64_t scan_code_for_keycode(int keycode) {
  const int evdev = keycode - 8;
  if (evdev >= 1 && evdev <= 88) return evdev;
  for (const auto& [code, scan] : EXTENDED)
    if (code == evdev) return scan;
  return 0;
}

int keycode_for_scan_code(std::int64_t scan_code) {
  if (scan_code >= 1 && scan_code <= 88) return static_cast<int>(scan_code) + 8;
  for (const auto& [code, scan] : EXTENDED)
    if (scan == scan_code) return code + 8;
  return 0;
}

XTestConnection::~XTestConnection() { close(); }

void* XTestConnection::_display() {
  if (!_tried) {
    _tried = true;
    Display* display = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    _xtest = display && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    _handle = display;
  }
  return _xtest ? _handle : nullptr;
}

bool XTestConnection::available() {
  std::lock_guard guard(_lock);
  return _display() != nullptr;
}

void XTestConnection::send_keycode(int keycode) {
  std::lock_guard guard(_lock);
  auto* display = static_cast<Display*>(_display());
  if (!display) throw std::runtime_error("No X display with the XTest extension");
  const auto code = static_cast<KeyCode>(keycode);
  send_key(display, code, true);
  send_key(display, code, false);
  XSync(display, False);
}

void XTestConnection::close() {
  std::lock_guard guard(_lock);
  if (_handle) XCloseDisplay(static_cast<Display*>(_handle));
  _handle = nullptr;
  _xtest = false;
}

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
