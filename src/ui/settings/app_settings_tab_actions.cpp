// The translation combo, the theme choice and the software card.
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "core/catalog/translation_languages.h"
#include "core/common/error.h"
#include "core/config/settings.h"
#include "core/settings/settings_access.h"
#include "ui/foundations/size_text.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/settings/app_settings_tab.h"

namespace pv {

namespace {

// Counted in UTF-16 units of the decoded text, as QString::left() counts, and not in bytes. A
// message of 240 accented letters is kept whole although its UTF-8 form is longer than 240 bytes.
constexpr int ERROR_TEXT_LIMIT = 240;
// The diagnostics code of the controller's refusal while models change.
constexpr const char* BUSY_CODE = "local_model_operation_busy";

}  // namespace

// ---- translation target ----

QString AppSettingsTab::_normalize_translation_target_language(const QString& value) {
  return translation_languages::normalize_translation_target(value.toStdString(), QStringLiteral("en"));
}

std::vector<std::tuple<QString, QString, QString>> AppSettingsTab::_translation_language_options() const {
  std::vector<std::tuple<QString, QString, QString>> options;
  for (const auto& row :
       translation_languages::localized_translation_targets([this](const QString& k) { return t(k); }))
    options.emplace_back(row.code, row.label, row.flag_asset);
  return options;
}

// Measures every text that _localized() gives for each entry, not just the one now shown, so the
// result does not depend on the current choice. Plain text and text beside a flag are measured
// apart because the flag adds the icon width and a gap of 5.
int AppSettingsTab::_translation_language_combo_uniform_width(QComboBox* combo) const {
  // The style may change the font when it polishes the combo, so this comes before the font is
  // read for the metrics.
  combo->ensurePolished();
  const QFontMetrics metrics(combo->font());
  int plain_text_width = 0;
  for (const QString& text : _localized(QStringLiteral("translation_none")))
    plain_text_width = std::max(plain_text_width, metrics.horizontalAdvance(text));
  QStringList keys = translation_languages::TRANSLATION_TARGET_LABEL_KEYS();
  keys << QStringLiteral("spoken_language_auto");
  int icon_and_text_width = 0;
  for (const QString& key : keys)
    for (const QString& text : _localized(key))
      icon_and_text_width =
          std::max(icon_and_text_width, combo->iconSize().width() + 5 + metrics.horizontalAdvance(text));
  // Adds 12 of padding, rounds up to an even number and keeps at least 96. A widest entry of 87
  // gives 99, then 100; one of 60 gives 72 and ends at 96.
  int required = std::max(plain_text_width, icon_and_text_width) + 12;
  required += required % 2;
  return std::max(96, required);
}

// Looks in the app's own assets first and then in the site folder beside the runtime root. A flag
// found in neither place gives a null icon.
QIcon AppSettingsTab::_flag_icon(const QString& flag_name) const {
  const QString local_path = _args.asset_path
                                 ? _args.asset_path({QStringLiteral("flags"), flag_name})
                                 : QDir(theme::assets_dir()).filePath(QStringLiteral("flags/") + flag_name);
  // The name is tested too because an empty one leaves the path at the flags folder itself, and
  // exists() is true for a folder.
  if (!flag_name.isEmpty() && QFileInfo::exists(local_path)) return QIcon(local_path);
  if (_args.runtime_root_dir) {
    QDir root(_args.runtime_root_dir());
    const QString site_path = QDir(root.absolutePath() + QStringLiteral("/.."))
                                  .filePath(QStringLiteral("site/public/assets/flags/") + flag_name);
    if (!flag_name.isEmpty() && QFileInfo::exists(site_path)) return QIcon(site_path);
  }
  return {};
}

// The "no translation" entry carries empty data and reads as "en" here, so the result names a
// language even while translation is off. Whether translation is on has to be read apart, as
// save_settings() does.
QString AppSettingsTab::_selected_translation_target_language() const {
  const QString value = translation_language_combo ? translation_language_combo->currentData().toString() : QString();
  return _normalize_translation_target_language(value.isEmpty() ? QStringLiteral("en") : value);
}

void AppSettingsTab::_set_translation_controls_state(bool enabled, const QString& target_language) {
  if (!translation_language_combo) return;
  // Index 0 is the "no translation" entry. findData() answers -1 for a language the combo does not
  // hold, and the std::max below turns that into 0 as well.
  const int target_index =
      enabled ? translation_language_combo->findData(_normalize_translation_target_language(target_language)) : 0;
  // Signals are blocked so that showing a stored value is not taken for a choice by the user. The
  // earlier state is put back rather than plain false, which keeps a block set by a caller in
  // force.
  const bool was_blocked = translation_language_combo->blockSignals(true);
  translation_language_combo->setCurrentIndex(std::max(0, target_index));
  translation_language_combo->blockSignals(was_blocked);
}

void AppSettingsTab::_sync_translation_controls_from_config() {
  if (!_args.settings) return;
  const AppSettings settings = _args.settings->settings();
  _set_translation_controls_state(settings.translation_enabled, settings.translation_target_lang);
}

// ---- theme ----

void AppSettingsTab::_set_ui_theme(const QString& kind) {
  // Choosing the theme already in use stops here, without a write or a call to theme_changed.
  if (!_args.settings || _args.settings->settings().ui_theme == kind) return;
  _args.settings->update_settings([&kind](AppSettings& s) { s.ui_theme = kind; });
  _args.settings->save_settings();
  // Comes after the update and the save, so a listener that reads the settings finds the new theme
  // there.
  if (_args.theme_changed) _args.theme_changed();
}

// ---- software card ----

bool AppSettingsTab::has_running_operation() const {
  if (_args.model_operation_running && _args.model_operation_running()) return true;
  return _model_cache_clearing;
}

void AppSettingsTab::set_update_status(bool has_update) {
  if (update_status_pill) update_status_pill->setVisible(has_update);
}

void AppSettingsTab::_set_auto_update_enabled(bool enabled) {
  if (_args.commands.set_auto_update_enabled) _args.commands.set_auto_update_enabled(enabled);
}

QString AppSettingsTab::_model_cache_dir() const {
  return _args.commands.model_cache_dir ? _args.commands.model_cache_dir() : QString();
}

void AppSettingsTab::_open_model_cache_dir() {
  const QString path = _model_cache_dir();
  // An empty path means that the window gave no command for it. A folder that does not exist yet
  // opens nothing and is not created here.
  if (path.isEmpty() || !QFileInfo(path).isDir()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Borrows the path label for a short message, then puts the folder path back. The path is asked
// for again when the timer fires, and `this` as the timer's context drops the call if the tab is
// destroyed first.
void AppSettingsTab::_show_model_cache_message(const QString& message) {
  if (!model_cache_path_label) return;
  model_cache_path_label->set_full_text(message);
  QTimer::singleShot(MODEL_CACHE_MESSAGE_MS, this, [this] {
    if (model_cache_path_label) model_cache_path_label->set_full_text(_model_cache_dir());
  });
}

// Runs the clearing on a worker. The button stays off and _model_cache_clearing stays set until
// _on_data_operation_finished() gets the result; in between has_running_operation() answers true
// and a second call returns at once.
void AppSettingsTab::_clear_unused_model_cache() {
  if (!_args.commands.clear_unused_model_cache || !_args.run_worker || _model_cache_clearing) return;
  clear_cache_button->setEnabled(false);
  _model_cache_clearing = true;
  // The worker gets its own copy of the command and does not hold the tab, which may be destroyed
  // while the clearing runs.
  auto clear = _args.commands.clear_unused_model_cache;
  QPointer<AppSettingsTab> self(this);
  _args.run_worker(
      QStringLiteral("ParlovanceModelCacheClear"),
      [clear]() -> Json {
        // Each exception becomes a result with ok false, so the UI side still gets an answer that
        // ends the operation and turns the button on again.
        try {
          // Success is the starting value and the command's own fields are laid over it. A
          // returned {"ok": false} therefore counts as a failure, while a return value that is not
          // an object leaves a plain {"ok": true}.
          Json result = Json{{"ok", true}};
          const Json returned = clear();
          if (returned.is_object())
            for (const auto& [key, value] : returned.items()) result[key] = value;
          return result;
        } catch (const Error& error) {
          const Json diagnostics = error.attributes().value("parlovance_diagnostics", Json::object());
          // Compared as Json values, so a code that is missing or is not text simply differs from
          // BUSY_CODE instead of throwing on a conversion.
          const bool busy = diagnostics.is_object() && diagnostics.value("code", Json()) == Json(BUSY_CODE);
          return Json{{"ok", false},
                      {"busy", busy},
                      {"error", QString::fromUtf8(error.what()).left(ERROR_TEXT_LIMIT).toStdString()}};
        } catch (const std::exception& error) {
          return Json{{"ok", false}, {"error", QString::fromUtf8(error.what()).left(ERROR_TEXT_LIMIT).toStdString()}};
        } catch (...) {
          return Json{{"ok", false}, {"error", "unknown error"}};
        }
      },
      [self](const Json& result) {
        // A result that arrives after the tab is gone is dropped.
        if (self) self->_on_data_operation_finished(QStringLiteral("model_cache"), result);
      });
}

void AppSettingsTab::_on_data_operation_finished(const QString& operation, const Json& result) {
  if (operation != QLatin1String("model_cache")) return;
  _model_cache_clearing = false;
  clear_cache_button->setEnabled(true);
  // Anything but a boolean true counts as failure, a result without "ok" or one that is not an
  // object included.
  const Json ok = result.is_object() ? result.value("ok", Json(false)) : Json(false);
  if (!ok.is_boolean() || !ok.get<bool>()) {
    // The controller's refusal while a model operation runs reads as busy;
    // any other failure is not.
    const bool busy = result.is_object() && result.value("busy", Json(false)) == Json(true);
    _show_model_cache_message(
        t(busy ? QStringLiteral("settings_data_busy") : QStringLiteral("settings_clear_cache_failed")));
  } else {
    const Json deleted = result.value("deleted", Json::array());
    const Json freed = result.value("freed_bytes", Json(0));
    const std::int64_t freed_bytes = freed.is_number() ? freed.get<std::int64_t>() : 0;
    // The list of deleted models decides, not the byte count: one deleted model with 0 bytes freed
    // still gets the "done" text, and an empty list gets the "empty" text whatever "freed_bytes"
    // says.
    if (!deleted.is_array() || deleted.empty()) {
      _show_model_cache_message(t(QStringLiteral("settings_clear_cache_empty")));
    } else {
      _show_model_cache_message(t(QStringLiteral("settings_clear_cache_done"))
                                    .replace(QStringLiteral("{size}"), format_freed_size(freed_bytes)));
    }
  }
  // A failed clearing may have deleted some models before it stopped: the
  // lists show what is on disk after every outcome.
  if (_args.refresh_model_lists) _args.refresh_model_lists();
}

QString AppSettingsTab::format_freed_size(std::int64_t freed_bytes) const {
  const QString lang = _args.settings ? _args.settings->settings().ui_lang : QString();
  return size_text::format_bytes(freed_bytes, [this](const QString& key) { return t(key); },
                                 size_text::locale_of(lang));
}

void AppSettingsTab::_reset_application_data() {
  if (!_args.commands.request_data_reset) return;
  // Turned off before the request goes out, so a second click cannot send another. This method
  // does not turn it on again.
  reset_data_button->setEnabled(false);
  _args.commands.request_data_reset();
}

// Gives the version exactly one lower-case "v": "1.2", " V1.2 " and "vv1.2" all become "v1.2". The
// built-in version stands in when the application has none set.
QString AppSettingsTab::_format_app_version() {
  QString raw = QCoreApplication::instance() ? QCoreApplication::applicationVersion().trimmed() : QString();
  QString version = (raw.isEmpty() ? QStringLiteral(PARLOVANCE_VERSION) : raw).trimmed();
  while (version.startsWith(QLatin1Char('v'), Qt::CaseInsensitive)) version.remove(0, 1);
  return QStringLiteral("v") + version;
}

void AppSettingsTab::_copy_mcp_setup() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(_args.client_setup());
}

}  // namespace pv
