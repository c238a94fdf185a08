#pragma once
// The application controller's commands over the built controller: models
// (download, delete, activation on one coalescing worker with rollback),
// assistant models and the model cache, data reset and auto-update,
// dictation modes and their rewrites, the tray and overlay toggles, settings,
// model source, own key and local compute, prompt sync and the live
// transcription watchdog; and the life cycle: quit and restart, the engine
// error slots, theme, setup-window presentation and onboarding.
//
// Split over:
//   app_controller_commands_models.cpp     model commands and activation
//   app_controller_commands_tray.cpp       modes, toggles, rewrites, watchdog
//   app_controller_commands_settings.cpp   settings, source, key, compute
//   app_controller_shutdown.cpp            quit, restart, error slots
//   app_controller_presentation.cpp        theme, setup window, onboarding
//
// Threads: the UI thread runs everything except the activation worker
// (ParlovanceModelActivation), the rewrite workers (ParlovanceDictationMode
// <id>) and the model commands the settings page runs on its own workers.
// The controller's _threads owns the two kinds of worker; quit joins them.
// _verified_openai_key sits under _verified_key_lock.
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "main/app_controller.h"
#include "main/command_surface.h"
#include "ui/onboarding/onboarding_window.h"

class QWidget;

namespace pv {

namespace app_controller {

inline constexpr int THEME_RETRY_MS = 1000;
inline constexpr int THEME_FOLLOW_UP_MS = 200;
inline constexpr int MEETING_OFFER_RETRY_MS = 2000;
inline constexpr int SETUP_WINDOW_MARGIN = 16;
// Below this the setup window is no window: a screen with less room gets a
// window larger than itself rather than one nobody can use.
inline constexpr QSize SETUP_WINDOW_SMALLEST{360, 280};
inline constexpr double SERVER_READY_TIMEOUT_SECONDS = 30;
inline constexpr int CONSOLE_ERROR_MESSAGE_CHARS = 160;
inline constexpr const char* CONSOLE_ERROR_PREFIX = "[Parlovance error] ";
inline constexpr int REWRITE_ERROR_CHARS = 120;

// The console line of an engine error: sorted keys, ASCII only.
QString console_error_line(const QString& message, const QString& record_origin);
// The interface text key of an engine error text.
QString error_text_key(const QString& message);

// What postpones a theme rebuild; "" when nothing does. The first true
// condition, in this order, names the reason.
struct ThemeBlockers {
  bool dialog_visible = false;
  bool onboarding_open = false;
  bool settings_busy = false;
  bool history_busy = false;
  bool window_active = false;
};
QString theme_postpone_reason(const ThemeBlockers& blockers, bool force);

// Where the setup window goes: none when it stays; otherwise its new size
// and the top-left corner of its frame.
struct SetupWindowPlacement {
  QSize size;
  QPoint frame_top_left;
};
// frame: the window's frame; size: its client size; preferred: the client
// size it opens with; work_areas: every screen's usable area; target: the
// usable area of the window's screen, else another's. A window smaller than
// the smallest size (shrunk while no screen had room) is placed again at its
// preferred size; every size fits the target but never goes below the
// smallest.
std::optional<SetupWindowPlacement> setup_window_placement(const QRect& frame, const QSize& size,
                                                           const QSize& preferred,
                                                           const std::vector<QRect>& work_areas,
                                                           const std::optional<QRect>& target, bool positioned_once);

}  // namespace app_controller

// Brings a top-level window to the front; tests record the calls.
class WindowForegrounder {
 public:
  virtual ~WindowForegrounder() = default;
  // Restores, raises and activates; throws when the window system refuses.
  virtual void bring_to_front(QWidget& window) = 0;
};

class AppControllerCommands : public CommandSurface {
 public:
  explicit AppControllerCommands(AppController& controller, std::unique_ptr<WindowForegrounder> foregrounder = {});
  ~AppControllerCommands() override;

  // ---- assistant models, cache, reset, auto-update ----
  Json get_qwen_model_statuses();
  Json download_assistant_model(const QString& model_id, const ModelProgressCallback& progress) override;
  Json delete_assistant_model(const QString& model_id);
  Json activate_qwen_model(const QString& model_id);
  QString model_cache_dir() const;
  Json clear_unused_model_cache();
  void request_data_reset();
  void set_auto_update_enabled(bool enabled);

