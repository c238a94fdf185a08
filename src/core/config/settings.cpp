#include "core/config/settings.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/catalog/translation_languages.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/config/model_speeds.h"

namespace pv {
namespace {

// Declaration order: the key order of the settings document.
#define PV_APP_SETTINGS_FIELDS(X)                                                                                    \
  X(config_schema_version)                                                                                           \
  X(audio_device)                                                                                                    \
  X(audio_device_name) X(system_audio_device) X(system_audio_device_name) X(system_audio_include_microphone)         \
      X(ui_lang) X(ui_theme) X(overlay_hidden) X(spoken_language) X(translation_enabled) X(translation_target_lang)  \
          X(recording_sound_enabled) X(vad_enabled) X(history_enabled) X(auto_update_enabled)                        \
              X(history_retention_days) X(history_playback_rate) X(transcription_model) X(model_source)              \
                  X(local_compute_mode) X(local_cpu_threads) X(local_slow_configurations) X(local_processor_answers) \
                      X(local_model_speeds)                                                                         \
                      X(qwen_model) X(openai_api_key) X(openai_api_key_verified) X(openai_transcription_model)       \
                          X(openai_assistant_model) X(dictation_modes) X(active_dictation_mode_id)                   \
                              X(prompt_rewrite_pairs) X(active_prompt_content) X(press_to_talk_hotkey)               \
                                  X(dictation_trigger_mode) X(system_audio_hotkey) X(meeting_export_format)          \
                                      X(meeting_summary_detail) X(onboarding_pending)

constexpr int MAX_SLOW_CONFIGURATIONS = 12;
constexpr int MAX_SLOW_CONFIGURATION_CHARS = 256;

// ---- field values as JSON and back ----

Json to_json_value(int v) { return v; }
Json to_json_value(bool v) { return v; }
Json to_json_value(double v) { return v; }
Json to_json_value(const QString& v) { return v; }
Json to_json_value(const Json& v) { return v; }
Json to_json_value(const QStringList& v) {
  Json list = Json::array();
  for (const QString& s : v) list.push_back(s);
  return list;
}

// Stores value when it has the field's type; false otherwise.
bool read_exact(const Json& value, int& field) {
  if (value.is_number_integer()) {
    const std::optional<std::int64_t> n = loose_value::integer_reading(value);
    if (n && *n >= INT_MIN && *n <= INT_MAX) {
      field = static_cast<int>(*n);
      return true;
    }
  }
  return false;
}
bool read_exact(const Json& value, bool& field) {
  if (!value.is_boolean()) return false;
  field = value.get<bool>();
  return true;
}
bool read_exact(const Json& value, double& field) {
  if (!value.is_number()) return false;
  field = value.get<double>();
  return true;
}
bool read_exact(const Json& value, QString& field) {
  if (!value.is_string()) return false;
  field = value.get<QString>();
  return true;
}
bool read_exact(const Json& value, QStringList& field) {
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    return false;
  }
  QStringList list;
  for (const Json& v : value) list.append(v.get<QString>());
  field = std::move(list);
  return true;
}
bool read_exact(const Json& value, Json& field) {
  field = value;
  return true;
}

// Calls f(member) for the field named key; false when there is none.
template <class Settings, class F>
bool visit_field(Settings& s, std::string_view key, F&& f) {
#define PV_VISIT(name) \
  if (key == #name) {  \
    f(s.name);         \
    return true;       \
  }
  PV_APP_SETTINGS_FIELDS(PV_VISIT)
#undef PV_VISIT
  return false;
}

// The record as a document, without running the rules.
Json raw_document(const AppSettings& s) {
  Json doc = Json::object();
#define PV_RAW(name) doc[#name] = to_json_value(s.name);
  PV_APP_SETTINGS_FIELDS(PV_RAW)
#undef PV_RAW
  return doc;
}

// Takes every field from a normalised document.
void assign_from(AppSettings& s, const Json& doc) {
#define PV_ASSIGN(name) read_exact(doc.at(#name), s.name);
  PV_APP_SETTINGS_FIELDS(PV_ASSIGN)
#undef PV_ASSIGN
}

// ---- the value rules ----

QString trimmed_lower_text(const Json& value) { return text_utils::lower(text_utils::trimmed(settings::_text(value))); }

bool is_one_of(const Json& value, std::initializer_list<const char*> allowed) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return std::any_of(allowed.begin(), allowed.end(), [&s](const char* a) { return s == a; });
}

QString kept_or(const QString& value, const std::set<QString>& allowed, const char* fallback) {
  return allowed.contains(value) ? value : QString::fromLatin1(fallback);
}

// The integer reading, or 0 for a value that tests empty or does not read.
std::int64_t integer_or_zero(const Json& value) {
  if (loose_value::tests_empty(value)) return 0;
  return loose_value::integer_reading(value).value_or(0);
}

