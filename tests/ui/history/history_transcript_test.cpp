/*
 * Checks how a transcript line turns a playback time into a place in the text, and how that place
 * is drawn. The constructor matches timed words to the displayed text and keeps a character range
 * and a time range for each. A reading query finds the current word and also updates the spoken
 * word, from which the layout derives the highlighted pill. The tests read these internal fields
 * directly, after the call that sets them, and use a pinned font so that widths can be compared.
 */
#include "ui/history/history_transcript.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <limits>

#include "core/transcript/word_timing.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

using Span = HistoryTranscriptLine::WordSpan;
using Reading = HistoryTranscriptLine::ReadingSpan;

Json word(const char* text, double start, double end) { return {{"text", text}, {"start", start}, {"end", end}}; }

// The gap from 0.4 to 0.5 between the words and the end at 0.9, before the recording's 1.0, give
// moments at which no word is spoken.
Json hello_world() {
  return {{"id", "h"},
          {"text", "Hello, world."},
          {"duration_seconds", 1.0},
          {"segments", Json::array({{{"text", "Hello, world."},
                                     {"start", 0.0},
                                     {"end", 0.9},
                                     {"words", Json::array({word("Hello,", 0.0, 0.4), word("world.", 0.5, 0.9)})}}})}};
}

// Two speakers, each label before its words.
Json labelled() {
  // The labels are part of the displayed text but appear in no word list, so the alignment has to
  // step over them.
  return {{"text", "Anna: Hi there Ben: Yes"},
          {"duration_seconds", 2.0},
          {"segments", Json::array({{{"speaker", "Anna"},
                                     {"text", "Hi there"},
                                     {"start", 0.0},
                                     {"end", 0.8},
                                     {"words", Json::array({word("Hi", 0.0, 0.3), word("there", 0.3, 0.8)})}},
                                    {{"speaker", "Ben"},
                                     {"text", "Yes"},
                                     {"start", 1.0},
                                     {"end", 1.4},
                                     {"words", Json::array({word("Yes", 1.0, 1.4)})}}})}};
}

// Ranges are half open and count code points: "Hello," is 0 to 6, with the blank at 6 outside it.
std::vector<std::pair<int, int>> ranges(const HistoryTranscriptLine& line) {
  std::vector<std::pair<int, int>> out;
  for (const Span& span : line._spans) out.emplace_back(span.first, span.last);
  return out;
}

class HistoryTranscriptTest : public testing::WidgetTest {};

