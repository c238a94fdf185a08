#include "core/catalog/assistant_catalog.h"

#include <map>

#include "core/catalog/embedded_assistant_models_data.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv {

double AssistantModelSpec::size_gib() const { return static_cast<double>(size_bytes) / 1073741824.0; }

QString AssistantModelSpec::ollama_name() const {
  return QStringLiteral("parlovance-") + id + QStringLiteral(":latest");
}

}  // namespace pv

namespace pv::assistant_catalog {
namespace {

// The digests of the published files come from the build's record; empty
// where it names no file.
AssistantModelSpec row(const char* id, const char* title, std::int64_t size, int speed, int quality, const char* folder,
                       std::int64_t license_size) {
  const QString base = QString::fromLatin1(ASSISTANT_MODEL_BASE_URL);
  const QString filename = QString::fromLatin1(id) + QStringLiteral(".gguf");
  const QString path = QStringLiteral("/") + QString::fromLatin1(folder) + QStringLiteral("/");
  return AssistantModelSpec{
      .id = QString::fromLatin1(id),
      .title = QString::fromLatin1(title),
      .filename = filename,
      .size_bytes = size,
      .sha256 = QString(),
      .speed_rating = speed,
      .quality_rating = quality,
      .download_url = base + path + filename,
      .license_url = base + path + QStringLiteral("LICENSE.txt"),
      .license_size_bytes = license_size,
      .license_sha256 = QString(),
  };
}

const std::map<QString, const AssistantModelSpec*>& models_by_id() {
  static const std::map<QString, const AssistantModelSpec*> map = [] {
    std::map<QString, const AssistantModelSpec*> m;
    for (const AssistantModelSpec& spec : ASSISTANT_MODELS()) m.emplace(spec.id, &spec);
    return m;
  }();
  return map;
}

}  // namespace

std::vector<AssistantModelSpec> rows_with_record(const Json& record) {
  std::vector<AssistantModelSpec> rows = {
      row("qwen3.5-4b-q4_k_m", "Qwen 3.5 4B", 3389971840LL, 65, 85, "qwen3.5-4b", 11355),
      row("qwen3.5-2b-q4_k_m", "Qwen 3.5 2B", 1945311744LL, 85, 65, "qwen3.5-2b", 11354),
      row("qwen3.5-0.8b-q8_0", "Qwen 3.5 0.8B", 1036034688LL, 95, 35, "qwen3.5-0.8b", 11354),
      row("qwen3.5-9b-q4_k_m", "Qwen 3.5 9B", 6594462816LL, 45, 92, "qwen3.5-9b", 11355),
  };
  const Json models = record.is_object() ? record.value("models", Json::array()) : Json::array();
  if (!models.is_array()) return rows;
  auto text = [](const Json& object, const char* key) {
    const Json value = object.is_object() ? object.value(key, Json()) : Json();
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
  };
  auto size = [](const Json& object) {
    const Json value = object.is_object() ? object.value("size", Json()) : Json();
    return value.is_number_integer() ? value.get<std::int64_t>() : std::int64_t{0};
  };
  for (const Json& entry : models) {
    const QString id = text(entry, "id");
    for (AssistantModelSpec& spec : rows) {
      if (spec.id != id) continue;
      const Json file = entry.value("file", Json());
      const Json license = entry.value("license", Json());
      spec.filename = text(file, "name");
      spec.download_url = text(file, "url");
      spec.size_bytes = size(file);
      spec.sha256 = text(file, "sha256");
      spec.license_url = text(license, "url");
      spec.license_size_bytes = size(license);
      spec.license_sha256 = text(license, "sha256");
    }
  }
  return rows;
}

const std::vector<AssistantModelSpec>& ASSISTANT_MODELS() {
  // The build checked the record when it was configured.
  static const std::vector<AssistantModelSpec> rows =
      rows_with_record(json::try_parse(PV_EMBEDDED_ASSISTANT_MODELS_JSON).value_or(Json::object()));
  return rows;
}

const AssistantModelSpec* get_assistant_model_spec(const Json& model_id) {
  const QString key = text_utils::lower(text_utils::trimmed(loose_value::text_form(model_id)));
  const auto& map = models_by_id();
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

QString normalize_assistant_model_id(const Json& model_id) {
  const AssistantModelSpec* spec = get_assistant_model_spec(model_id);
  return spec != nullptr ? spec->id : QString::fromLatin1(DEFAULT_ASSISTANT_MODEL_ID);
}

}  // namespace pv::assistant_catalog
