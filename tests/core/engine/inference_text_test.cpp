#include <gtest/gtest.h>

#include "core/engine/audio_engine_inference.h"

namespace pv {
namespace {

using namespace audio_engine_inference;

TEST(InferenceTextTest, MeaningfulTranscriptNeedsALetterOrNumber) {
  struct Case {
    QString text;
    bool meaningful;
  };
  const Case cases[] = {
      {QString(), false},
      {"", false},
      {"   ", false},
      {"\t\n", false},
      {"...", false},
      {"?!", false},
      {QString::fromUtf8("—"), false},
      {QString::fromUtf8("♪ ♪"), false},
      {QString::fromUtf8("\u0301\u0308"), false},
      {QString::fromUtf8("\u200b"), false},
      {"a", true},
      {" 42 ", true},
      {QString::fromUtf8("½"), true},
      {QString::fromUtf8("Ⅻ"), true},
      {QString::fromUtf8("٣"), true},
      {"[Music]", true},
      {"Ok.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_meaningful_transcript(c.text), c.meaningful) << c.text.toStdString();
}

TEST(InferenceTextTest, TextOfAPayloadFallsThroughEmptyKeys) {
  struct Case {
    Json payload;
    QString text;
  };
  const Case cases[] = {
      {Json(nullptr), ""},
      {Json::object(), ""},
      {Json("a string payload"), ""},
      // Inner spaces are folded only where the credit-line cleanup removed something.
      {{{"text", "  Hello   world  "}}, "Hello   world"},
      {{{"text", ""}, {"transcription", "Bonjour"}}, "Bonjour"},
      {{{"text", "   "}, {"transcription", "Fallback"}}, "Fallback"},
      {{{"result", {{"text", "Hi"}}}}, "Hi"},
      {{{"result", {{"result", {{"transcription", "Deep"}}}}}}, "Deep"},
      {{{"result", "Hi"}}, ""},
      {{{"text", 42}}, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_transcription_text(c.payload), c.text) << c.payload.dump();
}

TEST(InferenceTextTest, JoiningSegmentTextsDropsTheOverlap) {
  struct Case {
    QStringList parts;
    QString joined;
  };
  QStringList long_run;
  for (int i = 0; i < 25; ++i) long_run << QString("w%1").arg(i);
  const QString run = long_run.join(' ');
  const Case cases[] = {
      {{}, ""},
      {{"", "   ", "\n"}, ""},
      {{"Hello there how are", "how are you today"}, "Hello there how are you today"},
      {{"It was GOOD.", "good. Then we left"}, "It was GOOD. Then we left"},
      {{"we are here", "here, then"}, "we are here here, then"},
      {{"one two", "one two"}, "one two"},
      {{"one two three", "two"}, "one two three two"},
      {{"a b c", "b c d"}, "a b c d"},
      {{"a  b", "c\nd"}, "a b c d"},
      {{"x", "", "x y"}, "x y"},
      {{QString::fromUtf8("Straße ist"), QString::fromUtf8("STRASSE ist lang")}, QString::fromUtf8("Straße ist lang")},
      // A seam of 25 repeated words is longer than the look-back: kept twice.
      {{run, run}, run + " " + run},
  };
  for (const auto& c : cases) EXPECT_EQ(_join_live_text_parts(c.parts), c.joined) << c.parts.join('|').toStdString();
}

}  // namespace
}  // namespace pv
