#pragma once
// The built-in list of recognition model files and their download folder.
#include <string>

#include "core/common/json.h"

namespace pv::embedded_model_config {

inline constexpr const char* EMBEDDED_MODEL_BASE_URL = "https://downloads.parlovance.app/models/whisper";

// {"source", "base_url", "files": [{"name", "size", "sha256", "url"}, ...]}
// in the fixed order of the six model files, with the sizes, digests and
// download folder of the build's model list record (PARLOVANCE_MODEL_LIST_FILE)
// over the built-in ones; a source build without a folder in its record has
// none. A "sha256" is empty where the build does not know
// the published file's digest.
const Json& EMBEDDED_MODEL_CONFIG();

// The list with a record's values ({"base_url", "files": [{"name", "size",
// "sha256"}]}) over the built-in ones; names not in the list are ignored.
// Without a "base_url" the folder is default_base_url; when that is empty
// too, base_url and every file's url are empty (nothing to download from).
Json with_model_list_record(const Json& record, const std::string& default_base_url = EMBEDDED_MODEL_BASE_URL);

}  // namespace pv::embedded_model_config
