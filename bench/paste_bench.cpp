// From a recognised text to the paste chord: the recording controller's
// delivery road with the real focus check, clipboard and XTest chord, on a
// private X server with the paste target stand-in as the active window;
// range(0) 1 also keeps the dictation in a real history, as the program does.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <memory>

#include "core/input/clipboard_text_writer.h"
#include "core/history/history_media_store.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/input/focused_input.h"
#include "core/recording/audio_engine_recording.h"
#include "core/recording/recording_controller.h"
#include "platform/x11_keyboard.h"
#include "paste_scene.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

struct IdleEngine : RecordingEngine {
  bool is_recording() const override { return false; }
  void set_recording(bool, std::int64_t, const QString&, bool, std::optional<LocalModelCheck>) override {}
  void abort_recording() override {}
  std::exception_ptr local_runtime_error() const override { return nullptr; }
  bool uses_remote_transcription() const override { return true; }
  QString system_audio_device_id() const override { return {}; }
  QString system_audio_device_name() const override { return {}; }
  bool report_error(const QString&) override { return true; }
};

// The input manager's paste road: focus check, then the clipboard writer.
struct PasteInput : DictationInput {
  ClipboardTextWriter* writer = nullptr;
  bool is_recording() const override { return false; }
  void set_ptt_enabled(bool) override {}
  void set_hotkeys_enabled(bool) override {}
  bool has_focused_editable_input() override { return focused_input::has_focused_editable_input(); }
  bool write_text(const QString& text) override { return writer->write_text(text); }
};

using bench::QuietOverlay;
using bench::wait_for;

void BM_TextRecognizedToChordSent(benchmark::State& state) {
  static bench::PasteScene scene("paste_bench");
  if (!scene.error.isEmpty()) {
    state.SkipWithError(scene.error.toStdString().c_str());
    return;
  }
  Clock::time_point chord_sent;
  ClipboardTextWriter writer({}, {}, [&](PasteChord) {
    x11_keyboard::send_ctrl_shortcut("v");
    chord_sent = Clock::now();
  });
  PasteInput input;
  input.writer = &writer;
  QuietOverlay overlay;
  IdleEngine engine;
  RecordingControllerOptions options;
  options.audio_engine = &engine;
  options.input_manager = &input;
  options.overlay = &overlay;
  QTemporaryDir folder;
  std::unique_ptr<HistoryService> history;
  std::unique_ptr<HistoryServiceWriter> history_writer;
  if (state.range(0) == 1) {
    history = std::make_unique<HistoryService>(
        std::make_unique<HistoryRepository>(QDir(folder.path()).filePath("history.db")),
        std::make_unique<HistoryMediaStore>(QDir(folder.path()).filePath("media")));
    history_writer = std::make_unique<HistoryServiceWriter>(*history);
    options.history_service = history_writer.get();
    options.settings = [] { return AppSettings(); };
  }
  RecordingController controller(std::move(options));

  for (auto _ : state) {
    const std::int64_t id = controller.begin_record_session();
    controller._begin_pending_transcription(id);
    const auto started = Clock::now();
    controller.on_text_recognized(id, QStringLiteral("The quarterly budget review moves to Thursday."));
    state.SetIterationTime(std::chrono::duration<double>(chord_sent - started).count());
    // Let the target paste and the clipboard come back before the next text.
    state.PauseTiming();
    wait_for([&] { return !writer.restore_pending(); }, 5000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TextRecognizedToChordSent)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
