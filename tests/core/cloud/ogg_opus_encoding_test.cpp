/*
 * Checks the encoding of WAV audio to Ogg Opus from the outside: tones are made in memory, encoded
 * to files or bytes, and read back with ffprobe and ffmpeg, which must be on the PATH. The failure
 * tests look at the error code and at the output folder, since a failed or cancelled run must
 * leave neither a new file nor a changed target. Further tests cover ready-made Ogg payloads, the
 * ffmpeg argument lists and the cleaning of error fields.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cmath>

#include "core/cloud/cloud_transcription_service.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace cloud_transcription_service;

// A WAV file of a tone: 16-bit PCM, or 32-bit float when bits is 32.
QByteArray make_wav(int rate, int channels, double seconds, int bits = 16) {
  const qint64 frames = static_cast<qint64>(rate * seconds);
  const int bytes = bits / 8;
  QByteArray data;
  data.reserve(static_cast<qsizetype>(frames * channels * bytes));
  for (qint64 i = 0; i < frames; ++i) {
    const double v = 0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    for (int c = 0; c < channels; ++c) {
      if (bits == 32) {
        const float f = static_cast<float>(v);
        data.append(reinterpret_cast<const char*>(&f), 4);
      } else {
        const qint16 s = static_cast<qint16>(v * 32767);
        data.append(reinterpret_cast<const char*>(&s), 2);
      }
    }
  }
  auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  QByteArray wav = "RIFF" + u32(static_cast<quint32>(36 + data.size())) + "WAVE";
  // Format tag 3 marks IEEE float and 1 integer PCM. For 44100 Hz, two channels and 16 bits the
  // byte rate is 44100 * 2 * 2 = 176400 and the block size 2 * 2 = 4.
  wav += "fmt " + u32(16) + u16(bits == 32 ? 3 : 1) + u16(static_cast<quint16>(channels)) +
         u32(static_cast<quint32>(rate)) + u32(static_cast<quint32>(rate * channels * bytes)) +
         u16(static_cast<quint16>(channels * bytes)) + u16(static_cast<quint16>(bits));
  wav += "LIST" + u32(4) + "INFO";  // a chunk the reader must skip
  wav += "data" + u32(static_cast<quint32>(data.size())) + data;
  return wav;
}

struct Probe {
  QString codec;
  int channels = 0;
  double duration = -1;
};

// The checks in here are EXPECT and not ASSERT, because ASSERT returns without a value and can't
// be used in a function that returns a Probe. If ffprobe prints nothing, the caller still gets a
// Probe, with an empty codec and zeros.
Probe ffprobe(const QString& path) {
  QProcess p;
  p.start("ffprobe",
          {"-v", "error", "-show_entries", "stream=codec_name,channels:format=duration", "-of", "json", path});
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
  // A full decode reports any damaged page or packet.
  QProcess decode;
  decode.start("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_TRUE(decode.waitForFinished(30000));
  EXPECT_EQ(decode.exitCode(), 0);
  // An exit code of 0 isn't enough, as ffmpeg can report a damaged packet and still carry on to
  // the end; at this log level a decode without errors prints nothing.
  EXPECT_EQ(decode.readAllStandardError(), QByteArray());
  const QJsonObject stream = root["streams"].toArray().at(0).toObject();
  return {stream["codec_name"].toString(), stream["channels"].toInt(),
          root["format"].toObject()["duration"].toString().toDouble()};
}

// The input rate and channel count the Opus identification header records.
std::pair<int, int> opus_head(const QByteArray& ogg) {
  // After an eight-byte magic and a version byte, the channel count is at offset 9 and the
  // four-byte little-endian rate at offset 12, so 16 bytes must be present. A pair of zeros means
  // that no such header was found.
  const qsizetype at = ogg.indexOf("OpusHead");
  if (at < 0 || ogg.size() < at + 16) return {0, 0};
  quint32 rate;
  std::memcpy(&rate, ogg.constData() + at + 12, 4);
  return {static_cast<int>(rate), static_cast<unsigned char>(ogg[at + 9])};
}

class OggOpusEncodingTest : public testing::TempEnvTest {};

TEST_F(OggOpusEncodingTest, FilesReadBackAsOpusOfTheRightDuration) {
  struct Case {
    int rate;
    int channels;
    int bits;
    double seconds;
  };
  // The rows vary rate, channel count and sample format. At 3.25 s the tone is 162.5 Opus frames
  // of 20 ms long, so its end falls inside a frame and the duration must still come out right.
  for (const Case c :
       {Case{16000, 1, 16, 3.25}, Case{44100, 2, 16, 2.5}, Case{48000, 1, 32, 1.0}, Case{8000, 1, 16, 2.0}}) {
    SCOPED_TRACE(c.rate);
    const QString wav = write_file("in.wav", make_wav(c.rate, c.channels, c.seconds, c.bits));
    // Each pass writes to the same target, so from the second one on the encoder also has to
    // replace an existing file.
    const QString target = path("out/meeting.ogg");
    QDir().mkpath(path("out"));
    encode_wav_file_as_ogg_opus(wav, target);
    const Probe probe = ffprobe(target);
    EXPECT_EQ(probe.codec, "opus");
    EXPECT_EQ(probe.channels, 1);
    EXPECT_NEAR(probe.duration, c.seconds, 0.020);  // within one 20 ms frame
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(opus_head(f.readAll()), std::make_pair(16000, 1));
    EXPECT_EQ(QDir(path("out")).entryList(QDir::Files), QStringList{"meeting.ogg"});
  }
}

TEST_F(OggOpusEncodingTest, AFailedEncodingLeavesTheTargetUntouchedAndNoTemporaryFile) {
  const QString bad = write_file("bad.wav", "RIFF....WAVEjunk");
  const QString target = write_file("out/keep.ogg", "previous");
  try {
    encode_wav_file_as_ogg_opus(bad, target);
    FAIL();
  } catch (const CloudTranscriptionError& e) {
    EXPECT_EQ(e.code(), "audio_encoding_failed");
    EXPECT_FALSE(e.detail().isEmpty());
    const auto diag = e.parlovance_diagnostics();
    ASSERT_TRUE(diag.has_value());
    EXPECT_NE((*diag)["returncode"], 0);
    EXPECT_EQ((*diag)["phase"], "encode");
  }
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "previous");
  EXPECT_EQ(QDir(path("out")).entryList(QDir::Files), QStringList{"keep.ogg"});

  EXPECT_THROW(encode_wav_file_as_ogg_opus(path("missing.wav"), path("out/x.ogg")), CloudTranscriptionError);
  EXPECT_FALSE(QFile::exists(path("out/x.ogg")));
}

TEST_F(OggOpusEncodingTest, CancelledEncodingStopsBetweenBlocksAndWritesNothing) {
  const QString wav = write_file("in.wav", make_wav(16000, 1, 30.0));
  const QString target = path("out/capture.ogg");
  QDir().mkpath(path("out"));
  // At once, and after a few blocks of input.
  for (int allowed : {0, 3}) {
    SCOPED_TRACE(allowed);
    int asked = 0;
    try {
      // The callback says yes once it has said no `allowed` times: with 3 it answers no to calls 1
      // to 3 and yes to call 4, which leaves `asked` at 4. A higher count would mean that the
      // encoder asked again after being told to stop.
      encode_wav_file_as_ogg_opus(wav, target, 0, [&] { return asked++ >= allowed; });
      FAIL();
    } catch (const CloudTranscriptionError& e) {
      EXPECT_EQ(e.code(), "audio_encoding_cancelled");
    }
    EXPECT_EQ(asked, allowed + 1);
    EXPECT_TRUE(QDir(path("out")).entryList(QDir::Files).isEmpty());
  }
  // A flag that never rises changes nothing.
  encode_wav_file_as_ogg_opus(wav, target, 0, [] { return false; });
  EXPECT_NEAR(ffprobe(target).duration, 30.0, 0.020);
}

TEST_F(OggOpusEncodingTest, InMemoryEncodingPicksItsSource) {
  const QByteArray wav = make_wav(16000, 1, 1.0);
  // A blank path means the bytes.
  EXPECT_TRUE(encode_wav_as_ogg_opus(wav, "  \t").startsWith("OggS"));
  // A path wins over bytes that are no audio at all.
  const QString file = write_file("a.wav", wav);
  EXPECT_TRUE(encode_wav_as_ogg_opus("not audio", file).startsWith("OggS"));

  struct Case {
    QByteArray bytes;
    QString path;
    const char* code;
  };
  // A path that isn't blank is final: if it names no file, the call fails and doesn't fall back to
  // the valid bytes beside it. The four bytes of the last row aren't empty, so they fail as a bad
  // encoding.
  const Case cases[] = {
      {wav, path("absent.wav"), "audio_file_missing"},
      {wav, root(), "audio_file_missing"},  // a folder is no file
      {{}, {}, "empty_audio"},
      {{}, " ", "empty_audio"},
      {"RIFF", {}, "audio_encoding_failed"},
  };
  for (const auto& c : cases) {
    try {
      encode_wav_as_ogg_opus(c.bytes, c.path);
      ADD_FAILURE() << c.code;
    } catch (const CloudTranscriptionError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.status_code(), 0);
    }
  }
}

TEST_F(OggOpusEncodingTest, PreEncodedPayloadsAreCheckedBeforeUpload) {
  auto ogg_of_size = [](qsizetype n) {
    QByteArray b(n, 'x');
    b.replace(0, 4, "OggS");
    return b;
  };
  EXPECT_EQ(read_ogg_opus_payload(write_file("exact.ogg", ogg_of_size(MAX_CLOUD_AUDIO_BYTES))).size(),
            MAX_CLOUD_AUDIO_BYTES);
  struct Case {
    QByteArray content;
    const char* code;
  };
  // The limit is inclusive, so one byte more is refused. The seven million bytes have no Ogg
  // signature either, and their code shows which test ran first. An empty file counts as a bad
  // encoding here, not as empty_audio.
  const Case cases[] = {
      {ogg_of_size(MAX_CLOUD_AUDIO_BYTES + 1), "audio_too_large"},
      {QByteArray(7'000'000, 'x'), "audio_too_large"},  // size is tested first
      {{}, "audio_encoding_failed"},
      {"RIFF1234", "audio_encoding_failed"},
  };
  for (const auto& c : cases) {
    try {
      read_ogg_opus_payload(write_file("case.ogg", c.content));
      ADD_FAILURE() << c.code;
    } catch (const CloudTranscriptionError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // The narrow handler stands before the general one; in the other order a cloud error that is
  // also an Error would be caught as the expected file error.
  try {
    read_ogg_opus_payload(path("missing.ogg"));
    FAIL();
  } catch (const CloudTranscriptionError&) {
    FAIL() << "a missing file is a file error, not a cloud error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "file_unreadable");
  }
}

TEST(OggOpusCommandTest, ArgumentListsForFilesAndRawPcm) {
  const QStringList file = _ogg_opus_command("/usr/bin/ffmpeg", "in.wav", "pipe:1");
  ASSERT_EQ(file.size(), 26);
  EXPECT_EQ(file.mid(0, 8),
            (QStringList{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "in.wav"}));
  EXPECT_EQ(file.mid(8), (QStringList{"-map_metadata", "-1", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libopus",
                                      "-b:a", "48k", "-vbr", "on", "-application", "voip", "-f", "ogg", "pipe:1"}));
  // Raw PCM has no header, so its format, rate and channel count must stand before -i, where
  // ffmpeg applies them to the input. The plain list has 8 + 18 entries; here 12 input entries
  // replace the 2 of -i and its file, which makes 36.
  const QStringList raw = _ogg_opus_command("ffmpeg", "pipe:0", "seg.ogg", true);
  ASSERT_EQ(raw.size(), 36);
  EXPECT_EQ(raw.mid(6, 12), (QStringList{"-f", "s16le", "-ar", "16000", "-ac", "1", "-probesize", "32",
                                         "-analyzeduration", "0", "-i", "pipe:0"}));
}

TEST(CloudTranscriptionErrorTest, FieldsAreNormalised) {
  struct Case {
    const char* code;
    int status;
    const char* expected_code;
    int expected_status;
  };
  for (const Case c : {Case{"", 0, "cloud_transcription_failed", 0}, Case{"  \t", -5, "cloud_transcription_failed", 0},
                       Case{" Quota_Exceeded ", 402, "quota_exceeded", 402}}) {
    const CloudTranscriptionError e(c.code, c.status);
    EXPECT_EQ(e.code(), c.expected_code);
    EXPECT_STREQ(e.what(), c.expected_code);
    EXPECT_EQ(e.status_code(), c.expected_status);
  }
  // The detail keeps its first 240 characters (not bytes) and is not trimmed.
  const QString long_detail = QString(" ") + QString(300, QChar(0x00e9));
  // The detail is one space and 300 accented letters, 601 bytes in UTF-8. What stays is the space
  // and 239 letters, so a cut by bytes or a trim would show.
  const CloudTranscriptionError e("x", 0, long_detail);
  EXPECT_EQ(e.detail(), long_detail.left(240));
}

}  // namespace
}  // namespace pv
