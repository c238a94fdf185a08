// The engine's compute modes on whisper.cpp's own whisper-server, built with
// ggml's Vulkan backend, and the program's own Vulkan probe (in its child):
// on a machine whose only Vulkan device is Mesa's software one (lavapipe),
// standing in for a graphics processor under the tests' switch, and with no
// Vulkan driver at all.
#ifdef PV_REAL_WHISPER_SERVER
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <string>

#include "core/diagnostics/diag_trace.h"
#include "core/engine/server_output_log.h"
#include "core/engine/vulkan_probe_child.h"
#include "inference_test_support.h"

namespace pv {
namespace {

// Every wait of a test ends within its own bound, below ctest's 300 s, so
// that a busy machine is told which one ran out: lavapipe compiles its
// shaders at the first request, over two minutes at a load of 90.
constexpr int TEST_BUDGET_S = 240;

// The weightless base model made narrow: one 64-wide encoder layer and a
// 64-wide decoder of base's six layers and eight heads (its alignment
// heads), so that each pass on the processor or through lavapipe takes
// seconds, not tens of them, on a busy machine. The header's sizes follow
// the file's magic number.
bool make_narrow(const QString& model) {
  QFile file(model);
  if (!file.open(QIODevice::ReadWrite)) return false;
  // n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, from the third field on.
  const qint32 sizes[] = {64, 1, 1, 448, 64, 8, 6};
  return file.seek(4 + 2 * 4) &&
         file.write(reinterpret_cast<const char*>(sizes), sizeof(sizes)) == static_cast<qint64>(sizeof(sizes));
}

class RealServerComputeTest : public testing::ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    // The real server in place of the stand-in: ggml finds its backends
    // beside the file the link leads to.
    QFile::remove(server_exe);
    ASSERT_TRUE(QFile::link(QStringLiteral(PV_REAL_WHISPER_SERVER), server_exe));
    // Under the list's name of a model of its shape (its alignment heads).
    QFile::remove(model_path);
    model_path = path("models/ggml-base-q8_0.bin");
    ASSERT_TRUE(QFile::copy(QStringLiteral(PV_REAL_WHISPER_MODEL), model_path));
    QFile::setPermissions(model_path, QFile::permissions(model_path) | QFileDevice::WriteOwner);
    ASSERT_TRUE(make_narrow(model_path));
    wav = testing::write_wav(path("tone.wav"), testing::tone_pcm(1.0));
    env.set(vulkan_probe_child::ACCEPT_CPU_DEVICE_VARIABLE, "1");
    remake_engine();
  }

  // An engine whose GPU detection is the program's own probe, in its child.
  void remake_engine() {
    make_engine();
    engine->silero_vad_model_path = "";
    AudioEngine* owner = engine.get();
    internals(*engine)._gpu_detector = std::make_unique<GpuDetector>(
        [owner](const QString& event, const Json& fields) { internals(*owner)._log_server_lifecycle(event, fields); },
        [] {
          return vulkan_probe_child::probe(QStringLiteral(PV_PARLOVANCE_EXE),
                                           vulkan_probe_child::accept_cpu_device_from_environment());
        });
  }

  // What is left of the test's bound, in seconds.
  double seconds_left() const { return std::max<qint64>(budget.remainingTime(), 1000) / 1000.0; }
  std::string spent() const {
    return "within the test's " + std::to_string(TEST_BUDGET_S) + " s (" +
           std::to_string(TEST_BUDGET_S - budget.remainingTime() / 1000) + " s in)";
  }

  // One start in the engine's current mode and one request; the text heard.
  QString start_and_transcribe() {
    engine->has_gpu.set(std::nullopt);
    internals(*engine)._server_timings = quick_server_timings(seconds_left());
    // Ready, or failed: a server that cannot start is told at once.
    const bool settled = start() && testing::wait_until(
                                        [&] {
                                          const QString state = engine->voice_engine_state();
                                          return state == "voice_engine_ready" || state == "voice_engine_failed";
                                        },
                                        static_cast<int>(1000 * seconds_left()));
    // The state is stored a moment before it is traced.
    if (!settled || !wait_state("voice_engine_ready", 5000)) {
      const QString state = engine->voice_engine_state();
      ADD_FAILURE() << "no ready server " << spent() << " (" << state.toStdString() << " "
                    << last_state_payload(state.toStdString()).dump() << "): " << server_log().toStdString();
      return {};
    }
    const LocalRecognition heard =
        engine->_request_local_live_transcription(wav, "", "json", 0, seconds_left(), /*vad_enabled=*/false);
    EXPECT_FALSE(budget.hasExpired()) << "the request did not end " << spent() << ": " << heard.payload.dump();
    return heard.text;
  }

  QString server_log() const {
    QFile file(QDir(diag_trace::trace_dir()).filePath(ServerOutputLog::FILENAME));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // The running server's command line, as the system has it.
  QStringList server_argv() {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(current()->pid()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QChar(0), Qt::SkipEmptyParts);
  }

  void stop() { engine->_stop_server(); }

  QString wav;
  QDeadlineTimer budget{TEST_BUDGET_S * 1000};
};

TEST_F(RealServerComputeTest, GraphicsModeComputesThroughVulkanAndHearsAsTheProcessor) {
  engine->local_compute_mode.set("cpu");
  const QString processor_text = start_and_transcribe();
  ASSERT_TRUE(current());
  EXPECT_TRUE(server_argv().contains("--no-gpu"));
  EXPECT_NE(current()->backend(), std::optional<QString>("vulkan"));
  stop();

  remake_engine();
  engine->local_compute_mode.set("gpu");
  const QString vulkan_text = start_and_transcribe();
  ASSERT_TRUE(current());
  EXPECT_EQ(engine->gpu_name.get().left(8), "llvmpipe");
  EXPECT_FALSE(server_argv().contains("--no-gpu"));
  EXPECT_EQ(current()->backend(), std::optional<QString>("vulkan")) << server_log().toStdString();
  EXPECT_TRUE(server_log().contains("whisper_backend_init_gpu: using Vulkan0 backend")) << server_log().toStdString();
  EXPECT_TRUE(server_log().contains("ggml_vulkan: 0 = llvmpipe")) << server_log().toStdString();
  EXPECT_EQ(vulkan_text, processor_text);
  stop();
}

TEST_F(RealServerComputeTest, WithoutAVulkanDriverGraphicsModeIsRefusedAndAutoUsesTheProcessor) {
  env.set("VK_ICD_FILENAMES", path("no-driver.json"));
  env.set("VK_DRIVER_FILES", path("no-driver.json"));
  const Json refused = engine->configure_local_compute("gpu", 2, /*detect_now=*/true);
  EXPECT_EQ(refused["accepted"], false) << refused.dump();
  EXPECT_EQ(refused["gpu_available"], false) << refused.dump();
  const Json automatic = engine->configure_local_compute("auto", 2, /*detect_now=*/true);
  EXPECT_EQ(automatic["mode"], "cpu") << automatic.dump();
  start_and_transcribe();
  ASSERT_TRUE(current());
  EXPECT_TRUE(server_argv().contains("--no-gpu"));
  EXPECT_FALSE(server_log().contains("using Vulkan0 backend")) << server_log().toStdString();
  stop();
}

}  // namespace
}  // namespace pv
#endif
