// Real recordings: a private PulseAudio server plays a known tone into a
// null sink, and the engine records it through the real native facilities,
// as system audio (the sink's monitor through libpulse), as the microphone
// (the server's default source, that monitor, through libpulse) and as a
// microphone stored as a PortAudio index (PortAudio's ALSA "pulse" device);
// and what a stalled or lost server does to a capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include "core/audio/audio_device_query.h"
#include "core/audio/sound_libraries.h"
#include "engine_test_support.h"
#include "support/pulse_test_server.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using testing::PulseTestServer;

// CPU time this process has used, seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class AudioCaptureEndToEndTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    audio_backend_runtime::reset_native_audio_providers();
    server = std::make_unique<PulseTestServer>(path("pulse"), env);
    if (!server->running()) GTEST_SKIP() << "no PulseAudio server for the capture test: " << server->skip_reason;
    tone = path("tone.wav");
    PulseTestServer::write_tone(tone, 440.0, 1.0);
    AudioEngineConfig config;
    config.start_live_transcription_worker = false;  // captures stay on the live queue
    engine = std::make_unique<AudioEngine>(config);
    log = std::make_unique<testing::SignalLog>(*engine);
  }
  void TearDown() override {
    engine.reset();
    log.reset();
    server.reset();
    TempEnvTest::TearDown();
  }

  // Records while the tone plays into `sink`; the recorded capture from the
  // live queue.
  std::optional<LiveTranscriptionTask> record(std::int64_t id, const QString& source,
                                              const QString& sink = testing::TEST_SINK) {
    engine->set_recording(true, id, source);
    if (!engine->isRunning()) engine->start();
    const QString ready = QStringLiteral("ready:%1").arg(id);
    if (!testing::wait_until([&] { return log->lines().contains(ready); }, 15000)) {
      ADD_FAILURE() << "capture did not start: " << log->lines().join(" | ").toStdString();
      return std::nullopt;
    }
    EXPECT_EQ(server->run({"paplay", "--device=" + sink, tone}), 0);
    QThread::msleep(300);
    const int finished = log->count("finished");
    engine->set_recording(false);
    if (!testing::wait_until([&] { return log->count("finished") > finished; }, 15000)) {
      ADD_FAILURE() << "capture did not finish";
      return std::nullopt;
    }
    const auto item = internals(*engine)._live_transcription_queue.try_get();
    if (!item || !*item) return std::nullopt;
    return **item;
  }

  // Records from `device` while the tone plays into `feed`, then loses the
  // sound server (SIGKILL) once the whole tone has reached the capture (a
  // loaded server may still hold its end in the virtual source's queue or in
  // the record stream; the kill loses that, by design): the capture handed
  // on, once it was told lost.
  std::optional<LiveTranscriptionTask> record_until_lost(std::int64_t id, const Json& device, const QString& feed) {
    engine->device_id.set(device);
    engine->device_name.set(device.is_string() ? "Desk Microphone" : "pulse");
    engine->set_recording(true, id, "ptt");
    engine->start();
    if (!testing::wait_until([&] { return log->lines().contains(QStringLiteral("ready:%1").arg(id)); }, 15000)) {
      ADD_FAILURE() << "capture did not start: " << log->lines().join(" | ").toStdString();
      return std::nullopt;
    }
    EXPECT_EQ(server->run({"paplay", "--device=" + feed, tone}), 0);
    EXPECT_TRUE(testing::wait_until([&] { return log->heard_sound_end(); }, 10000))
        << "the tone's end never reached the capture";
    server->signal(SIGKILL);
    if (!testing::wait_until([&] { return log->count("finished") == 1; }, 5000)) {
      ADD_FAILURE() << "capture did not finish: " << log->lines().join(" | ").toStdString();
      return std::nullopt;
    }
    EXPECT_TRUE(log->lines().contains(QStringLiteral("source_lost:%1").arg(id))) << log->lines().join(" | ").toStdString();
    EXPECT_FALSE(engine->recording_active());
    const auto item = internals(*engine)._live_transcription_queue.try_get();
    if (!item || !*item) return std::nullopt;
    return **item;
  }

  // PortAudio's index of ALSA's "pulse" device.
  static std::optional<int> portaudio_pulse_device() {
    std::optional<int> pulse;
    audio_backend_runtime::native_audio_runtime([&] {
      const Json devices = audio_backend_runtime::get_sounddevice()->devices();
      for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].value("name", "") == "pulse") pulse = static_cast<int>(i);
    });
    return pulse;
  }

  // What a capture lost after the tone keeps: all of it but what was still
  // on its way to us, `seconds` at least.
  void expect_tone_kept(const LiveTranscriptionTask& task, double seconds) {
    const testing::WavInfo wav = testing::read_wav_info(task.capture.wav_path);
    EXPECT_EQ(wav.file_bytes, 44 + wav.data_bytes);
    EXPECT_DOUBLE_EQ(task.capture.duration_seconds, wav.data_bytes / 32000.0);
    EXPECT_GE(task.capture.duration_seconds, seconds);
    const testing::ToneReading heard = testing::read_tone(task.capture.wav_path);
    EXPECT_NEAR(heard.loud_seconds, 1.0, 0.15);
    EXPECT_NEAR(heard.frequency, 440.0, 8.0);
  }

  void expect_tone(const LiveTranscriptionTask& task) {
    const testing::WavInfo wav = testing::read_wav_info(task.capture.wav_path);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.file_bytes, 44 + wav.data_bytes);
    EXPECT_DOUBLE_EQ(task.capture.duration_seconds, wav.data_bytes / 32000.0);
    EXPECT_GE(task.capture.duration_seconds, 1.0);
    EXPECT_LT(task.capture.duration_seconds, 10.0);
    const testing::ToneReading tone_heard = testing::read_tone(task.capture.wav_path);
    EXPECT_NEAR(tone_heard.loud_seconds, 1.0, 0.15);
    EXPECT_NEAR(tone_heard.frequency, 440.0, 8.0);
  }

  std::unique_ptr<PulseTestServer> server;
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<testing::SignalLog> log;
  QString tone;
};