Json slow_configurations(const Json& value) {
  Json kept = Json::array();
  if (!value.is_array()) return kept;
  for (const Json& item : value) {
    if (item.is_string() && text_utils::code_point_count(item.get<QString>()) <= MAX_SLOW_CONFIGURATION_CHARS) {
      kept.push_back(item);
    }
  }
  if (kept.size() > MAX_SLOW_CONFIGURATIONS) kept.erase(kept.begin(), kept.end() - MAX_SLOW_CONFIGURATIONS);
  return kept;
}

Json object_elements(const Json& value) {
  Json kept = Json::array();
  if (!value.is_array()) return kept;
  for (const Json& item : value) {
    if (item.is_object()) kept.push_back(item);
  }
  return kept;
}

// The rules in their fixed order; later rules read what earlier ones left.
void normalize_document(Json& d) {
  using namespace settings;
  if (!is_one_of(d["dictation_trigger_mode"], {"hold", "toggle"})) d["dictation_trigger_mode"] = "hold";
  if (!is_one_of(d["meeting_export_format"], {"pdf", "docx"})) d["meeting_export_format"] = "pdf";
  if (!is_one_of(d["meeting_summary_detail"], {"short", "detailed"})) d["meeting_summary_detail"] = "short";
  d["config_schema_version"] = std::max(1, _nonnegative_int(d["config_schema_version"], 1));
  d["audio_device_name"] = _text(d["audio_device_name"]);
  d["system_audio_device_name"] = _text(d["system_audio_device_name"]);
  d["system_audio_include_microphone"] = _boolean(d["system_audio_include_microphone"], true);
  d["ui_lang"] = kept_or(trimmed_lower_text(d["ui_lang"]), SUPPORTED_UI_LANGUAGES, "en");
  if (!is_one_of(d["ui_theme"], {"system", "light", "dark"})) d["ui_theme"] = "system";
  d["spoken_language"] =
      kept_or(trimmed_lower_text(d["spoken_language"]), translation_languages::TRANSLATION_TARGET_CODES(), "auto");
  d["overlay_hidden"] = _boolean(d["overlay_hidden"], false);
  d["translation_enabled"] = _boolean(d["translation_enabled"], false);
  d["translation_target_lang"] = translation_languages::normalize_translation_target(d["translation_target_lang"]);
  d["recording_sound_enabled"] = _boolean(d["recording_sound_enabled"], true);
  d["vad_enabled"] = _boolean(d["vad_enabled"], true);
  d["history_enabled"] = _boolean(d["history_enabled"], true);
  d["auto_update_enabled"] = _boolean(d["auto_update_enabled"], true);
  {
    const std::int64_t days = integer_or_zero(d["history_retention_days"]);
    const bool allowed = days >= 0 && days <= INT_MAX && HISTORY_RETENTION_DAYS.contains(static_cast<int>(days));
    d["history_retention_days"] = allowed ? static_cast<int>(days) : 0;
  }
  d["history_playback_rate"] = normalize_history_playback_rate(d["history_playback_rate"]);
  d["transcription_model"] = model_catalog::normalize_transcription_model_id(d["transcription_model"]);
  d["model_source"] = kept_or(trimmed_lower_text(d["model_source"]), MODEL_SOURCES, "local");
  d["local_compute_mode"] = kept_or(trimmed_lower_text(d["local_compute_mode"]), LOCAL_COMPUTE_MODES, "auto");
  d["local_slow_configurations"] = slow_configurations(d["local_slow_configurations"]);
  d["local_processor_answers"] = slow_configurations(d["local_processor_answers"]);
  d["local_model_speeds"] = model_speeds::normalized(d["local_model_speeds"]);
  {
    const std::int64_t threads = integer_or_zero(d["local_cpu_threads"]);
    d["local_cpu_threads"] = threads > 0 && threads <= INT_MAX ? static_cast<int>(threads) : 0;
  }
  d["qwen_model"] = assistant_catalog::normalize_assistant_model_id(d["qwen_model"]);
  d["openai_api_key"] = text_utils::trimmed(_text(d["openai_api_key"]));
  d["openai_api_key_verified"] =
      _boolean(d["openai_api_key_verified"], false) && !d["openai_api_key"].get_ref<const std::string&>().empty();
  if (d["model_source"] == "byok_openai" && !d["openai_api_key_verified"].get<bool>()) d["model_source"] = "local";
  d["openai_transcription_model"] =
      openai_catalog::normalize_openai_transcription_model(d["openai_transcription_model"]);
  d["openai_assistant_model"] = openai_catalog::normalize_openai_assistant_model(d["openai_assistant_model"]);
  d["dictation_modes"] = dictation_modes::localize_builtin_dictation_modes(d["dictation_modes"], d["ui_lang"]);
  d["active_dictation_mode_id"] =
      dictation_modes::normalize_active_dictation_mode_id(d["dictation_modes"], d["active_dictation_mode_id"]);
  d["prompt_rewrite_pairs"] = object_elements(d["prompt_rewrite_pairs"]);
  d["active_prompt_content"] = _text(d["active_prompt_content"]);
  {
    Json hotkey = hotkey_entries::normalize_hotkey_entries(d["press_to_talk_hotkey"]);
    d["press_to_talk_hotkey"] = hotkey.empty() ? hotkey_entries::default_press_to_talk_hotkey() : std::move(hotkey);
  }
  d["system_audio_hotkey"] = hotkey_entries::normalize_hotkey_entries(d["system_audio_hotkey"]);
  {
    const QString pending = trimmed_lower_text(d["onboarding_pending"]);
    d["onboarding_pending"] =
        pending == QLatin1String("local") || pending == QLatin1String("online") ? pending : QString();
  }
}

}  // namespace

