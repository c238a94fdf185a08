/*
 * Makes the media that the tests feed in: small WAVs put together byte by byte in memory, and
 * longer recordings produced by espeak-ng and ffmpeg. The first fixture() call in a process takes
 * a file lock and, unless a marker says the set is complete, rebuilds the folder beside the test
 * binary; later calls just join a name to that path. run_checked turns a failing command into an
 * exception, so a broken generation leaves no marker and a later run starts over.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "core/audio/wav_writer.h"
#include "core/common/json.h"
#include "core/media/wav_reader.h"
#include "platform/process.h"

namespace pv::testing::media {
namespace {

// Bump when a fixture changes, so stale copies are regenerated.
constexpr const char* FIXTURE_VERSION = "media-fixtures-v1";

// Writes the lowest byte first, as RIFF requires, whatever the machine's own order: 16000 (0x3E80)
// becomes 80 3E 00 00.
void put32(QByteArray& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(QByteArray& out, std::uint16_t v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>(v >> 8));
}

// Expects 16-bit samples. The casts to unsigned char matter: where char is signed, the low byte
// 0x80 would widen to a negative number and overwrite the high byte, so 80 00 would read as -128
// instead of 128.
std::vector<std::int16_t> read_samples(const QString& wav) {
  WavReader reader(wav);
  const QByteArray bytes = reader.read_frames(reader.frame_count());
  std::vector<std::int16_t> out(static_cast<size_t>(bytes.size() / 2));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

// The order counts: the speech is resampled from the raw file and the truncated video is cut from
// video.mp4. Any failing step throws and ends the generation.
void generate(const QDir& dir) {
  const auto p = [&](const char* name) { return dir.filePath(name); };
  const QStringList ffmpeg{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};

  // Speech: espeak-ng, then tiled to 150 s with a little room noise, and two
  // pauses of digital silence near the 60 s and 120 s marks.
  run_checked({"espeak-ng", "-s", "165", "-w", p("speech_raw.wav"),
               "The quick brown fox jumps over the lazy dog. Recognition works best on clear speech, "
               "recorded close to the microphone, in a quiet room with little echo."});
  run_checked(ffmpeg + QStringList{"-i", p("speech_raw.wav"), "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                                   p("speech16k.wav")});
  const std::vector<std::int16_t> clip = read_samples(p("speech16k.wav"));
  // An empty clip would make the index i % clip.size() below divide by zero.
  if (clip.empty()) throw std::runtime_error("espeak-ng produced no audio");
  std::vector<std::int16_t> speech(static_cast<size_t>(SPEECH_SECONDS * 16000));
  // A fixed seed gives the same noise at each generation. The multiplication wraps around, which
  // is well defined for unsigned numbers.
  std::uint32_t seed = 12345;
  for (size_t i = 0; i < speech.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // The remainder lies in 0..60, so the noise lies in -30..30. The sum is an int and is clamped
    // before it is narrowed, as a loud sample would otherwise wrap to the opposite sign.
    const int noise = static_cast<int>((seed >> 16) % 61) - 30;
    speech[i] = static_cast<std::int16_t>(std::clamp(clip[i % clip.size()] + noise, -32768, 32767));
  }
  // Runs after the noise is added, so the pauses are exact zeros. The first covers samples 920000
  // up to but not including 936000, which is one second.
  for (const auto* pause : {SPEECH_PAUSE_1, SPEECH_PAUSE_2})
    for (auto i = static_cast<size_t>(pause[0] * 16000); i < static_cast<size_t>(pause[1] * 16000); ++i) speech[i] = 0;
  WavWriter writer(p("speech_with_pauses.wav"), 1, 2, 16000);
  writer.write_frames(pcm16(speech));
  writer.close();
  run_checked(ffmpeg + QStringList{"-i", p("speech_with_pauses.wav"), "-c:a", "flac", p("speech_with_pauses.flac")});

  // Music-like tones: two notes, the second switching on and off.
  const QStringList tones{"-f", "lavfi", "-i",
                          "aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*554*t)*mod(floor(t*4)\\,2):s=44100:d=3"};
  run_checked(ffmpeg + tones + QStringList{"-ac", "2", "-c:a", "pcm_s16le", p("tones_44k_stereo.wav")});
  run_checked(ffmpeg + tones + QStringList{"-ac", "1", "-c:a", "pcm_u8", p("tones_u8.wav")});
  run_checked(ffmpeg + tones + QStringList{"-ac", "1", "-c:a", "pcm_s24le", p("tones_s24.wav")});
  run_checked(ffmpeg + tones + QStringList{"-ac", "2", "-c:a", "libvorbis", p("tones.ogg")});
  run_checked(ffmpeg + tones + QStringList{"-ac", "2", "-c:a", "libmp3lame", "-f", "mp3", p("TONES.MP3")});

  // Video with an audio track, video alone, and a video cut short (its index
  // sits at the end, so the cut file has none).
  const QStringList picture{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=2"};
  run_checked(ffmpeg + picture +
              QStringList{"-f", "lavfi", "-i", "sine=frequency=300:duration=2", "-c:v", "mpeg4", "-c:a", "aac",
                          "-shortest", p("video.mp4")});
  run_checked(ffmpeg + picture + QStringList{"-an", "-c:v", "mpeg4", p("video_only.mp4")});
  QFile full(p("video.mp4"));
  if (!full.open(QIODevice::ReadOnly)) throw std::runtime_error("video fixture missing");
  const QByteArray bytes = full.readAll();
  QFile cut(p("truncated.mp4"));
  if (!cut.open(QIODevice::WriteOnly) || cut.write(bytes.left(bytes.size() * 4 / 10)) < 0)
    throw std::runtime_error("cannot write truncated fixture");
}

QString fixture_dir() {
  // A static local is set up once per process, so the lock and the marker are looked at once. The
  // file lock covers the other processes.
  static const QString dir = [] {
    const QString root = QDir(QCoreApplication::applicationDirPath()).filePath(FIXTURE_VERSION);
    const QString done = QDir(root).filePath(".complete");
    // Test processes run in parallel: one generates, the others wait.
    const QByteArray lock_path = QFile::encodeName(root + ".lock");
    // The lock file lies beside the folder, not in it, because the folder is deleted and made
    // again while the lock is held.
    const int fd = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock the fixture folder");
    if (!QFileInfo::exists(done)) {
      QDir(root).removeRecursively();
      QDir().mkpath(root);
      generate(QDir(root));
      // Written last, so a generation that broke off midway is not mistaken for a complete one.
      QFile marker(done);
      EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return root;
  }();
  return dir;
}

}  // namespace

QString fixture(const QString& name) { return QDir(fixture_dir()).filePath(name); }

QByteArray run_checked(const QStringList& argv) {
  ChildProcess child;
  child.start(argv);
  const std::optional<int> status = child.wait_for(120.0);
  // An empty optional also differs from 0, so a command without an exit status after 120 s counts
  // as failed.
  if (status != 0)
    throw std::runtime_error((argv.join(' ') + " failed: " + QString::fromUtf8(child.stderr_data())).toStdString());
  return child.stdout_data();
}

// The size overrides change just the declared numbers, never the data, which is how tests get
// headers that disagree with their content.
QByteArray wav_bytes(const WavSpec& spec) {
  QByteArray fmt;
  put16(fmt, static_cast<std::uint16_t>(spec.format));
  put16(fmt, static_cast<std::uint16_t>(spec.channels));
  put32(fmt, static_cast<std::uint32_t>(spec.frame_rate));
  put32(fmt, static_cast<std::uint32_t>(spec.frame_rate * spec.channels * spec.sample_width));
  put16(fmt, static_cast<std::uint16_t>(spec.channels * spec.sample_width));
  put16(fmt, static_cast<std::uint16_t>(spec.sample_width * 8));
  fmt += spec.extension;
  QByteArray out("RIFF");
  // The RIFF size counts what follows it: "WAVE", the fmt header and body, the data header and the
  // data. For 100 default frames that is 4 + 8 + 16 + 8 + 200 = 236 in a file of 244 bytes.
  put32(out, spec.riff_size.value_or(static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + spec.data.size())));
  out += "WAVEfmt ";
  put32(out, static_cast<std::uint32_t>(fmt.size()));
  out += fmt;
  out += "data";
  put32(out, spec.data_size.value_or(static_cast<std::uint32_t>(spec.data.size())));
  out += spec.data;
  return out;
}

QByteArray pcm16(const std::vector<std::int16_t>& samples) {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(samples.size() * 2));
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

QByteArray silence_frames(std::int64_t frames) { return QByteArray(static_cast<qsizetype>(frames * 2), '\0'); }

QByteArray loud_frames(std::int64_t frames) {
  std::vector<std::int16_t> samples(static_cast<size_t>(frames));
  // The sign flips every 20 samples, starting negative; at 16 kHz that is a 400 Hz square wave.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 20) % 2 ? 12000 : -12000;
  return pcm16(samples);
}

ProbeInfo probe(const QString& path) {
  const QByteArray out = run_checked({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", path});
  const Json parsed = json::parse(out);
  ProbeInfo info;
  // A file without an audio stream leaves the defaults, an empty codec and zeros. ffprobe's JSON
  // gives the sample rate and duration as strings but channels as a number, hence the different
  // conversions.
  if (parsed.contains("streams") && !parsed["streams"].empty()) {
    const Json& s = parsed["streams"][0];
    info.codec = QString::fromStdString(s.value("codec_name", ""));
    info.sample_rate = std::stoi(s.value("sample_rate", "0"));
    info.channels = s.value("channels", 0);
  }
  if (parsed.contains("format")) info.duration = std::stod(parsed["format"].value("duration", "0"));
  return info;
}

}  // namespace pv::testing::media
