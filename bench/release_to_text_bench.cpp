// From the release of the dictation key to the text written into the
// focused window, through the program's own road: the key's release heard
// by the input manager, the recording controller's stop, the real capture (a
// private PulseAudio server's sine source recorded by the engine), the
// recognition-server stand-in, which answers at once, the hand-off to the UI
// thread, the focus check on a private X server whose active window is the
// paste-target stand-in, and the clipboard writer's paste chord through
// XTest; the dictation is kept in a real history, queued after the write.
// What is measured is the program's own share, split at each hand-over.
//
// The second run loads the machine as a busy desktop does: thousands of idle
// TCP sockets and a few hundred processes. The own share must stay where it
// is; the aim is 5 ms, which the run reports it against. The check of who
// listens on the server's port is also timed alone under both loads, beside
// the scan of every process's open files that it replaced.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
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
#include "platform/process.h"
#include "platform/proc_query.h"
#include "platform/x11_keyboard.h"
#include "loopback_socket.h"
#include "paste_scene.h"
#include "stand_in_engine.h"
#include "sine_microphone.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

// Release to text, what the program itself adds.
constexpr double OWN_SHARE_AIM_MS = 5.0;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Idle loopback connections: `count` sockets in the machine's TCP tables and
// in this process's open files.
class IdleSockets {
 public:
  explicit IdleSockets(int count) {
    if (count <= 0) return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 1024));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    const int listener = bench::loopback_socket(4096, address);
    _fds.push_back(listener);
    for (int i = 0; i + 1 < count; i += 2) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      _fds.push_back(client);
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) break;
      _fds.push_back(accepted);
    }
  }
  ~IdleSockets() {
    for (int fd : _fds) ::close(fd);
  }
  int count() const { return static_cast<int>(_fds.size()); }

 private:
  std::vector<int> _fds;
};

// Sleeping processes.
class IdleProcesses {
 public:
  explicit IdleProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      auto child = std::make_unique<ChildProcess>();
      child->start({"sleep", "600"});
      _children.push_back(std::move(child));
    }
  }
  ~IdleProcesses() {
    for (auto& child : _children) child->stop(1.0);
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> _children;
};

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
bool run_until(const std::function<bool()>& done, int timeout_ms) {
  QTimer tick;  // wakes the loop now and then to look at the clock
  tick.start(50);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double p90(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 9 / 10)];
}

constexpr std::int64_t PRESS_TO_TALK_KEY = 67;