// ---- AppSettings ----

AppSettings AppSettings::from_dict(const Json& values, int schema_version) {
  if (!loose_value::tests_empty(values) && !values.is_object()) {
    throw InvalidSettingsError("invalid_settings", "Settings must be a JSON object.");
  }
  Json working = values.is_object() ? values : Json::object();
  if (!working.contains("model_source") && working.contains("transcription_mode")) {
    working["model_source"] = working["transcription_mode"] == "live" ? "cloud" : "local";
  }
  AppSettings record;
  Json doc = raw_document(record);
  for (const auto& [key, value] : working.items()) {
    if (is_field(key)) doc[key] = value;
  }
  doc["config_schema_version"] = schema_version;
  normalize_document(doc);
  assign_from(record, doc);
  return record;
}

AppSettings AppSettings::defaults(int schema_version) { return from_dict(Json::object(), schema_version); }

void AppSettings::normalize() {
  Json doc = raw_document(*this);
  normalize_document(doc);
  assign_from(*this, doc);
}

Json AppSettings::to_dict() {
  normalize();
  return raw_document(*this);
}

Json AppSettings::at(std::string_view key) const {
  Json value;
  if (!visit_field(*this, key, [&value](const auto& field) { value = to_json_value(field); })) {
    throw UnknownSettingError("unknown_setting", std::string(key));
  }
  return value;
}

void AppSettings::set(std::string_view key, const Json& value) {
  bool stored = false;
  if (!visit_field(*this, key, [&](auto& field) { stored = read_exact(value, field); })) {
    throw UnknownSettingError("unknown_setting", "Unknown Parlovance setting: " + std::string(key));
  }
  if (stored) return;
  // A field of a fixed type cannot hold this value as given: read it by the
  // field's own rule now, as the next normalisation would.
  Json doc = raw_document(*this);
  doc[std::string(key)] = value;
  normalize_document(doc);
  visit_field(*this, key, [&](auto& field) { read_exact(doc.at(std::string(key)), field); });
}

Json AppSettings::get(std::string_view key, const Json& fallback) const {
  Json value = fallback;
  visit_field(*this, key, [&value](const auto& field) { value = to_json_value(field); });
  return value;
}

const std::vector<std::string_view>& AppSettings::field_names() {
  static const std::vector<std::string_view> names = {
#define PV_NAME(name) #name,
      PV_APP_SETTINGS_FIELDS(PV_NAME)
#undef PV_NAME
  };
  return names;
}

bool AppSettings::is_field(std::string_view key) {
  const auto& names = field_names();
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace pv

namespace pv::settings {

QString _text(const Json& value) { return loose_value::text_form(value); }

int _nonnegative_int(const Json& value, int default_value) {
  const std::optional<std::int64_t> n = loose_value::integer_reading(value);
  if (!n || *n > INT_MAX) return std::max(default_value, 0);
  return static_cast<int>(std::max<std::int64_t>(*n, 0));
}

bool _boolean(const Json& value, bool default_value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return default_value;
  const QString text = text_utils::lower(text_utils::trimmed(loose_value::display_text(value)));
  static const std::set<QString> yes = {"1", "true", "yes", "on"};
  static const std::set<QString> no = {"0", "false", "no", "off"};
  if (yes.contains(text)) return true;
  if (no.contains(text)) return false;
  return default_value;
}

double normalize_history_playback_rate(const Json& value) {
  const std::optional<double> rate = loose_value::float_reading(value);
  if (!rate) return 1.0;
  const bool offered =
      std::find(HISTORY_PLAYBACK_RATES.begin(), HISTORY_PLAYBACK_RATES.end(), *rate) != HISTORY_PLAYBACK_RATES.end();
  return offered ? *rate : 1.0;
}

}  // namespace pv::settings
