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

// Words that already are the reconciled result (as stored ones read again)
// are handed back without rebuilding; every form must give exactly what the
// full reconciliation gives, maps and number types included.
TEST(WordTimingReconcileTest, StoredWordsGiveWhatFullReconciliationGives) {
  struct Case {
    const char* name;
    QString text;
    double start;
    double end;
    Json raw;
    bool as_is;
  };
  const auto words = [](const char* text) { return Json::parse(text); };
  Json invalid_utf8 = Json::array({Json::object()});
  invalid_utf8[0]["text"] = std::string("\xff");
  invalid_utf8[0]["start"] = 0.0;
  invalid_utf8[0]["end"] = 1.0;
  const Case cases[] = {
      {"stored words", "Hello world", 1, 2,
       words(R"([{"text": "Hello", "start": 1.0, "end": 1.5}, {"text": "world", "start": 1.5, "end": 2.0}])"), true},
      {"text cleaned first", "  spaced \n out ", 0, 2,
       words(R"([{"text": "spaced", "start": 0.0, "end": 1.333}, {"text": "out", "start": 1.333, "end": 2.0}])"), true},
      {"segment without length", "a b", 2, 2,
       words(R"([{"text": "a", "start": 2.0, "end": 2.5}, {"text": "b", "start": 2.5, "end": 3.0}])"), true},
      {"unusable and negative bounds", "a b", NaN, -1,
       words(R"([{"text": "a", "start": 0.0, "end": 0.0}, {"text": "b", "start": 0.0, "end": 0.0}])"), true},
      {"case folding outside ASCII", QStringLiteral(u"Stra\u00dfe gro\u00df"), 0, 1,
       words(R"([{"text": "Straße", "start": 0.0, "end": 0.5}, {"text": "groß", "start": 0.5, "end": 1.0}])"), true},
      {"CJK characters", QStringLiteral(u"你好吗"), 0, 0.9,
       words(R"([{"text": "你", "start": 0.0, "end": 0.3}, {"text": "好", "start": 0.3, "end": 0.6},
                 {"text": "吗", "start": 0.6, "end": 0.9}])"),
       true},
      {"whole-number times", "a b", 0, 2,
       words(R"([{"text": "a", "start": 0, "end": 1}, {"text": "b", "start": 1, "end": 2}])"), false},
      {"unrounded time", "a b", 0, 2,
       words(R"([{"text": "a", "start": 0.0, "end": 1.0004}, {"text": "b", "start": 1.0004, "end": 2.0}])"), false},
      {"negative zero", "a", 0, 1, words(R"([{"text": "a", "start": -0.0, "end": 0.5}])"), false},
      {"keys in another order", "a", 0, 1, words(R"([{"start": 0.0, "text": "a", "end": 0.5}])"), false},
      {"onset key", "a b", 0, 2,
       words(R"([{"text": "a", "start": 0.0, "end": 0.5, "t_dtw": 20}, {"text": "b", "start": 1.0, "end": 1.5,
                  "t_dtw": 100}])"),
       false},
      {"word key", "a", 0, 1, words(R"([{"word": "a", "start": 0.0, "end": 0.5}])"), false},
      {"slightly before the segment", "a b", 1, 2,
       words(R"([{"text": "a", "start": 0.8, "end": 1.2}, {"text": "b", "start": 1.2, "end": 2.0}])"), false},
      {"well before the segment", "a b", 1, 2,
       words(R"([{"text": "a", "start": 0.2, "end": 0.4}, {"text": "b", "start": 0.4, "end": 1.0}])"), false},
      {"past the segment", "a b", 0, 1,
       words(R"([{"text": "a", "start": 0.0, "end": 0.5}, {"text": "b", "start": 0.5, "end": 1.5}])"), false},
      {"end before start", "a b", 0, 1,
       words(R"([{"text": "a", "start": 0.5, "end": 0.2}, {"text": "b", "start": 0.5, "end": 1.0}])"), false},
      {"lone punctuation joins the word before", "hello .", 0, 1,
       words(R"([{"text": "hello", "start": 0.0, "end": 0.833}, {"text": ".", "start": 0.833, "end": 1.0}])"), false},
      {"control token", "[_x_] hi", 0, 1,
       words(R"([{"text": "[_x_]", "start": 0.0, "end": 0.7}, {"text": "hi", "start": 0.7, "end": 1.0}])"), false},
      {"joining composes a kana mark", QStringLiteral(u"\u304b \u3099"), 0, 1,
       words(R"([{"text": "\u304b", "start": 0.0, "end": 0.5}, {"text": "\u3099", "start": 0.5, "end": 1.0}])"), false},
      {"other case than the text", "Hello", 0, 1, words(R"([{"text": "hello", "start": 0.0, "end": 1.0}])"), false},
      {"fewer words than units", "a b", 0, 1, words(R"([{"text": "a", "start": 0.0, "end": 0.5}])"), false},
      {"invalid UTF-8", QStringLiteral(u"\ufffd"), 0, 1, invalid_utf8, false},
      {"entry that is no map", "a", 0, 1, words(R"(["a"])"), false},
      {"recogniser words", "Hello, world!", 0, 1,
       words(R"([{"word": "hello", "start": 0.1, "end": 0.4}, {"word": "world!", "start": 0.5, "end": 0.9}])"), false},
      {"recogniser split", "New York", 0, 1, words(R"([{"word": "NewYork", "start": 0.1, "end": 0.9}])"), false},
      {"recogniser misheard", "Hello there", 0, 1,
       words(R"([{"word": "Hello", "start": 0.1, "end": 0.4}, {"word": "where", "start": 0.5, "end": 0.9}])"), false},
      {"width folding", QStringLiteral(u"STRASSE \uff21"), 0, 1,
       words(R"([{"word": "straße", "start": 0.2, "end": 0.5}, {"word": "a", "start": 0.6, "end": 0.8}])"), false},
      {"no words", "Hi there", 0, 1, Json(), false},
      {"no text", "", 0, 1, words(R"([{"text": "hi", "start": 0.0, "end": 1.0}])"), false},
  };
  for (const Case& c : cases) {
    const std::u32string text = tv::from_qstring(c.text);
    const Json full = word_timing::detail::to_json(word_timing::detail::reconcile(text, c.start, c.end, c.raw));
    EXPECT_EQ(word_timing::detail::reconciled_as_is(text, c.start, c.end, c.raw), c.as_is) << c.name;
    EXPECT_EQ(reconcile_timed_words(c.text, c.start, c.end, c.raw).dump(), full.dump()) << c.name;
    EXPECT_EQ(reconcile_timed_words(c.text, c.start, c.end, Json(c.raw)).dump(), full.dump()) << c.name;
    Json typed = Json::array();
    for (const auto& word : word_timing::reconciled_words(c.text, c.start, c.end, c.raw))
      typed.push_back(Json{{"text", word.text.toStdString()}, {"start", word.start}, {"end", word.end}});
    EXPECT_EQ(typed.dump(), full.dump()) << c.name;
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
