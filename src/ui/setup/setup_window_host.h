#pragma once
// What the setup window reaches of the application controller: optional
// services and commands, each read at the moment of use. An empty member is
// an absent service or command; the window and its pages then use their
// fallbacks, so a window can be built with no controller at all.
#include <QMetaObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/audio/audio_device_catalog.h"
#include "core/common/json.h"
#include "ui/settings/model_tab.h"
#include "ui/settings/settings_page_ports.h"

class QObject;

namespace pv {

class AudioEngine;
class AudioFileController;
class GlossaryService;
class HistoryService;
class HotkeyController;
class MeetingController;

// The audio engine as the device lists use it.
class SetupDeviceEngine {
 public:
  virtual ~SetupDeviceEngine() = default;
  // False when the engine thread is not running or its capture is busy;
  // otherwise the callable runs later on the capture thread.
  virtual bool request_audio_device_query(std::function<void()> callback) = 0;
  virtual bool is_capture_backend_busy() = 0;
  virtual bool is_recording() = 0;
  // Calls slot on context's thread, queued, whenever a capture is over.
  virtual QMetaObject::Connection connect_capture_finished(QObject* context, std::function<void()> slot) = 0;
};

// The real engine behind that interface.
std::unique_ptr<SetupDeviceEngine> make_setup_device_engine(AudioEngine& engine);

struct SetupWindowHost {
  // True when the window was given a controller (the fallbacks of a window
  // without one differ from those for a single missing command).
  bool has_controller = false;
  // The product version, written into structured exports.
  QString app_version;

  // Services.
  std::function<HistoryService*()> history_service;
  std::function<std::shared_ptr<GlossaryService>()> glossary_service;
  std::function<SetupDeviceEngine*()> audio_engine;
  std::function<HotkeyController*()> hotkey_controller;
  std::function<AudioFileController*()> audio_file_controller;
  std::function<MeetingController*()> meeting_controller;

  // Commands of the window itself.
  std::function<void(bool force)> apply_ui_theme;
  std::function<void()> open_available_update;
  std::function<void(const AudioDeviceId& device_id, const QString& device_name)> sync_resolved_audio_input;

  // Commands handed to the pages.
  std::function<void(const Json& settings)> apply_settings;
  std::function<bool(const QString& mode, int cpu_threads)> apply_local_compute_settings;
  std::function<bool(const QString& source)> apply_model_source;
  std::function<void(const QString& source)> report_connectivity_success;
  std::function<void(const QString& reason, const QString& error, const QString& source)> report_connectivity_failure;
  std::function<bool(const Json& modes, const QString& active_mode_id)> apply_dictation_modes;
  std::function<Json()> start_meeting_from_ui;
  std::function<void(bool enabled, int retention_days)> apply_history_settings;
  std::function<void(double rate)> apply_history_playback_rate;
  std::function<void()> sync_active_prompt_profile;

  // The settings and model tabs: the controller's commands, its model
  // operations, the engine fields the settings tab mirrors, and the state
  // of model operations that outlives a window rebuild (the window makes
  // one when none is given).
  SettingsPageCommands settings_commands;
  ModelTabCommands model_commands;
  std::function<ModelApi*()> transcription_models;
  MirrorEngineField mirror_engine_field;
  std::shared_ptr<ModelOperationState> model_operations;
};

}  // namespace pv