  // ---- transcription models ----
  Json download_transcription_model(const QString& model_id, const ModelProgressCallback& progress) override;
  Json delete_transcription_model(const QString& model_id, const ModelProgressCallback& progress = {});
  std::int64_t request_transcription_model_activation(const QString& model_id);
  // The set-up assistant's model: the smallest model the build can fetch and
  // verify, when none is installed; empty otherwise.
  OnboardingModelStep setup_model_step();
  // Whether any recognition model is installed and usable.
  bool recognition_model_installed();
  // Downloads model_id on a worker, then makes local recognition with it the
  // chosen source. Reports arrive on the GUI thread (see OnboardingModelStep).
  void download_setup_model(const QString& model_id, std::function<void(std::int64_t, std::int64_t)> progress,
                            std::function<void(const QString& error_key)> finished);
  std::pair<bool, QString> _model_change_busy_state() override;
  bool _activation_request_is_current(std::int64_t request_id);
  Json _activate_transcription_model(const QString& model_id, bool defer_engine_start) override;
  Json _activate_transcription_model(const QString& model_id, std::int64_t request_id, bool defer_engine_start);
  bool _restore_previous_transcription_model(const Json& previous_layout, const QString& failed_model_id);
  void _commit_transcription_model_activation(const Json& payload) override;
  void _handle_transcription_model_activation_result(const Json& payload) override;

  // ---- dictation modes, tray, overlay, meetings ----
  bool apply_dictation_modes(const Json& modes, const QString& active_mode_id);
  void _select_dictation_mode_from_tray(const QString& mode_id) override;
  void _remember_overlay_hidden(bool hidden) override;
  void _select_translation_from_tray(const QString& language) override;
  std::pair<QString, bool> _tray_recording_state() override;
  void _toggle_recording_from_tray(const QString& source) override;
  void _toggle_recording_from_overlay(const QString& source) override;
  // The toggles with their results (false: refused).
  bool toggle_recording_from_tray(const QString& source);
  bool toggle_recording_from_overlay(const QString& source);
  bool _toggle_meeting(const QString& source, const QString& origin, bool can_start);
  bool start_meeting_from_ui();
  void _offer_open_meeting(const QString& meeting_id) override;
  void _open_meeting(const QString& meeting_id);

  // ---- rewrites, prompt, watchdog ----
  bool _request_dictation_mode_processing(std::int64_t session_id, const QString& text, const Json& mode) override;
  Json _get_active_prompt_payload();
  void sync_active_prompt_profile() override;
  void _schedule_live_transcription_watchdog(int delay_ms, std::function<void()> callback) override;
  void _cancel_live_transcription_watchdog() override;
  void _run_live_transcription_watchdog() override;

  // ---- settings ----
  void apply_settings(const Json& dev_id, const QString& dev_name, const Json& system_audio_dev_id,
                      const QString& system_audio_dev_name, bool translation_enabled,
                      const QString& translation_target_lang, bool recording_sound_enabled,
                      const Json& press_to_talk_hotkey, const Json& system_audio_hotkey);
  bool sync_resolved_audio_input(const Json& device_id, const QString& device_name);
  void apply_history_settings(bool enabled, const Json& retention_days);
  void apply_history_playback_rate(const Json& rate);

  // ---- model source, own key, local compute ----
  bool _model_source_change_busy(const QString& requested_source = {});
  bool apply_model_source(const QString& source);
  void verify_openai_key(const QString& key);
  bool configure_openai_key(const QString& key);
  bool configure_openai_model(const QString& role, const QString& model_id);
  bool apply_local_compute_settings(const QString& mode, const Json& cpu_threads);
  QString verified_openai_key() const;

  // ---- life cycle ----
  void quit_app(int exit_code = 0) override;
  void restart_app() override;
  void _on_external_shutdown_requested() override;
  void _on_update_check_tick() override;
  void on_fatal_error_occurred(std::exception_ptr error) override;
  void _on_live_transcription_error(std::int64_t session_id, const QString& message) override;
  void on_error_occurred(const QString& message) override;

  // ---- presentation ----
  void apply_ui_theme(bool force = false) override;
  void show_setup(const QString& page = QStringLiteral("menu")) override;
  void _show_online_setup_on_first_launch();
  void _on_external_activation_requested() override;
  void _position_setup_window_if_needed();
  void _force_setup_window_foreground() override;
  void _force_window_foreground(QWidget* window);
  void _show_onboarding() override;
  void _prepare_onboarding() override;
  void _on_onboarding_completed(const Json& answers);
  void _on_onboarding_closed();

  // The exit code quit handed to the event loop; none before a quit.
  std::optional<int> exit_code() const { return _exit_code; }

 private:
  void _run_transcription_model_activation_worker();
  bool _common_busy(bool audio_file_busy, const QString& inference_mode);
  void _run_dictation_mode(std::int64_t session_id, const QString& text, const QString& prompt, const QString& mode_id,
                           const QString& processing_mode);
  void _boot(const QString& line);
  template <typename Step>
  void _quit_step(const char* event, Step step);

  AppController& _c;
  bool _onboarding_window_shown = false;  // the current onboarding window's
  std::unique_ptr<WindowForegrounder> _foregrounder;
  mutable std::mutex _verified_key_lock;  // guards _verified_openai_key
  QString _verified_openai_key;
  std::optional<int> _exit_code;
  // Places the setup window again when the screens change under it; a
  // child of the window, ended with it.
  QPointer<QObject> _setup_screen_monitor;
};

// The desktop build's foreground request: restore, raise, activate.
std::unique_ptr<WindowForegrounder> make_qt_window_foregrounder();

}  // namespace pv
