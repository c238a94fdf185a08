#pragma once
// How the figures check reads the loosely typed fields of a chart record.
#include <string>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/meeting/pattern.h"

namespace pv::chart_check::values {

// record[key] as text: absent or null give "", a text is itself, anything
// else its display form. Throws pv::Error when record is not a map.
std::u32string text_of(const Json& record, std::string_view key);
// The chart's items: absent, null or empty give none. Throws pv::Error for
// items that are not a list of maps.
std::vector<Json> items_of(const Json& chart);
// The item's value as Python's float() reads it; an absent value is NaN.
// Throws pv::Error for a value that does not read as a number ("12 %").
double float_value(const Json& item);
// The folded quote without blanks, full stops and quotation marks at its ends.
std::u32string stripped_quote(std::u32string_view quote);
std::size_t quote_length(std::u32string_view quote);
// The rate patterns of each period name, compiled, in table order.
const std::vector<std::pair<std::string, meeting::Pattern>>& period_patterns();

}  // namespace pv::chart_check::values