TEST_F(HistoryTranscriptTest, ReadingSpanOfTheWorkedExample) {
  HistoryTranscriptLine line(hello_world());
  ASSERT_EQ(line._spans.size(), 2u);
  EXPECT_EQ(line._spans[0].begin, 0.0);
  EXPECT_EQ(line._spans[0].end, 0.4);
  EXPECT_EQ(ranges(line), (std::vector<std::pair<int, int>>{{0, 6}, {7, 13}}));
  struct Case {
    double seconds;
    // The fraction is the share of the word already read. The range runs on to the start of the
    // next word, so "Hello," reads from 0 to 7 with its blank. At 0.2 s the fraction is 0.2 / 0.4
    // = 0.5, and at 0.6 s it is 0.1 / 0.4 = 0.25.
    Reading reading;
    // Index and opacity of the spoken word. It starts at half opacity and is full by 0.1 s into
    // the word; between words and after the last one there is none.
    std::optional<std::pair<int, double>> active;
  } cases[] = {{-0.5, {0.0, 0, 7}, std::nullopt},      {0.0, {0.0, 0, 7}, std::pair{0, 0.5}},
               {0.2, {0.5, 0, 7}, std::pair{0, 1.0}},  {0.45, {1.0, 0, 7}, std::nullopt},
               {0.5, {0.0, 7, 13}, std::pair{1, 0.5}}, {0.6, {0.25, 7, 13}, std::pair{1, 1.0}},
               {2.0, {1.0, 7, 13}, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The query also sets the active word, so it has to run before that field is read.
    const Reading reading = line._reading_span(c.seconds);
    EXPECT_NEAR(reading.fraction, c.reading.fraction, 1e-9);
    EXPECT_EQ(reading.first, c.reading.first);
    EXPECT_EQ(reading.last, c.reading.last);
    ASSERT_EQ(line._active_word.has_value(), c.active.has_value());
    if (c.active) {
      EXPECT_EQ(line._active_word->index, c.active->first);
      EXPECT_NEAR(line._active_word->opacity, c.active->second, 1e-9);
    }
  }
}

TEST_F(HistoryTranscriptTest, SpeakerLabelsStayOutsideTheSpans) {
  const Json record = labelled();
  HistoryTranscriptLine line(record);
  // "Anna: " takes the first six places, so "Hi" starts at 6. "Ben: " fills 15 to 19, and "Yes"
  // starts at 20.
  EXPECT_EQ(ranges(line), (std::vector<std::pair<int, int>>{{6, 8}, {9, 14}, {20, 23}}));
  // At 0.5 s the word is "there". Its reading range stops at its own end, 14, and does not run on
  // to 20, which would colour the next label as read.
  EXPECT_EQ(line._reading_span(0.5).last, 14);
  EXPECT_TRUE(line._activity.empty());
}

TEST_F(HistoryTranscriptTest, AlignmentIsAllOrNothingAndFallsBackToTheWholeRecording) {
  // The segment's own text is deliberately unrelated: the words are matched against the text of
  // the record.
  const auto one_segment = [](const char* text, Json words) {
    return Json{{"text", text},
                {"duration_seconds", 3.0},
                {"segments", Json::array({{{"text", "irrelevant"}, {"start", 0.5}, {"end", 1.0}, {"words", words}}})}};
  };
  struct Case {
    const char* name;
    Json record;
    std::size_t spans;
  } cases[] = {
      {"word not covered", one_segment("Hello big world", Json::array({word("Hello", 0, 1), word("world", 1, 2)})), 3},
      {"text after the last word", one_segment("Hello world again", Json::array({word("Hello", 0, 1)})), 3},
      {"prefix not found",
       Json{{"text", "A: B: hi"},
            {"duration_seconds", 3.0},
            {"segments", Json::array({{{"speaker", "A"}, {"text", ""}}, {{"speaker", "B"}, {"text", "hi"}}})}},
       3},
      {"empty text", Json{{"text", ""}, {"duration_seconds", 3.0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryTranscriptLine line(c.record);
    // One word that cannot be matched drops all the timed words. "Hello big world" then has three
    // estimated spans, not two timed ones with a hole at "big".
    EXPECT_EQ(line._spans.size(), c.spans);
    // The whole-recording estimate spreads from 0 to the duration.
    if (!line._spans.empty()) {
      EXPECT_EQ(line._spans.front().begin, 0.0);
      // The times given to the words end at 2 at the latest, so an end at 3 shows that the
      // estimate was used.
      EXPECT_NEAR(line._spans.back().end, 3.0, 1e-9);
    }
  }
}

TEST_F(HistoryTranscriptTest, TextChoiceDurationAndBackwardWords) {
  Json translated = hello_world();
  // When there is an original text it is displayed in place of the translation. The segments at
  // hand belong to the translation, so they cannot time it.
  translated["original_text"] = "Bonjour tout le monde";
  HistoryTranscriptLine original(translated);
  EXPECT_EQ(original.text, "Bonjour tout le monde");  // no original_segments: spread over the recording
  EXPECT_EQ(original._spans.size(), 4u);
  translated["original_text"] = "Bonjour monde";
  translated["original_segments"] =
      Json::array({{{"text", "Bonjour monde"},
                    {"start", 0.2},
                    {"end", 0.8},
                    {"words", Json::array({word("Bonjour", 0.2, 0.5), word("monde", 0.5, 0.8)})}}});
  HistoryTranscriptLine timed_original(translated);
  EXPECT_EQ(ranges(timed_original), (std::vector<std::pair<int, int>>{{0, 7}, {8, 13}}));
  // A start at 0.2 proves that the original segments were used; the estimate would begin at 0.
  EXPECT_EQ(timed_original._spans[0].begin, 0.2);

  // Missing, zero, negative, infinite and non-numeric lengths all count as 0, so no later step
  // works with an unusable length.
  for (const Json& duration : {Json(), Json(0), Json(-3), Json(std::numeric_limits<double>::infinity()), Json("x")}) {
    Json record = hello_world();
    record["duration_seconds"] = duration;
    EXPECT_EQ(HistoryTranscriptLine(record)._duration, 0.0) << duration.dump();
  }

  const Json backwards = {
      {"text", "a b"},
      {"segments", Json::array({{{"text", "a b"},
                                 {"start", 0.0},
                                 {"end", 2.0},
                                 {"words", Json::array({word("a", 1.0, 0.5), word("b", 0.2, 0.3)})}}})}};
  // Times may not run backwards. "b" is given as 0.2 to 0.3, after a word that starts at 1.0, so
  // both its ends are raised to 1.0.
  HistoryTranscriptLine pushed(backwards);
  ASSERT_EQ(pushed._spans.size(), 2u);
  EXPECT_EQ(pushed._spans[0].begin, 1.0);
  EXPECT_EQ(pushed._spans[1].begin, 1.0);
  EXPECT_EQ(pushed._spans[1].end, 1.0);
  const Reading reading = pushed._reading_span(1.0);
  EXPECT_EQ(reading.first, 2);  // the last of equal starts is chosen
  // A word without length counts as fully read, which avoids dividing zero by zero.
  EXPECT_EQ(reading.fraction, 1.0);
  EXPECT_FALSE(pushed._active_word.has_value());

  // Without a length or segments there is nothing to time the words by. The line stays on its last
  // word, "three" at 8, and counts as read through at any time.
  HistoryTranscriptLine no_length(Json{{"text", "one two three"}});
  for (double seconds : {0.0, 5.0}) {
    const Reading at = no_length._reading_span(seconds);
    EXPECT_EQ(at.first, 8);
    EXPECT_EQ(at.fraction, 1.0);
  }
}

TEST_F(HistoryTranscriptTest, ActivityCurveHoldsTheLineThroughSilence) {
  const Json record = {{"text", "word"}, {"duration_seconds", 3.0}, {"waveform", Json::array({0.5, 0.1, 0.5})}};
  HistoryTranscriptLine line(record);
  // A running count with one entry more than there are bars: a loud bar adds 1 and the quiet one
  // adds nothing, hence the repeated 1.
  EXPECT_EQ(line._activity, (std::vector<double>{0.0, 1.0, 1.0, 2.0}));
  struct Case {
    // Each bar covers one second. Activity at 0.75 s is 0.75 of 2, and over the 3 s length that is
    // 1.125. Between 1 and 2 s the count stands still, so the position stays at 1.5. Times past
    // the end stay at 3.
    double seconds;
    double warped;
  } cases[] = {{0.75, 1.125}, {1.0, 1.5}, {1.5, 1.5}, {2.0, 1.5}, {2.5, 2.25}, {3.0, 3.0}, {4.0, 3.0}};
  // The only word spans the whole recording, so its fraction is the warped time divided by 3.
  for (const Case& c : cases) EXPECT_NEAR(line._reading_span(c.seconds).fraction, c.warped / 3.0, 1e-9) << c.seconds;

  Json quiet = record;
  // Values this low produce no curve, which is the same state as a record without a waveform.
  quiet["waveform"] = Json::array({0.16, 0.1});
  EXPECT_TRUE(HistoryTranscriptLine(quiet)._activity.empty());
  // A speech timeline takes precedence: the same record that gave a curve above gives none when
  // one is passed.
  const SpeechTimeline speech(std::vector<int>(300, 1));
  EXPECT_TRUE(HistoryTranscriptLine(record, &speech)._activity.empty());
}

TEST_F(HistoryTranscriptTest, LayoutCountsCodePointsAndGroupsThePill) {
  QFont font(testing::PINNED_FONT_FAMILY);
  font.setPixelSize(12);
  font.setBold(true);
  // Five words joined by single spaces, the middle one spoken.
  const Json five = {
      {"text", "one two three four five"},
      {"segments", Json::array({{{"text", "one two three four five"},
                                 {"start", 0.0},
                                 {"end", 5.0},
                                 {"words", Json::array({word("one", 0, 1), word("two", 1, 2), word("three", 2, 3),
                                                        word("four", 3, 4), word("five", 4, 5)})}}})}};
  HistoryTranscriptLine line(five);
  // The pill groups the spoken word with up to two neighbours on each side. At "three" that is the
  // whole line; at "one" it reaches only to the right and ends after "three".
  line.layout_at(2.5, font, 600);
  ASSERT_TRUE(line._highlight_bounds.has_value());
  const QFontMetricsF metrics(font);
  EXPECT_NEAR(line._highlight_bounds->left, 0.0, 0.5);
  EXPECT_NEAR(line._highlight_bounds->right, metrics.horizontalAdvance("one two three four five"), 1.0);
  line.layout_at(0.5, font, 600);
  EXPECT_NEAR(line._highlight_bounds->right, metrics.horizontalAdvance("one two three"), 1.0);

  // An emoji counts once as a code point and twice in the layout.
  const Json emoji = {
      {"text", "\xF0\x9F\x98\x80 hi"},
      {"segments", Json::array({{{"text", "\xF0\x9F\x98\x80 hi"},
                                 {"start", 0.0},
                                 {"end", 2.0},
                                 {"words", Json::array({word("\xF0\x9F\x98\x80", 0, 1), word("hi", 1, 2)})}}})}};
  HistoryTranscriptLine smile(emoji);
  EXPECT_EQ(ranges(smile), (std::vector<std::pair<int, int>>{{0, 1}, {2, 4}}));
  smile.layout_at(1.5, font, 600);
  // One entry for each code point plus the end. The emoji takes two UTF-16 units, so the blank
  // after it starts at 2 and everything later is shifted by one.
  EXPECT_EQ(smile._utf16_offsets, (std::vector<int>{0, 2, 3, 4, 5}));
  ASSERT_TRUE(smile._highlight_bounds.has_value());
  // The word edge is kept apart from the pill edge. A layout that used code points as UTF-16
  // positions would place it one character too far left.
  EXPECT_NEAR(smile._highlight_bounds->word_right, metrics.horizontalAdvance(QString::fromUtf8("\xF0\x9F\x98\x80 hi")),
              1.0);
}

TEST_F(HistoryTranscriptTest, PillOnlyWhileAWordIsSpokenAndNeverAcrossALabel) {
  QFont font(testing::PINNED_FONT_FAMILY);
  font.setPixelSize(12);
  font.setBold(true);
  const QFontMetricsF metrics(font);
  // "b" starts and ends at 1.0, so there is no moment during which it is spoken and no pill may
  // appear.
  const Json zero_length = {
      {"text", "a b"},
      {"segments", Json::array({{{"text", "a b"},
                                 {"start", 0.0},
                                 {"end", 2.0},
                                 {"words", Json::array({word("a", 0.0, 1.0), word("b", 1.0, 1.0)})}}})}};
  struct Case {
    const char* name;
    Json record;
    double seconds;
    // Pill edges as the text before them, or no pill.
    std::optional<std::pair<QString, QString>> pill;
    double opacity = 0.0;
  } cases[] = {
      {"before the first word", hello_world(), -0.5, std::nullopt},
      {"first moment of a word", hello_world(), 0.0, std::pair{QString(), QStringLiteral("Hello, world.")}, 0.5},
      {"between two words", hello_world(), 0.45, std::nullopt},
      {"after the last word", hello_world(), 2.0, std::nullopt},
      {"label after the word", labelled(), 0.5, std::pair{QStringLiteral("Anna: "), QStringLiteral("Anna: Hi there")},
       1.0},
      {"label before the word", labelled(), 1.2,
       std::pair{QStringLiteral("Anna: Hi there Ben: "), QStringLiteral("Anna: Hi there Ben: Yes")}, 1.0},
      {"zero-length word", zero_length, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryTranscriptLine line(c.record);
    // The layout call sets the highlight from the time it is given, and clears it when no word is
    // spoken.
    line.layout_at(c.seconds, font, 600);
    ASSERT_EQ(line._highlight_bounds.has_value(), c.pill.has_value());
    if (!c.pill) continue;
    // The expected edges are measured as the width of the text before them. For the first speaker
    // the pill starts after "Anna: " and ends before "Ben:", although fewer than two neighbours
    // remain on that side.
    EXPECT_NEAR(line._highlight_bounds->left, metrics.horizontalAdvance(c.pill->first), 1.0);
    EXPECT_NEAR(line._highlight_bounds->right, metrics.horizontalAdvance(c.pill->second), 1.0);
    EXPECT_NEAR(line._highlight_bounds->opacity, c.opacity, 1e-9);
  }

  // Empty text has no word to place, so the layout answers with zeros and sets no pill.
  HistoryTranscriptLine empty(Json{{"text", ""}, {"duration_seconds", 3.0}});
  const auto laid = empty.layout_at(1.0, font, 600);
  EXPECT_EQ(laid.read_x, 0.0);
  EXPECT_EQ(laid.offset, 0.0);
  EXPECT_FALSE(empty._highlight_bounds.has_value());
}

TEST_F(HistoryTranscriptTest, FadesAreAnEighthOfANarrowLineAndEighteenPixelsOtherwise) {
  // An eighth of the width in whole pixels, up to 18: 143 / 8 gives 17, 144 / 8 gives 18, and 400
  // / 8 would be 50 but stays at 18.
  struct Case {
    int width;
    bool scrolled;
    int fade;
  } cases[] = {{80, false, 10}, {80, true, 10}, {143, false, 17}, {144, false, 18}, {400, true, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    QImage image(c.width, 10, QImage::Format_ARGB32_Premultiplied);
    // Black ground under a white surface colour makes any blended pixel differ from black, so a
    // fade can be measured by counting inwards to the first pure black.
    image.fill(Qt::black);
    QPainter painter(&image);
    history_transcript::paint_transcript_edges(painter, QRectF(0, 0, c.width, 10), c.scrolled, Qt::white);
    painter.end();
    int left = 0;
    while (left < c.width && image.pixelColor(left, 5) != QColor(Qt::black)) ++left;
    int right = 0;
    while (right < c.width && image.pixelColor(c.width - 1 - right, 5) != QColor(Qt::black)) ++right;
    EXPECT_NEAR(right, c.fade, 1);
    // The left edge fades only once text has scrolled out there; an unscrolled line must show its
    // first letters at full strength.
    if (c.scrolled)
      EXPECT_NEAR(left, c.fade, 1);
    else
      EXPECT_EQ(left, 0);
  }
}

TEST_F(HistoryTranscriptTest, ChunkIsRebuiltOnlyWhenItMustBe) {
  QFont font(testing::PINNED_FONT_FAMILY);
  font.setPixelSize(12);
  QString long_text;
  for (int i = 0; i < 3000; ++i) long_text += QStringLiteral("w%1 ").arg(i % 10);
  // 3000 words of three characters with their blanks make 9000 characters at one word a second,
  // far more than a single chunk holds.
  HistoryTranscriptLine line(Json{{"text", long_text.toStdString()}, {"duration_seconds", 3000.0}});
  line.layout_at(0.0, font, 100);
  // The context is the text laid out around the reading position, and it grows with the line: 256
  // at 100 px and 2048 at 3000 px.
  EXPECT_EQ(line._context, 256);
  // The address of the layout object serves as its identity: the same pointer after a call means
  // that nothing was rebuilt.
  const QTextLayout* first = line._layout.get();
  line.layout_at(0.0, font, 100.7);
  EXPECT_EQ(line._layout.get(), first);  // same truncated width
  line.layout_at(0.0, font, 600);
  const QTextLayout* within = line._layout.get();
  line.layout_at(0.0, font, 600.7);
  EXPECT_EQ(line._layout.get(), within);
  // One whole pixel more is a new width and rebuilds the layout, while 600.7 above still counted
  // as 600.
  line.layout_at(0.0, font, 601);
  EXPECT_NE(line._layout.get(), within);
  line.layout_at(0.0, font, 3000);
  EXPECT_EQ(line._context, 2048);
  const QTextLayout* wide = line._layout.get();
  QFont heavier(font);
  heavier.setBold(true);
  // The width is unchanged here; the bold font alone changes the glyph widths and forces a
  // rebuild.
  line.layout_at(0.0, heavier, 3000);
  EXPECT_NE(line._layout.get(), wide);
  // A seek far ahead rebuilds around the reading position in the same call.
  const auto laid = line.layout_at(2500.0, heavier, 3000);
  // 2500 s lies near character 7500. A chunk holds at most 3 * 2048 = 6144 characters, so one that
  // starts at 0 could not reach it.
  EXPECT_GT(line._chunk_start, 0);
  EXPECT_GT(laid.offset, 0.0);
  EXPECT_LE(line._chunk_end - line._chunk_start, 3 * 2048);
}

TEST_F(HistoryTranscriptTest, PaintsReadTextInAccentAndFadesTheEnds) {
  QFont font(testing::PINNED_FONT_FAMILY);
  font.setPixelSize(12);
  font.setBold(true);
  HistoryTranscriptLine line(hello_world());
  QImage image(200, 20, QImage::Format_ARGB32_Premultiplied);
  const QColor surface(Qt::white);
  // Counts pixels of exactly the accent colour. Smoothed glyph edges are mixed colours and are not
  // counted, so the checks compare amounts and expect no fixed number. The image is cleared at
  // each call, while the line object is reused.
  const auto accent_pixels = [&](double seconds) {
    image.fill(surface);
    QPainter painter(&image);
    line.paint(painter, QRectF(0, 0, 200, 20), font, seconds, surface);
    painter.end();
    int count = 0;
    const QColor accent = theme::theme_qcolor("accent");
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 200; ++x)
        if (image.pixelColor(x, y) == accent) ++count;
    return count;
  };
  EXPECT_EQ(accent_pixels(-1.0), 0);
  const int reading = accent_pixels(0.2);
  // Taken after the last word, when the whole text is read, so it must show more accent than the
  // middle of the first word.
  const int done = accent_pixels(2.0);
  EXPECT_GT(reading, 0);
  EXPECT_GT(done, reading);
  // The right fade ends in the surface colour.
  EXPECT_EQ(image.pixelColor(199, 10), surface);
}

}  // namespace
}  // namespace pv
