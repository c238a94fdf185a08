/*
 * Pins the exact results of the history text helpers and the word count functions with tables of
 * input and expected output. Most tests loop over a local Case array and stream the failing input
 * into the message, so a broken row can be told from its neighbours. Tests share no state and can
 * run in any order. Several expectations compare dumped JSON as text, which fixes key order and
 * number formatting as well as the values.
 */
#include "core/history/history_text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "core/common/error.h"
#include "core/history/word_counts.h"

namespace pv::history {
namespace {

// Lone surrogates cannot be written as valid UTF-8, so the tables append those as QChar to the
// QString returned here.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(HistoryTextTest, UtcStampHasTheFixedSortableForm) {
  // The 25 characters are 19 for date and time plus 6 for the offset, which is spelled +00:00
  // rather than Z. With a fixed width and one offset, comparing stamps as strings also orders them
  // by time.
  const QString stamp = _utc_now_iso();
  EXPECT_EQ(stamp.size(), 25);
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)").match(stamp).hasMatch())
      << stamp.toStdString();
  // 9999 ms is 9.999 s, so rounding to the nearest second would give :10 instead of the expected
  // :09.
  const auto when = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours(8) +
                    std::chrono::minutes(5) + std::chrono::milliseconds(9999);
  EXPECT_EQ(_utc_iso(when), "2025-01-31T08:05:09+00:00");  // fraction dropped
}

TEST(HistoryTextTest, CleanText) {
  struct Case {
    Json value;
    QString expected;
  };
  // CRLF and a lone CR both become LF, and trimming covers Unicode spaces such as U+3000 and
  // U+00A0 while inner runs of spaces stay. The number 0 counts as empty like null, yet 5 is
  // turned into text.
  const Case cases[] = {
      {Json("\r\n  a\rb \n"), "a\nb"},
      {Json(), ""},
      {Json(""), ""},
      {Json(0), ""},
      {Json(5), "5"},
      {Json("\u3000inner  space\u00a0"), "inner  space"},
  };
  for (const Case& c : cases) EXPECT_EQ(_clean_text(c.value), c.expected) << c.value.dump();
}

TEST(HistoryTextTest, SearchForm) {
  struct Case {
    QString value;
    QString expected;
  };
  // Folding can lengthen text: ß becomes two letters and the U+FB01 ligature becomes "fi". Lone
  // surrogates must vanish rather than turn into a replacement such as "?", which a search for a
  // question mark would then hit.
  const Case cases[] = {
      {u("Crème Brûlée"), "creme brulee"},
      {"STRASSE", "strasse"},
      {u("Straße"), "strasse"},
      {u("\u0301"), ""},
      {u("\uFB01x"), "fix"},
      {u("\u0345"), u("\u03B9")},    // a combining mark that folds to a letter stays
      {QString(QChar(0xD800)), ""},  // half a surrogate pair is left out
      {u("É") + QChar(0xDC00) + "?", "e?"},
      {u("a🙂"), u("a🙂")},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_history_search(c.value), c.expected) << c.value.toStdString();
  // The two arguments are joined by a newline that is kept even when the second is empty.
  EXPECT_EQ(_search_text(u("Héllo"), ""), "hello\n");
}