// Soon after its start, with nothing asked of it, the engine has opened the
// audio library and asked the sound server for its sources, so that the
// first press opens no more than a later one does; and it records nothing
// (no stream of ours on a source), so the desktop shows no microphone in use.
TEST_F(AudioCaptureEndToEndTest, AfterItsStartTheEngineOpensTheAudioLibraryWithoutRecording) {
  testing::TraceCapture trace;
  engine->start();
  ASSERT_TRUE(testing::wait_until([&] { return !trace.named("capture.prepared").empty(); }, 15000))
      << log->lines().join(" | ").toStdString();
  EXPECT_NE(sound_libraries::portaudio_if_loaded(), nullptr);
  EXPECT_EQ(server->output({"pactl", "list", "short", "source-outputs"}).trimmed(), QByteArray());
  const auto task = record(1, "ptt");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  expect_tone(*task);
}

TEST_F(AudioCaptureEndToEndTest, SystemAudioRecordsTheSinkMonitor) {
  engine->system_audio_include_microphone = false;
  engine->system_audio_device_id.set(testing::TEST_SINK);
  const auto task = record(1, "system_audio");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  EXPECT_EQ(task->capture.source, "system_audio");
  expect_tone(*task);
}

// The default microphone is the server's default source, recorded through
// libpulse rather than the audio library's ALSA "pulse" device.
TEST_F(AudioCaptureEndToEndTest, TheDefaultMicrophoneRecordsTheServersDefaultSource) {
  testing::TraceCapture trace;
  const auto task = record(2, "ptt");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  EXPECT_EQ(task->capture.source, "micro");
  expect_tone(*task);
  const auto ready = trace.named("capture.stream.ready");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["backend"], "pulse_source");
}

// The desktop's microphones as the sound server names them: a source of its
// own (fed by a second sink, so that the default source stays silent) is
// listed by its description, without the server's output monitors or the
// audio library's ALSA names, and recorded from by its name.
TEST_F(AudioCaptureEndToEndTest, MicrophonesAreTheSoundServersSourcesRecordedByName) {
  ASSERT_TRUE(server->add_microphone("pv_test_mic", "Desk Microphone"));
  audio_device_query::AudioDeviceQueryRequest request;
  request.default_microphone_label = "Default";
  audio_device_query::AudioDeviceQueryWorker worker(request);
  audio_device_query::AudioDeviceQueryResult listed;
  QObject::connect(&worker, &audio_device_query::AudioDeviceQueryWorker::finished,
                   [&](const audio_device_query::AudioDeviceQueryResult& r) { listed = r; });
  worker.run();
  ASSERT_TRUE(listed.error.isEmpty()) << listed.error.toStdString();
  QStringList labels;
  for (const AudioDeviceItem& item : listed.microphones) labels << item.label;
  EXPECT_EQ(labels, (QStringList{"Default", "Desk Microphone"})) << labels.join(", ").toStdString();
  ASSERT_EQ(listed.microphones.size(), 2u);
  EXPECT_EQ(listed.microphones[1].id, AudioDeviceId(QStringLiteral("pv_test_mic")));

  engine->device_id.set(Json("pv_test_mic"));
  engine->device_name.set("Desk Microphone");
  const auto task = record(3, "ptt", "pv_test_mic_feed");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  expect_tone(*task);
}

