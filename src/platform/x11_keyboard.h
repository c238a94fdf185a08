#pragma once
// Synthetic key strokes through the X server's XTest extension, in place of
// the paste shortcut other desktops send. Any thread; calls are serialised.
#include <functional>
#include <string>

namespace pv::x11_keyboard {

// Sends Control_L and the key of `keysym_name` ("v") in the server's
// keymap: Control down, key down, key up, Control up. Once Control went
// down every up is sent, also after a refused event; the last failure is
// thrown (std::runtime_error). Nothing is sent when Control down fails.
void send_ctrl_shortcut(const std::string& keysym_name);

// The server is reachable and offers XTest.
bool available();

// The chord's order and keys-up rule over any key sender (which throws on a
// refused event): the same sequence send_ctrl_shortcut sends.
void send_chord(const std::function<void(unsigned key, bool down)>& send_key, unsigned control, unsigned key);

}  // namespace pv::x11_keyboard
