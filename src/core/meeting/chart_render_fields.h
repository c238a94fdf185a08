#pragma once
// Reading the fields of a chart record for drawing: a missing or mistyped
// field fails the card rather than drawing something wrong.
#include <QString>
#include <string_view>

#include "core/common/json.h"

namespace pv::chart_render::fields {

// A text field; null reads as empty, a number as its text.
QString text(const Json& record, std::string_view key);
// The chart's unit: the key is required, its value text or null.
QString unit(const Json& chart);
// The chart's item list (required, a list).
const Json& items(const Json& chart);
// An item's numeric value (booleans are not numbers).
double value(const Json& item);

}  // namespace pv::chart_render::fields
