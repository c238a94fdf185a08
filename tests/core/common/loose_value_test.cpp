/*
 * Fixes how loosely typed JSON values are read as text, integers, floats and seconds, and how the
 * text helpers treat Unicode. The readings follow Python's habits for truth, number parsing and
 * whitespace. An unreadable number gives no value, except for seconds, which fall back to zero.
 */
#include "core/common/loose_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common/text_utils.h"

namespace pv {
namespace {

using namespace loose_value;

TEST(LooseValue, EmptinessAndTextForms) {
  for (const Json& v : {Json(), Json(false), Json(0), Json(0u), Json(0.0), Json(""), Json::array(), Json::object(),
                        Json(Json::value_t::discarded)}) {
    EXPECT_TRUE(tests_empty(v)) << v.dump();
    EXPECT_EQ(text_form(v), "") << v.dump();
  }
  // A blank string isn't empty, nor is an array holding only a zero. A big integer counts as
  // non-empty even when its digits are "0".
  for (const Json& v : {Json(" "), Json(-0.5), Json::array({0}), json::big_integer("0")})
    EXPECT_FALSE(tests_empty(v)) << v.dump();
  const Json record = {{"id", " Fr "}, {"none", nullptr}, {"n", 2}};
  EXPECT_EQ(member_text(record, "id"), " Fr ");
  EXPECT_EQ(member_text(record, "n"), "2");
  EXPECT_EQ(member_text(record, "none"), "");
  EXPECT_EQ(member_text(record, "absent"), "");
  // A value that isn't an object gives empty text, the same as an absent or null member.
  EXPECT_EQ(member_text(Json::array({record}), "id"), "");
  EXPECT_EQ(display_text(1.0), "1.0");
  EXPECT_EQ(display_text(true), "True");
  EXPECT_EQ(display_text(-12), "-12");
  EXPECT_EQ(display_text(nullptr), "None");
  EXPECT_EQ(text_form(" a "), " a ");
}

TEST(LooseValue, IntegerAndFloatReadings) {
  struct Case {
    Json value;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
  };
  // A float is cut toward zero (-7.9 gives -7), but text with a fraction or exponent has no
  // integer reading. Surrounding whitespace is skipped, including the control character \x1c.
  // 1e300 and the twenty nines exceed 64 bits, so they read only as floats.
  const Case cases[] = {
      {7, 7, 7.0},
      {true, 1, 1.0},
      {-7.9, -7, -7.9},
      {" +12 ", 12, 12.0},
      {"\x1c-3\t", -3, -3.0},
      {"1.5", std::nullopt, 1.5},
      {" 2e1 ", std::nullopt, 20.0},
      {"0x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {1e300, std::nullopt, 1e300},
      {"99999999999999999999", std::nullopt, 1e20},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integer_reading(c.value), c.integer) << c.value.dump();
    EXPECT_EQ(float_reading(c.value), c.number) << c.value.dump();
  }
  // Converting infinity to an integer is undefined in C++, so it must be refused before any cast.
  EXPECT_FALSE(integer_reading(std::numeric_limits<double>::infinity()));
}

TEST(LooseValue, SecondsAreFiniteAndNeverNegativeNorRounded) {
  const struct {
    Json value;
    double expected;
  } cases[] = {{"12.5", 12.5}, {-3, 0.0},    {"abc", 0.0}, {std::nan(""), 0.0},     {HUGE_VAL, 0.0},
               {Json(), 0.0},  {" 7 ", 7.0}, {true, 1.0},  {Json::array({1}), 0.0}, {12.34567, 12.34567}};
  for (const auto& c : cases) EXPECT_EQ(seconds_reading(c.value), c.expected) << c.value.dump();
}

TEST(LooseValue, IntTextReadingTakesDigitsOfAnyScript) {
  // The ideographic space is trimmed, and the underscore between digits is skipped: minus, 1, _,
  // 0, 3 reads as -103.
  EXPECT_EQ(int_text_reading(QString::fromUtf8("\u3000-\U0001D7CF_0\u0663 ")), -103);  // bold 1, Arabic-Indic 3
  // Too large a number is clamped to the 64-bit maximum here, whereas integer_reading gives no
  // value for the same text.
  EXPECT_EQ(int_text_reading(QString::fromUtf8("99999999999999999999")), std::numeric_limits<std::int64_t>::max());
  // Superscript two is not a decimal digit, and an underscore must stand between two digits.
  for (const char* text : {"\u00b2", "1_", "1 2", "0x1", "", "-"})
    EXPECT_EQ(int_text_reading(QString::fromUtf8(text)), std::nullopt) << text;
}

TEST(TextUtils, WhitespaceSplittingLowerCaseAndCodePointCuts) {
  EXPECT_EQ(text_utils::split_whitespace(QString::fromUtf8("\u00a0a\u3000 b\x1f c ")), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(text_utils::lower(QString::fromUtf8("ÉTÉ")), QString::fromUtf8("été"));
  // Every ASCII character, alone and beside one that is not.
  QString ascii;
  for (char16_t c = 0; c < 0x80; ++c) ascii += QChar(c);
  QString expected = ascii;
  for (QChar& c : expected) c = c.toLower();
  EXPECT_EQ(text_utils::lower(ascii), expected);
  EXPECT_EQ(text_utils::lower(ascii + QString::fromUtf8("Ä")), expected + QString::fromUtf8("ä"));
  // The emoji takes two UTF-16 units, so this string has 4 units but 3 code points. Cutting by
  // units could split the pair; a negative count gives empty text.
  EXPECT_EQ(text_utils::code_point_count(QString::fromUtf8("a😀b")), 3);
  EXPECT_EQ(text_utils::left_code_points(QString::fromUtf8("😀😀x"), 1), QString::fromUtf8("😀"));
  EXPECT_EQ(text_utils::left_code_points("abc", -1), "");
}

TEST(TextUtils, WordCharactersAreTheUnderscoreLettersAndNumbers) {
  // Numbers of any kind count, not just decimal digits: one half and the Roman numeral twelve
  // pass. A combining accent is a mark, so it doesn't.
  for (char32_t cp : {U'_', U'a', U'Z', U'7', U'\u00e9', U'\u00bd', U'\u216b', U'\u0661', U'\u4e00', U'\U0001d7ce'})
    EXPECT_TRUE(text_utils::is_word_char(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {U'-', U' ', U'\u0301', U'\u20ac', U'\u00a0', U'\u200b'})
    EXPECT_FALSE(text_utils::is_word_char(cp)) << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace pv
