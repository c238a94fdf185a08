#pragma once
// The program's dictation road for the benchmarks, from the key's press to
// the paste: the input manager over a stand-in keyboard, the recording
// controller, the engine given, the focus check and the clipboard writer's
// chord on the private X server of a PasteScene, a real history. Each
// hand-over is timed.
#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/audio_engine.h"
#include "core/history/history_media_store.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/input/clipboard_text_writer.h"
#include "core/input/focused_window.h"
#include "core/input/input_manager.h"
#include "core/recording/audio_engine_recording.h"
#include "core/recording/recording_controller.h"
#include "fakes/fake_keyboard_hook.h"
#include "platform/x11_keyboard.h"
#include "paste_scene.h"

namespace pv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The seams where the road is timed: each forwards to the real part.
struct Marks {
  Clock::time_point released, stop_asked, captured, recognised, focus_asked, focus_answered, write_began, written,
      record_queued;
  std::int64_t ready = 0;
  bool done = false;
  bool queued = false;
};

class TimedEngine : public RecordingEngine {
 public:
  TimedEngine(RecordingEngine& engine, Marks& marks) : _engine(engine), _marks(marks) {}
  bool is_recording() const override { return _engine.is_recording(); }
  void set_recording(bool val, std::int64_t session_id, const QString& source, bool translation_allowed,
                     std::optional<LocalModelCheck> requirement) override {
    if (!val) _marks.stop_asked = Clock::now();
    _engine.set_recording(val, session_id, source, translation_allowed, std::move(requirement));
  }
  void abort_recording() override { _engine.abort_recording(); }
  std::exception_ptr local_runtime_error() const override { return _engine.local_runtime_error(); }
  bool uses_remote_transcription() const override { return _engine.uses_remote_transcription(); }
  QString system_audio_device_id() const override { return _engine.system_audio_device_id(); }
  QString system_audio_device_name() const override { return _engine.system_audio_device_name(); }
  bool report_error(const QString& message) override { return _engine.report_error(message); }

 private:
  RecordingEngine& _engine;
  Marks& _marks;
};

class TimedHistory : public LiveHistoryWriter {
 public:
  TimedHistory(LiveHistoryWriter& writer, Marks& marks) : _writer(writer), _marks(marks) {}
  bool record_transcription_async(const Json& payload, int retention_days, Callback callback) override {
    _marks.record_queued = Clock::now();
    _marks.queued = true;
    return _writer.record_transcription_async(payload, retention_days, std::move(callback));
  }
  bool record_usage_saving_async(const Json& payload, Callback callback) override {
    return _writer.record_usage_saving_async(payload, std::move(callback));
  }
  bool record_delivery_async(const QString& item_id, bool typed, const QString& reason) override {
    return _writer.record_delivery_async(item_id, typed, reason);
  }

 private:
  LiveHistoryWriter& _writer;
  Marks& _marks;
};

// Runs the event loop until done(), as the program's UI thread does.
inline bool run_until(const std::function<bool()>& done, int timeout_ms) {
  QTimer tick;  // wakes the loop now and then to look at the clock
  tick.start(50);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double p90(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 9 / 10)];
}

constexpr std::int64_t PRESS_TO_TALK_KEY = 67;

