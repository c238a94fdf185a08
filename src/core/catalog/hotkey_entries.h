#pragma once
// Hotkey entries: the one stored form of the dictation and system-audio
// hotkeys (a list of at most two entries, each a modifier, a key by scan code
// or an extra mouse button), their cleaning, identities and conflicts, the
// installer's key-name form and the two default hotkeys. Stateless; any
// thread.
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::hotkey_entries {

inline constexpr std::string_view HOTKEY_KIND_KEYBOARD = "keyboard";
inline constexpr std::string_view HOTKEY_KIND_MOUSE = "mouse";
inline constexpr int HOTKEY_MAX_ENTRIES = 2;

inline constexpr std::string_view MODIFIER_CTRL = "ctrl";
inline constexpr std::string_view MODIFIER_ALT = "alt";
inline constexpr std::string_view MODIFIER_SHIFT = "shift";
inline constexpr std::string_view MODIFIER_WINDOWS = "windows";

inline constexpr std::string_view MOUSE_BUTTON_MIDDLE = "middle";
inline constexpr std::string_view MOUSE_BUTTON_X1 = "x1";
inline constexpr std::string_view MOUSE_BUTTON_X2 = "x2";

struct ModifierCodes {
  std::string_view modifier;
  std::vector<std::int64_t> codes;
};
// Modifier -> the scan codes the keyboard hook reports for it, in table
// order; its keys are the valid modifiers.
const std::vector<ModifierCodes>& MODIFIER_RUNTIME_CODES();

// Mouse button -> display label; its keys are the valid buttons.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MOUSE_BUTTON_LABELS = {{
    {MOUSE_BUTTON_MIDDLE, "MIDDLE"},
    {MOUSE_BUTTON_X1, "MOUSE4"},
    {MOUSE_BUTTON_X2, "MOUSE5"},
}};

// Ctrl + Space, built anew on every call.
Json default_press_to_talk_hotkey();
// Ctrl + the key that types "w" in the layout in force (Ctrl alone when no
// key types it).
Json default_system_audio_hotkey();

// One cleaned entry ({"kind", "modifier"|"code"|"button"}), or nothing.
std::optional<Json> normalize_hotkey_entry(const Json& entry);
// A cleaned hotkey: valid entries, first occurrence of each identity, at
// most HOTKEY_MAX_ENTRIES. Anything but a list gives [].
Json normalize_hotkey_entries(const Json& raw_entries);
// Like normalize_hotkey_entries, after turning the installer's
// {"kind": "keyboard", "key": name} records into key entries.
Json resolve_named_hotkey_entries(const Json& raw_entries);

// "mod:ctrl", "key:57", "mouse:x1", or "" (reads the entry uncleaned).
QString hotkey_entry_identity(const Json& entry);
// Identities of the cleaned hotkey, in order.
QStringList hotkey_identity(const Json& entries);
// Both hotkeys non-empty and made of the same set of entries.
bool hotkeys_conflict(const Json& lhs_entries, const Json& rhs_entries);

bool is_modifier_entry(const Json& entry);
bool is_mouse_entry(const Json& entry);
// Keys and mouse buttons may be withheld from other applications; modifiers
// never are.
bool is_suppressible_entry(const Json& entry);

// The scan codes that press the entry: a modifier's codes, a key's own code,
// nothing for mouse entries and entries that do not clean.
std::vector<std::int64_t> runtime_codes_for_entry(const Json& entry);

// A captured key: a modifier's scan code gives the modifier entry.
std::optional<Json> keyboard_event_to_hotkey_entry(const Json& scan_code);
std::optional<Json> mouse_button_to_hotkey_entry(const Json& button);

// Integer coercion of stored codes: null and "" give nothing.
std::optional<std::int64_t> _safe_int(const Json& value);
// A key name ("space" or one character) resolved through the layout.
std::optional<Json> _named_keyboard_hotkey_entry(const Json& key_name);

}  // namespace pv::hotkey_entries
