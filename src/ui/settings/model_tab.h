#pragma once
// The model, compute and cloud tab: three source cards (local, own OpenAI
// key, cloud), the details of the source on view (local compute, cloud
// credit and quota, the own key), two catalogue buttons and one model list
// at a time (local transcription models, local assistant models, or the
// remote models of the viewed source). UI thread only; downloads, deletes,
// assistant model operations, the key check and the quota load run on the
// window's worker runner and report through the shared operation state or
// their delivery, never by touching the page.
//
// Split over:
//   model_tab.cpp                layout, source cards, catalogues
//   model_tab_cloud.cpp          cloud credit and quota, own key
//   model_tab_compute.cpp        local compute controls
//   model_tab_transcription.cpp  transcription list, drain, activation, workers
//   model_tab_assistant.cpp      remote list, assistant list and operations
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/common/json.h"
#include "core/models/model_manager.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/settings/model_operation_state.h"
#include "ui/settings/settings_page_ports.h"
#include "ui/settings/settings_rows.h"

class QScrollBar;

namespace pv {

class MediaActionButton;
class ModelCatalogButton;
class ScrollEdgeFadeController;
class SettingsAccess;
class TranscriptionModelList;

// The controller's transcription model operations.
class ModelApi {
 public:
  virtual ~ModelApi() = default;
  virtual Json get_transcription_model_statuses() = 0;
  // Blocking, with progress (bytes, or delete steps); throw on failure.
  virtual Json download_transcription_model(const QString& model_id, const ModelProgressCallback& progress) = 0;
  virtual Json delete_transcription_model(const QString& model_id, const ModelProgressCallback& progress) = 0;
  // The request id; 0 when refused.
  virtual std::int64_t request_transcription_model_activation(const QString& model_id) = 0;
};

// The other controller commands of the tab; an empty member is absent.
struct ModelTabCommands {
  std::function<bool(const QString& source)> apply_model_source;
  std::function<bool(const QString& mode, int cpu_threads)> apply_local_compute_settings;
  std::function<Json()> local_compute_capabilities;
  // Blocking; throws OpenAIByokError when the key is not usable.
  std::function<void(const QString& key)> verify_openai_key;
  std::function<bool(const QString& key)> configure_openai_key;
  std::function<bool(const QString& role, const QString& model_id)> configure_openai_model;
  std::function<Json()> get_qwen_model_statuses;
  std::function<Json(const QString& model_id, const ModelProgressCallback& progress)> download_assistant_model;
  std::function<Json(const QString& model_id)> delete_assistant_model;
  std::function<Json(const QString& model_id)> activate_qwen_model;
  // The current account's quota snapshot, and a blocking fetch that stores
  // a fresh one (throws on failure).
  std::function<Json()> cloud_quota_snapshot;
  std::function<Json()> fetch_cloud_quota;
  // False when the build has no cloud transcription service; absent: it has.
  std::function<bool()> cloud_service_available;
  std::function<void(const QString& source)> report_connectivity_success;
  std::function<void(const QString& reason, const QString& error, const QString& source)> report_connectivity_failure;
};

// A source card as the tab drives it: the window's painted card, or the
// plain one below when none is given.
struct SourceCard {
  QWidget* widget = nullptr;
  QString mode;
  std::function<void(bool)> set_selected;
  std::function<bool()> checked;
};
using SourceCardFactory = std::function<SourceCard(
    const QString& mode, const QString& title, const QString& icon_path, const QString& checkbox_stylesheet,
    std::function<void(const QString&)> selected, std::function<void(const QString&)> browsed)>;

// The parts of the local compute selector the tab fills.
struct ComputeSelector {
  QWidget* panel = nullptr;
  QWidget* cpu_panel = nullptr;
  QCheckBox* cpu_check = nullptr;
  QSlider* cpu_threads_slider = nullptr;
  QLabel* cpu_threads_label = nullptr;
  QWidget* gpu_panel = nullptr;
  QCheckBox* gpu_check = nullptr;
  QLabel* gpu_status_label = nullptr;
};
using ComputeSelectorFactory = std::function<ComputeSelector(
    const settings_rows::Translate& translate, const QString& selection_stylesheet,
    std::function<void(const QString&)> mode_selected, std::function<void(int)> cpu_threads_previewed,
    std::function<void()> cpu_threads_changed)>;

struct ModelTabArgs {
  SettingsAccess* settings = nullptr;
  ModelApi* model_api = nullptr;
  ModelTabCommands commands;
  // Kept by the window across rebuilds; a fresh one when not given.
  std::shared_ptr<ModelOperationState> operations;
  PageWorkRunner run_worker;
  settings_rows::Translate translate;
  std::function<QString(const QStringList& parts)> asset_path;
  SourceCardFactory make_source_card;
  ComputeSelectorFactory make_compute_selector;
  // Monotonic seconds, for the quota throttle and the delete minimum.
  std::function<double()> monotonic_seconds;
  // Waits out the rest of the delete minimum on the worker.
  std::function<void(double seconds)> sleep;
  // The constructor makes the controls only; fill() then fills the lists and
  // shows the settings' source, so that the two can run a turn apart.
  bool fill_later = false;
};

class ModelTab : public QObject {
  Q_OBJECT

