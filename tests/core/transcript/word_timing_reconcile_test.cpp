#include <gtest/gtest.h>

#include <limits>

#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"
#include "core/transcript/word_timing_detail.h"
#include "transcript_test_util.h"

namespace pv {
namespace {

using testing::describe_words;
using word_timing::reconcile_timed_words;
namespace tv = transcript_values;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(WordTimingReconcileTest, SpreadsTheSpanOverDisplayUnitsByLength) {
  struct Case {
    QString text;
    double start;
    double end;
    const char* expected;
  };
  const Case cases[] = {
      {"", 0, 1, ""},
      {"Hello world", 1, 2, "Hello[1.0,1.5] world[1.5,2.0]"},
      {"Hi there", 0, 1, "Hi[0.0,0.286] there[0.286,1.0]"},
      {"a bb ccc", 10, 10.7, "a[10.0,10.117] bb[10.117,10.35] ccc[10.35,10.7]"},
      {"one two three", 5, 4, "one[5.0,5.0] two[5.0,5.0] three[5.0,5.0]"},
      {QStringLiteral(u"你好吗"), 0, 0.9, "你[0.0,0.3] 好[0.3,0.6] 吗[0.6,0.9]"},
      {"  spaced \n out ", 0, 2, "spaced[0.0,1.333] out[1.333,2.0]"},
      {"a b", NaN, NaN, "a[0.0,0.0] b[0.0,0.0]"},
      {"a b", -2, 1, "a[0.0,0.5] b[0.5,1.0]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_words(reconcile_timed_words(c.text, c.start, c.end)), c.expected) << c.text.toStdString();
  }
}

TEST(WordTimingReconcileTest, KeepsRecogniserTimingsOnlyWhenTheySpellTheText) {
  struct Case {
    const char* name;
    QString text;
    const char* raw;
    const char* expected;
  };
  const Case cases[] = {
      {"matching words take the text's spelling", "Hello, world!",
       R"([{"word": "hello", "start": 0.1, "end": 0.4}, {"word": "world!", "start": 0.5, "end": 0.9}])",
       "Hello,[0.1,0.4] world![0.5,0.9]"},
      {"same letters, split differently: extracted words unchanged", "New York",
       R"([{"word": "NewYork", "start": 0.1, "end": 0.9}])", "NewYork[0.1,0.9]"},
      {"same letters, pairs differ: extracted words unchanged", "ab cd",
       R"([{"word": "a", "start": 0.1, "end": 0.2}, {"word": "bcd", "start": 0.3, "end": 0.9}])",
       "a[0.1,0.2] bcd[0.3,0.9]"},
      {"one word differs: spread evenly", "Hello there",
       R"([{"word": "Hello", "start": 0.1, "end": 0.4}, {"word": "where", "start": 0.5, "end": 0.9}])",
       "Hello[0.0,0.5] there[0.5,1.0]"},
      {"empty text with words gives nothing", "", R"([{"word": "hi", "start": 0, "end": 1}])", ""},
      {"width and case folding", QStringLiteral(u"STRASSE \uff21"),
       R"([{"word": "straße", "start": 0.2, "end": 0.5}, {"word": "a", "start": 0.6, "end": 0.8}])",
       "STRASSE[0.2,0.5] \xef\xbc\xa1[0.6,0.8]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_words(reconcile_timed_words(c.text, 0, 1, Json::parse(c.raw))), c.expected) << c.name;
  }
}

TEST(WordTimingReconcileTest, DisplayUnitsAndComparisonText) {
  using word_timing::detail::comparison_text;
  using word_timing::detail::display_units;
  EXPECT_EQ(display_units(U"Hello\u4e16\u754c").size(), 7u);
  EXPECT_EQ(display_units(U"\u4f60\u597d world"), (std::vector<std::u32string>{U"\u4f60\u597d", U"world"}));
  EXPECT_EQ(display_units(U" a\tb\n "), (std::vector<std::u32string>{U"a", U"b"}));
  EXPECT_EQ(comparison_text(U"\uff28\uff45\uff4c\uff4c\uff4f, World!  \u00bd \u2014 Stra\u00dfe"),
            U"helloworld1\u20442strasse");
  EXPECT_EQ(comparison_text(U"It's $5 + [x]_y"), U"its$5+xy");
}

TEST(WordTimingReconcileTest, SyllableWeights) {
  struct Case {
    QString text;
    int weight;
  };
  const Case cases[] = {
      {"beautiful", 3},
      {"queue", 1},
      {QStringLiteral(u"na\u00efve"), 2},
      {QStringLiteral(u"Stra\u00dfe"), 2},
      {"xyzzy", 2},
      {"rhythm", 1},
      {"hmm", 1},
      {"2024", 2},
      {"12345", 3},
      {"7", 1},
      {QStringLiteral(u"\u6771\u4eac"), 2},
      {QStringLiteral(u"\u3053\u3093\u306b\u3061\u306f"), 5},
      {QStringLiteral(u"\uc548\ub155"), 2},
      {QStringLiteral(u"\u2014"), 1},
      {"", 1},
      {"HELLO", 2},
      {"bcdfgh", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_timing::syllable_weight(c.text), c.weight) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace pv