// A microphone stored as a PortAudio device index before the server's
// sources were listed still records through PortAudio.
TEST_F(AudioCaptureEndToEndTest, AMicrophoneStoredAsADeviceIndexStillRecords) {
  const std::optional<int> pulse = portaudio_pulse_device();
  ASSERT_TRUE(pulse) << "PortAudio lists no ALSA pulse device";
  engine->device_id.set(Json(*pulse));
  engine->device_name.set("pulse");
  testing::TraceCapture trace;
  const auto task = record(4, "ptt");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  expect_tone(*task);
  const auto ready = trace.named("capture.stream.ready");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["backend"], "portaudio");
  EXPECT_EQ(ready.back().payload["device_id"], *pulse);
}


// A sound server that stops answering mid-capture (SIGSTOP) neither holds
// the stop nor makes the capture spin, on each of the three roads a
// recording takes: the default microphone through PortAudio's ALSA device,
// a microphone of the server through libpulse, and the output's monitor.
TEST_F(AudioCaptureEndToEndTest, AStalledSoundServerNeitherHoldsTheStopNorSpins) {
  ASSERT_TRUE(server->add_microphone("pv_test_mic", "Desk Microphone"));
  engine->system_audio_include_microphone = false;
  engine->system_audio_device_id.set(testing::TEST_SINK);
  struct Case {
    const char* road;
    const char* source;
    Json device;
  };
  std::int64_t id = 10;
  for (const Case& c : {Case{"default microphone", "ptt", Json(nullptr)}, Case{"server source", "ptt", "pv_test_mic"},
                        Case{"system audio", "system_audio", Json(nullptr)}}) {
    SCOPED_TRACE(c.road);
    ++id;
    engine->device_id.set(c.device);
    engine->device_name.set(c.device.is_null() ? "" : "Desk Microphone");
    engine->set_recording(true, id, c.source);
    if (!engine->isRunning()) engine->start();
    ASSERT_TRUE(testing::wait_until([&] { return log->lines().contains(QStringLiteral("ready:%1").arg(id)); }, 15000))
        << log->lines().join(" | ").toStdString();
    server->signal(SIGSTOP);
    // A second of the stall: two threads at full speed would use two.
    const double cpu_before = cpu_seconds();
    QThread::msleep(1000);
    const double cpu_used = cpu_seconds() - cpu_before;
    EXPECT_LT(cpu_used, 0.3);
    const int finished = log->count("finished");
    QElapsedTimer stop;
    stop.start();
    engine->set_recording(false);
    const bool ended = testing::wait_until([&] { return log->count("finished") > finished; }, 5000);
    const qint64 stop_ms = stop.elapsed();
    server->signal(SIGCONT);
    ASSERT_TRUE(ended) << "the stop waited for the stalled server";
    // 100 ms is the aim; a loaded test machine adds its own delays.
    EXPECT_LT(stop_ms, 250) << stop_ms << " ms, " << cpu_used << " s of CPU";
    while (internals(*engine)._live_transcription_queue.try_get()) {
    }
  }
}

// A stop hands the recording on at once while a read waits on a silent
// (stalled) server, on each of the three roads, however long the read would
// wait: it rests neither on the read's time-out nor on the sound library's
// stop of the stream, which the stalled server holds. What the server
// delivered before it went silent is kept.
TEST_F(AudioCaptureEndToEndTest, AStopHandsTheRecordingOnAtOnceWhileAReadWaitsOnAStalledServer) {
  ASSERT_TRUE(server->add_microphone("pv_test_mic", "Desk Microphone"));
  engine->system_audio_include_microphone = false;
  engine->system_audio_device_id.set(testing::TEST_SINK);
  engine->capture_read_wait = std::chrono::seconds(30);
  struct Case {
    const char* road;
    const char* source;
    Json device;
    const char* feed;
  };
  const std::optional<int> pulse = portaudio_pulse_device();
  ASSERT_TRUE(pulse) << "PortAudio lists no ALSA pulse device";
  std::int64_t id = 30;
  for (const Case& c : {Case{"PortAudio device", "ptt", Json(*pulse), testing::TEST_SINK},
                        Case{"server source", "ptt", "pv_test_mic", "pv_test_mic_feed"},
                        Case{"system audio", "system_audio", Json(nullptr), testing::TEST_SINK}}) {
    SCOPED_TRACE(c.road);
    ++id;
    log->clear_levels();
    engine->device_id.set(c.device);
    engine->device_name.set(c.device.is_string() ? "Desk Microphone" : c.device.is_null() ? "" : "pulse");
    engine->set_recording(true, id, c.source);
    if (!engine->isRunning()) engine->start();
    ASSERT_TRUE(testing::wait_until([&] { return log->lines().contains(QStringLiteral("ready:%1").arg(id)); }, 15000))
        << log->lines().join(" | ").toStdString();
    EXPECT_EQ(server->run({"paplay", "--device=" + QString(c.feed), tone}), 0);
    EXPECT_TRUE(testing::wait_until([&] { return log->heard_sound_end(); }, 10000))
        << "the tone's end never reached the capture";
    server->signal(SIGSTOP);
    const int finished = log->count("finished");
    engine->set_recording(false);
    const QString handed_on = QStringLiteral("duration:%1:").arg(id);
    const bool ended = testing::wait_until([&] { return !log->lines().filter(handed_on).isEmpty(); }, 10000);
    server->signal(SIGCONT);
    ASSERT_TRUE(ended) << "the stop waited for the stalled server";
    ASSERT_TRUE(testing::wait_until([&] { return log->count("finished") > finished; }, 15000));
    const auto item = internals(*engine)._live_transcription_queue.try_get();
    ASSERT_TRUE(item && *item);
    expect_tone_kept(**item, 0.99);
  }
}