 public:
  static constexpr int DRAIN_INTERVAL_MS = 150;
  static constexpr int MIGRATION_POLL_MS = 500;
  // How often an open page looks again for an assistant server it lacks.
  static constexpr int RUNTIME_POLL_MS = 2000;
  static constexpr double CLOUD_QUOTA_THROTTLE_SECONDS = 60.0;
  static constexpr double DELETE_MINIMUM_SECONDS = 0.45;
  static constexpr double START_PROGRESS = 0.01;

  ModelTab(QWidget* host, ModelTabArgs args);
  // Fills what the constructor left to it (args.fill_later); once.
  void fill();
  bool filled() const { return _filled; }

  QString t(const QString& key) const { return _args.translate ? _args.translate(key) : key; }
  ModelOperationState& operations() const { return *_args.operations; }
  // A model operation or a key check runs (the theme rebuild waits).
  bool has_running_operation() const;

  // ---- source cards ----
  void _browse_model_source(const QString& source);
  void _on_model_source_selected(const QString& source);
  void _refresh_model_source_controls();
  QString selected_source() const;

  // ---- cloud ----
  void _refresh_cloud_details();
  void _request_cloud_quota();
  bool _cloud_service_available() const;
  void _on_cloud_quota_loaded(bool loaded);
  // The credit text: rounded half up, in the interface language's format.
  QString _format_cloud_credit(double credits) const;

  // ---- own key ----
  void _save_openai_key();
  void _on_openai_key_verified(const QString& key, const QString& error_code);
  void _remove_openai_key();
  void _on_openai_key_edited();
  void _refresh_openai_key_controls();
  // Says why the key was refused; an empty text hides the message.
  void _show_openai_key_message(const QString& text);
  void _sync_openai_key_message();

  // ---- local compute ----
  Json _local_compute_capabilities() const;
  void _refresh_local_compute_controls();
  void _on_local_compute_mode_selected(const QString& mode);
  void _update_local_cpu_threads_label(int count, std::optional<int> total = std::nullopt);
  void _on_local_cpu_threads_previewed(int count);
  void _on_local_cpu_threads_changed();

  // ---- catalogues ----
  void _select_model_catalog(const QString& catalog);
  void _sync_model_catalog_height();

  // ---- transcription models ----
  Json _transcription_model_statuses() const;
  static Json _transcription_model_spec_data(const Json& status);
  void _populate_transcription_model_list(const QString& selected_model_id = {});
  Json _selected_transcription_model_status(const std::optional<Json>& statuses = std::nullopt) const;
  QString _installed_transcription_model_fallback_id() const;
  void _restore_installed_transcription_model_selection();
  void _sync_transcription_model_list_rows(const std::optional<Json>& statuses = std::nullopt);
  void _refresh_transcription_model_controls(const std::optional<Json>& statuses = std::nullopt);
  void _refresh_transcription_model_folder_note(const Json& statuses);
  // The measured speeds of the settings, and a model's in words ("" when
  // not measured yet).
  Json _measured_speeds() const;
  QString _measured_speed_text(const Json& speeds, const QString& model_id) const;
  void _refresh_catalog_button_names(const std::optional<Json>& statuses = std::nullopt);
  bool _set_transcription_model_row_data(const QString& model_id, const std::map<int, QVariant>& values);
  void _on_transcription_model_changed();
  void _download_transcription_model(const QString& model_id);
  void _delete_transcription_model(const QString& model_id);
  void _drain_model_download_events();
  void _apply_transcription_model(const QString& model_id);
  void on_transcription_model_activation_requested(const QString& model_id, std::int64_t request_id);
  void on_transcription_model_activation_finished(const Json& payload);

  // ---- remote and assistant models ----
  void _refresh_remote_model_list();
  void _on_remote_model_selected(int row);
  Json _qwen_model_statuses() const;
  QString _format_qwen_size(double size_gib) const;
  void _refresh_qwen_model_list();
  // Polls while the assistant's server is missing (and no migration polls),
  // so that an open page sees it put back; stops once it is there.
  void _follow_assistant_runtime(const Json& statuses);
  // The words of an installed row's start failure; "" when it has none or
  // when no server is installed (it cannot have failed to start then).
  QString _qwen_start_error_text(const Json& status, bool runtime_available) const;
  // The words for a refused assistant model record of the user's, or "".
  QString _assistant_record_refusal_text(const Json& statuses) const;
  // Why the last download of the row's model failed, in words; "" when none did.
  QString _qwen_download_error_text(const Json& status) const;
  void _on_qwen_model_selected(int row);
  void _start_qwen_model_operation(const QString& operation, const QString& model_id);
  void _drain_qwen_progress();
  void _on_qwen_model_finished(const Json& payload);

