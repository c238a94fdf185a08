#include "platform/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <stdexcept>

#include "platform/x11_display_loss.h"

namespace pv::x11_keyboard {
namespace {

// One connection for a burst of chords (a paste and its restore), opened
// at the first and closed by close_connection(): opening one per chord
// would cost a round trip each time, and one kept between dictations holds
// Xlib's buffers and keymap. Whether the server offers XTest is asked once.
// Guarded by `lock`.
struct Connection {
  std::mutex lock;
  Display* display = nullptr;
  bool tried = false;
  bool xtest = false;

  Display* get() {
    if (!tried) {
      tried = true;
      display = XOpenDisplay(nullptr);
      x11_display_loss::keep_running(display);
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      xtest = display && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    } else if (xtest && !display) {
      display = XOpenDisplay(nullptr);
      x11_display_loss::keep_running(display);
    }
    return xtest ? display : nullptr;
  }
  void close() {
    if (!display) return;
    x11_display_loss::forget(display);
    XCloseDisplay(display);
    display = nullptr;
  }
  ~Connection() { close(); }
};

Connection& connection() {
  static Connection instance;
  return instance;
}

void send_key(Display* display, KeyCode code, bool down) {
  if (code == 0 || !XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime))
    throw std::runtime_error("XTest did not insert the keyboard event");
}

// evdev code -> set-1 code (0xE000 added for extended keys) for the keys
// above the main block: the keypad and navigation keys, F13 to F24 and the
// media, browser and launch keys. evdev codes 1 to 88 equal their set-1
// make codes.
constexpr std::pair<int, std::int64_t> EXTENDED[] = {
    {96, 0xE01C},  {97, 0xE01D},  {98, 0xE035},  {99, 0xE037},  {100, 0xE038}, {102, 0xE047}, {103, 0xE048},
    {104, 0xE049}, {105, 0xE04B}, {106, 0xE04D}, {107, 0xE04F}, {108, 0xE050}, {109, 0xE051}, {110, 0xE052},
    {111, 0xE053}, {119, 0xE045}, {125, 0xE05B}, {126, 0xE05C}, {127, 0xE05D},
    // F13 to F24
    {183, 0x64}, {184, 0x65}, {185, 0x66}, {186, 0x67}, {187, 0x68}, {188, 0x69}, {189, 0x6A}, {190, 0x6B},
    {191, 0x6C}, {192, 0x6D}, {193, 0x6E}, {194, 0x76},
    // volume, tracks
    {113, 0xE020}, {114, 0xE02E}, {115, 0xE030}, {163, 0xE019}, {165, 0xE010}, {164, 0xE022}, {166, 0xE024},
    // browser
    {158, 0xE06A}, {159, 0xE069}, {173, 0xE067}, {128, 0xE068}, {217, 0xE065}, {156, 0xE066}, {172, 0xE032},
    // launch: mail, media player, computer, calculator
    {155, 0xE06C}, {226, 0xE06D}, {157, 0xE06B}, {140, 0xE021},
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
    // Closed at shutdown, when its server may be gone already.
    x11_display_loss::keep_running(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    _xtest = display && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    _handle = display;
  } else if (_xtest && !_handle) {
    Display* display = XOpenDisplay(nullptr);
    x11_display_loss::keep_running(display);
    _handle = display;
  }
  return _xtest ? _handle : nullptr;
}

void XTestConnection::_close_handle() {
  if (!_handle) return;
  x11_display_loss::forget(_handle);
  XCloseDisplay(static_cast<Display*>(_handle));
  _handle = nullptr;
}

bool XTestConnection::available() {
  std::lock_guard guard(_lock);
  // Most programs never send a key: the question alone keeps no
  // connection, whose buffers would stay allocated for the program's life.
  if (!_tried) {
    _display();
    _close_handle();
  }
  return _xtest;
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
  _close_handle();
  _xtest = false;
}

bool available() {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  return c.get() != nullptr;
}

void close_connection() {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  c.close();
}

bool holds_connection() {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  return c.display != nullptr;
}

void send_ctrl_shortcut(const std::string& keysym_name, bool shift) {
  std::vector<std::string> modifiers{"Control_L"};
  if (shift) modifiers.emplace_back("Shift_L");
  send_shortcut(modifiers, keysym_name);
}

void send_shortcut(const std::vector<std::string>& modifier_names, const std::string& keysym_name) {
  Connection& c = connection();
  std::lock_guard guard(c.lock);
  Display* display = c.get();
  if (!display) throw std::runtime_error("No X display with the XTest extension");
  auto keycode = [display](const std::string& name) -> unsigned {
    const KeySym keysym = XStringToKeysym(name.c_str());
    return keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  };
  std::vector<unsigned> modifiers;
  for (const std::string& name : modifier_names) modifiers.push_back(keycode(name));
  const unsigned key = keycode(keysym_name);
  try {
    send_chord([display](unsigned code, bool down) { send_key(display, static_cast<KeyCode>(code), down); },
               modifiers, key);
  } catch (...) {
    XSync(display, False);
    throw;
  }
  XSync(display, False);
}

void send_chord(const std::function<void(unsigned key, bool down)>& send_key, unsigned control, unsigned key) {
  send_chord(send_key, std::vector<unsigned>{control}, key);
}

void send_chord(const std::function<void(unsigned key, bool down)>& send_key, const std::vector<unsigned>& modifiers,
                unsigned key) {
  if (modifiers.empty()) throw std::invalid_argument("A chord needs Control");
  send_key(modifiers.front(), true);
  // Once Control is down every later event is sent, so no key stays held;
  // the last failure wins.
  std::vector<std::pair<unsigned, bool>> rest;
  for (std::size_t i = 1; i < modifiers.size(); ++i) rest.emplace_back(modifiers[i], true);
  rest.emplace_back(key, true);
  rest.emplace_back(key, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) rest.emplace_back(*it, false);
  std::exception_ptr failure;
  for (auto [code, down] : rest) {
    try {
      send_key(code, down);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pv::x11_keyboard
