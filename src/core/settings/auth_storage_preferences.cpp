// The installer's one-shot preferences and the interface language.
#include <QFile>
#include <QFileInfo>
#include <utility>

#include "core/catalog/assistant_catalog.h"
#include "core/catalog/model_catalog.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_utils.h"
#include "core/settings/auth_manager.h"
#include "core/settings/desktop_language.h"

namespace pv {
namespace {

// The program folder is usually read-only for the user, so the preferences
// file often cannot be deleted; the digest of a consumed file is kept in the
// protected state so the same file is applied only once.
constexpr const char* CONSUMED_PREFERENCES_KEY = "install_preferences_consumed";
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr std::int64_t INSTALL_PREFERENCES_MAX_BYTES = 1 << 20;
// Private like the settings beside it.
constexpr mode_t UI_PREFERENCES_MODE = 0600;

using loose_value::member_text;

}  // namespace

bool AuthManager::is_supported_ui_lang(const QString& lang) {
  for (const char* supported : SUPPORTED_UI_LANGS)
    if (lang == QLatin1String(supported)) return true;
  return false;
}

Json AuthManager::_consume_install_preferences() {
  const QString path = _install_preferences_path();
  if (!QFileInfo::exists(path)) return Json::object();
  // A few choices of the installer; a FIFO or device there is not that file.
  const QByteArray bytes = posix_file::read_regular(path, INSTALL_PREFERENCES_MAX_BYTES).value_or(QByteArray());
  std::optional<Json> parsed;
  if (!bytes.startsWith(UTF8_BOM)) parsed = json::try_parse(bytes.toStdString());
  const std::string digest = digest::sha256_hex(bytes).toStdString();
  const bool already_consumed = secure_state_value(CONSUMED_PREFERENCES_KEY) == Json(digest);
  // Deferred, the file goes once the settings it gave are on disk: a start
  // killed before then leaves the choices to the next one.
  if (_options.defer_first_writes && !already_consumed)
    _install_preferences_to_remove = digest;
  else
    _remove_install_preferences(digest);
  if (already_consumed) return Json::object();
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

void AuthManager::_remove_install_preferences(const std::string& digest) {
  const QString path = _install_preferences_path();
  QFile remover(path);
  if (remover.remove() || secure_state_value(CONSUMED_PREFERENCES_KEY) == Json(digest)) return;
  Json payload = Json::object();
  payload["preferences_path"] = path.toStdString();
  payload["error"] = remover.errorString().toStdString();
  diag_trace::trace_event("auth_storage", "install_preferences.delete_failed", payload);
  set_secure_state_value(CONSUMED_PREFERENCES_KEY, digest);
  try {
    _save_secure_state();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("auth_storage", "secure_state.save_failed", "AUTH_SECURE_STATE_SAVE_FAILED", &e);
  }
}

void AuthManager::_remove_saved_install_preferences() {
  if (auto digest = std::exchange(_install_preferences_to_remove, std::nullopt)) _remove_install_preferences(*digest);
}

void AuthManager::_ensure_ui_language() {
  _installation_mode.clear();
  try {
    const Json prefs = _consume_install_preferences();
    const QString mode = member_text(prefs, "installation_mode").trimmed().toLower();
    if (mode == QLatin1String("online") || mode == QLatin1String("local")) _installation_mode = mode;

    const QString installer_lang = member_text(prefs, "ui_lang").trimmed().toLower();
    // No installer asks on Linux: a first start takes the desktop's language
    // (the new settings are saved by the store's construction).
    if (_is_first_launch && installer_lang.isEmpty()) {
      const QString desktop_lang = desktop_language::interface_language_from_locale();
      update_settings([&](AppSettings& s) { s.ui_lang = desktop_lang; });
    }
    const QString installer_model = member_text(prefs, "transcription_model").trimmed();
    QString installer_qwen_model = member_text(prefs, "qwen_model").trimmed();
    if (member_text(prefs, "qwen_model").isEmpty())
      installer_qwen_model = member_text(prefs, "assistant_model").trimmed();
    bool first_install_defaults_applied = false;

    if (_is_first_launch) {
      for (const char* key : {"press_to_talk_hotkey", "system_audio_hotkey"}) {
        if (!prefs.contains(key)) continue;
        const Json hotkey = hotkey_utils::resolve_named_hotkey_entries(prefs[key]);
        if (hotkey.empty()) continue;
        update_settings([&](AppSettings& s) {
          (std::string_view(key) == "press_to_talk_hotkey" ? s.press_to_talk_hotkey : s.system_audio_hotkey) = hotkey;
        });
        first_install_defaults_applied = true;
      }
      const QString trigger = member_text(prefs, "dictation_trigger_mode").trimmed().toLower();
      if (trigger == QLatin1String("hold") || trigger == QLatin1String("toggle")) {
        update_settings([&](AppSettings& s) { s.dictation_trigger_mode = trigger; });
        first_install_defaults_applied = true;
      }
      if (auto it = prefs.find("recording_sound_enabled"); it != prefs.end() && it->is_boolean()) {
        const bool enabled = it->get<bool>();
        update_settings([&](AppSettings& s) { s.recording_sound_enabled = enabled; });
        first_install_defaults_applied = true;
      }
    }

    if (!installer_lang.isEmpty() || !installer_model.isEmpty() || !installer_qwen_model.isEmpty() ||
        first_install_defaults_applied) {
      update_settings([&](AppSettings& s) {
        if (is_supported_ui_lang(installer_lang)) s.ui_lang = installer_lang;
        if (!installer_model.isEmpty())
          s.transcription_model = model_catalog::normalize_transcription_model_id(Json(installer_model));
        if (!installer_qwen_model.isEmpty())
          s.qwen_model = assistant_catalog::normalize_assistant_model_id(Json(installer_qwen_model));
      });
      _save_settings_now_or_later();
      return;
    }
    if (is_supported_ui_lang(settings().ui_lang)) {
      // Settings about to be saved write the language file with them.
      if (_config_needs_rewrite || QFileInfo::exists(get_ui_preferences_path())) return;
      if (_options.defer_first_writes)
        _ui_preferences_pending = true;
      else
        _save_ui_preferences();
      return;
    }
    update_settings([](AppSettings& s) { s.ui_lang = QStringLiteral("en"); });
    _save_settings_now_or_later();
  } catch (const std::exception&) {
    if (!is_supported_ui_lang(settings().ui_lang)) {
      update_settings([](AppSettings& s) { s.ui_lang = QStringLiteral("en"); });
      _save_settings_now_or_later();
    }
  }
}

void AuthManager::_save_settings_now_or_later() {
  if (_options.defer_first_writes)
    _config_needs_rewrite = true;
  else
    save_settings();
}

void AuthManager::_save_ui_preferences() { _save_ui_preferences(settings().ui_lang); }

void AuthManager::_save_ui_preferences(const QString& ui_lang) {
  try {
    Json document = Json::object();
    document["ui_lang"] = ui_lang;
    const QString path = get_ui_preferences_path();
    auth_storage::ensure_parent_dir(path);
    atomic_file::write_atomic(path, json_writer::dump_bytes(document), false, UI_PREFERENCES_MODE);
  } catch (const std::exception&) {
    // The next save tries again.
  }
}

}  // namespace pv
