/*
 * Holds the JSON writer and its number formatters to Python's output, character for character. The
 * formatters are checked on their own first, then dump is run with the default, compact and
 * indented options, the tests changing single fields of the returned options to reach each
 * variant.
 */
#include "core/common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common/error.h"

namespace pv {
namespace {

TEST(JsonWriter, PythonFloatRepr) {
  struct Case {
    double value;
    const char* expected;
  };
  // Digits are the fewest that read back as the same double, so 0.30000000000000004 needs all 17.
  // Exponents start at 1e16 and below 0.0001, with at least two exponent digits, and negative zero
  // keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {100000.0, "100000.0"},
      {1.5e300, "1.5e+300"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_writer::python_float_repr(c.value), c.expected) << c.value;
}

TEST(JsonWriter, PythonShortAndSignedForms) {
  struct Case {
    double value;
    const char* short_form;
    const char* signed_short;
    const char* signed_whole;
  };
  // The short form keeps six significant digits and drops trailing zeros: 1234567 becomes
  // 1.23457e+06. The whole form rounds ties to the even number, so 12.5 gives +12 and -3.5 gives
  // -4; -0.4 keeps its sign as -0.
  const Case cases[] = {
      {100, "100", "+100", "+100"},
      {12.5, "12.5", "+12.5", "+12"},
      {1234567, "1.23457e+06", "+1.23457e+06", "+1234567"},
      {1500000, "1.5e+06", "+1.5e+06", "+1500000"},
      {0.00001, "1e-05", "+1e-05", "+0"},
      {0, "0", "+0", "+0"},
      {-3.5, "-3.5", "-3.5", "-4"},
      {2.5, "2.5", "+2.5", "+2"},
      {-0.4, "-0.4", "-0.4", "-0"},
      {-4.6, "-4.6", "-4.6", "-5"},
      {199.4, "199.4", "+199.4", "+199"},
      {0.5, "0.5", "+0.5", "+0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_writer::python_short_float(c.value), c.short_form) << c.value;
    EXPECT_EQ(json_writer::python_signed_short_float(c.value), c.signed_short) << c.value;
    EXPECT_EQ(json_writer::python_signed_whole_float(c.value), c.signed_whole) << c.value;
  }
}

TEST(JsonWriter, PythonDefaultSeparatorsAndAsciiEscapes) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({1.0, "é😀\n\"", nullptr, true});
  // The emoji lies above U+FFFF, so its ASCII escape is a surrogate pair. Keys stay in insertion
  // order, b before a.
  EXPECT_EQ(json_writer::dump(j), R"({"b": 1, "a": [1.0, "\u00e9\ud83d\ude00\n\"", null, true]})");
}

TEST(JsonWriter, CompactSortedUtf8AndNan) {
  Json j = Json::object();
  j["z"] = "é";
  j["a"] = std::numeric_limits<double>::quiet_NaN();
  auto o = json_writer::compact();
  o.sort_keys = true;
  o.ensure_ascii = false;
  EXPECT_EQ(json_writer::dump(j, o), "{\"a\":NaN,\"z\":\"é\"}");
  o.allow_nan = false;
  EXPECT_THROW(json_writer::dump(j, o), Error);
}

TEST(JsonWriter, IndentUsesTrimmedItemSeparator) {
  Json j = Json::object();
  j["a"] = Json::array({1, 2});
  auto o = json_writer::python_default();
  // With an indent, the default ", " would leave a space at the end of each line, so the item
  // separator becomes "," while ": " stays.
  o.indent = 2;
  EXPECT_EQ(json_writer::dump(j, o), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace pv
