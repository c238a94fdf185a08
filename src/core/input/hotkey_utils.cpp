#include "core/input/hotkey_utils.h"

#include <set>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/input/keyboard_hook.h"
#include "platform/keyboard_layout.h"

namespace pv::hotkey_utils {
namespace {

// A missing member or any value that tests empty reads as ""; others by
// their text form, trimmed and lower-cased.
QString text_field(const Json& record, std::string_view key) {
  return text_utils::lower(text_utils::trimmed(loose_value::member_text(record, key)));
}

bool is_valid_modifier(const QString& name) {
  for (const ModifierCodes& m : MODIFIER_RUNTIME_CODES()) {
    if (name == QLatin1String(m.modifier.data(), static_cast<qsizetype>(m.modifier.size()))) return true;
  }
  return false;
}

bool is_valid_button(const QString& name) {
  for (const auto& [button, label] : MOUSE_BUTTON_LABELS) {
    if (name == QLatin1String(button.data(), static_cast<qsizetype>(button.size()))) return true;
  }
  return false;
}

Json modifier_entry(const QString& modifier) { return Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"modifier", modifier}}; }

Json key_entry(std::int64_t code) { return Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"code", code}}; }

Json mouse_entry(const QString& button) { return Json{{"kind", HOTKEY_KIND_MOUSE}, {"button", button}}; }

bool kind_is(const Json& entry, std::string_view kind) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("kind");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

}  // namespace

const std::vector<ModifierCodes>& MODIFIER_RUNTIME_CODES() {
  static const std::vector<ModifierCodes> table = {
      {MODIFIER_CTRL, {29, 57373}},
      {MODIFIER_ALT, {56}},
      {MODIFIER_SHIFT, {42, 54}},
      {MODIFIER_WINDOWS, {57435, 57436}},
  };
  return table;
}

std::optional<std::int64_t> _safe_int(const Json& value) { return loose_value::integer_reading(value); }

Json default_press_to_talk_hotkey() { return Json::array({modifier_entry(QStringLiteral("ctrl")), key_entry(57)}); }

Json default_system_audio_hotkey() {
  return resolve_named_hotkey_entries(Json::array({
      Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"modifier", MODIFIER_CTRL}},
      Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"key", "w"}},
  }));
}

std::optional<Json> normalize_hotkey_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const QString kind = text_field(entry, "kind");
  if (kind == QLatin1String("mouse")) {
    const QString button = text_field(entry, "button");
    if (is_valid_button(button)) return mouse_entry(button);
    return std::nullopt;
  }
  if (kind != QLatin1String("keyboard")) return std::nullopt;
  const QString modifier = text_field(entry, "modifier");
  if (is_valid_modifier(modifier)) return modifier_entry(modifier);
  const std::optional<std::int64_t> code = _safe_int(json::member(entry, "code"));
  if (!code || *code <= 0) return std::nullopt;
  return key_entry(*code);
}

Json normalize_hotkey_entries(const Json& raw_entries) {
  Json result = Json::array();
  if (!raw_entries.is_array()) return result;
  std::set<QString> seen;
  for (const Json& item : raw_entries) {
    std::optional<Json> entry = normalize_hotkey_entry(item);
    if (!entry) continue;
    if (!seen.insert(hotkey_entry_identity(*entry)).second) continue;
    result.push_back(std::move(*entry));
    if (static_cast<int>(result.size()) >= HOTKEY_MAX_ENTRIES) break;
  }
  return result;
}

std::optional<Json> _named_keyboard_hotkey_entry(const Json& key_name) {
  QString name = text_utils::lower(text_utils::trimmed(loose_value::text_form(key_name)));
  if (name == QLatin1String("space")) name = QStringLiteral(" ");
  const QList<uint> cps = name.toUcs4();
  if (cps.size() != 1) return std::nullopt;
  const std::optional<int> scan = keyboard_layout::current()->scan_code_for_character(cps.front());
  if (!scan || *scan <= 0) return std::nullopt;
  return key_entry(*scan);
}

