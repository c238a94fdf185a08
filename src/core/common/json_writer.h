#pragma once
// The one configurable JSON writer. Every file or wire form whose exact bytes
// matter (separators, escaping, key order, float text) is written here.
#include <string>

#include "core/common/json.h"

namespace pv::json_writer {

struct Options {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs above the BMP)
  bool sort_keys = false;    // by code point of the UTF-8 key, like Python's sort
  int indent = -1;           // < 0: one line; otherwise newline plus indent spaces
  bool allow_nan = true;     // NaN, Infinity, -Infinity as bare words; else throws
};

// Python's json.dumps defaults: ", " / ": ", ASCII escapes.
Options python_default();
// Compact form: "," / ":", ASCII escapes.
Options compact();
// Canonical form, the basis of manifest fingerprints: compact, ASCII escapes,
// keys sorted by code point at every level.
Options canonical();

std::string dump(const Json& value, const Options& options = python_default());
QByteArray dump_bytes(const Json& value, const Options& options = python_default());

// Python's repr() of a float: shortest round-trip digits, "1.0" for integers,
// exponent form below 1e-4 and from 1e16.
std::string python_float_repr(double value);
// Python's "%g": 6 significant digits, trailing zeros dropped, exponent form
// below 1e-4 and from 1e6 ("12", "12.5", "1.23457e+06").
std::string python_short_float(double value);
// "%+g": the same with the sign always written ("+12", "-3.5", "+0").
std::string python_signed_short_float(double value);
// "%+.0f": rounded half to even, sign always written ("+2" for 2.5, "-0" for -0.4).
std::string python_signed_whole_float(double value);

}  // namespace pv::json_writer
