#pragma once
// Media fixtures for the preparation and segmentation tests. The recorded
// ones (speech from espeak-ng, tones, video with and without audio, a
// truncated video) are made with the real tools once per build and shared by
// every test process; small WAV edge cases are built in memory.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace pv::testing::media {

// Pauses of digital silence in "speech_with_pauses" (seconds, [start, end)).
inline constexpr double SPEECH_PAUSE_1[2] = {57.5, 58.5};
inline constexpr double SPEECH_PAUSE_2[2] = {121.0, 122.0};
inline constexpr double SPEECH_SECONDS = 150.0;

// Path of a generated fixture: "speech_with_pauses.wav" (16 kHz mono,
// 150 s), "speech_with_pauses.flac", "tones_44k_stereo.wav", "tones_u8.wav",
// "tones_s24.wav", "tones.ogg", "TONES.MP3", "video.mp4"
// (video with an audio track), "video_only.mp4", "truncated.mp4".
QString fixture(const QString& name);

// A RIFF WAVE file in memory: 16 kHz mono 16-bit PCM unless changed. Sizes
// default to the true ones.
struct WavSpec {
  int format = 1;
  int channels = 1;
  int sample_width = 2;
  int frame_rate = 16000;
  QByteArray data;
  std::optional<std::uint32_t> riff_size;
  std::optional<std::uint32_t> data_size;
  QByteArray extension;  // bytes after the 16 fmt fields (extensible format)

  WavSpec& frames(QByteArray bytes) {
    data = std::move(bytes);
    return *this;
  }
  WavSpec& layout(int rate, int channel_count, int width) {
    frame_rate = rate;
    channels = channel_count;
    sample_width = width;
    return *this;
  }
  WavSpec& sizes(std::uint32_t riff, std::uint32_t data_bytes) {
    riff_size = riff;
    data_size = data_bytes;
    return *this;
  }
  WavSpec& declared_data(std::uint32_t data_bytes) {
    data_size = data_bytes;
    return *this;
  }
  WavSpec& extensible(QByteArray ext) {
    format = 0xFFFE;
    extension = std::move(ext);
    return *this;
  }
};
QByteArray wav_bytes(const WavSpec& spec);
// 16-bit little-endian samples.
QByteArray pcm16(const std::vector<std::int16_t>& samples);
// n frames of digital silence / of a loud square wave.
QByteArray silence_frames(std::int64_t frames);
QByteArray loud_frames(std::int64_t frames);

struct ProbeInfo {
  QString codec;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0.0;
};
// What the real ffprobe says of the first audio stream of a file.
ProbeInfo probe(const QString& path);

// Runs a command to completion; returns stdout; throws on a non-zero exit.
QByteArray run_checked(const QStringList& argv);

}  // namespace pv::testing::media
