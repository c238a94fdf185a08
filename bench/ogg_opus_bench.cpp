// Ogg Opus encoding of a 60-minute 16 kHz mono WAV; reports the real-time
// factor (seconds of audio encoded per second of wall time).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <random>

#include "core/cloud/cloud_transcription_service.h"

namespace {

constexpr int RATE = 16000;
// An unset, non-numeric, zero or negative value falls back to 60.
const int MINUTES = qEnvironmentVariableIntValue("PV_BENCH_MINUTES") > 0
                        ? qEnvironmentVariableIntValue("PV_BENCH_MINUTES")
                        : 60;

// Speech-like test audio: a few drifting harmonics with noise and pauses.
void write_wav(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) std::abort();
  // One sample per frame in mono: 60 minutes give 57,600,000 frames, 115,200,000 bytes of data.
  const quint32 frames = RATE * 60 * MINUTES;
  auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  // 36 is what follows the RIFF size field besides the samples: 4 for WAVE, 24 for the format
  // chunk, 8 for the data chunk's head.
  f.write("RIFF" + u32(36 + frames * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(RATE) + u32(RATE * 2) + u16(2) +
          u16(16) + "data" + u32(frames * 2));
  // The fixed seed repeats the same noise in each run.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<qint16> block(RATE);
  // One second per block; frames is a multiple of RATE, so the last block is full.
  for (quint32 start = 0; start < frames; start += RATE) {
    // Seconds 6, 13, 20 and so on carry noise alone.
    const bool pause = (start / RATE) % 7 == 6;
    for (int i = 0; i < RATE; ++i) {
      const double t = static_cast<double>(start + static_cast<quint32>(i)) / RATE;
      const double f0 = 140.0 + 30.0 * std::sin(2 * M_PI * 0.3 * t);
      double v = 0.0;
      if (!pause)
        for (int h = 1; h <= 4; ++h) v += 0.15 / h * std::sin(2 * M_PI * f0 * h * t);
      v += noise(rng);
      // The harmonics peak below 0.32; the clamp keeps rare noise extremes within 16 bits.
      block[static_cast<size_t>(i)] = static_cast<qint16>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<qint64>(block.size() * 2));
  }
}

void BM_EncodeSixtyMinutes(benchmark::State& state) {
  QTemporaryDir dir;
  const QString wav = dir.filePath("meeting.wav");
  const QString ogg = dir.filePath("meeting.ogg");
  // Written before the loop, so making the audio isn't timed.
  write_wav(wav);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pv::cloud_transcription_service::encode_wav_file_as_ogg_opus(wav, ogg, 3600);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Both sums span all iterations: 60 minutes encoded in 30 seconds gives 3600 / 30 = 120.
  const double audio_seconds = 60.0 * MINUTES * static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = audio_seconds / seconds;
  state.counters["ogg_MB"] = static_cast<double>(QFileInfo(ogg).size()) / 1e6;
}
// Fixed at one pass, or the library would choose the count itself.
BENCHMARK(BM_EncodeSixtyMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