// The sound server lost mid-capture (SIGKILL): what was recorded until then
// is handed on for transcription, and the loss is told.
TEST_F(AudioCaptureEndToEndTest, ASoundServerLostMidCaptureKeepsWhatWasRecorded) {
  ASSERT_TRUE(server->add_microphone("pv_test_mic", "Desk Microphone"));
  const auto task = record_until_lost(40, Json("pv_test_mic"), "pv_test_mic_feed");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  // Only a few frames were still in the server: none of our chunk (40 ms).
  expect_tone_kept(*task, 0.99);
}

// A microphone on PortAudio's road stops delivering mid-capture, as a USB
// microphone pulled out does (here its ALSA device loses its sound server):
// what was recorded is handed on and the loss told, instead of a silent
// recording that runs on.
TEST_F(AudioCaptureEndToEndTest, APortAudioMicrophoneThatStopsMidCaptureEndsItAndKeepsWhatWasRecorded) {
  const std::optional<int> pulse = portaudio_pulse_device();
  ASSERT_TRUE(pulse) << "PortAudio lists no ALSA pulse device";
  ASSERT_TRUE(server->add_microphone("pv_test_mic", "Desk Microphone"));
  ASSERT_EQ(server->run({"pactl", "set-default-source", "pv_test_mic"}), 0);
  testing::TraceCapture trace;
  const auto task = record_until_lost(45, Json(*pulse), "pv_test_mic_feed");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  const auto ready = trace.named("capture.stream.ready");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["backend"], "portaudio");
  // ALSA's device may still hold one period (40 ms) when its server goes.
  expect_tone_kept(*task, 0.95);
}

// Quit while the sound server stalls at a capture's start: the engine's
// stop does not wait for the sound library. A first dictation loads the
// audio library, as the program's first one does (that first load itself
// would wait on a stalled server inside ALSA's pulse device).
TEST_F(AudioCaptureEndToEndTest, StoppingTheEngineIsBoundedWhileTheSoundServerStallsAtACaptureStart) {
  engine->set_recording(true, 49, "ptt");
  engine->start();
  ASSERT_TRUE(testing::wait_until([&] { return log->lines().contains("ready:49"); }, 15000));
  engine->set_recording(false);
  ASSERT_TRUE(testing::wait_until([&] { return log->count("finished") == 1; }, 15000));
  testing::TraceCapture trace;
  server->signal(SIGSTOP);
  engine->set_recording(true, 50, "ptt");
  ASSERT_TRUE(testing::wait_until([&] { return !trace.named("capture.requested").empty(); }, 15000));
  QElapsedTimer stop;
  stop.start();
  engine->stop_engine();
  const qint64 stop_ms = stop.elapsed();
  EXPECT_LT(stop_ms, audio_engine_capture::AUDIO_THREAD_STOP_BOUND_MS + 1000);
  // The capture gives up on the silent server by itself, without the audio
  // library's devices (which would wait on it for good), and says why.
  const bool ended = engine->wait(QDeadlineTimer(10000));
  server->signal(SIGCONT);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log->lines().contains("error:Sound system not responding")) << log->lines().join(" | ").toStdString();
}

// A chosen microphone that has gone is told before the default one records.
TEST_F(AudioCaptureEndToEndTest, AChosenMicrophoneThatHasGoneIsToldBeforeTheDefaultRecords) {
  engine->device_id.set(Json("pv_gone_mic"));
  engine->device_name.set("Gone Microphone");
  const auto task = record(60, "ptt");
  ASSERT_TRUE(task) << log->lines().join(" | ").toStdString();
  expect_tone(*task);
  const QStringList lines = log->lines();
  const qsizetype told = lines.indexOf("microphone_missing:60:Gone Microphone");
  ASSERT_GE(told, 0) << lines.join(" | ").toStdString();
  EXPECT_LT(told, lines.indexOf("ready:60"));
}

}  // namespace
}  // namespace pv
