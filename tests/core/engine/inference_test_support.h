#pragma once
// An AudioEngine whose recognition server is the stand-in, with its request
// log and answer script, a failed-capture handler of the test's choosing,
// live captures made in the managed scratch folder, and a log of the
// inference signals in emission order.
#include <QDir>
#include <QFile>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/wav_writer.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_media.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_cloud_account.h"
#include "fakes/test_tls.h"
#include "server_test_support.h"

namespace pv::testing {

// text_recognized, live_history_payload_ready, live_capture_unprocessed,
// local_transcription_failed and live_transcription_error as lines, with
// the payloads of the two that carry one.
class InferenceSignals {
 public:
  explicit InferenceSignals(AudioEngine& engine) {
    const auto direct = Qt::DirectConnection;
    QObject::connect(
        &engine, &AudioEngine::text_recognized, &engine,
        [this](qint64 id, const QString& text) { add(QStringLiteral("text:%1:%2").arg(id).arg(text)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::live_history_payload_ready, &engine,
        [this](qint64 id, const Json& p) { add(QStringLiteral("history:%1").arg(id), p); }, direct);
    QObject::connect(
        &engine, &AudioEngine::live_capture_unprocessed, &engine,
        [this](qint64 id, const QString& mode, const QString& code, const QString& job) {
          add(QStringLiteral("unprocessed:%1:%2:%3:%4").arg(id).arg(mode, code, job));
        },
        direct);
    QObject::connect(
        &engine, &AudioEngine::local_transcription_failed, &engine,
        [this](qint64 id, const Json& p) {
          add(QStringLiteral("local_failed:%1:%2").arg(id).arg(QString::fromStdString(p.value("code", ""))), p);
        },
        direct);
    QObject::connect(
        &engine, &AudioEngine::live_transcription_error, &engine,
        [this](qint64 id, const QString& code) { add(QStringLiteral("error:%1:%2").arg(id).arg(code)); }, direct);
    QObject::connect(
        &engine, &AudioEngine::cloud_quota_updated, &engine,
        [this](const Json& quota) { add(QStringLiteral("quota"), quota); }, direct);
  }
  QStringList lines() const {
    std::lock_guard guard(_lock);
    return _lines;
  }
  // The payload of the last line that starts with prefix, null when none.
  Json payload(const QString& prefix) const {
    std::lock_guard guard(_lock);
    for (qsizetype i = _lines.size() - 1; i >= 0; --i)
      if (_lines[i].startsWith(prefix)) return _payloads[static_cast<std::size_t>(i)];
    return nullptr;
  }
  void clear() {
    std::lock_guard guard(_lock);
    _lines.clear();
    _payloads.clear();
  }

 private:
  void add(const QString& line, const Json& payload = nullptr) {
    std::lock_guard guard(_lock);
    _lines << line;
    _payloads.push_back(payload);
  }
  mutable std::mutex _lock;
  QStringList _lines;
  std::vector<Json> _payloads;
};

// The failed-capture handler: answers as told, makes "job-N" ids, and
// remembers every hand-off with whether the WAV was still there.
class CaptureJobs {
 public:
  enum class Answer { saved, no_store, cancelled, fails };
  Answer answer = Answer::saved;

  struct HandOff {
    QString wav_path;
    QString job_id_given;
    bool wav_present;
  };

  void install(AudioEngine& engine) {
    engine.failed_live_capture_handler = [this](FailedLiveCapture& capture, std::int64_t) -> std::optional<bool> {
      std::lock_guard guard(_lock);
      _hand_offs.push_back({capture.wav_path, capture.recovery_job_id, QFile::exists(capture.wav_path)});
      switch (answer) {
        case Answer::fails:
          throw Error("job_store_broken", "The job store failed.");
        case Answer::cancelled:
          return std::nullopt;
        case Answer::no_store:
          return false;
        case Answer::saved:
          if (capture.recovery_job_id.isEmpty()) capture.recovery_job_id = QStringLiteral("job-%1").arg(++_made);
          return true;
      }
      return false;
    };
  }
  std::vector<HandOff> hand_offs() const {
    std::lock_guard guard(_lock);
    return _hand_offs;
  }
  int jobs_made() const {
    std::lock_guard guard(_lock);
    return _made;
  }

 private:
  mutable std::mutex _lock;
  std::vector<HandOff> _hand_offs;
  int _made = 0;
};

// seconds of a 440 Hz tone (amplitude 0 gives silence) at 16 kHz mono.
inline QByteArray tone_pcm(double seconds, double amplitude = 0.3) {
  const auto frames = static_cast<qint64>(seconds * 16000);
  QByteArray pcm(frames * 2, '\0');
  for (qint64 i = 0; i < frames; ++i) {
    const auto value =
        static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440 * i / 16000.0)));
    pcm[2 * i] = static_cast<char>(value & 0xff);
    pcm[2 * i + 1] = static_cast<char>((value >> 8) & 0xff);
  }
  return pcm;
}