Json resolve_named_hotkey_entries(const Json& raw_entries) {
  if (!raw_entries.is_array()) return Json::array();
  Json candidates = Json::array();
  for (const Json& item : raw_entries) {
    Json candidate = item;
    if (item.is_object() && text_field(item, "kind") == QLatin1String("keyboard") && !item.contains("code") &&
        !text_field(item, "key").isEmpty()) {
      const std::optional<Json> resolved = _named_keyboard_hotkey_entry(item.at("key"));
      candidate = resolved ? *resolved : Json();
    }
    if (loose_value::tests_empty(candidate)) continue;
    candidates.push_back(std::move(candidate));
  }
  return normalize_hotkey_entries(candidates);
}

QString hotkey_entry_identity(const Json& entry) {
  if (!entry.is_object()) return {};
  const auto member_text = [&entry](std::string_view key) {
    const auto it = entry.find(key);
    return it == entry.end() ? QString() : loose_value::display_text(*it);
  };
  if (kind_is(entry, HOTKEY_KIND_MOUSE)) return QStringLiteral("mouse:") + member_text("button");
  if (!kind_is(entry, HOTKEY_KIND_KEYBOARD)) return {};
  if (entry.contains("modifier")) return QStringLiteral("mod:") + member_text("modifier");
  const auto it = entry.find("code");
  std::int64_t code = 0;
  if (it != entry.end() && !loose_value::tests_empty(*it)) code = loose_value::integer_reading(*it).value_or(0);
  return QStringLiteral("key:") + QString::number(code);
}

QStringList hotkey_identity(const Json& entries) {
  QStringList identities;
  for (const Json& entry : normalize_hotkey_entries(entries)) identities.append(hotkey_entry_identity(entry));
  return identities;
}

bool hotkeys_conflict(const Json& lhs_entries, const Json& rhs_entries) {
  const QStringList lhs = hotkey_identity(lhs_entries);
  const QStringList rhs = hotkey_identity(rhs_entries);
  if (lhs.isEmpty() || rhs.isEmpty()) return false;
  return std::set<QString>(lhs.begin(), lhs.end()) == std::set<QString>(rhs.begin(), rhs.end());
}

bool is_modifier_entry(const Json& entry) { return kind_is(entry, HOTKEY_KIND_KEYBOARD) && entry.contains("modifier"); }

bool is_mouse_entry(const Json& entry) { return kind_is(entry, HOTKEY_KIND_MOUSE); }

bool is_suppressible_entry(const Json& entry) { return !loose_value::tests_empty(entry) && !is_modifier_entry(entry); }

std::vector<std::int64_t> runtime_codes_for_entry(const Json& entry) {
  const std::optional<Json> cleaned = normalize_hotkey_entry(entry);
  if (!cleaned || !kind_is(*cleaned, HOTKEY_KIND_KEYBOARD)) return {};
  if (cleaned->contains("modifier")) {
    const std::string& modifier = cleaned->at("modifier").get_ref<const std::string&>();
    for (const ModifierCodes& m : MODIFIER_RUNTIME_CODES()) {
      if (m.modifier == modifier) return m.codes;
    }
    return {};
  }
  return {cleaned->at("code").get<std::int64_t>()};
}

std::optional<Json> keyboard_event_to_hotkey_entry(const Json& scan_code) {
  const std::optional<std::int64_t> code = _safe_int(scan_code);
  if (!code || *code <= 0) return std::nullopt;
  for (const ModifierCodes& m : MODIFIER_RUNTIME_CODES()) {
    for (std::int64_t c : m.codes) {
      if (c == *code) {
        return modifier_entry(QString::fromLatin1(m.modifier.data(), static_cast<qsizetype>(m.modifier.size())));
      }
    }
  }
  return key_entry(*code);
}

std::optional<Json> mouse_button_to_hotkey_entry(const Json& button) {
  const QString name = text_utils::lower(text_utils::trimmed(loose_value::text_form(button)));
  if (!is_valid_button(name)) return std::nullopt;
  return mouse_entry(name);
}

}  // namespace pv::hotkey_utils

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
  bool shift_active = false;
  for (const Json& entry : clean)
    if (is_modifier_entry(entry) && entry.at("modifier") == MODIFIER_SHIFT) shift_active = true;
  QStringList labels;
  for (const Json& entry : clean) labels << _hotkey_entry_label(entry, shift_active);
  return labels;
}

}  // namespace pv::hotkey_utils
