#pragma once
// The keyboard layout that turns characters into the scan codes the keyboard
// hook reports (set-1 make codes, 0xE000 added for extended keys). With an
// X display it is the server's keymap in its current group, kept and read
// again when the server reports a change; PARLOVANCE_KEYBOARD_LAYOUT ("us" or "fr" for French
// AZERTY) picks a built-in table instead, and without a display the US
// table is used. Tests install their own.
#include <QString>
#include <memory>
#include <optional>

namespace pv {

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  virtual QString name() const = 0;
  // Scan code of the key that types ch, ignoring the Shift or AltGr it
  // needs; nothing when no key of the layout types it.
  virtual std::optional<int> scan_code_for_character(char32_t ch) const = 0;
  // What the key types, with or without Shift; nothing for keys that type
  // no character.
  virtual std::optional<char32_t> character_for_scan_code(int base_code, bool shift) const = 0;
};

namespace keyboard_layout {

// The layout in force now. Any thread.
std::shared_ptr<const KeyboardLayout> current();
// Lets go of the kept server keymap and its connection to the server, for a
// while nothing names keys; the next current() reads it again. Layouts
// handed out stay valid. Any thread.
void release_server_keymap();
// The X server's keymap in its current group; nullptr without a display.
std::shared_ptr<const KeyboardLayout> from_x11_server();
// Built-in tables.
std::shared_ptr<const KeyboardLayout> us_qwerty();
std::shared_ptr<const KeyboardLayout> french_azerty();
// Replaces the layout in force (nullptr: back to the environment's choice).
void set_current(std::shared_ptr<const KeyboardLayout> layout);

}  // namespace keyboard_layout
}  // namespace pv
