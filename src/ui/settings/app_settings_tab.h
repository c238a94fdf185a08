#pragma once
// The application settings tab: theme, spoken language and the general
// switches, dictation (microphone, trigger mode, translation, hotkey),
// capture (output device, hotkey, microphone mix), meetings, the MCP client
// set-up and the software card. Every change is stored at once, either by a
// setter of one field or by the grouped save that hands devices,
// translation, sound and both hotkeys to the controller. UI thread only;
// the cache clearing runs on the window's worker runner.
//
// Split over:
//   app_settings_tab.cpp          layout and connections
//   app_settings_tab_hotkeys.cpp  hotkey drafts and capture
//   app_settings_tab_save.cpp     grouped save, setters, onboarding, autostart
//   app_settings_tab_actions.cpp  translation combo, theme, software card
#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QString>
#include <functional>

#include "core/input/session_roads.h"
#include "core/common/json.h"
#include "ui/settings/settings_page_ports.h"
#include "ui/settings/settings_rows.h"

class QComboBox;
class QFrame;
class QScrollArea;

namespace pv {

class ElidedTextLabel;
class HotkeyCaptureField;
class HotkeyController;
class LanguageIconComboBox;
class RefreshOnOpenComboBox;
class ScrollEdgeFadeController;
class SettingsAccess;

struct AppSettingsTabArgs {
  SettingsAccess* settings = nullptr;
  HotkeyController* hotkey_controller = nullptr;
  SettingsPageCommands commands;
  ApplySettings apply_settings;
  MirrorEngineField mirror_engine_field;
  AutostartAccess autostart = xdg_autostart_access();
  PageWorkRunner run_worker;
  settings_rows::Translate translate;
  settings_rows::LocalizedValues localized_values;
  // Path of the parts joined under the assets folder.
  std::function<QString(const QStringList& parts)> asset_path;
  std::function<QString()> runtime_root_dir;
  // "microphone" or "output": re-enumerates before a device list opens.
  std::function<void(const QString& source)> refresh_audio_devices;
  // The window's application-wide filter follows the capture state.
  std::function<void()> sync_global_event_filter;
  // The MCP client set-up text, computed at each call.
  std::function<QString()> client_setup;
  // What this desktop session offers for hotkeys and typing; unset: the
  // hotkey controller's input manager tells.
  std::function<session_roads::Roads()> session_roads;
  // After a cache clearing: the model tab's lists and whether it runs an
  // operation of its own.
  std::function<void()> refresh_model_lists;
  std::function<bool()> model_operation_running;
  // Emitted after a saved theme choice.
  std::function<void()> theme_changed;
  // The window's round check box and two-click confirm button; plain Qt
  // controls when not given.
  std::function<QCheckBox*()> make_toggle;
  std::function<QPushButton*(const QString& text, const QString& confirm_text, const QString& object_name,
                             std::function<void()> confirmed)>
      make_confirm_button;
};

class AppSettingsTab : public QObject {
  Q_OBJECT

 public:
  static inline const QStringList HOTKEY_TARGETS{QStringLiteral("press_to_talk"), QStringLiteral("system_audio")};
  static constexpr int MODEL_CACHE_MESSAGE_MS = 6000;

  // Builds the tab into host (an empty widget), which also owns this object.
  AppSettingsTab(QWidget* host, AppSettingsTabArgs args);

  QString t(const QString& key) const { return _args.translate ? _args.translate(key) : key; }

  // ---- translation target ----
  static QString _normalize_translation_target_language(const QString& value);
  std::vector<std::tuple<QString, QString, QString>> _translation_language_options() const;
  int _translation_language_combo_uniform_width(QComboBox* combo) const;
  QIcon _flag_icon(const QString& flag_name) const;
  QString _selected_translation_target_language() const;
  void _set_translation_controls_state(bool enabled, const QString& target_language = QStringLiteral("en"));
  void _sync_translation_controls_from_config();

  // ---- hotkeys ----
  HotkeyCaptureField* _hotkey_field(const QString& target) const;
  Json _hotkey_draft(const QString& target) const;
  void _set_hotkey_draft(const QString& target, const Json& entries);
  QSet<QString> _hotkey_validation_errors() const;
  QSet<QString> _conflicting_hotkey_targets(const QString& target, const Json& entries) const;
  void _show_hotkey_conflict(const QString& target, const Json& entries, const QSet<QString>& conflicting_targets);
  void _refresh_hotkey_fields();
  void _activate_hotkey_capture(const QString& target);
  void _cancel_hotkey_capture();
  void _on_hotkey_capture_updated(const Json& entries);
  void _on_hotkey_capture_finished(const Json& entries);
  void _on_hotkey_capture_canceled();
  void _sync_window_global_event_filter();

  // ---- saving ----
  bool save_settings();
  void apply_onboarding_choices(const Json& answers);
  void check_dictation_trigger_mode(const QString& mode);
  void _set_dictation_trigger_mode(const QString& mode);
  void _set_meeting_summary_detail(const QString& detail);
  void _set_meeting_export_format();
  void _set_capture_microphone_enabled(bool enabled);
  void _set_spoken_language();
  void _set_vad_enabled(bool enabled);
  void _save_settings_auto() { save_settings(); }
  void _set_autostart_auto(bool enabled) { set_autostart(enabled); }
  bool is_autostart_enabled() const;
  void set_autostart(bool enable);

  // ---- theme ----
  void _set_ui_theme(const QString& kind);

