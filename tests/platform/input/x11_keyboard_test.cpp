// The paste chord's key order and keys-up rule, over a recording sender,
// and the X keycodes the keyboard hook turns into scan codes.
#include "platform/x11_keyboard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/input/keyboard_hook.h"

namespace pv {
namespace {

// A refused Control press ends the chord with nothing sent. Once Control is down, a later refusal
// does not stop the releases: with "V+" refused, "V-" and "C-" still go out, so no key stays held,
// and the failure is thrown afterwards.
TEST(PasteChord, OrderAndKeysUpRule) {
  struct Case {
    const char* name;
    // Matched as a substring, so several events can be joined: "V+C-" refuses both the key's press
    // and Control's release. The error expected for that row is "C-", the later of the two
    // failures.
    std::string refuse;  // events the sender refuses, e.g. "V+"
    std::vector<std::string> sent;
    std::string error;  // the event whose failure is thrown, "" for none
  };
  const Case cases[] = {
      {"all accepted", "", {"C+", "V+", "V-", "C-"}, ""},
      {"control down refused", "C+", {}, "C+"},
      {"key down refused", "V+", {"C+", "V-", "C-"}, "V+"},
      {"key down and control up refused", "V+C-", {"C+", "V-"}, "C-"},
      {"key up refused", "V-", {"C+", "V+", "C-"}, "V-"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto send = [&](unsigned key, bool down) {
      const std::string event = std::string(key == 37 ? "C" : "V") + (down ? "+" : "-");
      // Throws before recording, so sent holds accepted events only.
      if (c.refuse.find(event) != std::string::npos) throw std::runtime_error(event);
      sent.push_back(event);
    };
    std::string error;
    try {
      x11_keyboard::send_chord(send, 37, 55);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Modifiers go down in list order and come up in reverse around the key. Only a refused first
// modifier ends the chord: when "S+" is refused, V is still pressed and released, "S-" is still
// sent, and "S+" is thrown at the end.
TEST(PasteChord, ShiftGoesDownInsideControlAndUpBeforeIt) {
  struct Case {
    const char* name;
    std::string refuse;
    std::vector<std::string> sent;
    std::string error;
  };
  const Case cases[] = {
      {"all accepted", "", {"C+", "S+", "V+", "V-", "S-", "C-"}, ""},
      {"control down refused", "C+", {}, "C+"},
      {"shift down refused", "S+", {"C+", "V+", "V-", "S-", "C-"}, "S+"},
      {"shift up refused", "S-", {"C+", "S+", "V+", "V-", "C-"}, "S-"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto send = [&](unsigned key, bool down) {
      const std::string event = std::string(key == 37 ? "C" : key == 50 ? "S" : "V") + (down ? "+" : "-");
      if (c.refuse.find(event) != std::string::npos) throw std::runtime_error(event);
      sent.push_back(event);
    };
    std::string error;
    try {
      // The modifiers are passed as a list here, where the test above passes a single keycode.
      x11_keyboard::send_chord(send, std::vector<unsigned>{37, 50}, 55);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// X keycodes are evdev codes + 8. Every key a hotkey can name maps both
// ways and has a name for its chip.
TEST(ScanCodes, KeysBeyondTheMainBlockMapBothWaysAndHaveNames) {
  struct Case {
    int evdev;
    std::int64_t scan;
    const char* name;
  };
  // For example, evdev 97 is keycode 105, which must give 0xE01D and the name "right ctrl", and
  // 0xE01D must give 105 again. Codes with the 0xE0 prefix are separate keys from those with the
  // same low byte and no prefix.
  const Case cases[] = {
      {1, 0x01, "esc"},
      {88, 0x58, "f12"},
      {183, 0x64, "f13"},
      {190, 0x6B, "f20"},
      {194, 0x76, "f24"},
      {97, 0xE01D, "right ctrl"},
      {125, 0xE05B, "left windows"},
      {113, 0xE020, "mute"},
      {114, 0xE02E, "volume down"},
      {115, 0xE030, "volume up"},
      {163, 0xE019, "next track"},
      {165, 0xE010, "previous track"},
      {164, 0xE022, "play/pause"},
      {166, 0xE024, "stop media"},
      {158, 0xE06A, "browser back"},
      {159, 0xE069, "browser forward"},
      {173, 0xE067, "browser refresh"},
      {128, 0xE068, "browser stop"},
      {217, 0xE065, "browser search"},
      {156, 0xE066, "browser favorites"},
      {172, 0xE032, "browser home"},
      {155, 0xE06C, "launch mail"},
      {226, 0xE06D, "select media"},
      {157, 0xE06B, "launch app1"},
      {140, 0xE021, "launch app2"},
  };
  // These checks do not stop the loop, so one run reports every wrong row, marked by its evdev
  // code.
  for (const Case& c : cases) {
    EXPECT_EQ(x11_keyboard::scan_code_for_keycode(c.evdev + 8), c.scan) << c.evdev;
    EXPECT_EQ(x11_keyboard::keycode_for_scan_code(c.scan), c.evdev + 8) << c.evdev;
    EXPECT_EQ(english_key_name(c.scan), QString::fromLatin1(c.name)) << c.evdev;
  }
  // Outside the X range, and keys no hotkey can name.
  for (int keycode : {0, 7, 8, 256, 8 + 240}) EXPECT_EQ(x11_keyboard::scan_code_for_keycode(keycode), 0) << keycode;
  // Zero means "no key" in both directions. 0xE0FF has the extended prefix but names no key, and
  // 0x1FF is wider than a byte without having that prefix.
  for (std::int64_t scan : {0, -1, 0xE0FF, 0x1FF}) EXPECT_EQ(x11_keyboard::keycode_for_scan_code(scan), 0) << scan;
}

}  // namespace
}  // namespace pv
