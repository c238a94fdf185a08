#pragma once
// How the actions read loosely typed request and record values: what counts
// as false, text forms, whole numbers, and texts cut to the reply limit.
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::mcp_request_values {

// Missing, null, false, zero, "", [] and {} count as false.
bool is_true(const Json& value);
// value[key] of an object; fallback for anything else or a missing key.
Json member(const Json& value, const char* key, const Json& fallback = nullptr);
// A whole number: integers as they are, fractions cut toward zero, true and
// false as 1 and 0, a text that spells a whole number; McpArgumentError
// for anything else.
std::int64_t whole_number(const Json& value);
// The text cut to its first MAX_TEXT_CHARS code points, and whether it was
// longer.
std::pair<QString, bool> cut_text(const QString& text);
std::vector<char32_t> code_points(const QString& text);

}  // namespace pv::mcp_request_values
