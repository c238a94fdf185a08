// Every export format of a 3-hour transcript: about 30,000 words in 3,000
// segments with word timings, as a finished file job hands it over.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QStringList>

#include "core/export/docx_export.h"
#include "core/export/plain_text_export.h"
#include "core/export/subtitle_export.h"
#include "core/export/transcript_export.h"

namespace {

constexpr int SEGMENT_COUNT = 3000;
constexpr int WORDS_IN_SEGMENT = 10;
// 3000 segments of 10 words at 0.36 s make 10,800 s, which is three hours before the pauses are
// added.
constexpr double SECONDS_PER_WORD = 0.36;

// The accented words put multi-byte UTF-8 characters in the text, so the exporters don't see ASCII
// alone.
const QStringList WORDS = QString(
                              "so we looked at the quarterly figures again and honestly the numbers "
                              "were better than expected although shipping costs went up in March "
                              "équipe naïve Straße décision because everyone agreed")
                              .split(' ');

pv::ExportTranscript three_hour_transcript() {
  pv::ExportTranscript t;
  t.source_name = "/home/me/Recordings/board meeting.m4a";
  t.language = "en";
  t.segments = pv::Json::array();
  QStringList all;
  // A fixed seed gives the same words, commas and pauses on each run, so timings stay comparable.
  // It must not be zero: the shifts and xors below would then return zero forever.
  quint32 state = 2463534242u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  double clock = 0.0;
  for (int s = 0; s < SEGMENT_COUNT; ++s) {
    QStringList text;
    pv::Json words = pv::Json::array();
    const double start = clock;
    for (int w = 0; w < WORDS_IN_SEGMENT; ++w) {
      // Each draw advances the shared state, so adding, removing or reordering a next() call
      // changes all the text after it.
      QString word = WORDS[qsizetype(next() % WORDS.size())];
      if (w == WORDS_IN_SEGMENT - 1)
        word += next() % 4 == 0 ? "?" : ".";
      else if (next() % 9 == 0)
        word += ",";
      text << word;
      // Words after the first carry a leading space, so joining a segment's words end to end gives
      // exactly its text. A word fills 90% of its slot: the first runs from 0 to 0.324 s and the
      // second starts at 0.36 s.
      words.push_back({{"word", (w == 0 ? word : " " + word).toStdString()},
                       {"start", clock},
                       {"end", clock + SECONDS_PER_WORD * 0.9}});
      clock += SECONDS_PER_WORD;
    }
    // Added before the segment is stored, so the pause counts into its end: a first segment would
    // end at 5.6 s instead of 3.6 s, and the next starts there.
    if (next() % 7 == 0) clock += 2.0;  // a pause now and then
    t.segments.push_back(
        {{"text", text.join(' ').toStdString()}, {"start", start}, {"end", clock}, {"words", std::move(words)}});
    all << text.join(' ');
  }
  t.text = all.join(' ');
  // The one field that differs from run to run.
  t.exported_at = QDateTime::currentDateTime();
  return t;
}

const pv::ExportTranscript& transcript() {
  // Built on the first call, then shared read-only by all the benchmarks here.
  static const pv::ExportTranscript t = three_hour_transcript();
  return t;
}

void BM_Srt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pv::subtitle_export::build_srt(transcript().segments));
}
BENCHMARK(BM_Srt)->Unit(benchmark::kMillisecond);

void BM_WebVtt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pv::subtitle_export::build_webvtt(transcript().segments));
}
BENCHMARK(BM_WebVtt)->Unit(benchmark::kMillisecond);

void BM_StructuredJson(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pv::transcript_export::build_structured_transcript_json(transcript(), "1.0.0"));
  }
}
BENCHMARK(BM_StructuredJson)->Unit(benchmark::kMillisecond);

void BM_Docx(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pv::docx_export::build_transcript_docx(transcript()));
}
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);

void BM_PlainText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pv::plain_text_export::build_plain_transcript_export(transcript().text, "board meeting.m4a", "English"));
  }
}
BENCHMARK(BM_PlainText)->Unit(benchmark::kMillisecond);

void BM_TimedText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pv::plain_text_export::build_timed_transcript_export(
        transcript().text, transcript().segments, "board meeting.m4a", "English"));
  }
}
BENCHMARK(BM_TimedText)->Unit(benchmark::kMillisecond);

}  // namespace
