#include "core/meeting/pattern.h"

#include <gtest/gtest.h>

#include "core/common/error.h"

namespace pv {
namespace {

using meeting::Pattern;

TEST(Pattern, CountsCodePointsAndSeesOnlyTheWindow) {
  const std::u32string text = U"😀é 12 ab";
  const Pattern digits(UR"(\d+)");
  const auto m = digits.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 3u);  // one code point for the emoji, not two UTF-16 units
  EXPECT_EQ(m->end, 5u);
  // Unicode word characters and boundaries: "é" is a word character.
  EXPECT_TRUE(Pattern(UR"(^\w\b)").match(std::u32string_view(text).substr(1)));
  // A cut window: look-behind and "^" see its ends, not the text around it.
  const Pattern after_digit(UR"((?<!\d)2)");
  EXPECT_FALSE(after_digit.found_in(text));
  EXPECT_TRUE(after_digit.found_in(meeting::window(text, 4, 6)));
  EXPECT_TRUE(Pattern(U"^2").found_in(meeting::window(text, 4, 100)));
  EXPECT_EQ(meeting::window(text, -5, 2), U"😀é");
}

TEST(Pattern, SearchMatchWholeMatchAndAll) {
  const Pattern p(U"a|ab");
  EXPECT_EQ(p.match(U"abc")->end, 1u);  // alternatives left to right
  EXPECT_TRUE(p.full_match(U"ab"));     // a whole match backtracks to the longer one
  EXPECT_FALSE(p.full_match(U"abc"));
  EXPECT_FALSE(p.match(U"cab"));
  EXPECT_EQ(p.search(U"cab")->start, 1u);
  EXPECT_EQ(Pattern(U"\\d").find_all(U"1a22").size(), 3u);
  EXPECT_EQ(Pattern(U"x*").replace_all(U"axb", U"-"), U"-a--b-");
  EXPECT_EQ(Pattern(U"(x)|(y)").search(U"y")->has_group(1), false);
  EXPECT_EQ(meeting::escape_pattern(U"a.b €"), U"a\\.b\\ €");
  EXPECT_THROW(Pattern(U"(unclosed"), Error);
}

}  // namespace
}  // namespace pv
