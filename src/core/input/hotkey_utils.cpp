/*
 * Turns stored hotkey entries into the upper-case labels shown on the chips. Entries are cleaned
 * first. Mouse buttons and modifiers are looked up in fixed tables, while a key goes through a
 * chain of sources: the special scan codes, the character the current layout types, the English
 * key name and last its bare number. An empty string from one source sends the key on to the next.
 * The layout is asked at each call, so labels follow a layout change once they are built again.
 */
#include "core/input/hotkey_utils.h"

#include "core/input/keyboard_hook.h"
#include "platform/keyboard_layout.h"

namespace pv::hotkey_utils {
namespace {

struct CodeLabel {
  std::int64_t code;
  const char* label;
};

constexpr CodeLabel _SPECIAL_SCAN_CODE_LABELS[] = {
    {1, "ESC"},     {14, "BACK"},    {15, "TAB"},    {28, "ENTER"},  {57, "SPACE"},
    {541, "ALTGR"}, {57373, "CTRL"}, {57435, "WIN"}, {57436, "WIN"},
};

// Compared with the whole upper-cased name, so a longer name that merely contains one of these
// words is left as it is.
constexpr std::pair<const char*, const char*> _DISPLAY_REPLACEMENTS[] = {
    {"SPACEBAR", "SPACE"},
    {"ESCAPE", "ESC"},
    {"RETURN", "ENTER"},
    {"CONTROL", "CTRL"},
};

bool printable(char32_t ch) {
  switch (QChar::category(ch)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Separator_Space:
      return false;
    default:
      return true;
  }
}

QString label_of(std::string_view key, const auto& table) {
  for (const auto& [name, label] : table)
    if (name == key) return QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size()));
  return {};
}

}  // namespace

// The low byte is the base code, and the flag is set when all three bits of 0xE000 are. 57373 is
// 0xE01D and gives {29, 1}; 541 is 0x21D and gives {29, 0}, just like plain 29. Zero and negative
// codes give {0, 0}, which callers take as no key.
std::pair<int, int> _split_scan_code(std::int64_t scan_code) {
  if (scan_code <= 0) return {0, 0};
  const int base = static_cast<int>(scan_code & 0xFF);
  if (scan_code > 255 && (scan_code & 0xE000) == 0xE000) return {base, 1};
  return {base, 0};
}

QString _printable_label_for_scan_code(std::int64_t scan_code, bool shift_active) {
  const int base = _split_scan_code(scan_code).first;
  if (base <= 0) return {};
  const std::optional<char32_t> ch = keyboard_layout::current()->character_for_scan_code(base, shift_active);
  if (!ch) return {};
  const QString text = QString::fromUcs4(&*ch, 1).trimmed();
  if (text.isEmpty()) return {};
  for (char32_t c : text.toUcs4())
    if (!printable(c)) return {};
  return text.toUpper();
}

QString _key_name_for_scan_code(std::int64_t scan_code) {
  const auto [base, extended] = _split_scan_code(scan_code);
  if (base <= 0) return {};
  return english_key_name(extended ? 0xE000 + base : base).trimmed();
}

QString _hotkey_entry_label(const Json& entry, bool shift_active) {
  const std::optional<Json> clean = normalize_hotkey_entry(entry);
  if (!clean) return {};
  if (is_mouse_entry(*clean)) return label_of(clean->at("button").get_ref<const std::string&>(), MOUSE_BUTTON_LABELS);
  if (is_modifier_entry(*clean)) return label_of(clean->at("modifier").get_ref<const std::string&>(), MODIFIER_LABELS);
  const std::int64_t code = clean->at("code").get<std::int64_t>();
  // Matched on the full code before any splitting, since 541 and 29 share a base code and could
  // not be told apart afterwards.
  for (const CodeLabel& special : _SPECIAL_SCAN_CODE_LABELS)
    if (special.code == code) return QString::fromLatin1(special.label);
  const QString character = _printable_label_for_scan_code(code, shift_active);
  if (!character.isEmpty()) return character;
  const QString name = _key_name_for_scan_code(code).toUpper();
  if (!name.isEmpty()) {
    for (const auto& [from, to] : _DISPLAY_REPLACEMENTS)
      if (name == QLatin1String(from)) return QString::fromLatin1(to);
    return name;
  }
  return QStringLiteral("KEY ") + QString::number(code);
}

QStringList hotkey_display_tokens(const Json& entries) {
  const Json clean = normalize_hotkey_entries(entries);
  // Shift is looked for in a pass of its own, because it may stand after the keys whose labels
  // depend on it.
  bool shift_active = false;
  for (const Json& entry : clean)
    if (is_modifier_entry(entry) && entry.at("modifier") == MODIFIER_SHIFT) shift_active = true;
  QStringList labels;
  for (const Json& entry : clean) labels << _hotkey_entry_label(entry, shift_active);
  return labels;
}

}  // namespace pv::hotkey_utils
