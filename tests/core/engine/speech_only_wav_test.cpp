/*
 * Checks that write_speech_only_wav copies just the spans a detector reports from a 16 kHz mono
 * capture into a new WAV, and that the read timeout for local transcription grows with the length
 * of the audio. Captures are filled with counting samples, so a cut that is one frame off yields
 * different bytes. A scripted detector returns fixed spans and records what it was handed, which
 * keeps a speech model out of these tests.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "core/audio/wav_writer.h"
#include "core/engine/audio_engine_inference.h"
#include "core/engine/silero_vad.h"
#include "core/media/wav_reader.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// Takes raw interleaved PCM of two bytes per sample. The writer is closed here so that the file is
// finished before a test opens it for reading.
void write_wav(const QString& file, int channels, int rate, const QByteArray& frames) {
  WavWriter writer(file, channels, 2, rate);
  writer.write_frames(frames);
  writer.close();
}

using namespace silero_vad;

// Frames whose samples are their own index (mod 2^15), so cuts can be checked.
QByteArray counting_frames(qint64 frames) {
  QByteArray pcm(frames * 2, '\0');
  for (qint64 i = 0; i < frames; ++i) {
    // Wrapping at 32768 keeps each value non-negative as a signed sample. Samples are stored low
    // byte first: number 258 becomes the bytes 2 and 1.
    const auto value = static_cast<std::uint16_t>(i % 32768);
    pcm[2 * i] = static_cast<char>(value & 0xff);
    pcm[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return pcm;
}

// Answers with the same spans whatever the audio. The call counter shows whether detection was
// reached at all, and samples how much audio the last call received.
class ScriptedDetector : public SpeechDetector {
 public:
  explicit ScriptedDetector(std::vector<std::pair<qint64, qint64>> spans) : _spans(std::move(spans)) {}
  std::vector<std::pair<qint64, qint64>> speech_spans(const QByteArray& pcm16) override {
    ++calls;
    samples = pcm16.size() / 2;
    return _spans;
  }
  int calls = 0;
  qint64 samples = 0;

 private:
  std::vector<std::pair<qint64, qint64>> _spans;
};

class SpeechOnlyWavTest : public testing::TempEnvTest {
 protected:
  QString capture(qint64 frames, int rate = 16000, int channels = 1) {
    const QString file = path("capture.wav");
    // One frame holds a sample per channel, so a stereo capture needs twice as many counting
    // samples.
    write_wav(file, channels, rate, counting_frames(frames * channels));
    return file;
  }
};

TEST_F(SpeechOnlyWavTest, SpeechSpansAreWrittenBackToBack) {
  const QString source = capture(6 * 16000);
  // Spans are half-open frame ranges: 24000 and 16000 frames make 40000, or 2.5 seconds.
  ScriptedDetector detector({{16000, 40000}, {64000, 80000}});
  const QString target = path("capture-speech.wav");
  const SpeechOnlyResult result = write_speech_only_wav(source, target, detector);
  EXPECT_DOUBLE_EQ(result.source_seconds, 6.0);
  EXPECT_DOUBLE_EQ(result.speech_seconds, 2.5);
  EXPECT_EQ(result.spans, (SpeechSpans{{1.0, 2.5}, {4.0, 5.0}}));
  EXPECT_EQ(detector.samples, 6 * 16000);

  WavReader written(target);
  EXPECT_EQ(written.frame_rate(), 16000);
  EXPECT_EQ(written.channels(), 1);
  EXPECT_EQ(written.frame_count(), 40000);
  const QByteArray all = counting_frames(6 * 16000);
  // Byte offsets are twice the frame numbers: frame 16000 lies at byte 32000, and its 24000 frames
  // take 48000 bytes.
  EXPECT_EQ(written.read_frames(40000), all.mid(32000, 48000) + all.mid(128000, 32000));
  QFile raw(target);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  EXPECT_EQ(raw.size(), 44 + 80000);
}

TEST_F(SpeechOnlyWavTest, SpansLongerThanAReadBlockAreCopiedWhole) {
  // Eight seconds, read and copied in blocks of about four: the spans cross
  // block boundaries and one holds several blocks.
  const qint64 frames = 8 * 16000;
  const QString source = capture(frames);
  // The second span is a single frame. The third starts before the first ends, so frames 65535 to
  // 69999 are expected twice: spans are copied in the order given, without merging or sorting.
  ScriptedDetector detector({{3, 70000}, {70001, 70002}, {65535, frames}});
  const QString target = path("capture-speech.wav");
  const SpeechOnlyResult result = write_speech_only_wav(source, target, detector);
  EXPECT_EQ(detector.samples, frames);
  const QByteArray all = counting_frames(frames);
  QByteArray expected = all.mid(6, 2 * (70000 - 3)) + all.mid(2 * 70001, 2) + all.mid(2 * 65535);
  // The repeated frames count as well: 69997 + 1 + 62465 frames make about 8.28 seconds of speech
  // out of an 8 second source.
  EXPECT_DOUBLE_EQ(result.speech_seconds, (expected.size() / 2) / 16000.0);
  QFile raw(target);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray bytes = raw.readAll();
  EXPECT_EQ(bytes.size(), 44 + expected.size());
  EXPECT_TRUE(bytes.mid(44) == expected);
}

TEST_F(SpeechOnlyWavTest, NoSpeechWritesNothing) {
  const QString source = capture(16000);
  // The target exists beforehand, so merely opening it for writing would already show as lost
  // content.
  const QString target = write_file("capture-speech.wav", "left alone");
  ScriptedDetector detector({});
  const SpeechOnlyResult result = write_speech_only_wav(source, target, detector);
  EXPECT_DOUBLE_EQ(result.source_seconds, 1.0);
  EXPECT_DOUBLE_EQ(result.speech_seconds, 0.0);
  EXPECT_TRUE(result.spans.empty());
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "left alone");
}

TEST_F(SpeechOnlyWavTest, OtherCaptureFormatsAreRefusedBeforeDetection) {
  // One pair has only the rate wrong, the other only the channel count; either is enough for a
  // refusal.
  for (const auto& [rate, channels] : {std::pair{44100, 1}, std::pair{16000, 2}}) {
    const QString source = capture(4410, rate, channels);
    ScriptedDetector detector({{0, 10}});
    try {
      write_speech_only_wav(source, path("out.wav"), detector);
      FAIL() << "accepted " << rate << " Hz, " << channels << " channels";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), "unsupported_capture_format");
    }
    EXPECT_EQ(detector.calls, 0);
    EXPECT_FALSE(QFile::exists(path("out.wav")));
  }
}

TEST_F(SpeechOnlyWavTest, ReadTimeoutFollowsTheAudioLength) {
  struct Case {
    double seconds;
    bool dictation;
    int timeout;
  };
  // The expected values are three times the length but at least 30 for dictation, and five times
  // but at least 60 otherwise: 15 seconds give 45, 11 give 60 instead of 55, and 12.1 give about
  // 60.5, expected as 61.
  const Case cases[] = {{5, true, 30},      {15, true, 45},  {60, true, 180}, {0, true, 30},
                        {600, false, 3000}, {11, false, 60}, {0, false, 60},  {12.1, false, 61}};
  for (const auto& c : cases) {
    const QString file = path("timeout.wav");
    // The cast comes before the doubling, so that a fractional length still yields whole two-byte
    // samples.
    write_wav(file, 1, 16000, QByteArray(static_cast<qsizetype>(c.seconds * 16000) * 2, '\0'));
    EXPECT_EQ(audio_engine_inference::local_transcription_read_timeout(file, c.dictation), c.timeout) << c.seconds;
  }
  EXPECT_THROW(audio_engine_inference::local_transcription_read_timeout(path("absent.wav"), true), Error);
}

}  // namespace
}  // namespace pv
