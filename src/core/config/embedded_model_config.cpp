/*
 * Turns a fixed table of model files into one JSON record, built at the first call and then shared
 * by all callers through a constant reference.
 */
#include "core/config/embedded_model_config.h"

#include <cstdint>
#include <string>

namespace pv::embedded_model_config {
namespace {

struct ModelFile {
  const char* name;
  std::int64_t size;
  // Digest of the file published at the download folder; filled in when the
  // files are published there.
  const char* sha256;
};

// The order here is the order of "files" in the record.
constexpr ModelFile MODEL_FILES[] = {
    {"ggml-base-q8_0.bin", 81768585, ""},
    {"ggml-small-q8_0.bin", 264464607, ""},
    {"ggml-large-v3-turbo-q5_0.bin", 574041195, ""},
    {"ggml-large-v3-turbo-q8_0.bin", 874188075, ""},
    {"ggml-large-v3-q5_0.bin", 1081140203, ""},
    {"ggml-large-v3-turbo.bin", 1624555275, ""},
};

}  // namespace

const Json& EMBEDDED_MODEL_CONFIG() {
  // A function-local static is built once, even when several threads make the first call together.
  static const Json config = [] {
    Json files = Json::array();
    for (const auto& f : MODEL_FILES) {
      // Each entry's address is the base folder, a slash and the name, so the name must match the
      // published file exactly.
      files.push_back({{"name", f.name},
                       {"size", f.size},
                       {"sha256", f.sha256},
                       {"url", std::string(EMBEDDED_MODEL_BASE_URL) + "/" + f.name}});
    }
    return Json{{"source", "embedded-models:prod"}, {"base_url", EMBEDDED_MODEL_BASE_URL}, {"files", std::move(files)}};
  }();
  return config;
}

}  // namespace pv::embedded_model_config
