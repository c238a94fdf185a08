// Brings stored settings documents of any older schema to the current one.
#include <QSet>

#include "core/catalog/assistant_catalog.h"
#include "core/catalog/dictation_modes.h"
#include "core/catalog/model_catalog.h"
#include "core/common/loose_value.h"
#include "core/input/hotkey_utils.h"
#include "core/settings/auth_storage.h"

namespace pv::auth_storage {
namespace {

constexpr const char* SEPARATE_ASSISTANT_KEYS[] = {"assistant_actions",     "assistant_mode",  "assistant_compute_mode",
                                                   "assistant_cpu_threads", "assistant_model", "translation_model"};

// The text form, or fallback when the value tests empty.
QString text_or(const Json& value, const QString& fallback) {
  return loose_value::tests_empty(value) ? fallback : loose_value::display_text(value);
}

const Json& stored(const Json& doc, const char* key) { return json::member(doc, key); }

Json stored_or(const Json& doc, const char* key, Json fallback) {
  auto it = doc.find(key);
  return it == doc.end() ? std::move(fallback) : *it;
}

void add_when_absent(Json& doc, const char* key, Json value) {
  if (!doc.contains(key)) doc[key] = std::move(value);
}

// JSON equality as the stored documents were compared: member order does
// not matter, 4 equals 4.0, and true and false equal 1 and 0.
bool same_value(const Json& a, const Json& b) {
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  if (a_num && b_num) {
    auto as_double = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    if (a.is_number_integer() && b.is_number_integer()) {
      if (a.is_number_unsigned() || b.is_number_unsigned()) return a == b;
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return as_double(a) == as_double(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_value(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Stores value under key when it differs from the stored one (absent counts
// as null); true when it did.
bool store_if_differs(Json& doc, const char* key, Json value) {
  auto it = doc.find(key);
  const bool same = it == doc.end() ? value.is_null() : same_value(*it, value);
  if (same) return false;
  doc[key] = std::move(value);
  return true;
}

QString choice(const QString& value, std::initializer_list<const char*> allowed, const char* fallback) {
  for (const char* a : allowed)
    if (value == QLatin1String(a)) return value;
  return QString::fromLatin1(fallback);
}

QString legacy_mode(const Json& doc) {
  const QString m = text_or(stored(doc, "transcription_mode"), QStringLiteral("local")).trimmed().toLower();
  return choice(m, {"local", "live"}, "local");
}

}  // namespace

QString _normalize_prompt_text(const Json& value) {
  const QString text = loose_value::text_form(value);
  return text.simplified();
}

Json _normalize_prompt_pairs(const Json& raw_pairs) {
  Json pairs = Json::array();
  if (!raw_pairs.is_array()) return pairs;
  QSet<QString> seen;
  for (const Json& item : raw_pairs) {
    if (!item.is_object()) continue;
    auto side = [&](const char* primary, const char* alternative) {
      const Json first = stored(item, primary);
      return _normalize_prompt_text(loose_value::tests_empty(first) ? stored(item, alternative) : first);
    };
    const QString source = side("source", "from");
    const QString target = side("target", "to");
    if (source.isEmpty() || target.isEmpty()) continue;
    const QString key = source.toLower() + QChar(0) + target.toLower();
    if (seen.contains(key)) continue;
    seen.insert(key);
    Json pair = Json::object();
    pair["source"] = source;
    pair["target"] = target;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

QString _compose_active_prompt_content(const Json& pairs) {
  if (!pairs.is_array() || pairs.empty()) return {};
  QStringList lines{QString::fromLatin1(PROMPT_HEADER)};
  for (const Json& pair : pairs)
    lines << QStringLiteral("- ") + json::string_or(pair, "source") + QStringLiteral(" = ") +
                 json::string_or(pair, "target");
  return lines.join(u'\n');
}

std::pair<Json, bool> _migrate_config(Json doc) {
  bool migrated = false;
  std::int64_t version = safe_int(stored(doc, "config_schema_version"), 1);
  if (version == 0) version = 1;

  // Versioned steps.
  if (version < 2) {
    const Json pairs = _normalize_prompt_pairs(stored_or(doc, "prompt_rewrite_pairs", Json::array()));
    doc["prompt_rewrite_pairs"] = pairs;
    doc["active_prompt_content"] = _compose_active_prompt_content(pairs);
    for (const char* key : {"prompt_vocabulary_terms", "prompt_templates", "active_prompt_name"}) doc.erase(key);
    migrated = true;
  }
  if (version < 3) {
    Json hotkey = hotkey_utils::normalize_hotkey_entries(
        stored_or(doc, "press_to_talk_hotkey", hotkey_utils::default_press_to_talk_hotkey()));
    doc["press_to_talk_hotkey"] = hotkey.empty() ? hotkey_utils::default_press_to_talk_hotkey() : hotkey;
    migrated = true;
  }
  if (version < 4) {
    add_when_absent(doc, "system_audio_device", nullptr);
    add_when_absent(doc, "system_audio_device_name", "");
    doc["system_audio_hotkey"] =
        hotkey_utils::normalize_hotkey_entries(stored_or(doc, "system_audio_hotkey", Json::array()));
    migrated = true;
  }
  if (version < 5) {
    doc["transcription_model"] = model_catalog::normalize_transcription_model_id(
        stored_or(doc, "transcription_model", model_catalog::DEFAULT_TRANSCRIPTION_MODEL_ID));
    migrated = true;
  }
  if (version < 6) {
    add_when_absent(doc, "history_enabled", true);
    add_when_absent(doc, "history_retention_days", 0);
    migrated = true;
  }
  if (version < 7) {
    doc["transcription_mode"] = legacy_mode(doc);
    migrated = true;
  }
  if (version < 8) {
    add_when_absent(doc, "local_compute_mode", "auto");
    add_when_absent(doc, "local_cpu_threads", 0);
    migrated = true;
  }
  if (version < 12 || !doc.contains("qwen_model")) {
    Json model = assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID;
    for (const char* key : {"qwen_model", "translation_model", "assistant_model"}) {
      const Json value = stored(doc, key);
      if (!loose_value::tests_empty(value)) {
        model = value;
        break;
      }
    }
    doc["qwen_model"] = model;
    migrated = true;
  }
  if (version < 13) {
    add_when_absent(doc, "dictation_modes", Json::array());
    add_when_absent(doc, "active_dictation_mode_id", "");
    migrated = true;
  }
  if (version < 15) {
    doc["model_source"] = legacy_mode(doc) == QLatin1String("live") ? "cloud" : "local";
    migrated = true;
  }
  if (version < 16) {
    const Json existing = dictation_modes::normalize_dictation_modes(stored_or(doc, "dictation_modes", Json::array()));
    QSet<QString> ids;
    for (const Json& mode : existing) ids.insert(json::string_or(mode, "id"));
    Json modes = Json::array();
    for (const Json& builtin : dictation_modes::BUILTIN_DICTATION_MODES())
      if (!ids.contains(json::string_or(builtin, "id"))) modes.push_back(builtin);
    for (const Json& mode : existing) modes.push_back(mode);
    doc["dictation_modes"] = std::move(modes);
    migrated = true;
  }

  // Clean-up on every load.
  auto changed = [&](bool did) { migrated = migrated || did; };
  if (doc.contains("transcription_mode")) {
    doc.erase("transcription_mode");
    migrated = true;
  }
  changed(
      store_if_differs(doc, "local_compute_mode",
                       choice(text_or(stored(doc, "local_compute_mode"), QStringLiteral("auto")).trimmed().toLower(),
                              {"auto", "gpu", "cpu"}, "auto")));
  {
    const Json raw = stored(doc, "local_cpu_threads");
    const std::int64_t threads =
        loose_value::tests_empty(raw) ? 0 : std::max<std::int64_t>(0, loose_value::integer_reading(raw).value_or(0));
    changed(store_if_differs(doc, "local_cpu_threads", threads));
  }
  {
    const QString lang = loose_value::text_form(stored(doc, "ui_lang")).trimmed().toLower();
    if (!lang.isEmpty()) changed(store_if_differs(doc, "ui_lang", lang));
  }
  {
    const Json hotkey = hotkey_utils::normalize_hotkey_entries(stored_or(doc, "press_to_talk_hotkey", Json::array()));
    if (!doc.contains("press_to_talk_hotkey") || !same_value(stored(doc, "press_to_talk_hotkey"), hotkey)) {
      doc["press_to_talk_hotkey"] = hotkey.empty() ? hotkey_utils::default_press_to_talk_hotkey() : hotkey;
      migrated = true;
    }
  }
  if (doc.contains("toggle_recording_hotkey")) {
    doc.erase("toggle_recording_hotkey");
    migrated = true;
  }
  changed(
      store_if_differs(doc, "system_audio_hotkey",
                       hotkey_utils::normalize_hotkey_entries(stored_or(doc, "system_audio_hotkey", Json::array()))));
  changed(store_if_differs(doc, "transcription_model",
                           model_catalog::normalize_transcription_model_id(
                               stored_or(doc, "transcription_model", model_catalog::DEFAULT_TRANSCRIPTION_MODEL_ID))));
  changed(store_if_differs(doc, "model_source",
                           choice(text_or(stored(doc, "model_source"), QStringLiteral("local")).trimmed().toLower(),
                                  {"local", "cloud", "byok_openai"}, "local")));
  for (const char* key : SEPARATE_ASSISTANT_KEYS) {
    if (!doc.contains(key)) continue;
    doc.erase(key);
    migrated = true;
  }
  changed(store_if_differs(doc, "qwen_model",
                           assistant_catalog::normalize_assistant_model_id(
                               stored_or(doc, "qwen_model", assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID))));
  const Json modes = dictation_modes::normalize_dictation_modes(stored_or(doc, "dictation_modes", Json::array()));
  changed(store_if_differs(doc, "dictation_modes", modes));
  changed(store_if_differs(
      doc, "active_dictation_mode_id",
      dictation_modes::normalize_active_dictation_mode_id(modes, stored_or(doc, "active_dictation_mode_id", ""))));
  {
    const Json raw = stored_or(doc, "history_enabled", true);
    bool enabled = true;
    if (raw.is_boolean()) {
      enabled = raw.get<bool>();
    } else {
      const QString word = loose_value::text_form(raw).trimmed().toLower();
      enabled = !(word == QLatin1String("0") || word == QLatin1String("false") || word == QLatin1String("off") ||
                  word == QLatin1String("no"));
    }
    changed(store_if_differs(doc, "history_enabled", enabled));
  }
  {
    std::int64_t days = safe_int(stored(doc, "history_retention_days"), 0);
    if (days != 0 && days != 1 && days != 7 && days != 30 && days != 90) days = 0;
    changed(store_if_differs(doc, "history_retention_days", days));
  }
  if (version != CONFIG_SCHEMA_VERSION) {
    doc["config_schema_version"] = CONFIG_SCHEMA_VERSION;
    migrated = true;
  }
  return {std::move(doc), migrated};
}

}  // namespace pv::auth_storage
