/*
 * Checks how raw recogniser output becomes timed display words, along with the helpers that join
 * text, read seconds and round times. Extraction groups tokens into units, picks their times from
 * start and end or from onsets, fits them to the segment bounds and rounds them to thousandths.
 * The table feeds raw JSON through that whole path and compares a compact text form, so one
 * expectation can depend on several of these steps. The later tests pin the helpers on their own.
 */
#include "core/transcript/word_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing_detail.h"
#include "transcript_test_util.h"

namespace pv {
namespace {

using testing::describe_words;
using word_timing::extract_timed_words;

// The start and end of a case are the segment bounds; 0 and 0 leave the words without an upper
// limit.
TEST(WordTimingTest, ExtractsDisplayUnitsFromWordsAndTokens) {
  struct Case {
    const char* name;
    const char* raw;
    double start;
    double end;
    const char* expected;
  };
  // A leading space on some piece switches to whitespace mode, where a piece without one continues
  // the unit before it, except CJK after CJK. A piece with several words splits its time evenly by
  // word count, not by letters: " two words" over 1-2 s is cut at 1.5. The same split gives "hi"
  // 0-0.5, and the control token's half is lost. Onsets in t_dtw are hundredths of a second, so
  // 150 means 1.5 s, and they are used only if every entry has a numeric one.
  const Case cases[] = {
      {"sub-word tokens join, punctuation attaches",
       R"([{"text": " Hel", "start": 0, "end": 0.2}, {"text": "lo", "start": 0.2, "end": 0.4},
           {"text": ",", "start": 0.4, "end": 0.5}, {"text": " world", "start": 0.5, "end": 1}])",
       0, 0, "Hello,[0.0,0.5] world[0.5,1.0]"},
      {"whole words, lone comma joins the word before",
       R"([{"word": "Hello", "start": 0, "end": 0.4}, {"word": ",", "start": 0.4, "end": 0.45},
           {"word": "world", "start": 0.5, "end": 1}])",
       0, 0, "Hello,[0.0,0.45] world[0.5,1.0]"},
      {"two words in one piece share its time",
       R"([{"text": " one", "start": 0, "end": 0.3}, {"text": " two words", "start": 1, "end": 2}])", 0, 0,
       "one[0.0,0.3] two[1.0,1.5] words[1.5,2.0]"},
      {"CJK after Latin joins, CJK after CJK stays apart",
       R"([{"text": " ok", "start": 0, "end": 1}, {"text": "你", "start": 1, "end": 2},
           {"text": "好", "start": 2, "end": 3}, {"text": " end", "start": 3, "end": 4}])",
       0, 0, "ok你[0.0,2.0] 好[2.0,3.0] end[3.0,4.0]"},
      {"without spaces every CJK token is a unit",
       R"([{"text": "你", "start": 1, "end": 2}, {"text": "好", "start": 2, "end": 3}])", 0, 0,
       "你[1.0,2.0] 好[2.0,3.0]"},
      {"control tokens skipped, a dropped fragment's time goes to nobody",
       R"([{"text": "<|en|>", "start": 0, "end": 5}, {"text": " hi [_TT_50_]", "start": 0, "end": 1},
           {"text": " x", "start": 1, "end": 2}, 7, {"text": "  "}])",
       0, 0, "hi[0.0,0.5] x[1.0,2.0]"},
      {"a control token inside a longer word stays outside whitespace mode",
       R"([{"word": "a<|x|>", "start": 0, "end": 1}])", 0, 0, "a<|x|>[0.0,1.0]"},
      {"missing start takes the segment start, reversed end gives zero length",
       R"([{"word": "a", "end": 3}, {"word": "b", "start": 4, "end": 3.5}])", 2, 5, "a[2.0,3.0] b[4.0,4.0]"},
      {"negative and unreadable times",
       R"([{"word": "a", "start": -1, "end": "x"}, {"word": "b", "start": "0.5", "end": null}])", 0, 0,
       "a[0.0,0.0] b[0.5,0.5]"},
      {"onsets: next onset, at most one second, last ends at segment end",
       R"([{"word": "a", "start": 0, "end": 0.1, "t_dtw": 150}, {"word": "b", "start": 0.1, "end": 0.2, "t_dtw": 200},
           {"word": "c", "start": 0.2, "end": 0.3, "t_dtw": 400}])",
       0, 4.5, "a[1.5,2.0] b[2.0,3.0] c[4.0,4.5]"},
      {"onsets: last word lasts at most one second", R"([{"word": "a", "start": 0, "end": 0.1, "t_dtw": 150}])", 0, 10,
       "a[1.5,2.5]"},
      {"one entry without onset turns onsets off",
       R"([{"word": "a", "start": 0, "end": 0.1, "t_dtw": 150}, {"word": "b", "start": 0.2, "end": 0.3},
           {"word": "c", "start": 0.4, "end": 0.5, "t_dtw": true}])",
       0, 0, "a[0.0,0.1] b[0.2,0.3] c[0.4,0.5]"},
      {"a lead of 8 s shifts every word onto the segment",
       R"([{"word": "a", "start": 2, "end": 2.5}, {"word": "b", "start": 3, "end": 3.5}])", 10, 14,
       "a[10.0,10.5] b[11.0,11.5]"},
      {"a lead of 0.3 s only raises starts",
       R"([{"word": "a", "start": 9.7, "end": 10.2}, {"word": "b", "start": 10.5, "end": 11}])", 10, 14,
       "a[10.0,10.2] b[10.5,11.0]"},
      {"with onsets any positive lead shifts",
       R"([{"word": "a", "start": 0, "end": 0.4, "t_dtw": 10}, {"word": "b", "start": 0.5, "end": 0.9, "t_dtw": 60}])",
       0.2, 5, "a[0.3,0.8] b[0.8,1.8]"},
      {"past the segment end: zero length at the end",
       R"([{"word": "a", "start": 1, "end": 1.5}, {"word": "b", "start": 3, "end": 4}])", 1, 2,
       "a[1.0,1.5] b[2.0,2.0]"},
      {"bounds 0 and 0: no upper clamp", R"([{"word": "b", "start": 3, "end": 4}])", 0, 0, "b[3.0,4.0]"},
      {"rounding half to even on the exact double",
       R"([{"word": "a", "start": 1.0004, "end": 1.0625}, {"word": "b", "start": 0.0625, "end": 1.0005}])", 0, 0,
       "a[1.0,1.062] b[0.062,1.0]"},
  };
  // The lead is the segment start minus the first word's own start, even when onsets supply the
  // times. In the case with bounds 0.2 and 5 it is 0.2 - 0 = 0.2, so onsets 0.1 and 0.6 become 0.3
  // and 0.8. Without onsets a small lead moves no word: 9.7 is raised to 10.0 and its end stays at
  // 10.2.
  for (const Case& c : cases) {
    EXPECT_EQ(describe_words(extract_timed_words(Json::parse(c.raw), c.start, c.end)), c.expected) << c.name;
  }
  EXPECT_EQ(extract_timed_words(Json(), 1, 2), Json::array());
  EXPECT_EQ(extract_timed_words(Json("text"), 1, 2), Json::array());
}