inline QString write_wav(const QString& path, const QByteArray& pcm) {
  WavWriter writer(path, 1, 2, 16000);
  writer.write_frames(pcm);
  writer.close();
  return path;
}

class InferenceEngineTest : public ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    request_log = path("requests.jsonl");
    script_file = path("script.jsonl");
    env.set("PV_FAKE_WHISPER_REQUEST_LOG", request_log);
    env.set("PV_FAKE_WHISPER_SCRIPT", script_file);
    attach();
  }
  // The engine goes first: its threads may still emit to the log.
  void TearDown() override {
    engine.reset();
    emitted.reset();
    ServerEngineTest::TearDown();
  }
  // Hooks the signal log and the handler onto the current engine.
  void attach() {
    emitted = std::make_unique<InferenceSignals>(*engine);
    jobs.install(*engine);
    internals(*engine)._remote_segment_retry_wait = [](const std::function<bool()>& cancelled) { return !cancelled(); };
  }

  // A live capture of that length in the managed scratch folder.
  LiveCapture capture(double seconds, double amplitude = 0.3, const QString& source = QStringLiteral("ptt")) {
    LiveCapture c;
    c.wav_path = write_wav(history_media::create_live_capture_wav_path(), tone_pcm(seconds, amplitude));
    c.duration_seconds = seconds;
    c.chunk_count = static_cast<std::int64_t>(seconds * 25);
    c.source = source;
    return c;
  }

  // Answers of the stand-in's next recognition requests, in order.
  void script(const std::vector<Json>& steps) {
    std::ofstream out(script_file.toStdString(), std::ios::trunc);
    for (const Json& step : steps) out << step.dump() << "\n";
  }
  // What the stand-in received, one record per recognition request.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(request_log.toStdString());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // Payloads of an event in order.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const CapturedTrace& e : traces->named(name)) out.push_back(e.payload);
    return out;
  }
  // The stand-in server running and ready, and the launch's own readiness
  // wait ended: a server the test stops afterwards is not forgotten by that
  // wait behind the test's back.
  void ready_server() {
    ASSERT_TRUE(start());
    ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT));
    internals(*engine)._whisper_supervisor->join_monitoring_threads();
  }

  QString request_log;
  QString script_file;
  CaptureJobs jobs;
  std::unique_ptr<InferenceSignals> emitted;
};

// The same engine with the broker stand-in at hand.
class RemoteEngineTest : public InferenceEngineTest {
 protected:
  void SetUp() override {
    InferenceEngineTest::SetUp();
    cloud = std::make_shared<CloudTranscriptionService>(account, broker.settings());
  }
  void use_broker() {
    engine->cloud_transcription_service = cloud;
    engine->set_model_source("cloud");
  }

  fakes::ScopedTrustTestCa trust;
  fakes::FakeBroker broker;
  fakes::FakeCloudAccount account;
  std::shared_ptr<CloudTranscriptionService> cloud;
};

}  // namespace pv::testing
