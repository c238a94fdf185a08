#include "core/catalog/hotkey_entries.h"

#include <set>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "platform/keyboard_layout.h"

namespace pv::hotkey_entries {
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

constexpr std::int64_t SCROLL_LOCK_SCAN_CODE = 70;

Json default_press_to_talk_hotkey() { return Json::array({modifier_entry(QStringLiteral("ctrl")), key_entry(57)}); }

// Grabbed on the whole desktop, so it must be a chord no common program
// binds: Ctrl+W closes tabs and deletes words, and Ctrl with a letter or a
// function key is taken by browsers, editors and office programs.
Json default_system_audio_hotkey() {
  return Json::array({modifier_entry(QStringLiteral("ctrl")), key_entry(SCROLL_LOCK_SCAN_CODE)});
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

}  // namespace pv::hotkey_entries
