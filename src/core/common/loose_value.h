#pragma once
// Readings of loosely typed stored values (settings, preferences, hotkeys,
// dictation modes): what counts as empty, the text form of any JSON value,
// and integer and number readings that never throw.
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/json.h"

namespace pv::loose_value {

// Null (and a discarded parse), false, numeric zero, "", [] and {} test
// empty; anything else, a big integer included, does not.
bool tests_empty(const Json& value);

// The value as text: a string as it is, an integer in decimal, a float in
// its shortest round-trip form with a fraction or exponent ("1.0"), true and
// false as "True" and "False", null as "None"; lists and objects as compact
// JSON.
QString display_text(const Json& value);

// "" for a value that tests empty, else its display text (untrimmed).
QString text_form(const Json& value);
// The text form of record[key]; "" when record is no object or lacks key.
QString member_text(const Json& record, std::string_view key);

// An integer as it is, a boolean as 1 or 0, a finite float truncated toward
// zero, text holding a decimal integer (sign and surrounding white space
// allowed). Anything else, and values outside 64 bits, give nothing.
std::optional<std::int64_t> integer_reading(const Json& value);

// Python's int() of a text: surrounding white space, an optional sign, and
// decimal digits of any script with single underscores between them. Beyond
// 64 bits the value saturates. Anything else gives nothing.
std::optional<std::int64_t> int_text_reading(const QString& text);

// A float as it is, an integer or boolean converted, text holding a decimal
// number (sign, fraction, exponent, surrounding white space). Anything else
// gives nothing.
std::optional<double> float_reading(const Json& value);

// A length of time in seconds: the float reading, negatives as 0; 0 for a
// value that tests empty, cannot be read or is not finite.
double seconds_reading(const Json& value);

}  // namespace pv::loose_value
