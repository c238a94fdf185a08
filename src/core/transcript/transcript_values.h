#pragma once
// Small readers shared by the transcript modules: how a loosely typed
// recognition value counts as blank, reads as text or as a number, and how
// times are rounded. Text work is done on code points (std::u32string).
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json.h"

namespace pv::transcript_values {

// Absent (null), false, numeric zero, or an empty text, list or map.
bool is_blank(const Json& value);

// A text value unchanged; a number, boolean, list or map in its text form.
std::string to_text(const Json& value);

// A finite number from a number, a boolean or numeric text (surrounding white
// space, sign, decimals and exponent allowed): loose_value::float_reading
// without infinities and NaN; nullopt otherwise.
std::optional<double> to_number(const Json& value);

// The multiple of 0.001 nearest to the exact value of the double; an exact
// tie goes to the even digit (0.0625 -> 0.062).
double round3(double value);

// UTF-8 <-> code points. Invalid UTF-8 sequences decode as U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
QString to_qstring(std::u32string_view text);
std::u32string from_qstring(const QString& text);

// Text with white space (text_utils::is_trim_space) removed at both ends.
std::u32string_view trim(std::u32string_view text);

}  // namespace pv::transcript_values
