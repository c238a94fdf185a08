#include "core/common/json.h"

#include "core/common/error.h"

namespace pv::json {

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error("invalid_json", e.what());
  }
}

Json parse(const QByteArray& bytes) {
  return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<Json> try_parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

QString string_or(const Json& object, std::string_view key, const QString& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace pv::json
