#pragma once
// The project's JSON value: insertion-ordered, as the stored files expect.
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace pv {
using Json = nlohmann::ordered_json;
}

namespace nlohmann {
template <>
struct adl_serializer<QString> {
  static void to_json(ordered_json& j, const QString& s) { j = s.toStdString(); }
  static void from_json(const ordered_json& j, QString& s) {
    s = QString::fromStdString(j.get<std::string>());
  }
};
}  // namespace nlohmann

namespace pv::json {
// Parses UTF-8 JSON text; throws pv::Error("invalid_json") on bad input.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);
// Like parse, but nullopt instead of an exception.
std::optional<Json> try_parse(std::string_view text);

// Reads a string member as QString; fallback when absent or not a string.
QString string_or(const Json& object, std::string_view key, const QString& fallback = {});
}  // namespace pv::json
