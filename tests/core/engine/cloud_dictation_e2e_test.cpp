// A cloud dictation from the microphone to the broker: the engine encodes the
// capture into Ogg Opus while it records, and the broker stand-in receives
// that file unchanged when the capture stops.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <cmath>

#include "core/cloud/cloud_live_encoder.h"
#include "core/cloud/cloud_transcription_service.h"
#include "engine_test_support.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_cloud_account.h"
#include "fakes/test_tls.h"
#include "platform/process.h"

namespace pv {
namespace {

using fakes::FakeBroker;

// 640 frames of a 440 Hz tone, continuing from frame `first`.
QByteArray tone_chunk(std::int64_t first, int frames) {
  QByteArray pcm(frames * 2, '\0');
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440 * (first + i) / 16000.0)));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

// The engine's live encoder with generous waits for the media converter: on
// a loaded machine a segment can take longer than the program's short bounds,
// and the capture would then fall back to cutting the WAV afterwards.
class PatientLiveEncoder final : public LiveCaptureEncoder {
 public:
  explicit PatientLiveEncoder(const QString& wav_path)
      : _encoder(wav_path, cloud_live_encoder::LIVE_CAPTURE_SEGMENT_SECONDS,
                 cloud_live_encoder::LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS, patient()) {}
  void feed(const QByteArray& pcm) override { _encoder.feed(pcm); }
  void end_input() override { _encoder.end_input(); }
  std::optional<Json> finish(std::int64_t expected_frames) override { return _encoder.finish(expected_frames); }
  void close() override { _encoder.close(); }

 private:
  static CloudLiveEncoderOptions patient() {
    CloudLiveEncoderOptions options;
    options.complete_wait_seconds = 60;
    options.finish_wait_seconds = 60;
    return options;
  }
  CloudLiveEncoder _encoder;
};

QStringList segment_folders() {
  return QDir(history_media::_live_capture_temp_root())
      .entryList({QString::fromLatin1(cloud_live_encoder::SEGMENT_DIR_PREFIX) + "*"}, QDir::Dirs);
}

class CloudDictationTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    one_microphone();
    // The live worker runs here: the capture goes all the way to the broker.
    engine.reset();
    sig.reset();
    engine = std::make_unique<AudioEngine>(AudioEngineConfig{});
    sig = std::make_unique<testing::SignalLog>(*engine);
    cloud = std::make_shared<CloudTranscriptionService>(account, broker.settings());
    engine->cloud_transcription_service = cloud;
    engine->set_model_source("cloud");
    engine->vad_enabled = false;
    engine->live_encoder_factory = [](const QString& wav_path) {
      return std::make_shared<PatientLiveEncoder>(wav_path);
    };
  }

  fakes::ScopedTrustTestCa trust;
  fakes::FakeBroker broker;
  fakes::FakeCloudAccount account;
  std::shared_ptr<CloudTranscriptionService> cloud;
};

TEST_F(CloudDictationTest, TheBrokerReceivesTheOpusEncodedWhileRecording) {
  constexpr int CHUNKS = 75;  // 3 s
  broker.script("POST", FakeBroker::TRANSCRIBE, {FakeBroker::transcription("hello there")});
  std::atomic<int> reads = 0;
  std::atomic<bool> encoding_while_recording = false;
  audio->backend->set_reader([&](int, int frames) {
    const int n = ++reads;
    if (n <= CHUNKS) {
      if (n == CHUNKS) encoding_while_recording = !segment_folders().isEmpty();
      return InputChunk{tone_chunk(std::int64_t{n - 1} * frames, frames), false};
    }
    engine->set_recording(false);
    return InputChunk{};
  });
  engine->set_recording(true, 1, "ptt");
  engine->start();
  ASSERT_TRUE(testing::wait_until([&] { return sig->lines().contains("text:1:hello there"); }, 30000))
      << sig->lines().join(" | ").toStdString();
  EXPECT_TRUE(encoding_while_recording);

  const auto sent = broker.requests_to(FakeBroker::TRANSCRIBE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/ogg");
  const QString received = path("received.ogg");
  {
    QFile file(received);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(sent[0].body.data(), static_cast<qint64>(sent[0].body.size()));
  }
  ChildProcess probe;
  probe.start({"ffprobe", "-v", "error", "-show_entries",
               "stream=codec_name,channels:stream_tags=encoder:format=duration", "-of", "default=noprint_wrappers=1",
               received});
  ASSERT_EQ(probe.wait_for(20), 0) << probe.stderr_data().toStdString();
  const QString out = QString::fromUtf8(probe.stdout_data());
  EXPECT_TRUE(out.contains("codec_name=opus")) << out.toStdString();
  EXPECT_TRUE(out.contains("channels=1")) << out.toStdString();
  // Written by the media converter while recording, not by the in-process
  // encoder that cuts the WAV afterwards (which names no encoder).
  EXPECT_TRUE(out.contains("TAG:encoder=Lavc")) << out.toStdString();
  const double duration = out.section("duration=", 1).section('\n', 0, 0).toDouble();
  EXPECT_NEAR(duration, CHUNKS * 640 / 16000.0, 0.02) << out.toStdString();

  EXPECT_TRUE(traces->named("live_encoding_fallback").empty());
  EXPECT_TRUE(traces->named("capture.encoder_unavailable").empty());
  // The plan's folder is gone once the upload is done.
  EXPECT_TRUE(testing::wait_until([] { return segment_folders().isEmpty(); }));
}

}  // namespace
}  // namespace pv