  // Source cards and details.
  SourceCard local_mode_card;
  SourceCard live_mode_card;
  SourceCard byok_mode_card;
  QLabel* cloud_account_status = nullptr;
  // Shown instead of the account panel by a build without the service.
  QLabel* cloud_service_note = nullptr;
  QWidget* cloud_account_panel = nullptr;
  QLabel* cloud_credit_value = nullptr;
  QProgressBar* cloud_quota_bar = nullptr;
  QLabel* cloud_reset_value = nullptr;
  QLineEdit* byok_key_input = nullptr;
  // Why the key was refused, under the details while the own-key source is viewed.
  QLabel* byok_key_message = nullptr;
  MediaActionButton* byok_delete_button = nullptr;
  MediaActionButton* byok_add_button = nullptr;
  QStackedWidget* model_details_stack = nullptr;
  std::map<QString, ModelCatalogButton*> model_catalog_buttons;
  QStackedWidget* model_catalog_stack = nullptr;
  ScrollEdgeFadeController* model_scroll_fade = nullptr;
  QScrollBar* model_scroll_bar = nullptr;
  QString _viewed_model_source = QStringLiteral("local");
  QString _selected_model_role = QStringLiteral("transcription");

  // Local compute, and where the running server computes (beside the heading).
  ComputeSelector local_compute;
  QLabel* local_compute_in_use = nullptr;
  QLabel* local_compute_reason = nullptr;
  void _sync_model_details_height();
  std::optional<int> _local_cpu_logical_cores;

  // Lists.
  TranscriptionModelList* transcription_model_list = nullptr;
  // Shown while no model is usable: the folder read and the files accepted.
  QLabel* transcription_model_folder_note = nullptr;
  // Shown instead above the list while no model is installed and one can be
  // downloaded: the model the first-run wizard offers, with its size.
  QWidget* transcription_model_offer = nullptr;
  QLabel* transcription_model_offer_note = nullptr;
  QPushButton* transcription_model_offer_button = nullptr;
  QString _offered_transcription_model_id;
  TranscriptionModelList* qwen_model_list = nullptr;
  TranscriptionModelList* remote_model_list = nullptr;
  QLabel* qwen_runtime_notice = nullptr;
  bool _syncing_remote_models = false;
  bool _syncing_qwen_models = false;

  // Transcription activation (page only: the controller reports to the
  // window's current page).
  QString _model_activation_inflight;
  std::int64_t _model_activation_request_id = 0;
  QString _last_selected_transcription_model_id;
  QTimer* _model_download_timer = nullptr;
  void _show_download_numbers(const std::map<QString, ModelOperationState::Progress>& reports);
  QTimer* _qwen_progress_timer = nullptr;
  QTimer* _qwen_migration_timer = nullptr;
  // Runs while the assistant's server is missing, so the page sees it come back.
  QTimer* _qwen_runtime_timer = nullptr;

  // Own key and quota.
  bool _openai_key_verifying = false;
  bool _cloud_quota_loading = false;
  double _cloud_quota_last_fetch = 0.0;

 private:
  void _build_model_page();
  QWidget* _create_transcription_model_panel(const QFont& font);
  QWidget* _create_qwen_model_panel(const QFont& font);
  QWidget* _create_remote_model_panel(const QFont& font);
  void _create_local_compute_panel(const QString& selection_stylesheet);
  void _sync_scrollbar_handle(int minimum, int maximum);
  // Keeps a part of a stack page out of the window until the page is first
  // shown: the page's first visit then neither styles nor lays out what it
  // does not show. The part goes into the page's box layout at position.
  void _hold_part(QWidget* page, QWidget* part, int position, Qt::Alignment alignment = {});
  // Puts the held parts of page into it; before the page is shown.
  void _bring_in_held_parts(QWidget* page);
  void _start_worker(const QString& name, std::function<Json()> work, std::function<void(const Json&)> deliver = {});
  double _now() const;
  QString _ui_lang() const;
  // The failed download's line: what was kept and that the next try goes on
  // from there, else the cause.
  QString _download_failure_text() const;
  std::vector<SourceCard*> _cards();

  QWidget* _host;
  ModelTabArgs _args;
  struct HeldPart {
    QWidget* page;
    QWidget* part;
    int position;
    Qt::Alignment alignment;
  };
  std::vector<HeldPart> _held_parts;
  // Never shown; owns the held parts until they go in.
  std::unique_ptr<QWidget> _held_parts_holder;
  bool _filled = false;
};

}  // namespace pv
