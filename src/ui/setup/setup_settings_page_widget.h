#pragma once
// The one page object behind three pages of the setup window: the home tab
// ("menu", usage figures and a year of activity), the application settings
// tab ("settings", the object itself) and the model tab ("model"). The
// settings and model tabs are filled by their builders in the page table
// when first shown, so that the window opens at the cost of one page.
#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <mutex>

#include "core/common/json.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_settings_page.h"

namespace pv {

class AppSettingsTab;
class CenteredComboBox;
class ModelTab;
class ModelOperationState;
class HistoryService;
class HotkeyCaptureField;
class SettingsAccess;
class SetupDeviceEngine;
class HotkeyController;
class UsageActivityHeatmap;

namespace home_tab {

// Locale of the interface language for numbers ("de" -> de_DE, else en_US).
QLocale number_locale(const QString& ui_lang);
// A whole number in the locale's format; odd input gives "0".
QString format_usage_integer(const Json& value, const QString& ui_lang);
// One of the time_saved_* texts.
QString format_time_saved(double seconds, const std::function<QString(const QString&)>& t);
// Rounded half up, in the locale built from ui_lang.
QString format_cloud_credit(double credits, const QString& ui_lang);
// Milliseconds until one second after the next local midnight, at least 1000.
qint64 midnight_refresh_delay_ms(const QDateTime& now);

}  // namespace home_tab

struct SetupSettingsPageArgs {
  SettingsAccess* auth_manager = nullptr;
  HistoryService* history_service = nullptr;
  SetupDeviceEngine* audio_engine = nullptr;
  const SetupWindowHost* model_api = nullptr;
  HotkeyController* hotkey_controller = nullptr;
  std::function<void(const Json&)> apply_settings;
  std::function<bool(const QString&, int)> apply_local_compute_settings;
  std::function<bool(const QString&)> apply_model_source;
  std::function<void(const QString&)> report_connectivity_success;
  std::function<void(const QString&, const QString&, const QString&)> report_connectivity_failure;
  std::function<QString(const QString&)> translate;
  std::function<QStringList(const QString&)> localized_values;
  std::function<QString(const QStringList&)> asset_path;
  std::function<QString()> runtime_root_dir;
  std::function<void(const QString&)> refresh_audio_devices;
  PageWorkers* workers = nullptr;
  // Model operations that outlive the page; kept by the window.
  std::shared_ptr<ModelOperationState> model_operations;
  SetupTabBuilder settings_tab;
  SetupTabBuilder model_tab;
};

class SetupSettingsPageWidget : public QWidget, public SetupSettingsPage {
  Q_OBJECT

 public:
  SetupSettingsPageWidget(SetupSettingsPageArgs args, QWidget* parent = nullptr);

  // SetupSettingsPage; the settings and model tabs answer when built.
  void _refresh_time_saved_panel() override;
  void _refresh_cloud_details() override;
  void _populate_transcription_model_list(const QString& selected_model_id = {}) override;
  void _refresh_qwen_model_list() override;
  void _browse_model_source(const QString& source) override;
  void _select_model_catalog(const QString& catalog) override;
  QString _model_download_inflight() const override;
  QString _model_delete_inflight() const override;
  void on_transcription_model_activation_finished(const Json& payload) override;
  void on_gpu_detection_finished() override;
  void on_recognition_measured() override;
  bool has_running_operation() const override;
  void apply_onboarding_choices(const Json& answers) override;
  void _sync_translation_controls_from_config() override;
  void check_dictation_trigger_mode(const QString& mode) override;
  void note_model_download_elsewhere(const QString& model_id, bool failed, const QString& failure, std::int64_t kept,
                                     std::int64_t total) override;