// The program's road from the key to the paste over an engine, wired as the
// application controller wires it, each hand-over timed.
class Road {
 public:
  Road(AudioEngine& engine, const QDir& root)
      : _engine_port(engine),
        _timed_engine(_engine_port, marks),
        _history(std::make_unique<HistoryRepository>(root.filePath("history.db")),
                 std::make_unique<HistoryMediaStore>(root.filePath("media"))),
        _history_port(_history),
        _timed_history(_history_port, marks),
        _writer({}, {},
                [this](PasteChord chord) {
                  x11_keyboard::send_ctrl_shortcut("v", chord == PasteChord::CtrlShiftV);
                  marks.written = Clock::now();
                  marks.done = true;
                }),
        _focus(make_x11_focus_probe()),
        _keys(std::make_shared<pv::testing::FakeKeyboardHook>()) {
    InputManager::Parts parts;
    parts.keyboard = _keys;
    parts.mouse_buttons = std::make_shared<pv::testing::FakeMouseButtons>();
    parts.roads = session_roads::Roads{};
    parts.focus = [this] {
      marks.focus_asked = Clock::now();
      const FocusedWindow answer = _focus->focused_window();
      marks.focus_answered = Clock::now();
      return answer;
    };
    parts.paste = [this](const QString& text) {
      marks.write_began = Clock::now();
      text_written = text;
      return _writer.write_text(text);
    };
    _input = std::make_unique<InputManager>(std::move(parts));
    _input->set_hotkeys(Json::array({Json{{"kind", "keyboard"}, {"code", PRESS_TO_TALK_KEY}}}));

    RecordingControllerOptions options;
    options.audio_engine = &_timed_engine;
    options.input_manager = _input.get();
    options.overlay = &_overlay;
    options.history_service = &_timed_history;
    options.play_sound = [](const QString&) { return true; };
    // The program's timers: what it does some seconds after a dictation
    // (the heap handed back, the typing road let go) comes then, not
    // inside the next dictation's road.
    options.defer = [this](int delay_ms, std::function<void()> callback) {
      QTimer::singleShot(delay_ms, _controller.get(), std::move(callback));
    };
    _controller = std::make_unique<RecordingController>(std::move(options));
    RecordingController& controller = *_controller;
    QObject::connect(_input.get(), &InputManager::recording_started, &controller,
                     &RecordingController::on_ptt_started);
    QObject::connect(_input.get(), &InputManager::recording_stopped, &controller,
                     &RecordingController::on_ptt_stopped);
    QObject::connect(
        &engine, &AudioEngine::capture_ready, &engine, [this](qint64 id) { marks.ready = id; }, Qt::DirectConnection);
    QObject::connect(
        &engine, &AudioEngine::live_transcription_duration, &engine,
        [this](qint64, double) { marks.captured = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(
        &engine, &AudioEngine::text_recognized, &engine,
        [this](qint64, const QString&) { marks.recognised = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(&engine, &AudioEngine::text_recognized, &controller, &RecordingController::on_text_recognized);
    QObject::connect(&engine, &AudioEngine::capture_ready, &controller, &RecordingController::on_capture_ready);
    QObject::connect(&engine, &AudioEngine::live_history_payload_ready, &controller,
                     &RecordingController::on_live_history_payload_ready);
    QObject::connect(&engine, &AudioEngine::live_transcription_duration, &controller,
                     &RecordingController::on_live_transcription_duration);
    engine.is_live_capture_delivery_abandoned = [&controller](std::int64_t id) {
      return controller.is_live_capture_delivery_abandoned(id);
    };
    engine.start();
  }
  ~Road() { _input->shutdown(); }

  // One dictation: the key pressed, `speak` run while the capture records,
  // the key released, and the wait for the paste; the failure, else empty.
  std::string dictate(const std::function<void()>& speak, int text_timeout_ms) {
    const std::int64_t session = _controller->current_session_id() + 1;
    _keys->press(PRESS_TO_TALK_KEY);
    if (!run_until([&] { return marks.ready == session; }, 10000)) return "the capture did not start";
    speak();
    marks.done = marks.queued = false;
    marks.released = Clock::now();
    _keys->inject(PRESS_TO_TALK_KEY, false);
    if (!run_until([&] { return marks.done; }, text_timeout_ms)) return "no text was written";
    // The record follows the write, and the clipboard comes back before the next text.
    run_until([&] { return marks.queued && !_writer.restore_pending(); }, 5000);
    return {};
  }

  Marks marks;
  QString text_written;

 private:
  AudioEngineRecording _engine_port;
  TimedEngine _timed_engine;
  HistoryService _history;
  HistoryServiceWriter _history_port;
  TimedHistory _timed_history;
  ClipboardTextWriter _writer;
  std::unique_ptr<FocusProbe> _focus;
  std::shared_ptr<pv::testing::FakeKeyboardHook> _keys;
  std::unique_ptr<InputManager> _input;
  QuietOverlay _overlay;
  std::unique_ptr<RecordingController> _controller;
};

}  // namespace pv::bench
