#include "core/mcp/mcp_request_values.h"

#include <cmath>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/mcp/mcp_actions.h"

namespace pv::mcp_request_values {

bool is_true(const Json& value) { return !loose_value::tests_empty(value); }

Json member(const Json& value, const char* key, const Json& fallback) {
  if (!value.is_object()) return fallback;
  const auto found = value.find(key);
  return found == value.end() ? fallback : *found;
}

std::int64_t whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return INT64_MAX;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number)) throw McpArgumentError("invalid_number", "not a whole number");
    if (number >= 9.2e18) return INT64_MAX;
    if (number <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    if (const auto reading = loose_value::int_text_reading(QString::fromStdString(value.get<std::string>())))
      return *reading;
  }
  throw McpArgumentError("invalid_number", "not a whole number");
}

std::pair<QString, bool> cut_text(const QString& text) {
  if (text_utils::code_point_count(text) <= mcp_actions::MAX_TEXT_CHARS) return {text, false};
  return {text_utils::left_code_points(text, mcp_actions::MAX_TEXT_CHARS), true};
}

std::vector<char32_t> code_points(const QString& text) {
  std::vector<char32_t> out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (const char32_t cp : text.toUcs4()) out.push_back(cp);
  return out;
}

}  // namespace pv::mcp_request_values
