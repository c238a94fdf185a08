// Preparation and segment planning of a 2-hour recording. The converter's
// time (ffmpeg decoding a compressed 2-hour file) is reported on its own;
// everything else is our own work: inspection, signature, cut points, the
// plan with its segment files, normalising and merging 1,500 results.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "core/audio/wav_writer.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"
#include "core/media/wav_reader.h"
#include "platform/process.h"

namespace {

using namespace pv;
namespace seg = pv::audio_file_segments;

constexpr int RATE = 16000;
// In seconds and 64 bits wide, so every product built from it is too: 7200 * 16000 gives
// 115,200,000 frames, or 230,400,000 bytes of 16-bit mono.
constexpr std::int64_t TWO_HOURS = 2 * 3600;

// Owns the folder the two files lie in, so wav and opus are valid only as long as dir lives. The
// pointer lets the struct be moved out of the function that fills it.
struct Recording {
  std::unique_ptr<QTemporaryDir> dir;
  QString wav;   // prepared 16 kHz mono
  QString opus;  // compressed, for the converter
};

// Speech-like material: bursts of tone and noise with short quiet gaps.
QByteArray two_hours_of_audio() {
  // Left uninitialised because the loop below writes every sample.
  QByteArray bytes(TWO_HOURS * RATE * 2, Qt::Uninitialized);
  auto* out = reinterpret_cast<std::int16_t*>(bytes.data());
  // A fixed start value and wrapping unsigned arithmetic give the same audio on every run, so
  // timings stay comparable.
  std::uint32_t seed = 1;
  for (std::int64_t i = 0; i < TWO_HOURS * RATE; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Stretches of 4800 frames are 0.3 s at 16 kHz, and the first of every seven is quiet: 0 to
    // 0.3 s, 2.1 to 2.4 s and so on.
    const bool gap = (i / 4800) % 7 == 0;
    // The shift keeps the top 12 bits, 0 to 4095, so noise runs from -2048 to 2047.
    const int noise = static_cast<int>(seed >> 20) - 2048;
    // Loud samples lie between -11192 and 11188 and so fit 16 bits; quiet ones stay within -32 to
    // 31. The tone changes sign every 20 samples, a 400 Hz square wave.
    out[i] = static_cast<std::int16_t>(gap ? noise / 64 : noise * 4 + ((i / 20) % 2 ? 3000 : -3000));
  }
  return bytes;
}

// Built on the first call and then shared. The benchmarks call it before their timed loop, so
// generating and encoding the audio never counts, whichever of them runs first.
const Recording& recording() {
  static const Recording r = [] {
    Recording made;
    made.dir = std::make_unique<QTemporaryDir>();
    // The scratch folder lives in the local data folder: keep it in here.
    ::setenv("LOCALAPPDATA", made.dir->path().toUtf8().constData(), 1);
    made.wav = QDir(made.dir->path()).filePath("two-hours.wav");
    WavWriter writer(made.wav, 1, 2, RATE);
    writer.write_frames(two_hours_of_audio());
    // Closed before ffmpeg is given the file, so that it reads a finished WAV.
    writer.close();
    made.opus = QDir(made.dir->path()).filePath("two-hours.ogg");
    ChildProcess encode;
    encode.start({"ffmpeg", "-y", "-v", "error", "-i", made.wav, "-c:a", "libopus", "-b:a", "24k", made.opus});
    encode.wait_for(-1);
    return made;
  }();
  return r;
}

void BM_ConverterTwoHours(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    const auto prepared = audio_file_support::prepare_audio_file_for_whisper(r.opus);
    // Removing the prepared file is not conversion work and stays out of the time.
    state.PauseTiming();
    audio_file_support::cleanup_prepared_audio(prepared);
    state.ResumeTiming();
  }
}
// One iteration, because otherwise the library would repeat the long decode until its minimum time
// is reached.
BENCHMARK(BM_ConverterTwoHours)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InspectAndSign(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    benchmark::DoNotOptimize(seg::_inspect_prepared_wav(r.wav));
    benchmark::DoNotOptimize(seg::_prepared_audio_signature(r.wav));
  }
}
BENCHMARK(BM_InspectAndSign)->Unit(benchmark::kMillisecond);

void BM_CutPointsTwoHours(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    WavReader reader(r.wav);
    // Asks for 59 cuts, one near every second minute from 120 s to 7080 s; the start and the end
    // of the recording need none. The reader is opened in each iteration, so opening counts too.
    for (int k = 1; k < 60; ++k) benchmark::DoNotOptimize(seg::_quietest_cut_frame(reader, RATE, k * 120LL * RATE));
  }
}
BENCHMARK(BM_CutPointsTwoHours)->Unit(benchmark::kMillisecond);

void BM_PlanTwoHours(benchmark::State& state) {
  const Recording& r = recording();
  for (auto _ : state) {
    const Json plan = seg::build_audio_segment_plan(r.wav);
    state.PauseTiming();
    // Each pass writes its own segment files; they are removed untimed so that they do not pile up
    // on disk.
    seg::cleanup_audio_segment_plan(plan);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlanTwoHours)->Unit(benchmark::kMillisecond);

// 1,500 segment results of 3 recognised segments with timed words each.
Json segment_payloads() {
  Json payloads = Json::array();
  for (int i = 0; i < 1500; ++i) {
    Json segments = Json::array();
    for (int s = 0; s < 3; ++s) {
      Json words = Json::array();
      // Words are 0.15 s apart and 0.1 s long, so the eighth ends 1.15 s into its segment, before
      // the segment's own end at 1.4 s.
      for (int w = 0; w < 8; ++w)
        words.push_back(Json{{"text", "word"}, {"start", s * 1.5 + w * 0.15}, {"end", s * 1.5 + w * 0.15 + 0.1}});
      segments.push_back(Json{{"text", "this is sentence " + std::to_string(s) + " of " + std::to_string(i)},
                              {"start", s * 1.5},
                              {"end", s * 1.5 + 1.4},
                              {"words", std::move(words)}});
    }
    payloads.push_back(Json{{"text", "ignored"}, {"language", "en"}, {"segments", std::move(segments)}});
  }
  return payloads;
}

void BM_NormaliseAndMerge1500(benchmark::State& state) {
  const Json payloads = segment_payloads();
  for (auto _ : state) {
    Json results = Json::array();
    for (int i = 0; i < 1500; ++i) {
      const double start = i * 4.0;
      // Each piece owns 4 s and reaches 0.75 s beyond on both sides: piece 1 owns 4 to 8 and
      // covers 3.25 to 8.75, which overlaps piece 2 by 1.5 s. Piece 0 would start at -0.75 and is
      // held at 0.
      const Json segment{{"index", i},
                         {"start_seconds", std::max(0.0, start - 0.75)},
                         {"end_seconds", start + 4.75},
                         {"owned_start_seconds", start},
                         {"owned_end_seconds", start + 4.0}};
      // The loop must not run past the number of payloads, since indexing a const array does not
      // check the bound.
      results.push_back(seg::normalize_audio_segment_result(payloads[static_cast<size_t>(i)], segment));
    }
    // 1,500 owned stretches of 4 s make the 6000 s passed as the total length.
    benchmark::DoNotOptimize(seg::merge_audio_segment_results(results, 6000.0));
  }
}
BENCHMARK(BM_NormaliseAndMerge1500)->Unit(benchmark::kMillisecond);

}  // namespace
