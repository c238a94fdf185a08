// From a recognised text to the paste chord: the recording controller's
// delivery road with the real focus check, clipboard and XTest chord, on a
// private X server with the paste target stand-in as the active window;
// range(0) 1 also keeps the dictation in a real history, as the program does.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/input/clipboard_text_writer.h"
#include "core/history/history_media_store.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/input/focused_input.h"
#include "core/recording/audio_engine_recording.h"
#include "core/recording/recording_controller.h"
#include "platform/process.h"
#include "platform/x11_keyboard.h"
#include "private_x_server.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

struct QuietOverlay : OverlayView {
  bool active = false;
  void set_active(bool s) override { active = s; }
  bool is_active() const override { return active; }
  void set_loading(bool) override {}
  void update_volume(double) override {}
  bool is_result_locked() const override { return false; }
  void show_result(const QString&, bool, bool, bool) override {}
  void show_choice(const QString&, std::function<void(bool)>, const QString&, const QString&) override {}
  bool retract_result() override { return true; }
  void show_untyped_text(const QString&, const QString&) override {}
  void dismiss_immediately() override {}
};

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

using bench::wait_for;

// The X server, the target and the application object, set up once.
struct Scene {
  ChildProcess xvfb;
  ChildProcess target;
  std::unique_ptr<QApplication> app;
  QString error;

  Scene() {
    if (!bench::start_private_x_server(xvfb)) {
      error = "Xvfb did not start";
      return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "paste_bench";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    target.start({QStringLiteral(PV_FAKES_DIR) + "/paste_target"});
    if (!wait_for([&] { return target.stdout_data().contains("window "); }, 15000)) {
      error = "paste_target did not start";
      return;
    }
    const QByteArray line = target.stdout_data().mid(target.stdout_data().indexOf("window ") + 7).split('\n')[0];
    set_active(static_cast<xcb_window_t>(line.toULongLong()));
  }
  ~Scene() {
    focused_input::stop_focused_input();
    target.stop(2.0);
    app.reset();
    xvfb.stop(2.0);
  }
  static void set_active(xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* atom_name = "_NET_ACTIVE_WINDOW";
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(atom_name)), atom_name), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, reply->atom, XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(reply);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
};

void BM_TextRecognizedToChordSent(benchmark::State& state) {
  static Scene scene;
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
