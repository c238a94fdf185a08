#pragma once
// The build configuration record compiled into the program. A packaged build
// takes it from the JSON file named by the CMake setting
// PARLOVANCE_RUNTIME_CONFIG_FILE; a build without one has no record.
#include <optional>

#include "core/common/json.h"

namespace pv::embedded_runtime_config {

// The record as built in: nullopt when the build has none or it is not a
// JSON object.
const std::optional<Json>& EMBEDDED_RUNTIME_CONFIG();

}  // namespace pv::embedded_runtime_config
