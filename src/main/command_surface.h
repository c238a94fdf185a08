#pragma once
// The application controller's command surface as construction, the result
// pump and local recovery call it: model activation, downloads, the tray and
// overlay commands, dictation-mode rewrites, the live transcription
// watchdog, and the window and life-cycle commands. The desktop build makes
// it over the controller; tests script it.
#include <QString>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/common/json.h"
#include "core/models/model_manager.h"

namespace pv {

class CommandSurface {
 public:
  virtual ~CommandSurface() = default;

  // ---- model activation (the activation result record) ----
  // (audio-file work busy, inference mode holding the engine, "" when none)
  virtual std::pair<bool, QString> _model_change_busy_state() = 0;
  // Worker thread: switches the engine to the model and waits for it.
  virtual Json _activate_transcription_model(const QString& model_id, bool defer_engine_start) = 0;
  // Worker thread: stores the activated layout and saves the settings.
  virtual void _commit_transcription_model_activation(const Json& result) = 0;
  virtual void _handle_transcription_model_activation_result(const Json& payload) = 0;

  // ---- downloads (block; throw on failure) ----
  virtual Json download_transcription_model(const QString& model_id, const ModelProgressCallback& progress) = 0;
  virtual Json download_assistant_model(const QString& model_id, const ModelProgressCallback& progress) = 0;

  // ---- tray, overlay and meetings ----
  virtual void _remember_overlay_hidden(bool hidden) = 0;
  // (active origin, can start)
  virtual std::pair<QString, bool> _tray_recording_state() = 0;
  virtual void _select_dictation_mode_from_tray(const QString& mode_id) = 0;
  virtual void _select_translation_from_tray(const QString& language) = 0;
  virtual void _toggle_recording_from_tray(const QString& source) = 0;
  virtual void _toggle_recording_from_overlay(const QString& source) = 0;
  virtual void _offer_open_meeting(const QString& meeting_id) = 0;

  // ---- dictation modes, prompt, watchdog ----
  virtual bool _request_dictation_mode_processing(std::int64_t session_id, const QString& text, const Json& mode) = 0;
  virtual void sync_active_prompt_profile() = 0;
  virtual void _schedule_live_transcription_watchdog(int delay_ms, std::function<void()> callback) = 0;
  virtual void _cancel_live_transcription_watchdog() = 0;
  virtual void _run_live_transcription_watchdog() = 0;

  // ---- windows and life cycle ----
  virtual void show_setup(const QString& page = QStringLiteral("menu")) = 0;
  virtual void _force_setup_window_foreground() = 0;
  virtual void _show_onboarding() = 0;
  // Builds the onboarding window without showing it, so that building and
  // showing are two turns of the event loop; the show then finds it.
  virtual void _prepare_onboarding() {}
  virtual void apply_ui_theme(bool force = false) = 0;
  virtual void quit_app(int exit_code = 0) = 0;
  virtual void restart_app() = 0;
  virtual void on_error_occurred(const QString& message) = 0;
  virtual void on_fatal_error_occurred(std::exception_ptr error) = 0;
  virtual void _on_live_transcription_error(std::int64_t session_id, const QString& code) = 0;
  virtual void _on_update_check_tick() = 0;
  virtual void _on_external_activation_requested() = 0;
  virtual void _on_external_shutdown_requested() = 0;
};

}  // namespace pv
