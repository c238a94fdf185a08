#pragma once
// The assistant model manager: installs, verifies, lists, selects and deletes
// the local language models, keeps the selected one loaded in the llama
// server while translation or a dictation mode may need it, and rewrites text
// with a local model.
#include <QString>

#include "core/assistant/assistant_errors.h"

namespace pv {

// What the translator uses of the model manager.
class AssistantModelService {
 public:
  virtual ~AssistantModelService() = default;
  // One chat completion on an installed model; AssistantModelError on failure.
  virtual QString transform_with_model(const QString& model_id, const QString& prompt,
                                       const QString& selected_text) = 0;
  // Brings the model the server keeps loaded in line with the settings.
  virtual void sync_preloaded_model() = 0;
  // Whether the selected model should be kept loaded.
  virtual bool needs_preload() = 0;
};

}  // namespace pv
