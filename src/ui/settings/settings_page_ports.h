#pragma once
// What the settings and model tabs reach outside the page: the controller's
// optional commands (an empty member is an absent command, and the action
// that needs it ends without effect), the model operations, the engine
// fields the tab mirrors, and the worker runner of the window.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/common/json.h"

namespace pv {

// The controller's commands the two tabs use. Blocking ones run on a worker.
struct SettingsPageCommands {
  std::function<void(bool enabled)> set_auto_update_enabled;
  // False when the build has no update service; absent: it has.
  std::function<bool()> update_service_available;
  // The per-user model folder, not created.
  std::function<QString()> model_cache_dir;
  // Blocking; {"deleted": [...], "freed_bytes": n}; throws when refused.
  std::function<Json()> clear_unused_model_cache;
  // Marks the reset and restarts the application.
  std::function<void()> request_data_reset;
};

// Runs work on a thread named name, owned and joined by the window, and
// hands its result to deliver on the UI thread unless the receiver is gone.
// An exception out of work is the runner's to catch and trace.
using PageWorkRunner = std::function<void(const QString& name, std::function<Json()> work,
                                          std::function<void(const Json& result)> deliver)>;

// The nine values of a grouped save, under the parameter names of the
// controller's apply_settings: dev_id, dev_name, system_audio_dev_id,
// system_audio_dev_name, translation_enabled, translation_target_lang,
// recording_sound_enabled, press_to_talk_hotkey, system_audio_hotkey.
using ApplySettings = std::function<void(const Json& values)>;

// The audio engine fields the settings tab mirrors at once:
// "spoken_language", "system_audio_include_microphone", "vad_enabled".
using MirrorEngineField = std::function<void(const QString& field, const Json& value)>;

// The log-on autostart entry; the real one is the XDG autostart file.
struct AutostartAccess {
  std::function<bool()> available;
  std::function<bool()> enabled;
  std::function<bool(bool enable)> set;
};
// entrypoint: the program to register, the running one when none.
AutostartAccess xdg_autostart_access(const std::optional<QString>& entrypoint = std::nullopt);

}  // namespace pv
