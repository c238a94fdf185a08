/*
 * Checks how transcript segments become subtitle cues, and the test for a sentence end that helps
 * to close them. Segments are broken into timed words, using their word list or, without one, a
 * share of the segment's time by character count. The words are ordered by start and packed into
 * cues until a pause, a sentence end, the text length or the duration closes one. Most cases
 * compare a compact text form of the cues, while the length cases count them.
 */
#include <gtest/gtest.h>

#include "core/transcript/word_timing.h"
#include "core/transcript/word_timing_detail.h"
#include "transcript_test_util.h"

namespace pv {
namespace {

using testing::describe_words;
using word_timing::build_smart_subtitle_segments;

std::string cues_of(const char* segments) {
  return describe_words(build_smart_subtitle_segments(Json::parse(segments)));
}

// Entries that are not objects are skipped without an error. A segment with blank text yields no
// cue even when it carries a word list.
TEST(SubtitleCuesTest, NothingToShow) {
  EXPECT_EQ(build_smart_subtitle_segments(Json()), Json::array());
  EXPECT_EQ(cues_of("[]"), "");
  EXPECT_EQ(cues_of(R"([1, "a", null])"), "");
  EXPECT_EQ(cues_of(R"([{"text": " ", "start": 0, "end": 1, "words": [{"word": "x"}]}, {"start": 1}])"), "");
}

TEST(SubtitleCuesTest, CuesCloseAtPausesSentenceEndsAndLimits) {
  const std::string x41(41, 'x');
  const std::string x42(42, 'x');
  const std::string y42(42, 'y');
  struct Case {
    const char* name;
    std::string segments;
    const char* expected;
  };
  // Without a word list, time follows the letters: "Hello world." holds 11 of 25 characters, so it
  // ends at 11 / 25 * 3 = 1.32, and "Dr." gets 3 of 8. In the overlap case "one" and "two" take
  // 0-1 and 1-2, so "three" at 0.5 sorts between them. Pauses are compared without a tolerance,
  // which is why 0.25 s splits when its operands are exact in binary and 0.35 - 0.1 does not.
  const Case cases[] = {
      {"sentence end after even spreading", R"([{"text": "Hello world. How are you today", "start": 0, "end": 3}])",
       "Hello world.[0.0,1.32] How are you today[1.32,3.0]"},
      {"a pause of exactly 0.25 s opens a cue",
       R"([{"text": "a b", "start": 0.5, "end": 1.5, "words": [{"word": "a", "start": 0.5, "end": 1.0},
           {"word": "b", "start": 1.25, "end": 1.5}]}])",
       "a[0.5,1.0] b[1.25,1.5]"},
      {"0.35 - 0.1 is just under 0.25 in double precision",
       R"([{"text": "a b", "start": 0, "end": 0.6, "words": [{"word": "a", "start": 0, "end": 0.1},
           {"word": "b", "start": 0.35, "end": 0.6}]}])",
       "a b[0.0,0.6]"},
      {"84 code points stay in one cue", R"([{"text": ")" + x41 + " " + y42 + R"(", "start": 0, "end": 1}])", nullptr},
      {"85 code points close the cue before the word",
       R"([{"text": ")" + x42 + " " + y42 + R"(", "start": 0, "end": 1}])", nullptr},
      {"a duration of exactly 7 s stays",
       R"([{"text": "a b", "start": 0, "end": 8, "words": [{"word": "a", "start": 0, "end": 3},
           {"word": "b", "start": 3, "end": 7}]}])",
       "a b[0.0,7.0]"},
      {"longer than 7 s closes",
       R"([{"text": "a b", "start": 0, "end": 8, "words": [{"word": "a", "start": 0, "end": 3},
           {"word": "b", "start": 3, "end": 7.001}]}])",
       "a[0.0,3.0] b[3.0,7.001]"},
      {"one word longer than the limits forms its own cue",
       R"([{"text": "long", "start": 0, "end": 10}, {"text": "next", "start": 10, "end": 11}])",
       "long[0.0,10.0] next[10.0,11.0]"},
      {"no exception for abbreviations", R"([{"text": "Dr. Smith", "start": 0, "end": 1}])",
       "Dr.[0.0,0.375] Smith[0.375,1.0]"},
      {"overlapping segments interleave by start; negative gaps close nothing",
       R"([{"text": "one two", "start": 0, "end": 2}, {"text": "three", "start": 0.5, "end": 1.5}])",
       "one three two[0.0,2.0]"},
      {"equal starts keep segment order",
       R"([{"text": "x", "start": 1, "end": 2}, {"text": "y", "start": 1, "end": 2}])", "x y[1.0,2.0]"},
      {"missing, unreadable or reversed end gives a zero-length segment",
       R"([{"text": "a b", "start": 4}, {"text": "c", "start": 5, "end": "x"}, {"text": "d", "start": 6, "end": 1}])",
       "a b[4.0,4.0] c[5.0,5.0] d[6.0,6.0]"},
  };
  for (const Case& c : cases) {
    const Json cues = build_smart_subtitle_segments(Json::parse(c.segments));
    // A null expectation marks the two length cases, whose long texts are checked by cue count
    // below.
    if (c.expected != nullptr) {
      EXPECT_EQ(describe_words(cues), c.expected) << c.name;
    }
  }
  // Indexes 3 and 4 are the 84 and 85 code point cases, so a case inserted before them must shift
  // these numbers.
  EXPECT_EQ(build_smart_subtitle_segments(Json::parse(cases[3].segments)).size(), 1u);
  EXPECT_EQ(build_smart_subtitle_segments(Json::parse(cases[4].segments)).size(), 2u);
}

// Counted in UTF-8 bytes this text would be 42 * 2 + 1 + 41 * 2 = 167 long and would be split.
TEST(SubtitleCuesTest, CueShapeAndCodePointLength) {
  // 42 two-byte letters and a space and 41 more: 84 code points, one cue.
  QString text = QString(42, QChar(0x00E9)) + " " + QString(41, QChar(0x00E8));
  Json segments = Json::array({Json{{"text", text}, {"start", 0.0}, {"end", 1.0}}});
  const Json cues = build_smart_subtitle_segments(segments);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(QString::fromStdString(cues[0]["text"].get<std::string>()), text);
  EXPECT_EQ(cues[0].size(), 3u);
  // Keys keep insertion order; sorted by name, "end" would come first.
  EXPECT_EQ(cues[0].begin().key(), "text");
}

// Closing quotes, brackets and trailing spaces after the mark are looked past, so "end.)" counts
// while "(yes)" has no mark beneath its bracket. A dot inside a word does not count, and neither
// does the fullwidth full stop U+FF0E.
TEST(SubtitleCuesTest, SentenceEnds) {
  using word_timing::detail::ends_sentence;
  for (const char32_t* yes : {U"Dr.", U"e.g.", U"wait\u2026", U"\u4e8e\u3002", U"\u3002", U"end.)", U"\u201cno.\u201d",
                              U"Really?!", U"done. ", U"ok\uff01\uff09"}) {
    EXPECT_TRUE(ends_sentence(yes));
  }
  for (const char32_t* no : {U"3.5", U"(yes)", U"ok \u00bb", U"end\uff0e", U"", U"a.b"}) {
    EXPECT_FALSE(ends_sentence(no));
  }
}

}  // namespace
}  // namespace pv
