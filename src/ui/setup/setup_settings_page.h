#pragma once
// The settings page of the setup window, as far as the application
// controller refreshes it.
#include <QString>
#include <cstdint>

#include "core/common/json.h"

namespace pv {

class SetupSettingsPage {
 public:
  virtual ~SetupSettingsPage() = default;
  virtual void _refresh_time_saved_panel() = 0;
  virtual void _refresh_cloud_details() = 0;
  virtual void _populate_transcription_model_list(const QString& selected_model_id = {}) = 0;
  virtual void _refresh_qwen_model_list() = 0;
  // Shows "local", "cloud" or "byok_openai" without applying it.
  virtual void _browse_model_source(const QString& source) = 0;
  // "transcription" or "assistant".
  virtual void _select_model_catalog(const QString& catalog) = 0;
  // Ids of the models being downloaded or deleted; empty when none.
  virtual QString _model_download_inflight() const = 0;
  virtual QString _model_delete_inflight() const = 0;
  // Ends the busy display of a model activation and shows its outcome.
  virtual void on_transcription_model_activation_finished(const Json& /*payload*/) {}
  // The GPU probe has answered: the compute controls show what it found.
  virtual void on_gpu_detection_finished() {}
  // A dictation measured its model's speed on this machine.
  virtual void on_recognition_measured() {}
  // A model download, deletion or activation, an assistant model operation
  // or a key check runs.
  virtual bool has_running_operation() const { return false; }
  // Applies and saves the wizard's hotkeys, trigger mode and language.
  virtual void apply_onboarding_choices(const Json& /*answers*/) {}
  // The translation control shows the stored choice.
  virtual void _sync_translation_controls_from_config() {}
  // Checks the trigger-mode button of that mode ("hold" or "toggle").
  virtual void check_dictation_trigger_mode(const QString& /*mode*/) {}
  // A recognition model's download started elsewhere (the bubble) ended:
  // its row tells that attempt, not an earlier one. failure: the download's
  // cause, empty when it did not fail; kept of total: the bytes it kept.
  virtual void note_model_download_elsewhere(const QString& /*model_id*/, bool /*failed*/, const QString& /*failure*/,
                                             std::int64_t /*kept*/, std::int64_t /*total*/) {}
};

}  // namespace pv
