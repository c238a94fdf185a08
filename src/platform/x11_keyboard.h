#pragma once
// Synthetic key strokes through the X server's XTest extension, in place of
// the paste shortcut other desktops send. Any thread; calls are serialised.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pv::x11_keyboard {

// Sends Control_L (and Shift_L with `shift`) and the key of `keysym_name`
// ("v") in the server's keymap: modifiers down, key down, key up, modifiers
// up in reverse. Once Control went down every later event is sent, also
// after a refused one; the last failure is thrown (std::runtime_error).
// Nothing is sent when Control down fails.
void send_ctrl_shortcut(const std::string& keysym_name, bool shift = false);

// The same for any modifiers, by keysym name ("Shift_L"), held in order
// around the key ("Insert").
void send_shortcut(const std::vector<std::string>& modifier_names, const std::string& keysym_name);

// The server is reachable and offers XTest.
bool available();

// Closes the connection the chords above share, if one is open; the next
// chord opens another.
void close_connection();
// Whether that connection is open (for tests).
bool holds_connection();

// A connection of its own for XTest keys, opened at the first key sent and
// closed by close() or the destructor (while the server is still there);
// available() asks the server once and keeps no connection.
class XTestConnection {
 public:
  XTestConnection() = default;
  ~XTestConnection();
  XTestConnection(const XTestConnection&) = delete;
  XTestConnection& operator=(const XTestConnection&) = delete;

  bool available();
  // One press and one release of an X keycode; throws std::runtime_error
  // when the server refuses or is unreachable.
  void send_keycode(int keycode);
  void close();

 private:
  void* _display();       // under _lock
  void _close_handle();  // under _lock
  std::mutex _lock;
  void* _handle = nullptr;
  bool _tried = false;
  bool _xtest = false;
};

// Set-1 scan code (0xE000 added for extended keys) of an X keycode on an
// evdev keymap (keycode - 8 is the evdev code); 0 when the table has none.
std::int64_t scan_code_for_keycode(int keycode);
// The inverse; 0 when no keycode gives the scan code.
int keycode_for_scan_code(std::int64_t scan_code);

// The chord's order and keys-up rule over any key sender (which throws on a
// refused event): the same sequence send_ctrl_shortcut sends.
void send_chord(const std::function<void(unsigned key, bool down)>& send_key, unsigned control, unsigned key);
// The same with more modifiers held inside Control (Control, Shift, key).
void send_chord(const std::function<void(unsigned key, bool down)>& send_key, const std::vector<unsigned>& modifiers,
                unsigned key);

}  // namespace pv::x11_keyboard
