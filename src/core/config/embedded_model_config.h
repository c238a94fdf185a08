#pragma once
// The built-in list of recognition model files and their download folder.
#include "core/common/json.h"

namespace pv::embedded_model_config {

inline constexpr const char* EMBEDDED_MODEL_BASE_URL = "https://downloads.parlovance.app/models/whisper";

// {"source", "base_url", "files": [{"name", "size", "sha256", "url"}, ...]}
// in the fixed order of the six model files. A "sha256" is empty where the
// build does not know the published file's digest.
const Json& EMBEDDED_MODEL_CONFIG();

}  // namespace pv::embedded_model_config