// Without a leading space the piece stays one unit, so its line break becomes a space and does not
// split it. Extra keys such as "p" are dropped, and integer times come out as doubles.
TEST(WordTimingTest, TimedWordShape) {
  const Json words = extract_timed_words(Json::parse(R"([{"word": "a\nb", "start": 1, "end": 2, "p": 0.9}])"));
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].dump(), R"({"text":"a b","start":1.0,"end":2.0})");
}

// Spaces are decided per pair of neighbours: none before a comma or closing bracket, after an
// opening one, around the apostrophe or between CJK characters. Blank parts vanish without leaving
// a double space.
TEST(WordTimingTest, JoinTextParts) {
  using word_timing::join_text_parts;
  EXPECT_EQ(join_text_parts({"hello", ",", "(", "world", ")"}), "hello, (world)");
  EXPECT_EQ(join_text_parts({QStringLiteral(u"你"), QStringLiteral(u"好")}), QStringLiteral(u"你好"));
  EXPECT_EQ(join_text_parts({"a", "", " \n ", " b\r\nc "}), "a b c");
  EXPECT_EQ(join_text_parts({"l", "'", "homme", QStringLiteral(u"\u00bf"), "si", "?"}),
            QStringLiteral(u"l'homme \u00bfsi?"));
  EXPECT_EQ(join_text_parts({}), "");
}

// Negative numbers become 0, but values that are not finite or not readable take the fallback.
// clean_text treats the number 0 as no text, unlike 3.5.
TEST(WordTimingTest, SecondsAndCleanText) {
  using word_timing::seconds;
  EXPECT_EQ(seconds(Json(-3)), 0.0);
  EXPECT_EQ(seconds(Json(" 2.5 ")), 2.5);
  EXPECT_EQ(seconds(Json("nan"), 4.0), 4.0);
  EXPECT_EQ(seconds(Json("1e999"), 4.0), 4.0);  // overflows: no infinity
  EXPECT_EQ(seconds(Json("\u3000+.5e1")), 5.0);
  EXPECT_EQ(seconds(Json(std::numeric_limits<double>::infinity()), 4.0), 4.0);
  EXPECT_EQ(seconds(Json::array(), 1.5), 1.5);
  EXPECT_EQ(word_timing::clean_text(Json(" a\r\n\t b  ")), "a b");
  EXPECT_EQ(word_timing::clean_text(Json(0)), "");
  EXPECT_EQ(word_timing::clean_text(Json(3.5)), "3.5");
}

// Only a true binary tie goes to the even digit: 0.0625 is exactly 62.5 thousandths and gives
// 0.062. 0.1125 is stored slightly above the tie and rounds up, while 1.0005 is stored slightly
// below and rounds down. Near 2^52 the value must come back untouched, which scaling by 1000 and
// back could not promise.
TEST(TranscriptValuesTest, RoundsToThousandthsHalfToEvenOnTheExactDouble) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {
      {0.0625, 0.062},
      {1.0005, 1.0},
      {1.0004, 1.0},
      {0.0005, 0.001},
      {0.2857142857, 0.286},
      {2.5e-3, 0.003},
      {-0.0004, 0.0},
      {1e20, 1e20},
      {0.1125, 0.113},
      {4503599627370495.5, 4503599627370495.5},
      {123456789.0625, 123456789.062},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcript_values::round3(c.in), c.out) << c.in;
  }
  // -0.0 compares equal to 0.0, so the table above cannot catch a lost sign; this line does.
  EXPECT_FALSE(std::signbit(transcript_values::round3(-0.0001)));
}

}  // namespace
}  // namespace pv
