// From the release of the dictation key to the text written into the
// focused window, with whisper.cpp's whisper-server behind the engine: the
// road of release_to_text_bench, where the server answers at once, here with
// the real recognition in it, as the program starts the server (its threads,
// decoding and voice activity settings) on a model of the catalogue, and
// recorded speech played into the microphone. The time from the release to
// the paste is what a user waits for the text.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/audio_engine.h"
#include "dictation_road.h"
#include "paste_scene.h"
#include "platform/process.h"
#include "sine_microphone.h"

namespace {

using namespace pv;
using namespace pv::bench;
using pv::bench::Clock;

// bench/recognition_speed.sh runs it beside whisper.cpp's own tools; it
// names the pieces in the environment and is skipped without them:
//   PV_BENCH_WHISPER_SERVER  a folder with whisper-server and its libraries
//   PV_BENCH_MODEL           the model, under a catalogue file name
//   PV_BENCH_SPEECH          the WAV file played for each dictation
//   PV_BENCH_THREADS         the server's threads (default: the program's choice)
//   PV_BENCH_ROUNDS          the dictations (default 5)
void BM_ReleaseToTextRealServer(benchmark::State& state) {
  const QString server_dir = qEnvironmentVariable("PV_BENCH_WHISPER_SERVER");
  const QString model = qEnvironmentVariable("PV_BENCH_MODEL");
  const QString speech = qEnvironmentVariable("PV_BENCH_SPEECH");
  if (server_dir.isEmpty() || model.isEmpty() || speech.isEmpty()) {
    state.SkipWithError("PV_BENCH_WHISPER_SERVER, PV_BENCH_MODEL and PV_BENCH_SPEECH name the server, model and speech");
    return;
  }
  static PasteScene scene("release_to_text_bench");
  if (!scene.error.isEmpty()) {
    state.SkipWithError(scene.error.toStdString().c_str());
    return;
  }
  SineMicrophoneHome home;
  if (!home.ready() || !home.sound->add_microphone("pv_speech", "Speech")) {
    state.SkipWithError(home.ready() ? "the sound server has no speech microphone" : home.failure.c_str());
    return;
  }
  // An install's layout: the server's files in program/server beside the
  // voice activity model, the model file in the data folder.
  const QString server = home.root.filePath("program/server");
  home.root.mkpath("program/server");
  for (const QFileInfo& file : QDir(server_dir).entryInfoList(QDir::Files))
    QFile::link(file.absoluteFilePath(), server + "/" + file.fileName());
  QFile::copy(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/data/silero/ggml-silero-v6.2.0.bin"),
              server + "/ggml-silero-v6.2.0.bin");
  const QString installed = home.root.filePath(QFileInfo(model).fileName());
  QFile::link(QFileInfo(model).absoluteFilePath(), installed);
  AudioEngineConfig config;
  config.base_dir = home.root.filePath("program");
  config.runtime_layout.server_dir = server;
  config.runtime_layout.transcription_model_path = installed;
  config.history_enabled = true;  // the settings' default: answers with word timings
  AudioEngine engine(config);
  engine.local_compute_mode.set("cpu");
  if (const int threads = qEnvironmentVariableIntValue("PV_BENCH_THREADS"); threads > 0)
    engine.server_threads.store(threads);
  engine.device_id.set(Json("pv_speech"));
  engine.device_name.set("Speech");
  if (!engine.set_transcription_model(installed) || !engine.wait_for_server_ready(180)) {
    state.SkipWithError("whisper-server did not become ready");
    return;
  }
  Road road(engine, home.root);
  const Marks& marks = road.marks;
  // The speech played whole, then a breath before the key comes up.
  auto speak = [&] {
    ChildProcess player;
    player.start({"paplay", "--device=pv_speech_feed", speech});
    run_until([&] { return player.poll().has_value(); }, 60000);
    run_until([] { return false; }, 300);
  };
  std::vector<double> waits, recognition;
  for (auto _ : state) {
    const std::string failure = road.dictate(speak, 300000);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(marks.written - marks.released).count());
    waits.push_back(ms_between(marks.released, marks.written));
    recognition.push_back(ms_between(marks.captured, marks.recognised));
  }
  const double wait = median(waits);
  state.counters["release_to_text_ms"] = wait;
  state.counters["fastest_ms"] = waits.empty() ? 0.0 : *std::min_element(waits.begin(), waits.end());
  state.counters["recognition_ms"] = median(recognition);
  const int threads =
      engine.started_server_threads() > 0 ? engine.started_server_threads() : engine.server_threads.load();
  state.counters["threads"] = threads;
  state.counters["words"] = static_cast<double>(road.text_written.split(' ', Qt::SkipEmptyParts).size());
  std::fprintf(stderr, "release to text with whisper-server, %d threads: %.0f ms (recognition %.0f ms); text: %s\n",
               threads, wait, median(recognition), qPrintable(road.text_written));
}
// PV_BENCH_ROUNDS dictations (default 5).
const auto* const registered = benchmark::RegisterBenchmark("BM_ReleaseToTextRealServer", BM_ReleaseToTextRealServer)
                                   ->Unit(benchmark::kMillisecond)
                                   ->UseManualTime()
                                   ->Iterations(qEnvironmentVariableIntValue("PV_BENCH_ROUNDS") > 0
                                                    ? qEnvironmentVariableIntValue("PV_BENCH_ROUNDS")
                                                    : 5);

}  // namespace
