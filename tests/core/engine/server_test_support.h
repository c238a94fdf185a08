#pragma once
// An AudioEngine whose recognition server is the stand-in executable,
// copied into a temporary program folder as "whisper-server", with a
// catalogue model file, a valid voice-activity model and short waits.
#include <QDir>
#include <QFile>
#include <QStringList>
#include <mutex>
#include <vector>

#include "audio_engine_test_access.h"
#include "core/engine/audio_engine.h"
#include "core/engine/silero_vad.h"
#include "core/engine/whisper_server_process.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv::testing {

// Start-up time-out and readiness wait of a start that should succeed:
// generous, since a ready server ends the wait at once and a loaded machine
// can hold a starting child back for seconds.
inline constexpr double SERVER_READY_WAIT = 60;

inline VulkanProbeResult fake_gpu_probe() { return {true, QStringLiteral("available"), QStringLiteral("Test GPU")}; }

// The voice-engine states and user-facing errors in emission order.
class ServerSignalLog {
 public:
  explicit ServerSignalLog(AudioEngine& engine) {
    const auto direct = Qt::DirectConnection;
    QObject::connect(
        &engine, &AudioEngine::voice_engine_state_changed, &engine,
        [this](const QString& state) {
          std::lock_guard guard(_lock);
          _states.push_back(state);
        },
        direct);
    QObject::connect(
        &engine, &AudioEngine::error_occurred, &engine,
        [this](const QString& error) {
          std::lock_guard guard(_lock);
          _errors.push_back(error);
        },
        direct);
    QObject::connect(
        &engine, &AudioEngine::inference_progress, &engine,
        [this](int percent) {
          std::lock_guard guard(_lock);
          _progress.push_back(percent);
        },
        direct);
  }
  QStringList states() const {
    std::lock_guard guard(_lock);
    return QStringList(_states.begin(), _states.end());
  }
  QStringList errors() const {
    std::lock_guard guard(_lock);
    return QStringList(_errors.begin(), _errors.end());
  }
  std::vector<int> progress() const {
    std::lock_guard guard(_lock);
    return _progress;
  }
  void clear() {
    std::lock_guard guard(_lock);
    _states.clear();
    _errors.clear();
    _progress.clear();
  }

 private:
  mutable std::mutex _lock;
  std::vector<QString> _states;
  std::vector<QString> _errors;
  std::vector<int> _progress;
};

class ServerEngineTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    base_dir = path("program");
    server_dir = QDir(base_dir).filePath("server");
    QDir().mkpath(server_dir);
    server_exe = QDir(server_dir).filePath("whisper-server");
    ASSERT_TRUE(QFile::copy(QString(PV_FAKES_DIR) + "/recognition_server", server_exe));
    QFile::setPermissions(server_exe, QFile::permissions(server_exe) | QFileDevice::ExeOwner);
    model_path = write_file("models/ggml-small-q8_0.bin", "model");
    // The generated stand-in model, whose digest this test build accepts.
    vad_path = QDir(server_dir).filePath(silero_vad::SILERO_VAD_FILENAME);
    ASSERT_TRUE(QFile::copy(QString(PV_FAKES_DIR) + "/vad_server/" + silero_vad::SILERO_VAD_FILENAME, vad_path));
    traces = std::make_unique<TraceCapture>();
    make_engine();
  }

  // The engine goes first: its threads may still emit to the log.
  void TearDown() override {
    engine.reset();
    signals_log.reset();
    traces.reset();
    TempEnvTest::TearDown();
  }

  void make_engine() {
    engine.reset();
    signals_log.reset();
    AudioEngineConfig config;
    config.base_dir = base_dir;
    config.runtime_layout.server_dir = server_dir;
    config.runtime_layout.transcription_model_path = model_path;
    engine = std::make_unique<AudioEngine>(config);
    internals(*engine)._server_timings = quick_server_timings(SERVER_READY_WAIT);
    engine->local_compute_mode.set("cpu");
    // A quiet machine unless a test says otherwise: the shared one's load
    // would change the count and waits from run to run.
    const int processors = engine->cpu_cores.load();
    internals(*engine)._machine_load_reader = [processors] {
      return thread_fit::MachineLoad{processors, processors, 1, 1, 0.0};
    };
    signals_log = std::make_unique<ServerSignalLog>(*engine);
  }

  // GPU mode with a detector that finds (or misses) a device.
  void use_gpu(bool available) {
    use_probe(available ? fake_gpu_probe() : VulkanProbeResult{false, QStringLiteral("device_missing"), {}});
  }
  // GPU mode, nothing detected yet, with a detector whose probe answers result.
  void use_probe(const VulkanProbeResult& result) {
    engine->local_compute_mode.set("gpu");
    engine->has_gpu.set(std::nullopt);
    AudioEngine* owner = engine.get();
    auto log = [owner](const QString& event, const Json& fields) {
      internals(*owner)._log_server_lifecycle(event, fields);
    };
    internals(*engine)._gpu_detector = std::make_unique<GpuDetector>(log, [result] { return result; });
  }

  // Behaviour switches of the stand-in (see recognition_server_main.cpp).
  void stand_in(const QString& behaviour, int ready_delay_ms = 0) {
    env.set("PV_FAKE_WHISPER_BEHAVIOR", behaviour);
    env.set("PV_FAKE_WHISPER_READY_DELAY_MS", QString::number(ready_delay_ms));
  }

  // The state is stored before it is traced: wait for both.
  bool wait_state(const QString& state, int timeout_ms = static_cast<int>(1000 * SERVER_READY_WAIT)) {
    return wait_until(
        [&] { return engine->voice_engine_state() == state && !traces->named(state.toStdString()).empty(); },
        timeout_ms);
  }

  std::shared_ptr<WhisperServerProcess> current() {
    std::lock_guard guard(internals(*engine)._server_lock);
    return internals(*engine).server_process;
  }

  // Starts a server under the lifecycle lock, as the bootstrap does.
  bool start() {
    std::lock_guard lifecycle(internals(*engine)._server_lifecycle_lock);
    return internals(*engine)._start_server(internals(*engine)._select_model_path());
  }

  // Payloads of a lifecycle event ("whisper_server." + name).
  std::vector<Json> lifecycle(const std::string& name) const {
    std::vector<Json> out;
    for (const CapturedTrace& e : traces->named("whisper_server." + name)) out.push_back(e.payload);
    return out;
  }
  Json last_state_payload(const std::string& state) const {
    const auto events = traces->named(state);
    return events.empty() ? Json() : events.back().payload;
  }

  QString base_dir;
  QString server_dir;
  QString server_exe;
  QString model_path;
  QString vad_path;
  std::unique_ptr<TraceCapture> traces;
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<ServerSignalLog> signals_log;
};

}  // namespace pv::testing
