/*
 * Puts fake audio and a trace capture in place, builds the engine on them and connects a log to
 * its signals before the test body runs. The engine's signals become text lines inside the
 * emitting call, on whichever thread emits, and tests poll copies of those lines under the log's
 * lock. Traces are a second record, read by event name. Tests that need a different engine must
 * replace the engine and its log together, because a log stays bound to the engine it was built
 * with.
 */
#pragma once
// An AudioEngine on scripted audio: the fixture, a log of its sig in
// emission order, and small readers of the capture WAV.
#include <QDir>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "audio_engine_test_access.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_media.h"
#include "support/fake_audio.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv::testing {

// Every capture-side signal as one line, in emission order ("speech" lines
// are counted, not logged).
class SignalLog {
 public:
  // The handlers hold a bare pointer to this log, and the engine is the context object of each
  // connection. The connections therefore end with the engine, and the log has to outlive it.
  explicit SignalLog(AudioEngine& engine) {
    auto add = [this](QString line) {
      std::lock_guard guard(_lock);
      _lines.push_back(std::move(line));
    };
    // A direct connection runs the handler inside the emit. A queued one would need an event loop
    // on the engine's thread, and a test that blocks there would see no lines.
    const auto direct = Qt::DirectConnection;
    QObject::connect(
        &engine, &AudioEngine::text_recognized, &engine,
        [add](qint64 id, const QString& text) { add(QStringLiteral("text:%1:%2").arg(id).arg(text)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::error_occurred, &engine, [add](const QString& m) { add("error:" + m); }, direct);
    QObject::connect(
        &engine, &AudioEngine::capture_ready, &engine, [add](qint64 id) { add(QStringLiteral("ready:%1").arg(id)); },
        direct);
    QObject::connect(
        &engine, &AudioEngine::capture_finished, &engine, [add] { add("finished"); }, direct);
    QObject::connect(
        &engine, &AudioEngine::capture_limit_reached, &engine,
        [add](qint64 id) { add(QStringLiteral("limit:%1").arg(id)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::live_transcription_duration, &engine,
        [add](qint64 id, double s) { add(QStringLiteral("duration:%1:%2").arg(id).arg(s)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::meeting_capture_finished, &engine,
        [add](qint64 id, const QString&) { add(QStringLiteral("meeting:%1").arg(id)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::live_capture_unprocessed, &engine,
        [add](qint64 id, const QString& mode, const QString& code, const QString& job) {
          // The three-string arg fills %2 to %4 in one pass, so a percent sequence inside mode or
          // code is not taken for a placeholder.
          add(QStringLiteral("unprocessed:%1:%2:%3:%4").arg(id).arg(mode, code, job));
        },
        direct);
    QObject::connect(
        &engine, &AudioEngine::capture_source_lost, &engine,
        [add](qint64 id) { add(QStringLiteral("source_lost:%1").arg(id)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::capture_microphone_missing, &engine,
        [add](qint64 id, const QString& name) { add(QStringLiteral("microphone_missing:%1:%2").arg(id).arg(name)); },
        direct);
    // Speech levels are kept apart from the lines, so exact comparisons of lines() do not depend
    // on how many chunks were heard.
    QObject::connect(
        &engine, &AudioEngine::speech_detected, &engine,
        [this](double level) {
          std::lock_guard guard(_lock);
          ++_speech;
          _levels.push_back(level);
        },
        direct);
  }

  QStringList lines() const {
    std::lock_guard guard(_lock);
    return QStringList(_lines.begin(), _lines.end());
  }
  // Counts whole lines: "text:1:" does not match "text:1:hello".
  int count(const QString& line) const { return static_cast<int>(lines().count(line)); }
  int speech() const {
    std::lock_guard guard(_lock);
    return _speech;
  }
  // Forgets the levels heard so far, for the next sound.
  void clear_levels() {
    // The speech count stays as it is; a later heard_sound_end then judges by new levels alone.
    std::lock_guard guard(_lock);
    _levels.clear();
  }
  // Whether a loud chunk (level above `loud`) was recorded and a quiet one
  // after it: a sound has reached the recording whole.
  bool heard_sound_end(double loud = 0.05) const {
    std::lock_guard guard(_lock);
    // With levels 0.01, 0.2, 0.01 the search stops at 0.2 and finds the quiet chunk after it, so
    // the answer is true. With 0.01, 0.2 it is false, as the quiet chunk came first. A level equal
    // to the threshold is neither loud nor quiet.
    const auto first_loud = std::find_if(_levels.begin(), _levels.end(), [&](double l) { return l > loud; });
    return first_loud != _levels.end() &&
           std::find_if(first_loud, _levels.end(), [&](double l) { return l < loud; }) != _levels.end();
  }

 private:
  mutable std::mutex _lock;
  std::vector<QString> _lines;
  int _speech = 0;
  std::vector<double> _levels;
};

// The audio engine's traces, read by name.
class TraceLog : public TraceCapture {
 public:
  std::vector<std::string> names(const std::string& component = "audio_engine") const {
    std::vector<std::string> out;
    for (const CapturedTrace& e : events())
      if (e.component == component) out.push_back(e.event);
    return out;
  }
  // The first event of that name, or null.
  Json payload(const std::string& event) const {
    const auto found = named(event);
    return found.empty() ? Json(nullptr) : found.front().payload;
  }
  int count(const std::string& event) const { return static_cast<int>(named(event).size()); }
};

class EngineTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Fake audio and the trace log come before the engine, so that its construction already runs
    // on the fake backend and is traced.
    audio = std::make_unique<ScopedFakeAudio>();
    traces = std::make_unique<TraceLog>();
    AudioEngineConfig config;
    config.start_live_transcription_worker = false;  // captures stay on the live queue
    engine = std::make_unique<AudioEngine>(config);
    sig = std::make_unique<SignalLog>(*engine);
  }
  void TearDown() override {
    // The engine goes first, while the log, traces and fake audio it may still use exist. Plain
    // member destruction would run in reverse order of declaration and take sig away before the
    // engine.
    engine.reset();
    sig.reset();
    traces.reset();
    audio.reset();
    TempEnvTest::TearDown();
  }

  // One capture-host-API microphone at index 0, the default input.
  void one_microphone() {
    audio->backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
    audio->backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  }
  void one_speaker() {
    audio->loopback->set_speakers({{"Speakers", "sink-1"}});
    audio->loopback->set_default_speaker({"Speakers", "sink-1"});
  }

  // n is the total since sig was built, not the number of further captures to wait for.
  bool wait_finished(int n, int timeout_ms = 5000) {
    return wait_until([&] { return sig->count("finished") >= n; }, timeout_ms);
  }

  // Live-capture WAV files currently in the scratch folder.
  QStringList capture_files() const {
    return QDir(history_media::_live_capture_temp_root())
        .entryList({QString::fromLatin1(history_media::LIVE_CAPTURE_TEMP_PREFIX) + "*.wav"}, QDir::Files);
  }

  std::unique_ptr<ScopedFakeAudio> audio;
  std::unique_ptr<TraceLog> traces;
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<SignalLog> sig;
};

// Format fields and data size of a PCM WAV file.
struct WavInfo {
  int format = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  // Taken from the header, while file_bytes is the size on disk; a finished file of this layout
  // has 44 bytes more than data_bytes.
  qint64 data_bytes = 0;
  qint64 file_bytes = 0;
};

// Reads fixed offsets of the 44-byte header in which the data chunk directly follows a 16-byte
// format chunk. A file that is missing or shorter than that gives all zeros.
inline WavInfo read_wav_info(const QString& path) {
  QFile file(path);
  WavInfo info;
  if (!file.open(QIODevice::ReadOnly)) return info;
  const QByteArray h = file.read(44);
  if (h.size() < 44) return info;
  // Little-endian, through uchar so that a byte of 0x80 or more is not sign-extended: 0x80 0x3E
  // reads as 0x3E80, which is 16000.
  auto u16 = [&](int o) { return static_cast<int>(static_cast<uchar>(h[o]) | (static_cast<uchar>(h[o + 1]) << 8)); };
  auto u32 = [&](int o) {
    return static_cast<qint64>(static_cast<quint32>(u16(o)) | (static_cast<quint32>(u16(o + 2)) << 16));
  };
  info.format = u16(20);
  info.channels = u16(22);
  info.rate = static_cast<int>(u32(24));
  info.bits = u16(34);
  info.data_bytes = u32(40);
  info.file_bytes = file.size();
  return info;
}

}  // namespace pv::testing
