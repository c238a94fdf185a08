#pragma once
// AppSettings: the user's settings record, one field per choice, with the
// value rules that bring every field back to an allowed value. A plain value
// type: the settings store owns the live record and its lock, readers take
// copies.
#include <QString>
#include <QStringList>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "core/catalog/assistant_catalog.h"
#include "core/catalog/dictation_modes.h"
#include "core/catalog/hotkey_entries.h"
#include "core/catalog/model_catalog.h"
#include "core/catalog/openai_catalog.h"
#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// Access by a name that is not a settings field.
PV_DECLARE_ERROR(UnknownSettingError);
// from_dict given something other than a JSON object.
PV_DECLARE_ERROR(InvalidSettingsError);

struct AppSettings {
  int config_schema_version = 1;
  Json audio_device = nullptr;  // any JSON value, never cleaned
  QString audio_device_name;
  Json system_audio_device = nullptr;  // any JSON value, never cleaned
  QString system_audio_device_name;
  bool system_audio_include_microphone = true;
  QString ui_lang = QStringLiteral("en");
  QString ui_theme = QStringLiteral("system");
  bool overlay_hidden = false;
  QString spoken_language = QStringLiteral("auto");
  bool translation_enabled = false;
  QString translation_target_lang = QStringLiteral("en");
  bool recording_sound_enabled = true;
  bool vad_enabled = true;
  bool history_enabled = true;
  bool auto_update_enabled = true;
  int history_retention_days = 0;
  double history_playback_rate = 1.0;
  QString transcription_model = QString::fromLatin1(model_catalog::DEFAULT_TRANSCRIPTION_MODEL_ID);
  QString model_source = QStringLiteral("local");
  QString local_compute_mode = QStringLiteral("auto");
  int local_cpu_threads = 0;
  QStringList local_slow_configurations;
  // Answers to the processor question, "cpu:<configuration>" or
  // "refused:<configuration>", at most 12, the latest last.
  QStringList local_processor_answers;
  // The recognition speed each local model reached here (model_speeds).
  Json local_model_speeds = Json::object();
  QString qwen_model = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  QString openai_api_key;
  bool openai_api_key_verified = false;
  QString openai_transcription_model = QString::fromLatin1(openai_catalog::DEFAULT_OPENAI_TRANSCRIPTION_MODEL);
  QString openai_assistant_model = QString::fromLatin1(openai_catalog::DEFAULT_OPENAI_ASSISTANT_MODEL);
  Json dictation_modes = ::pv::dictation_modes::BUILTIN_DICTATION_MODES();  // list of mode records
  QString active_dictation_mode_id;
  Json prompt_rewrite_pairs = Json::array();  // list of {"source", "target"} records
  QString active_prompt_content;
  Json press_to_talk_hotkey = ::pv::hotkey_entries::default_press_to_talk_hotkey();  // list of hotkey entries
  QString dictation_trigger_mode = QStringLiteral("hold");
  Json system_audio_hotkey = ::pv::hotkey_entries::default_system_audio_hotkey();  // list of hotkey entries
  QString meeting_export_format = QStringLiteral("pdf");
  QString meeting_summary_detail = QStringLiteral("short");
  QString onboarding_pending;

  // A normalised record from a settings document: the legacy
  // "transcription_mode" becomes "model_source", unknown keys are dropped,
  // config_schema_version is schema_version. Throws InvalidSettingsError
  // when values is neither empty nor a JSON object.
  static AppSettings from_dict(const Json& values, int schema_version);
  // from_dict of an empty document.
  static AppSettings defaults(int schema_version);

  // Brings every field back to an allowed value, in place.
  void normalize();
  // Normalises in place, then returns the settings document: one entry per
  // field in declaration order, deep copies.
  Json to_dict();

  // Read by field name; UnknownSettingError (message: the key) otherwise.
  Json at(std::string_view key) const;
  // Write by field name; UnknownSettingError ("Unknown Parlovance setting:
  // <key>") otherwise. A value of the field's type is stored as given; any
  // other value is first read by the field's rule (a text field cannot hold
  // a number).
  void set(std::string_view key, const Json& value);
  // The field's value, or fallback for a name that is not a field.
  Json get(std::string_view key, const Json& fallback = nullptr) const;

  static const std::vector<std::string_view>& field_names();
  static bool is_field(std::string_view key);

  bool operator==(const AppSettings&) const = default;
};

}  // namespace pv

namespace pv::settings {

inline const std::set<QString> SUPPORTED_UI_LANGUAGES = {"en", "fr", "es", "de", "it"};
inline const std::set<int> HISTORY_RETENTION_DAYS = {0, 1, 7, 30, 90};
inline constexpr std::array<double, 6> HISTORY_PLAYBACK_RATES = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
inline const std::set<QString> MODEL_SOURCES = {"local", "cloud", "byok_openai"};
inline const std::set<QString> LOCAL_COMPUTE_MODES = {"auto", "gpu", "cpu"};

// A playback speed offered on the history page, or 1.0.
double normalize_history_playback_rate(const Json& value);

// The value readers of the rules, shared with the settings migration so that
// a stored value reads the same everywhere.
// "" when the value tests empty, else its text form, untrimmed.
QString _text(const Json& value);
// Integer reading raised to 0; the default's reading when it fails.
int _nonnegative_int(const Json& value, int default_value = 0);
// true/false, 1/0, "yes"/"no", "on"/"off" in any case and spacing; other
// values give the default. Numeric 0 reads as false.
bool _boolean(const Json& value, bool default_value = false);

}  // namespace pv::settings
