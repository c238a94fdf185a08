// The grouped save, the per-setting setters, the first-run answers and the
// log-on autostart entry.
#include <QComboBox>

#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_controller.h"
#include "core/settings/settings_access.h"
#include "ui/kit/setup_widgets.h"
#include "ui/settings/app_settings_tab.h"

namespace pv {

namespace {

// A device id as the settings keep it: text, a number or none.
Json device_id_json(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return nullptr;
  // Text is tested before the number because toLongLong() also reads digits in a string: an id of
  // "3" has to stay the text "3", while the integer 3 is kept as a number.
  if (value.typeId() == QMetaType::QString) return value.toString().toStdString();
  bool ok = false;
  const qlonglong number = value.toLongLong(&ok);
  if (ok) return number;
  return value.toString().toStdString();
}

QString item_text(const QComboBox* combo) { return combo ? combo->currentData().toString() : QString(); }

}  // namespace

// False until the "catalogApplied" property is set to true on the combo, since a property that was
// never set reads as false. A missing combo counts as not loaded.
bool AppSettingsTab::device_catalog_loaded(const QComboBox* combo) const {
  return combo && combo->property("catalogApplied").toBool();
}

void AppSettingsTab::_save_store() {
  if (_args.settings) _args.settings->save_settings();
}

// Checks the drafts, gathers the controls' values and hands them to apply_settings in one object.
// False means that the hotkeys are invalid or that there is no apply_settings; true means that the
// values were handed over.
bool AppSettingsTab::save_settings() {
  // An open capture has emptied its draft or half filled it. Cancelling puts the earlier
  // combination back, so that is what gets checked and saved.
  if (!_hotkey_capture_target.isEmpty()) _cancel_hotkey_capture();
  // The marks are set and drawn before the early return, so a refused save shows which fields
  // stopped it. A good check clears marks left from before.
  _invalid_hotkey_fields = _hotkey_validation_errors();
  _refresh_hotkey_fields();
  const Json press_to_talk = _hotkey_draft(QStringLiteral("press_to_talk"));
  const Json system_audio = _hotkey_draft(QStringLiteral("system_audio"));
  if (!_invalid_hotkey_fields.isEmpty()) {
    QStringList invalid(_invalid_hotkey_fields.begin(), _invalid_hotkey_fields.end());
    invalid.sort();
    Json fields = Json::array();
    for (const QString& target : invalid) fields.push_back(target.toStdString());
    diag_trace::trace_event(
        "setup_window", "settings.save_blocked.invalid_hotkeys",
        Json{{"invalid_fields", fields}, {"press_to_talk", press_to_talk}, {"system_audio", system_audio}});
    return false;
  }

  // A device list that never received its catalogue holds only its loading
  // item: send the stored device so the saved choice is kept.
  const AppSettings stored = _args.settings ? _args.settings->settings() : AppSettings{};
  Json microphone_id = stored.audio_device;
  QString microphone_name = stored.audio_device_name;
  if (device_catalog_loaded(device_combo)) {
    // The id and the name come from the same item, so they stay a pair. The stored pair above is
    // replaced as a whole or not at all.
    microphone_id = device_id_json(device_combo->currentData());
    microphone_name = device_combo->currentText();
  }
  Json output_id = stored.system_audio_device;
  QString output_name = stored.system_audio_device_name;
  if (device_catalog_loaded(system_audio_combo)) {
    output_id = device_id_json(system_audio_combo->currentData());
    output_name = system_audio_combo->currentText();
  }
  // The "no translation" entry has empty data and turns translation off. The target is sent all
  // the same: that entry gives enabled false with the target "en".
  const bool translation_enabled = !item_text(translation_language_combo).trimmed().isEmpty();
  const QString target_language = _selected_translation_target_language();
  const bool recording_sound = recording_sound_cb && recording_sound_cb->isChecked();

  diag_trace::trace_event("setup_window", "settings.save_requested",
                          Json{{"microphone_id", microphone_id},
                               {"microphone_name", microphone_name.toStdString()},
                               {"system_audio_device_id", output_id},
                               {"system_audio_device_name", output_name.toStdString()},
                               {"press_to_talk", press_to_talk},
                               {"system_audio", system_audio},
                               {"translation_enabled", translation_enabled},
                               {"translation_target_language", target_language.toStdString()}});
  if (!_args.apply_settings) return false;
  Json values = Json::object();
  values["dev_id"] = microphone_id;
  values["dev_name"] = microphone_name.toStdString();
  values["system_audio_dev_id"] = output_id;
  values["system_audio_dev_name"] = output_name.toStdString();
  values["translation_enabled"] = translation_enabled;
  values["translation_target_lang"] = target_language.toStdString();
  values["recording_sound_enabled"] = recording_sound;
  values["press_to_talk_hotkey"] = press_to_talk;
  values["system_audio_hotkey"] = system_audio;
  _args.apply_settings(values);
  return true;
}

void AppSettingsTab::apply_onboarding_choices(const Json& answers) {
  // Has to come before the answers are written to the drafts. save_settings() below cancels an
  // open capture, and that would put the old combination over the answer.
  _cancel_hotkey_capture();
  // A missing key, or answers that are not an object, give a null Json. The two checks for text
  // below then skip the mode and the language.
  const auto answer = [&answers](const char* key) {
    return answers.is_object() && answers.contains(key) ? answers.at(key) : Json();
  };
  _set_hotkey_draft(QStringLiteral("press_to_talk"), answer("press_to_talk_hotkey"));
  _set_hotkey_draft(QStringLiteral("system_audio"), answer("system_audio_hotkey"));
  _invalid_hotkey_fields.clear();
  _refresh_hotkey_fields();
  // The result is not looked at: the trigger mode and the spoken language are applied even when
  // the hotkeys were refused.
  save_settings();
  const Json mode = answer("dictation_trigger_mode");
  if (mode.is_string()) check_dictation_trigger_mode(QString::fromStdString(mode.get<std::string>()));
  const Json language = answer("spoken_language");
  if (language.is_string() && spoken_language_combo) {
    const int index = spoken_language_combo->findData(QString::fromStdString(language.get<std::string>()));
    // A language the combo does not hold leaves the present choice alone. Signals are not blocked
    // here, so a changed index reaches whatever is connected to the combo.
    if (index >= 0) spoken_language_combo->setCurrentIndex(index);
  }
}

// Selects the button that carries this mode and stores the mode. A mode that no button carries
// changes nothing.
void AppSettingsTab::check_dictation_trigger_mode(const QString& mode) {
  if (!dictation_trigger_group) return;
  for (QAbstractButton* button : dictation_trigger_group->buttons()) {
    if (button->property("dictationTriggerMode").toString() != mode) continue;
    button->setChecked(true);
    // Called directly because setChecked() does not emit clicked(). If the mode is stored already,
    // the setter returns early.
    _set_dictation_trigger_mode(mode);
  }
}

void AppSettingsTab::_set_dictation_trigger_mode(const QString& mode) {
  if (!_args.settings || _args.settings->settings().dictation_trigger_mode == mode) return;
  // Gives a half-captured field its combination back before the mode changes.
  _cancel_hotkey_capture();
  _args.settings->update_settings([&mode](AppSettings& s) { s.dictation_trigger_mode = mode; });
  _save_store();
  // Runs again after the new mode is stored, as the call inside the cancel came before it and is
  // left out when no capture was open.
  if (_args.hotkey_controller) _args.hotkey_controller->restore_hotkeys_after_capture();
}

void AppSettingsTab::_set_meeting_summary_detail(const QString& detail) {
  if (!_args.settings) return;
  _args.settings->update_settings([&detail](AppSettings& s) { s.meeting_summary_detail = detail; });
  _save_store();
}

void AppSettingsTab::_set_meeting_export_format() {
  if (!_args.settings) return;
  QString format = item_text(meeting_export_combo);
  // With no combo, or an item without data, the format becomes "pdf" rather than an empty text.
  if (format.isEmpty()) format = QStringLiteral("pdf");
  _args.settings->update_settings([&format](AppSettings& s) { s.meeting_export_format = format; });
  _save_store();
}

void AppSettingsTab::_set_capture_microphone_enabled(bool enabled) {
  if (!_args.settings) return;
  _args.settings->update_settings([enabled](AppSettings& s) { s.system_audio_include_microphone = enabled; });
  // The settings hold the new value before the engine's field is given it. Where the window gives
  // no mirror callback, the setting is still changed and saved.
  if (_args.mirror_engine_field) _args.mirror_engine_field(QStringLiteral("system_audio_include_microphone"), enabled);
  _save_store();
}

void AppSettingsTab::_set_spoken_language() {
  if (!_args.settings) return;
  QString language = item_text(spoken_language_combo);
  if (language.isEmpty()) language = QStringLiteral("auto");
  _args.settings->update_settings([&language](AppSettings& s) { s.spoken_language = language; });
  if (_args.mirror_engine_field) _args.mirror_engine_field(QStringLiteral("spoken_language"), language.toStdString());
  _save_store();
}

void AppSettingsTab::_set_vad_enabled(bool enabled) {
  if (!_args.settings) return;
  _args.settings->update_settings([enabled](AppSettings& s) { s.vad_enabled = enabled; });
  if (_args.mirror_engine_field) _args.mirror_engine_field(QStringLiteral("vad_enabled"), enabled);
  _save_store();
}

// Without a hook to ask, autostart reads as off.
bool AppSettingsTab::is_autostart_enabled() const { return _args.autostart.enabled && _args.autostart.enabled(); }

void AppSettingsTab::set_autostart(bool enable) {
  // A missing hook counts as a failed change, just like a hook that answers false.
  const bool written = _args.autostart.set && _args.autostart.set(enable);
  if (!written) diag_trace::trace_event("setup_window", "autostart.change_failed", Json{{"requested", enable}});
  // Show what the entry now says, not what was asked for.
  if (autostart_cb) {
    // Setting the box must not look like another click, which could start a second change. If
    // switching on was asked for and failed, the box goes back to off here.
    const bool was_blocked = autostart_cb->blockSignals(true);
    autostart_cb->setChecked(is_autostart_enabled());
    autostart_cb->blockSignals(was_blocked);
  }
}

}  // namespace pv
