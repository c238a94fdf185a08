#include "core/catalog/assistant_catalog.h"

#include <map>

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

// The digests of the published files are build values; empty where this
// build does not know them.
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

const std::vector<AssistantModelSpec>& ASSISTANT_MODELS() {
  static const std::vector<AssistantModelSpec> rows = {
      row("qwen3.5-4b-q4_k_m", "Qwen 3.5 4B", 3389971840LL, 65, 85, "qwen3.5-4b", 11355),
      row("qwen3.5-2b-q4_k_m", "Qwen 3.5 2B", 1945311744LL, 85, 65, "qwen3.5-2b", 11354),
      row("qwen3.5-0.8b-q8_0", "Qwen 3.5 0.8B", 1036034688LL, 95, 35, "qwen3.5-0.8b", 11354),
      row("qwen3.5-9b-q4_k_m", "Qwen 3.5 9B", 6594462816LL, 45, 92, "qwen3.5-9b", 11355),
  };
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
