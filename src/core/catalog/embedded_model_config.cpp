#include "core/catalog/embedded_model_config.h"

#include <cstdint>
#include <string>

#include "core/common/build_records.h"

namespace pv::embedded_model_config {
namespace {

struct ModelFile {
  const char* name;
  std::int64_t size;
  // Digest of the file published at the download folder; filled in when the
  // files are published there.
  const char* sha256;
};

constexpr ModelFile MODEL_FILES[] = {
    {"ggml-base-q8_0.bin", 81768585, ""},
    {"ggml-small-q8_0.bin", 264464607, ""},
    {"ggml-large-v3-turbo-q5_0.bin", 574041195, ""},
    {"ggml-large-v3-turbo-q8_0.bin", 874188075, ""},
    {"ggml-large-v3-q5_0.bin", 1081140203, ""},
    {"ggml-large-v3-turbo.bin", 1624555275, ""},
};

// The build's model list record (checked when the build was configured), or
// an empty object.
Json model_list_record() {
  auto parsed = json::try_parse(build_records::model_list_record());
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

}  // namespace

Json with_model_list_record(const Json& record, const std::string& default_base_url) {
  std::string base_url = default_base_url;
  if (const auto it = record.find("base_url"); it != record.end() && it->is_string() && !it->empty()) {
    base_url = it->get<std::string>();
    while (base_url.ends_with('/')) base_url.pop_back();
  }
  const auto listed = record.find("files");
  Json files = Json::array();
  for (const auto& f : MODEL_FILES) {
    Json file{{"name", f.name},
              {"size", f.size},
              {"sha256", f.sha256},
              {"url", base_url.empty() ? std::string() : base_url + "/" + f.name}};
    if (listed != record.end() && listed->is_array()) {
      for (const Json& entry : *listed) {
        if (!entry.is_object() || entry.value("name", Json()) != f.name) continue;
        if (const auto size = entry.find("size"); size != entry.end() && size->is_number_integer())
          file["size"] = *size;
        if (const auto sha = entry.find("sha256"); sha != entry.end() && sha->is_string()) file["sha256"] = *sha;
      }
    }
    files.push_back(std::move(file));
  }
  return Json{{"source", "embedded-models:prod"}, {"base_url", base_url}, {"files", std::move(files)}};
}

const Json& EMBEDDED_MODEL_CONFIG() {
  // A source build has no download folder of its own: only its record's.
#ifdef PARLOVANCE_PACKAGED_BUILD
  static const Json config = with_model_list_record(model_list_record(), EMBEDDED_MODEL_BASE_URL);
#else
  static const Json config = with_model_list_record(model_list_record(), std::string());
#endif
  return config;
}

}  // namespace pv::embedded_model_config
