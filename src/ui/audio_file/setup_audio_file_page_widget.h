#pragma once
// The audio-file page of the setup window: files dropped on it or picked in
// the open dialog become jobs of the audio-file controller; the job list
// follows the controller's snapshots, tells each new failure once, starts,
// pauses and removes jobs from their cards, and downloads the selected
// job's transcript in its export format. The page owns no job: it holds the
// last snapshot, the selection and one loaded result. UI thread only.
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "core/common/json.h"
#include "ui/setup/setup_audio_file_page.h"

class QLabel;

namespace pv {

class AudioFileDropZone;
class AudioFileJobCommands;
class AudioFileJobsPanelWidget;
class RoundedMenu;

class SetupAudioFilePageWidget : public QWidget, public SetupAudioFilePage {
  Q_OBJECT

 public:
  using Translate = std::function<QString(const QString& key)>;
  static constexpr int AUDIO_FILE_CARD_SPACING = 10;
  static constexpr int OPTION_MENU_RELEASE_GUARD_MS = 500;

  // Without commands the page takes no files and shows no jobs.
  SetupAudioFilePageWidget(std::shared_ptr<AudioFileJobCommands> commands, Translate translate,
                           QWidget* parent = nullptr);
  ~SetupAudioFilePageWidget() override;

  // ---- what the application and the window call ----
  void on_audio_file_jobs_changed(const Json& jobs) override;
  AudioFileJobsPanel* audio_file_jobs_panel() override;
  void on_audio_file_transcription_finished(const Json& payload) override;
  void select_audio_file_job(const QString& job_id) override;
  // The format menu is open or its release guard is set.
  bool needs_global_event_filter() const;
  // True when the event is consumed.
  bool _filter_audio_file_job_option_menu_event(QObject* watched, QEvent* event);
  void _dismiss_audio_file_job_option_menu();

  // ---- construction and file intake ----
  void _refresh_audio_file_drop_zone_state();
  // Title and plus while files are dragged over the empty zone.
  void _refresh_drop_zone_invitation();
  static bool _is_supported_audio_file_path(const QString& file_path);
  void _set_audio_file_candidates(const QStringList& file_paths);
  void _browse_audio_file();
  void _add_audio_file_job_source();
  void _show_audio_file_error(const QString& error_text);
  // The drop zone's selected-file line, cut in the middle to the zone's
  // width with the whole text as tooltip.
  void _set_drop_zone_file_text(const QString& text);

  // ---- snapshot, selection and failures ----
  void _load_audio_file_jobs();
  Json _audio_file_job_by_id(const QString& job_id) const;
  Json _selected_audio_file_job() const;
  QString _selected_audio_file_export_format() const;
  void _apply_audio_file_result_payload(const Json& payload);
  QString _localized_audio_file_job_error(const Json& job) const;
  static QString _audio_file_job_event_signature(const Json& job);
  Json _new_audio_file_failure_jobs(const Json& jobs);
  void _clear_selected_audio_file_result();
  void _on_audio_file_job_selected(const QString& job_id, bool refresh = true);
  void _remove_audio_file_job(const QString& job_id);

  // ---- export-format menu ----
  void _show_audio_file_job_option_menu(const QString& job_id, const QString& option_kind,
                                        const QPoint& global_position);
  void _update_audio_file_job_option(const QString& job_id, const QString& value);
  void _on_audio_file_job_option_menu_hidden(RoundedMenu* menu);
  void _clear_audio_file_job_option_menu_mouse_guard();
  void _sync_window_global_event_filter();

  // ---- actions and download ----
  void _handle_audio_file_job_action(const QString& job_id, const QString& action);
  bool _download_audio_file_result();
  std::variant<QString, QByteArray> _build_selected_audio_file_export(const QString& format_name) const;
  QString _build_combined_audio_file_export_text(bool timed = false) const;
  QString _build_structured_audio_file_export() const;
  static QString _display_language_code(const QString& code);
  void _show_audio_file_export_message(const QString& message, const QString& job_id);

  std::shared_ptr<AudioFileJobCommands> audio_file_controller;
  Translate t;
  QWidget* tab_audio_file;
  // What the JSON export names as its generator.
  QString generator_version;

  QString _audio_file_source_name;
  QString _audio_file_result_text;
  Json _audio_file_result_segments = Json::array();
  QString _audio_file_result_language;
  Json _audio_file_jobs = Json::array();
  std::map<QString, QString> _audio_file_job_event_by_id;
  bool _audio_file_jobs_snapshot_initialized = false;
  QString _audio_file_selected_job_id;
  QString _audio_file_loaded_job_id;
  // The loaded result is a canceled job's partial one: selecting the job
  // once it completed loads its full result.
  bool _audio_file_loaded_result_partial = false;
  QPointer<RoundedMenu> _audio_file_job_option_menu;
  bool _audio_file_job_option_menu_swallow_release = false;

  AudioFileDropZone* audio_drop_zone = nullptr;
  AudioFileJobsPanelWidget* audio_file_jobs_panel_widget = nullptr;
  QLabel* supported_formats_label = nullptr;
  QList<QLabel*> format_chip_labels;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_page();
  QWidget* _build_supported_formats_row();
  void _elide_drop_zone_file_text();
  // The job's result, or an empty record when the job is gone.
  Json _fetch_job_result(const QString& job_id);
  // Runs a slot's body; a failure is traced and shown as the generic error.
  void _guarded(const char* event, const std::function<void()>& body);

  QString _drop_zone_file_text;
};

}  // namespace pv
