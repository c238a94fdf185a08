// Our own overhead around recognition, against stand-ins that answer at once:
//  - one 10 s dictation from the end of its capture (the WAV settled) to
//    text_recognized: queue, worker, request built and sent to the
//    recognition-server stand-in, answer normalised, glossary applied;
//  - the voice activity pass plus the speech-only WAV of one hour of audio
//    with the stand-in engine library, reported as a real-time factor and as
//    the peak resident memory the pass adds (Linux only).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/audio/wav_writer.h"
#include "core/engine/audio_engine.h"
#include "core/engine/silero_vad.h"
#include "core/history/history_media.h"
#include "stand_in_engine.h"

namespace {

using namespace pv;

constexpr int RATE = 16000;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "inference_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A private folder for everything the engine writes (data, traces, scratch).
const QTemporaryDir& sandbox() {
  static const auto dir = [] {
    auto made = std::make_unique<QTemporaryDir>();
    for (const char* name :
         {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PARLOVANCE_DIAGNOSTICS_DIR"}) {
      ::setenv(name, made->path().toUtf8().constData(), 1);
    }
    return made;
  }();
  return *dir;
}

// Speech-like audio: tone bursts with quiet gaps.
QByteArray speech_like(std::int64_t seconds) {
  QByteArray bytes(seconds * RATE * 2, Qt::Uninitialized);
  auto* out = reinterpret_cast<std::int16_t*>(bytes.data());
  for (std::int64_t i = 0; i < seconds * RATE; ++i) {
    const bool gap = (i / (RATE * 3)) % 4 == 3;  // every fourth 3 s stretch is quiet
    out[i] = gap ? 0 : static_cast<std::int16_t>((i / 18) % 2 ? 6000 : -6000);
  }
  return bytes;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
long long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts a new peak-memory window: the high-water mark drops to the current
// resident size. False when the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_DictationToText(benchmark::State& state) {
  application();
  const QDir root(sandbox().path());
  StandInEngine made = engine_over_stand_in(root);
  AudioEngine& engine = *made.engine;
  const QString model = made.model;
  engine.set_active_glossary_snapshot(
      GlossarySnapshot("g", "Glossary", 1, {{"hello", "Hello"}, {"world", "World"}}, "Acme"));
  if (!engine.set_transcription_model(model)) {
    state.SkipWithError("the recognition-server stand-in did not start");
    return;
  }
  if (!engine.wait_for_server_ready(20)) {
    state.SkipWithError("the recognition-server stand-in is not ready");
    return;
  }

  std::mutex lock;
  std::condition_variable done;
  std::int64_t recognised = 0;
  QObject::connect(
      &engine, &AudioEngine::text_recognized, &engine,
      [&](qint64 id, const QString&) {
        std::lock_guard guard(lock);
        recognised = id;
        done.notify_all();
      },
      Qt::DirectConnection);

  const QByteArray pcm = speech_like(10);
  std::int64_t session = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QString wav = history_media::create_live_capture_wav_path();
    auto writer = std::make_unique<WavWriter>(wav, 1, 2, RATE);
    writer->write_frames(pcm);
    ++session;
    state.ResumeTiming();

    writer->close();
    LiveCapture capture;
    capture.wav_path = wav;
    capture.duration_seconds = 10.0;
    capture.chunk_count = 250;
    capture.source = "ptt";
    engine.enqueue_live_transcription(capture, session);
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return recognised == session; });
    guard.unlock();

    state.PauseTiming();
    history_media::delete_live_capture_wav(wav);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DictationToText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40)->Repetitions(3);

void BM_SpeechOnlyWavOfOneHour(benchmark::State& state) {
  const QDir root(sandbox().path());
  const QString server = QStringLiteral(PV_FAKES_DIR "/vad_server");
  if (silero_vad::silero_vad_model_invalid_reason(server + "/ggml-silero-v6.2.0.bin")) {
    state.SkipWithError("this build checks another voice activity model");
    return;
  }
  const QString source = root.filePath("one-hour.wav");
  {
    WavWriter writer(source, 1, 2, RATE);
    writer.write_frames(speech_like(3600));
    writer.close();
  }
  SileroSpeechDetector detector(server, server + "/ggml-silero-v6.2.0.bin");
  double seconds = 0.0;
  long long peak_kb = -1;
  for (auto _ : state) {
    const bool window = reset_peak_rss();
    const long long before = status_kb("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    const auto result = silero_vad::write_speech_only_wav(source, root.filePath("one-hour-speech.wav"), detector);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double speech_seconds = result.speech_seconds;
    benchmark::DoNotOptimize(speech_seconds);
    const long long high = status_kb("VmHWM");
    if (window && before >= 0 && high >= 0) peak_kb = high - before;
  }
  state.counters["real_time_factor"] = seconds / 3600.0;
  // What the pass itself holds at its peak, over what was resident before.
  if (peak_kb >= 0) state.counters["peak_rss_delta_mb"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(BM_SpeechOnlyWavOfOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
