// A 3-hour transcript (30,000 words in 3,000 segments) through the transcript
// shaping functions.
#include <benchmark/benchmark.h>

#include <QString>

#include "core/transcript/transcription_payload.h"
#include "core/transcript/word_timing.h"

namespace {

// Builds one synthetic transcript as JSON and times cue grouping over it, with and without timed
// words, and segment extraction from a payload. The text comes from a fixed seed, so each run
// measures the same input. Ten words of 0.36 s make a segment of 3.6 s, and 3,000 of those make
// 10,800 s. Each benchmark builds its input before its loop, outside the timing.
constexpr int SEGMENTS = 3000;
constexpr int WORDS_PER_SEGMENT = 10;
constexpr double WORD_SECONDS = 0.36;

const char* const VOCABULARY[] = {
    "the",         "meeting", "starts", "with", "a",     "short", "review",    "of",         "last",   "week's",
    "numbers",     "and",     "then",   "we",   "talk",  "about", "caf\u00e9", "na\u00efve", "plans",  "budget",
    "Stra\u00dfe", "really",  "okay",   "I",    "think", "so",    "because",   "everyone",   "agreed", "yesterday"};

// Normalised segments as payload extraction produces them; with_words adds
// the recogniser's timed words (the usual case), otherwise cue grouping
// spreads each segment's text itself.
pv::Json make_segments(bool with_words) {
  pv::Json segments = pv::Json::array();
  unsigned seed = 12345;
  double t = 0.0;
  for (int s = 0; s < SEGMENTS; ++s) {
    std::string text;
    pv::Json words = pv::Json::array();
    const double start = t;
    for (int w = 0; w < WORDS_PER_SEGMENT; ++w) {
      // Unsigned overflow wraps, which the generator relies on. The choices below take different
      // shifts of the one seed.
      seed = seed * 1103515245u + 12345u;
      std::string word = VOCABULARY[(seed >> 16) % std::size(VOCABULARY)];
      // Only the last word of a segment ends a sentence; a comma can follow the others.
      if (w == WORDS_PER_SEGMENT - 1)
        word += (seed >> 8) % 3 == 0 ? "?" : ".";
      else if ((seed >> 4) % 11 == 0)
        word += ",";
      if (!text.empty()) text += ' ';
      text += word;
      // A pause delays the word's start but not its end: such a word lasts 0.06 s instead of 0.36
      // s, and the next slot does not move.
      const double gap = (seed >> 12) % 13 == 0 ? 0.3 : 0.0;
      words.push_back(pv::Json{{"text", word}, {"start", t + gap}, {"end", t + WORD_SECONDS}});
      t += WORD_SECONDS;
    }
    pv::Json segment = {{"text", text}, {"start", start}, {"end", t}};
    // The words are built either way, so both kinds of input have the same text and segment times.
    if (with_words) segment["words"] = std::move(words);
    segments.push_back(std::move(segment));
  }
  return segments;
}

void BM_CueGroupingWithWords(benchmark::State& state) {
  const pv::Json segments = make_segments(true);
  for (auto _ : state) benchmark::DoNotOptimize(pv::word_timing::build_smart_subtitle_segments(segments));
}
BENCHMARK(BM_CueGroupingWithWords)->Unit(benchmark::kMillisecond);

void BM_CueGroupingSpreadText(benchmark::State& state) {
  const pv::Json segments = make_segments(false);
  for (auto _ : state) benchmark::DoNotOptimize(pv::word_timing::build_smart_subtitle_segments(segments));
}
BENCHMARK(BM_CueGroupingSpreadText)->Unit(benchmark::kMillisecond);

void BM_PayloadSegments(benchmark::State& state) {
  const pv::Json payload = {{"language", "en"}, {"segments", make_segments(true)}};
  for (auto _ : state) benchmark::DoNotOptimize(pv::transcription_payload::extract_transcription_segments(payload));
}
BENCHMARK(BM_PayloadSegments)->Unit(benchmark::kMillisecond);

}  // namespace