TEST(HistoryTextTest, SearchSpansMapBackOntoTheDisplayedText) {
  struct Case {
    QString text;
    QString query;
    std::vector<Span> expected;
  };
  // Spans are half-open [start, end) over the original text, though matching runs on the folded
  // form. In "Straße" both folded letters of ß lead back to index 4, giving {4, 5}; searching "ß"
  // for "s" therefore reports the same span twice. Matches do not overlap, so "aaa" holds "aa"
  // once. A query that folds to nothing finds nothing instead of matching everywhere.
  const Case cases[] = {
      {u("Café au lait"), "CAFE", {{0, 4}}},
      {u("Cafe\u0301 au lait"), "CAFE", {{0, 5}}},  // decomposed accent taken into the span
      {u("Straße"), "ss", {{4, 5}}},
      {u("ß"), "s", {{0, 1}, {0, 1}}},
      {"aaa", "aa", {{0, 2}}},
      {u("a🙂b café"), "cafe", {{4, 8}}},  // offsets count code points, not UTF-16 units
      {"text", "", {}},
      {"text", u("\u0301"), {}},
      {"text", "zz", {}},
      {"", "a", {}},
      {QString("x") + QChar(0xD800) + u("é?"), "e?", {{2, 4}}},  // a lone surrogate still counts one
      {"what?", QString(QChar(0xDBFF)), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history_search_spans(c.text, c.query), c.expected)
        << c.text.toStdString() << " / " << c.query.toStdString();
  // The third argument caps the number of spans: the second match, {2, 4}, is left out.
  EXPECT_EQ(history_search_spans("abab", "ab", 1), (std::vector<Span>{{0, 2}}));
}

TEST(HistoryTextTest, SafeSeconds) {
  struct Case {
    Json value;
    double expected;
  };
  // Whatever is not a finite, non-negative number ends as 0.0, including "1e400", which overflows
  // a double. Results keep three decimals with ties going to even: 0.0625 is exactly 62.5
  // thousandths and becomes 0.062.
  const Case cases[] = {
      {Json("2.5"), 2.5},
      {Json(-3), 0.0},
      {Json(1.23456), 1.235},
      {Json("nan"), 0.0},
      {Json("inf"), 0.0},
      {Json("abc"), 0.0},
      {Json::array({1}), 0.0},
      {Json(), 0.0},
      {Json(" 1e3 "), 1000.0},
      {Json("1e400"), 0.0},
      {Json(true), 1.0},
      {Json(0.0625), 0.062},
      {Json(std::numeric_limits<double>::infinity()), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(_safe_seconds(c.value), c.expected) << c.value.dump();
}

TEST(HistoryTextTest, SafeSegmentsKeepOnlyUsableMaps) {
  const Json input = Json::parse(R"([{"text": "  hi ", "start": "1.0", "end": 0.5}, {"text": ""}, "x",
                                     {"text": "b", "speaker": " A ", "words": []}])");
  const Json segments = _safe_segments(input);
  // An end before its start is raised to the start, here 0.5 to 1.0, and missing times become 0.0.
  // Entries with empty text or of a non-object type are dropped, and an empty words list leaves no
  // key behind.
  EXPECT_EQ(segments.dump(),
            R"([{"start":1.0,"end":1.0,"text":"hi"},{"start":0.0,"end":0.0,"text":"b","speaker":"A"}])");
  EXPECT_EQ(_safe_segments(Json("text")), Json::array());
  EXPECT_EQ(_safe_segments(Json::object({{"text", "x"}})), Json::array());
  EXPECT_EQ(_safe_segments(Json()), Json::array());
  // A bare number throws, unlike the string, object and null above, which give an empty array.
  EXPECT_THROW(_safe_segments(Json(3)), Error);

  const Json timed = _safe_segments(Json::parse(
      R"([{"text": "hello world", "start": 0, "end": 2, "words": [{"word": "hello", "start": 0, "end": 1}]}])"));
  // ASSERT ends the test if the key is absent, so the next line never indexes a missing entry.
  ASSERT_TRUE(timed[0].contains("words"));
  // Only "hello" came with timing, yet "world" must appear too.
  EXPECT_EQ(timed[0]["words"].size(), 2u);  // the words always spell the text
}

TEST(HistoryTextTest, JsonListAndWaveformGuards) {
  for (const char* text : {"", "{}", "not json", "3"}) EXPECT_EQ(_safe_json_list(Json(text)), Json::array()) << text;
  EXPECT_EQ(_safe_json_list(Json("[1, 2]")), Json::parse("[1, 2]"));
  // Values are clamped to 0..1 and rounded to four decimals. Numeric strings count, while null and
  // "x" are removed rather than zeroed, so seven inputs leave five.
  EXPECT_EQ(_safe_waveform(Json(R"([0.5, 1.7, -2, "0.25", null, "x", 0.123456])")).dump(), "[0.5,1.0,0.0,0.25,0.1235]");
}

TEST(HistoryTextTest, RetentionDays) {
  struct Case {
    Json value;
    int expected;
  };
  // Unaccepted day counts such as 14 become 0. Numbers are truncated before the check (7.9 gives
  // 7), but strings must spell an integer, so "7.0" fails.
  const Case cases[] = {{Json(30), 30},
                        {Json("30"), 30},
                        {Json(7.9), 7},
                        {Json(true), 1},
                        {Json(14), 0},
                        {Json(-7), 0},
                        {Json("7.0"), 0},
                        {Json("abc"), 0},
                        {Json(), 0},
                        {Json(" 90 "), 90},
                        {Json(std::numeric_limits<double>::quiet_NaN()), 0}};
  for (const Case& c : cases) EXPECT_EQ(_normalize_retention_days(c.value), c.expected) << c.value.dump();
}

TEST(HistoryTextTest, RoundingIsHalfEvenOnTheExactValue) {
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // the double is just below .675
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  // 37.5 hundredths is an exact tie and goes up to the even 38, whereas 12.5 above goes down to
  // 12.
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(-0.0001, 3), 0.0);
}

TEST(WordCountsTest, StandardizedWords) {
  struct Case {
    Json text;
    QString language;
    double expected;
  };
  // Characters, spaces included, count as a fifth of a word: 11 / 5 = 2.2. Under a Chinese
  // language tag, each Chinese character counts as 1 / 1.5, so four give 2.667; the mixed row is 2
  // / 1.5 + 3 / 5 = 1.933. Without the tag the same four give 4 / 5 = 0.8.
  const Case cases[] = {
      {Json("Hello world"), "", 2.2},
      {Json(""), "", 0.0},
      {Json("   "), "", 0.0},
      {Json(), "", 0.0},
      {Json("你好世界"), "zh", 2.667},
      {Json("你好世界"), "zh-TW", 2.667},
      {Json("你好世界"), "cmn", 2.667},
      {Json("你好世界"), "Chinese", 2.667},
      {Json("你好世界"), "", 0.8},
      {Json("你好世界"), "ja", 0.8},
      {Json("你好 ok"), "Chinese", 1.933},
  };
  for (const Case& c : cases)
    EXPECT_EQ(standardized_word_count(c.text, c.language), c.expected) << c.text.dump() << c.language.toStdString();
}

TEST(WordCountsTest, TranscribedWords) {
  struct Case {
    const char* text;
    QString language;
    std::int64_t expected;
  };
  // Apostrophes and hyphens inside a word keep it whole, while underscores and full stops split
  // it. For Chinese, 4 / 1.5 rounds to 3, but a space between the pairs brings the result to 2, so
  // the gap matters.
  const Case cases[] = {
      {"Hello, world!", "", 2},
      {"don't stop", "", 2},
      {"state-of-the-art", "", 1},
      {"l’homme", "", 1},
      {"foo_bar", "", 2},
      {"3.14", "", 2},
      {"rock 'n' roll", "", 3},
      {"—", "", 0},
      {"   ", "", 0},
      {"end-", "", 1},
      {"你好世界", "zh-TW", 3},
      {"你好 世界", "zh", 2},
      {"你好世界", "", 1},
      {"こんにちは", "ja", 1},
      {"好", "zh", 1},
      {"a", "zh", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transcribed_word_count(Json(c.text), c.language), c.expected)
        << c.text << " " << c.language.toStdString();
}

TEST(WordCountsTest, TimeSavedEstimate) {
  struct Case {
    Json text;
    Json duration;
    Json wpm;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Saved time is typing time minus duration, floored at zero: 2.2 / 52 * 60 - 1 = 1.538 s. A null
  // or unparsable speed gives the same result as 52, but zero, negative and NaN speeds yield no
  // saving. An invalid or non-positive duration also gives zero, not the full typing time.
  const Case cases[] = {
      {Json("Hello world"), Json(1.0), Json(52.0),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":1.538})"},
      {Json("Hello world"), Json(1.0), Json(40.0),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":2.3})"},
      {Json("Hello world"), Json(1.0), Json("40"),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":2.3})"},
      {Json("Hello world"), Json(1.0), Json(),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":1.538})"},
      {Json("Hello world"), Json(1.0), Json("fast"),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":1.538})"},
      {Json("Hello world"), Json(0), Json(52.0),
       R"({"standardized_words":2.2,"duration_seconds":0.0,"saved_seconds":0.0})"},
      {Json(""), Json(5.0), Json(52.0), R"({"standardized_words":0.0,"duration_seconds":5.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json(10.0), Json(52.0),
       R"({"standardized_words":2.2,"duration_seconds":10.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json(1.0), Json(0),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json(1.0), Json(-5),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json(1.0), Json(nan),
       R"({"standardized_words":2.2,"duration_seconds":1.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json("abc"), Json(52.0),
       R"({"standardized_words":2.2,"duration_seconds":0.0,"saved_seconds":0.0})"},
      {Json("Hello world"), Json(-1), Json(52.0),
       R"({"standardized_words":2.2,"duration_seconds":0.0,"saved_seconds":0.0})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(estimate_time_saved(c.text, c.duration, "", c.wpm).dump(), c.expected)
        << c.duration.dump() << c.wpm.dump();
}

}  // namespace
}  // namespace pv::history