  // The settings and model tabs are built when first shown or asked for:
  // these accessors build the tab; the _if_built ones never do.
  AppSettingsTab* app_settings_tab();
  ModelTab* model_tab_view();
  AppSettingsTab* app_settings_tab_if_built() const { return _app_settings_tab; }
  ModelTab* model_tab_if_built() const { return _model_tab_view; }
  void ensure_settings_tab();
  void ensure_model_tab();
  // Makes the model tab in two parts, one a call: its controls, then their
  // contents. True once it is whole; ensure_model_tab() finishes it.
  bool build_model_tab_part();
  // The builder makes the controls only (ModelTabArgs::fill_later).
  bool model_tab_fill_later() const { return _model_tab_fill_later; }
  bool settings_tab_built() const { return _settings_tab_built; }
  bool model_tab_built() const { return _model_tab_built; }
  // What the page table's builders hand back.
  void adopt_app_settings_tab(AppSettingsTab* tab) { _app_settings_tab = tab; }
  void adopt_model_tab(ModelTab* tab);

  QString t(const QString& key) const { return _args.translate ? _args.translate(key) : key; }
  const SetupSettingsPageArgs& args() const { return _args; }

  // Home tab.
  // The home tab's figures for a view of it: the page's making and the
  // window's showing ask in one turn, and one read of the history serves
  // them all. _refresh_time_saved_panel always reads.
  void refresh_usage_for_view();
  void _refresh_activity_window();
  void _on_activity_day_clicked(const QDate& day, double saved_seconds);
  QString _activity_day_text(const QDate& day, double saved_seconds) const;
  QString _format_usage_integer(const Json& value) const;
  QString _format_time_saved(double seconds) const;
  QString _format_cloud_credit(double credits) const;
  // Test seam: the local time the activity window takes as now.
  void set_clock(std::function<QDateTime()> now) { _now = std::move(now); }

  // Settings and model tabs; refreshed when the window shows them (a tab
  // not built yet is left alone: it reads the settings when built).
  void _refresh_model_source_controls();
  void refresh_settings_tab();
  void set_update_status(bool has_update);
  bool update_status() const { return _update_status; }

  // Hotkey capture of the settings tab, as the window's event filter sees it.
  QString _hotkey_capture_target;
  std::function<HotkeyCaptureField*(const QString& target)> hotkey_field_provider;
  std::function<void()> cancel_hotkey_capture_handler;
  HotkeyCaptureField* _hotkey_field(const QString& target) const;
  void _cancel_hotkey_capture();
  void _sync_window_global_event_filter();

  QWidget* tab_settings = nullptr;
  QWidget* tab_app_settings = nullptr;
  QWidget* tab_model = nullptr;
  // The device lists of the settings tab; null until that tab builds them.
  QPointer<QComboBox> device_combo;
  QPointer<QComboBox> system_audio_combo;

  QLabel* usage_speed_value_label = nullptr;
  QLabel* usage_words_value_label = nullptr;
  QLabel* time_saved_value_label = nullptr;
  QLabel* usage_files_value_label = nullptr;
  UsageActivityHeatmap* usage_activity_heatmap = nullptr;
  QLabel* usage_activity_day_info = nullptr;
  CenteredComboBox* usage_activity_year_combo = nullptr;
  QTimer* _activity_refresh_timer = nullptr;
  Json _press_to_talk_hotkey_draft;
  Json _system_audio_hotkey_draft;

 signals:
  void themeChanged();

 private:
  void _build_menu_page();
  QWidget* _create_time_saved_panel();
  std::pair<QWidget*, QLabel*> _create_usage_metric(const QString& label_text, const QString& value_text,
                                                    const QString& tooltip = {});
  void _set_unavailable();
  QString _ui_lang() const;
  QDateTime _local_now() const;

  SetupSettingsPageArgs _args;
  std::function<QDateTime()> _now;
  bool _update_status = false;
  bool _usage_read_this_turn = false;
  bool _settings_tab_built = false, _model_tab_built = false;
  AppSettingsTab* _app_settings_tab = nullptr;
  ModelTab* _model_tab_view = nullptr;
  // Made but not filled yet: unknown to the rest until it is.
  ModelTab* _model_tab_unfilled = nullptr;
  bool _model_tab_fill_later = false;
};

}  // namespace pv
