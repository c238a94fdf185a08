#include "core/meeting/chart_check_values.h"

#include <cmath>
#include <limits>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/meeting/chart_check.h"

namespace pv::chart_check::values {

std::u32string text_of(const Json& record, std::string_view key) {
  if (!record.is_object()) throw Error("invalid_chart", "chart item is not a map");
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return meeting::to_u32(loose_value::display_text(*it));
}

std::vector<Json> items_of(const Json& chart) {
  if (!chart.is_object()) throw Error("invalid_chart", "chart is not a map");
  const auto it = chart.find("items");
  if (it == chart.end() || it->is_null()) return {};
  if (!it->is_array()) throw Error("invalid_chart", "chart items are not a list");
  std::vector<Json> out(it->begin(), it->end());
  for (const auto& item : out)
    if (!item.is_object()) throw Error("invalid_chart", "chart item is not a map");
  return out;
}

double float_value(const Json& item) {
  if (!item.is_object()) throw Error("invalid_chart", "chart item is not a map");
  const auto it = item.find("value");
  if (it == item.end()) return std::numeric_limits<double>::quiet_NaN();
  if (const auto d = loose_value::float_reading(*it)) return *d;
  if (it->is_string()) {
    QString t = text_utils::trimmed(QString::fromStdString(it->get<std::string>())).toLower();
    double sign = 1;
    if (t.startsWith('+') || t.startsWith('-')) {
      sign = t.startsWith('-') ? -1 : 1;
      t.remove(0, 1);
    }
    if (t == QLatin1String("nan")) return std::numeric_limits<double>::quiet_NaN();
    if (t == QLatin1String("inf") || t == QLatin1String("infinity"))
      return sign * std::numeric_limits<double>::infinity();
  }
  throw Error("invalid_chart_value", "could not convert chart value to float: " + it->dump());
}

std::u32string stripped_quote(std::u32string_view quote) {
  const std::u32string q = aligned_fold(quote);
  const auto strip = [](char32_t c) { return c == U' ' || c == U'.' || c == U'"' || c == U'«' || c == U'»'; };
  std::size_t a = 0, b = q.size();
  while (a < b && strip(q[a])) ++a;
  while (b > a && strip(q[b - 1])) --b;
  return q.substr(a, b - a);
}

std::size_t quote_length(std::u32string_view quote) { return stripped_quote(quote).size(); }

const std::vector<std::pair<std::string, meeting::Pattern>>& period_patterns() {
  static const auto patterns = [] {
    std::vector<std::pair<std::string, meeting::Pattern>> out;
    for (const auto& [name, text] : constants().PERIODS) out.emplace_back(name, meeting::Pattern(text));
    return out;
  }();
  return patterns;
}

}  // namespace pv::chart_check::values
