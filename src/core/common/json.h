#pragma once
// The project's JSON value: insertion-ordered, as the stored files expect.
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pv {
using Json = nlohmann::ordered_json;
}

// Carried in QVariant and queued signals.
Q_DECLARE_METATYPE(pv::Json)

namespace nlohmann {
template <>
struct adl_serializer<QString> {
  static void to_json(ordered_json& j, const QString& s) { j = s.toStdString(); }
  static void from_json(const ordered_json& j, QString& s) { s = QString::fromStdString(j.get<std::string>()); }
};
}  // namespace nlohmann

namespace pv::json {
// Parses UTF-8 JSON text; throws pv::Error("invalid_json") on bad input.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);
// Like parse, but nullopt instead of an exception.
std::optional<Json> try_parse(std::string_view text);

// Like try_parse, but integers beyond 64 bits stay exact (as big_integer
// values) instead of turning into rounded floats; for documents whose exact
// numbers matter, such as signed payloads.
std::optional<Json> try_parse_exact(std::string_view text);
// An exact integer of any size, from its decimal digits (optional "-"). It
// is a binary value of subtype BIG_INTEGER_SUBTYPE; json_writer writes it as
// a plain number.
inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x49;
Json big_integer(std::string_view digits);
bool is_big_integer(const Json& value);
std::string big_integer_digits(const Json& value);

// Reads a string member as QString; fallback when absent or not a string.
QString string_or(const Json& object, std::string_view key, const QString& fallback = {});
// object[key]; a shared null when absent or when object is not an object.
// The reference lives as long as object does.
const Json& member(const Json& object, std::string_view key);
}  // namespace pv::json
