/*
 * Pins down what the JSON readers accept and how they keep values. Generated texts on both sides
 * of the 512-level limit go through parse, try_parse and try_parse_exact, which must agree;
 * accepted ones are also copied and written back. A second test compares how plain and exact
 * reading treat a number too large for 64 bits.
 */
#include "core/common/json.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "support/deep_json.h"

namespace pv {
namespace {

// Two levels give {"a":{"a":1}}; the innermost 1 is a scalar and adds no level.
std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

std::string as_text(const QByteArray& bytes) { return bytes.toStdString(); }

TEST(JsonParse, NestingUpTo512LevelsIsReadAndDeeperIsRefusedLikeMalformedText) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Arrays and objects share one count: 511 arrays inside an object make 512 levels and pass,
  // while 512 inside an object make 513 and fail.
  const Case cases[] = {
      {"512 arrays", as_text(testing::nested_arrays(512)), true},
      {"512 objects", nested_objects(512), true},
      {"511 arrays inside an object", as_text(testing::nested_arrays(511, "k")), true},
      {"513 arrays", as_text(testing::nested_arrays(513)), false},
      {"513 objects", nested_objects(513), false},
      {"512 arrays inside an object", as_text(testing::nested_arrays(512, "k")), false},
      {"100000 arrays", as_text(testing::nested_arrays(testing::HOSTILE_DEPTH)), false},
      {"100000 arrays, never closed", std::string(testing::HOSTILE_DEPTH, '['), false},
      {"100000 objects", nested_objects(testing::HOSTILE_DEPTH), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::try_parse(c.text).has_value(), c.accepted) << c.what;
    EXPECT_EQ(json::try_parse_exact(c.text).has_value(), c.accepted) << c.what;
    if (c.accepted) {
      // What is accepted can be copied and written, which both recurse.
      const Json copy = json::parse(c.text);
      std::string compact = c.text;
      // The compact writer puts out no spaces, so they are dropped from the input before
      // comparing.
      std::erase(compact, ' ');
      EXPECT_EQ(json_writer::dump(copy, json_writer::compact()), compact) << c.what;
    } else {
      try {
        json::parse(c.text);
        // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
        ADD_FAILURE() << c.what << " parsed";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), "invalid_json") << c.what;
      }
    }
  }
}

TEST(JsonParse, ValuesKeepTheirKindsOrderAndExactIntegers) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. Plain reading
  // turns it into a double, while exact reading keeps its digits.
  const std::string text = R"({"b": [1, -2, 2.5, "x", null, true], "a": {"k": 1}, "b": 18446744073709551616})";
  const Json plain = json::parse(text);
  EXPECT_EQ(plain.dump(), R"({"b":1.8446744073709552e+19,"a":{"k":1}})");  // a repeated name keeps its place
  const auto exact = json::try_parse_exact(text);
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(json::is_big_integer((*exact)["b"]));
  EXPECT_EQ(json::big_integer_digits((*exact)["b"]), "18446744073709551616");
  EXPECT_FALSE(json::try_parse("[1] 2").has_value());
  EXPECT_FALSE(json::try_parse("[1e999]").has_value());
  EXPECT_FALSE(json::try_parse("").has_value());
}

}  // namespace
}  // namespace pv
