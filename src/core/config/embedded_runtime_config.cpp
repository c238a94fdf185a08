/*
 * Parses the built-in JSON text at the first call and keeps the outcome, a missing record
 * included, for every later one.
 */
#include "core/config/embedded_runtime_config.h"

#include "core/config/embedded_runtime_config_data.h"

namespace pv::embedded_runtime_config {

const std::optional<Json>& EMBEDDED_RUNTIME_CONFIG() {
  static const std::optional<Json> record = []() -> std::optional<Json> {
    auto parsed = json::try_parse(PV_EMBEDDED_RUNTIME_CONFIG_JSON);
    // Valid JSON of another kind, such as an array, is treated like text that does not parse.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
  }();
  return record;
}

}  // namespace pv::embedded_runtime_config