void BM_ReleaseToText(benchmark::State& state) {
  static bench::PasteScene scene("release_to_text_bench");
  if (!scene.error.isEmpty()) {
    state.SkipWithError(scene.error.toStdString().c_str());
    return;
  }
  bench::SineMicrophoneHome home;
  if (!home.ready()) {
    state.SkipWithError(home.failure.c_str());
    return;
  }
  StandInEngine made = engine_over_stand_in(home.root);
  AudioEngine& engine = *made.engine;
  engine.device_id.set(Json("pv_sine"));
  engine.device_name.set("Sine");
  if (!engine.set_transcription_model(made.model) || !engine.wait_for_server_ready(20)) {
    state.SkipWithError("the recognition-server stand-in is not ready");
    return;
  }

  Marks marks;
  AudioEngineRecording engine_port(engine);
  TimedEngine timed_engine(engine_port, marks);
  HistoryService history(std::make_unique<HistoryRepository>(home.root.filePath("history.db")),
                         std::make_unique<HistoryMediaStore>(home.root.filePath("media")));
  HistoryServiceWriter history_port(history);
  TimedHistory timed_history(history_port, marks);

  ClipboardTextWriter writer({}, {}, [&](PasteChord chord) {
    x11_keyboard::send_ctrl_shortcut("v", chord == PasteChord::CtrlShiftV);
    marks.written = Clock::now();
    marks.done = true;
  });
  const std::unique_ptr<FocusProbe> focus = make_x11_focus_probe();
  auto keys = std::make_shared<pv::testing::FakeKeyboardHook>();
  InputManager::Parts parts;
  parts.keyboard = keys;
  parts.mouse_buttons = std::make_shared<pv::testing::FakeMouseButtons>();
  parts.roads = session_roads::Roads{};
  parts.focus = [&] {
    marks.focus_asked = Clock::now();
    const FocusedWindow answer = focus->focused_window();
    marks.focus_answered = Clock::now();
    return answer;
  };
  parts.paste = [&](const QString& text) {
    marks.write_began = Clock::now();
    return writer.write_text(text);
  };
  InputManager input(std::move(parts));
  input.set_hotkeys(Json::array({Json{{"kind", "keyboard"}, {"code", PRESS_TO_TALK_KEY}}}));

  bench::QuietOverlay overlay;
  RecordingControllerOptions options;
  options.audio_engine = &timed_engine;
  options.input_manager = &input;
  options.overlay = &overlay;
  options.history_service = &timed_history;
  options.play_sound = [](const QString&) { return true; };
  RecordingController controller(std::move(options));
  // Wired as the application controller wires them.
  QObject::connect(&input, &InputManager::recording_started, &controller, &RecordingController::on_ptt_started);
  QObject::connect(&input, &InputManager::recording_stopped, &controller, &RecordingController::on_ptt_stopped);
  QObject::connect(
      &engine, &AudioEngine::capture_ready, &engine, [&](qint64 id) { marks.ready = id; }, Qt::DirectConnection);
  QObject::connect(
      &engine, &AudioEngine::live_transcription_duration, &engine,
      [&](qint64, double) { marks.captured = Clock::now(); }, Qt::DirectConnection);
  QObject::connect(
      &engine, &AudioEngine::text_recognized, &engine,
      [&](qint64, const QString&) { marks.recognised = Clock::now(); }, Qt::DirectConnection);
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

  const IdleSockets sockets(static_cast<int>(state.range(0)));
  const IdleProcesses processes(static_cast<int>(state.range(1)));
  std::vector<double> shares, hotkey, stop, recognition, hand_off, focus_check, before_write, write, record;
  auto ms = [](Clock::time_point from, Clock::time_point to) { return ms_between(from, to); };
  for (auto _ : state) {
    const std::int64_t session = controller.current_session_id() + 1;
    keys->press(PRESS_TO_TALK_KEY);
    if (!run_until([&] { return marks.ready == session; }, 10000)) {
      state.SkipWithError("the capture did not start");
      break;
    }
    run_until([] { return false; }, 600);  // a short dictation
    marks.done = marks.queued = false;

    marks.released = Clock::now();
    keys->inject(PRESS_TO_TALK_KEY, false);
    if (!run_until([&] { return marks.done; }, 10000)) {
      state.SkipWithError("no text was written");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(marks.written - marks.released).count());
    // The record follows the write, and the clipboard comes back before the next text.
    run_until([&] { return marks.queued && !writer.restore_pending(); }, 5000);
    shares.push_back(ms(marks.released, marks.written));
    hotkey.push_back(ms(marks.released, marks.stop_asked));
    stop.push_back(ms(marks.stop_asked, marks.captured));
    recognition.push_back(ms(marks.captured, marks.recognised));
    hand_off.push_back(ms(marks.recognised, marks.focus_asked));
    focus_check.push_back(ms(marks.focus_asked, marks.focus_answered));
    before_write.push_back(ms(marks.focus_answered, marks.write_began));
    write.push_back(ms(marks.write_began, marks.written));
    record.push_back(ms(marks.written, marks.record_queued));
  }
  state.counters["own_share_ms"] = median(shares);
  state.counters["own_share_p90_ms"] = p90(shares);
  state.counters["aim_ms"] = OWN_SHARE_AIM_MS;
  state.counters["sockets"] = sockets.count();
  state.counters["processes"] = static_cast<double>(state.range(1));
  std::fprintf(stderr,
               "release to text, %d sockets and %d processes: own share %.1f ms (p90 %.1f; key to stop %.1f, "
               "capture stop %.1f, recognition %.1f, hand-off %.1f, focus check %.1f, to the write %.1f, "
               "write %.1f; record queued %.1f after), aim %.0f ms: %s\n",
               sockets.count(), static_cast<int>(state.range(1)), median(shares), p90(shares), median(hotkey),
               median(stop), median(recognition), median(hand_off), median(focus_check), median(before_write),
               median(write), median(record), OWN_SHARE_AIM_MS,
               median(shares) <= OWN_SHARE_AIM_MS ? "met" : "not met");
  input.shutdown();
}
BENCHMARK(BM_ReleaseToText)
    ->Args({0, 0})
    ->Args({4000, 300})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// Who listens on the port of a recognition-server stand-in: range(2) 0
// reads the port's sockets and the server's own files only, 1 scans every
// process's open files. The idle sockets are this process's, as another
// program's would be.
void BM_PortOwnerCheck(benchmark::State& state) {
  QTemporaryDir folder;
  const QString model = QDir(folder.path()).filePath("model.bin");
  {
    QFile file(model);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(model));
    file.write("m");
  }
  // A port free a moment ago, for the server to take.
  sockaddr_in address{};
  ::close(bench::loopback_socket(0, address));
  const int port = ntohs(address.sin_port);
  ChildProcess server;
  server.start({QStringLiteral(PV_FAKES_DIR "/recognition_server"), "-m", model, "--host", "127.0.0.1", "--port",
                QString::number(port), "-t", "1", "-bs", "5", "-bo", "5"});
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  while (proc_query::port_listeners(server.pid(), port) == proc_query::PortListeners::not_listening) {
    if (Clock::now() > deadline) {
      state.SkipWithError("the stand-in did not listen");
      return;
    }
    QThread::msleep(20);
  }
  const IdleSockets sockets(static_cast<int>(state.range(0)));
  const IdleProcesses processes(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (state.range(2) == 0)
      benchmark::DoNotOptimize(proc_query::port_listeners(server.pid(), port));
    else
      benchmark::DoNotOptimize(proc_query::tcp_socket_owner_pids(port, std::nullopt, true));
  }
  server.stop(2.0);
  state.counters["sockets"] = sockets.count();
  state.counters["processes"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_PortOwnerCheck)
    ->Args({0, 0, 0})
    ->Args({4000, 300, 0})
    ->Args({0, 0, 1})
    ->Args({4000, 300, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
