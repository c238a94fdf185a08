#pragma once
// Hotkeys as the user sees them: the chip labels of a hotkey in the layout
// in force. The stored form (cleaning, identities, conflicts, defaults)
// lives in the catalogue and is re-exported here under the module's name.
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/catalog/hotkey_entries.h"
#include "core/common/json.h"

namespace pv::hotkey_utils {
using namespace ::pv::hotkey_entries;
}  // namespace pv::hotkey_utils

namespace pv::hotkey_utils {

// Modifier -> chip label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MODIFIER_LABELS = {{
    {MODIFIER_CTRL, "CTRL"},
    {MODIFIER_ALT, "ALT"},
    {MODIFIER_SHIFT, "SHIFT"},
    {MODIFIER_WINDOWS, "WIN"},
}};

// One upper-case chip label per entry of the cleaned hotkey: what a key
// types in the layout in force (with Shift when the hotkey holds Shift),
// else its English name, else "KEY n".
QStringList hotkey_display_tokens(const Json& entries);
QString _hotkey_entry_label(const Json& entry, bool shift_active = false);
QString _printable_label_for_scan_code(std::int64_t scan_code, bool shift_active = false);
QString _key_name_for_scan_code(std::int64_t scan_code);
// (base code, extended flag).
std::pair<int, int> _split_scan_code(std::int64_t scan_code);

}  // namespace pv::hotkey_utils
