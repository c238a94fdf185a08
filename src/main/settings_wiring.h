#pragma once
// The setup window's settings and model tabs over the application
// controller: their commands, the transcription model operations, the
// engine fields the settings tab mirrors and the account's cloud quota.
// Every command finds its service when it runs, so a service the controller
// has not built (or has shut down) is an absent command, never a stale one.
#include <QString>

#include "core/common/json.h"

namespace pv {

class AppController;
class AudioEngine;
struct SetupWindowHost;

namespace settings_wiring {

// Fills the tabs' members of host. Reads host.apply_model_source and
// host.apply_local_compute_settings, so set those first.
void wire_settings_tabs(AppController& controller, SetupWindowHost& host);

// Writes one of the engine fields the settings tab mirrors
// ("spoken_language", "system_audio_include_microphone", "vad_enabled");
// any other name is ignored.
void mirror_engine_field(AudioEngine& engine, const QString& field, const Json& value);

}  // namespace settings_wiring
}  // namespace pv