  // ---- software card ----
  bool has_running_operation() const;
  void set_update_status(bool has_update);
  void _set_auto_update_enabled(bool enabled);
  QString _model_cache_dir() const;
  void _open_model_cache_dir();
  void _show_model_cache_message(const QString& message);
  void _clear_unused_model_cache();
  void _on_data_operation_finished(const QString& operation, const Json& result);
  void _reset_application_data();
  static QString _format_app_version();
  // The freed size in the interface language's units: "2 MB", "1.5 GB".
  QString format_freed_size(std::int64_t freed_bytes) const;
  void _copy_mcp_setup();

  // Hotkey capture state.
  QString _hotkey_capture_target;
  Json _hotkey_capture_original_entries = Json::array();
  QSet<QString> _invalid_hotkey_fields;
  QSet<QString> _taken_hotkey_fields;
  Json _press_to_talk_hotkey_draft = Json::array();
  Json _system_audio_hotkey_draft = Json::array();
  // A cache clearing runs; the theme rebuild waits for it.
  bool _model_cache_clearing = false;
  // The catalogue arrived in this combo; until then a save sends the
  // stored device, never the loading item.
  bool device_catalog_loaded(const QComboBox* combo) const;

  // Controls.
  HotkeyCaptureField* hotkey_selector = nullptr;
  HotkeyCaptureField* system_audio_key_selector = nullptr;
  RefreshOnOpenComboBox* device_combo = nullptr;
  RefreshOnOpenComboBox* system_audio_combo = nullptr;
  LanguageIconComboBox* translation_language_combo = nullptr;
  QWidget* translation_value = nullptr;
  LanguageIconComboBox* spoken_language_combo = nullptr;
  QWidget* spoken_language_value = nullptr;
  QWidget* spoken_language_settings_card = nullptr;
  QWidget* translation_setting_row = nullptr;
  QWidget* dictation_settings_card = nullptr;
  QFrame* dictation_trigger_switch = nullptr;
  QButtonGroup* dictation_trigger_group = nullptr;
  QWidget* capture_settings_card = nullptr;
  QCheckBox* capture_microphone_cb = nullptr;
  RefreshOnOpenComboBox* meeting_export_combo = nullptr;
  QWidget* meeting_settings_card = nullptr;
  QFrame* meeting_summary_switch = nullptr;
  QButtonGroup* meeting_summary_group = nullptr;
  QWidget* ai_apps_settings_card = nullptr;
  QLabel* mcp_setup_hint = nullptr;
  // What this Wayland desktop offers; hidden elsewhere. The commands a
  // desktop binding runs show between the shortcut's note and the typing's.
  QLabel* session_note = nullptr;
  QWidget* session_commands = nullptr;
  QList<QLabel*> session_command_labels;  // when each command runs
  QList<QLineEdit*> session_command_fields;
  QList<QPushButton*> session_command_copies;
  QLabel* session_typing_note = nullptr;
  void show_session_roads(const session_roads::Roads& roads);
  // Under each shortcut row while another program holds its hotkey.
  QLabel* hotkey_taken_note = nullptr;
  QLabel* system_audio_taken_note = nullptr;
  // The rows ("press_to_talk", "system_audio") whose hotkey another program
  // holds: their fields are marked and their notes shown.
  void show_taken_hotkeys(const QSet<QString>& rows);
  QLineEdit* mcp_setup_input = nullptr;
  QPushButton* copy_mcp_setup_button = nullptr;
  QWidget* software_settings_section = nullptr;
  QLabel* app_version_value = nullptr;
  QLabel* update_status_pill = nullptr;
  QLabel* update_service_note = nullptr;
  // Why the log-in switch is greyed; none where it works.
  QLabel* autostart_note = nullptr;
  QCheckBox* auto_update_cb = nullptr;
  ElidedTextLabel* model_cache_path_label = nullptr;
  QPushButton* open_cache_button = nullptr;
  QPushButton* clear_cache_button = nullptr;
  QPushButton* reset_data_button = nullptr;
  QCheckBox* vad_cb = nullptr;
  QCheckBox* recording_sound_cb = nullptr;
  QCheckBox* autostart_cb = nullptr;
  ScrollEdgeFadeController* settings_scroll_fade = nullptr;
  QButtonGroup* theme_choice_group = nullptr;
  // The common width of the value controls (W).
  int uniform_setting_control_width = 0;
  // Narrows the value controls so that the row titles beside them keep to
  // one line, down to the width each control's content needs: row_width is
  // the width the rows get.
  void _fit_value_controls(int row_width);
  QScrollArea* settings_scroll = nullptr;

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_settings_page();
  QWidget* _create_theme_section();
  QWidget* _card_with_title(QWidget* card, const QString& title_key, const QString& icon_name,
                            const std::optional<QString>& color_token = std::nullopt);
  QFrame* _create_two_button_switch(QButtonGroup*& group, const QString& tooltip_key, const QString& stored,
                                    const std::vector<std::pair<QString, QString>>& options, bool trigger_mode);
  QCheckBox* _make_toggle() const;
  QPushButton* _make_confirm_button(const QString& text_key, const QString& object_name,
                                    std::function<void()> confirmed);
  QStringList _localized(const QString& key) const;
  // The width a value control's content needs whole, and the width below
  // which it is cut.
  std::pair<int, int> _value_control_floors(QWidget* control) const;
  void _save_store();

  QWidget* _host;
  AppSettingsTabArgs _args;
  // The value controls with the width they want, and the titles beside them.
  std::vector<std::pair<QWidget*, int>> _value_controls;
  // Narrowest a hotkey field may be and still show its chips or placeholder.
  int _minimum_hotkey_width = 0;
  std::vector<QLabel*> _row_titles;
};

}  // namespace pv
