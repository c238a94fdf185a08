// The WAV header reader: what it takes for plain PCM, where it finds the
// samples, what it leaves to another decoder and what it calls broken.
#include "core/audio/wav_header.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace pv {
namespace {

using wav_header::Encoding;
using wav_header::Kind;

// The byte order is fixed here and not taken from the host, so the built files are the same on any
// machine.
QByteArray u16(quint16 v) {
  QByteArray b(2, '\0');
  qToLittleEndian(v, b.data());
  return b;
}
QByteArray u32(quint32 v) {
  QByteArray b(4, '\0');
  qToLittleEndian(v, b.data());
  return b;
}
// The size field counts the body without its pad byte. A body of 5 bytes declares 5 but takes 8 +
// 5 + 1 = 14 in the file, so a reader that steps by the declared size alone lands one byte short
// of the next chunk. The id must have at least four characters, as four bytes are read from it.
QByteArray chunk(const char* id, const QByteArray& body) {
  QByteArray c = QByteArray(id, 4) + u32(static_cast<quint32>(body.size())) + body;
  if (body.size() % 2) c.append('\0');
  return c;
}
// A negative block_align derives the frame size from whole bytes per sample: 6 channels of 24 bits
// give 6 * 3 = 18. Passing a value lets a case contradict the other fields, or describe a block
// that holds many samples, as the ADPCM row does with 256.
QByteArray fmt(quint16 code, quint16 channels, quint32 rate, quint16 bits, int block_align = -1) {
  const quint16 align = block_align < 0 ? static_cast<quint16>(channels * ((bits + 7) / 8)) : static_cast<quint16>(block_align);
  return u16(code) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}
// The extensible form with the sub-format whose first two bytes are sub_code.
QByteArray extensible(quint16 sub_code, quint16 channels, quint32 rate, quint16 bits, bool known_tail = true) {
  // These bytes follow the two-byte code and bring the sub-format to 16.
  static const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  QByteArray guid = u16(sub_code) + QByteArray(reinterpret_cast<const char*>(tail), 14);
  // Index 10 lies in the tail, past the two code bytes. The code still reads as PCM, so a reader
  // that compares the code alone would wrongly accept this file.
  if (!known_tail) guid[10] = 0x7f;
  // The 22 is the length of what follows it: 2 + 4 + 16 bytes. The body is then 16 + 2 + 22 = 40
  // bytes, which puts the samples at 12 + 48 + 8 = 68 in the extensible rows.
  return fmt(0xFFFE, channels, rate, bits) + u16(22) + u16(bits) + u32(3) + guid;
}
// The default size counts "WAVE" and the chunks, but not the eight bytes before them. Passing a
// size lets a case declare one that does not match the file.
QByteArray riff(const QByteArray& chunks, std::optional<quint32> size = std::nullopt) {
  return "RIFF" + u32(size.value_or(static_cast<quint32>(4 + chunks.size()))) + "WAVE" + chunks;
}

// Serves the bytes in memory through the reader's callback, which returns how many bytes it
// copied. The true length goes in as well, so sizes declared in the file can be held against it.
wav_header::Header read(const QByteArray& file) {
  return wav_header::read_header(
      [&](std::int64_t offset, char* buf, std::int64_t count) -> std::int64_t {
        // This must come before the subtraction: past the end, n would be negative and turn into a
        // huge count for memcpy.
        if (offset >= file.size()) return 0;
        const std::int64_t n = std::min<std::int64_t>(count, file.size() - offset);
        std::memcpy(buf, file.constData() + offset, static_cast<size_t>(n));
        return n;
      },
      file.size());
}

TEST(WavHeaderTest, PlainSamplesAreFoundWhereverTheChunksLie) {
  const QByteArray samples(4800, '\x11');
  // Frames are whole ones, counted from the bytes present: 4800 / 18 gives 266 with 12 bytes left
  // over, and 4802 / 4 gives 1200. A declared size of 100000 still yields 4800 / 2 = 2400. For the
  // offsets, the odd list chunk takes 14 bytes, so the samples start at 12 + 14 + 24 + 8 = 58;
  // with the samples first they start at 12 + 8 = 20.
  struct Case {
    const char* name;
    QByteArray file;
    Encoding encoding;
    int channels, rate, sample_bytes;
    std::int64_t data_offset, frames;
  } cases[] = {
      {"16-bit mono, the canonical 44 bytes", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", samples)),
       Encoding::signed_int, 1, 16000, 2, 44, 2400},
      {"32-bit float stereo", riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + chunk("data", samples)), Encoding::floating, 2,
       48000, 4, 44, 600},
      {"64-bit float", riff(chunk("fmt ", fmt(3, 1, 8000, 64)) + chunk("data", samples)), Encoding::floating, 1, 8000,
       8, 44, 600},
      {"8-bit, unsigned", riff(chunk("fmt ", fmt(1, 1, 11025, 8)) + chunk("data", samples)), Encoding::unsigned_int,
       1, 11025, 1, 44, 4800},
      {"24-bit, six channels, an odd rate", riff(chunk("fmt ", fmt(1, 6, 7, 24)) + chunk("data", samples)),
       Encoding::signed_int, 6, 7, 3, 44, 266},
      {"extensible PCM", riff(chunk("fmt ", extensible(1, 2, 44100, 16)) + chunk("data", samples)),
       Encoding::signed_int, 2, 44100, 2, 68, 1200},
      {"extensible float", riff(chunk("fmt ", extensible(3, 1, 96000, 32)) + chunk("data", samples)),
       Encoding::floating, 1, 96000, 4, 68, 1200},
      {"a list chunk of odd size, padded, before the format",
       riff(chunk("LIST", QByteArray(5, 'x')) + chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", samples)),
       Encoding::signed_int, 1, 16000, 2, 58, 2400},
      {"the format after the samples", riff(chunk("data", samples) + chunk("fmt ", fmt(1, 2, 16000, 16))),
       Encoding::signed_int, 2, 16000, 2, 20, 1200},
      {"samples cut short of their declared size",
       riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + "data" + u32(100000) + samples), Encoding::signed_int, 1, 16000, 2,
       44, 2400},
      {"a streaming writer's unknown sizes",
       riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + "data" + u32(0xFFFFFFFFu) + samples, 0xFFFFFFFFu),
       Encoding::signed_int, 1, 16000, 2, 44, 2400},
      {"a half frame at the end", riff(chunk("fmt ", fmt(1, 2, 16000, 16)) + chunk("data", samples + "ab")),
       Encoding::signed_int, 2, 16000, 2, 44, 1200},
      {"no samples", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", {})), Encoding::signed_int, 1, 16000, 2,
       44, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wav_header::Header header = read(c.file);
    // The layout is compared only once the kind is pcm. A wrong kind ends the test here, with the
    // reader's own reason in the output.
    ASSERT_EQ(header.kind, Kind::pcm) << header.problem.toStdString();
    EXPECT_EQ(header.layout.encoding, c.encoding);
    EXPECT_EQ(header.layout.channels, c.channels);
    EXPECT_EQ(header.layout.rate, c.rate);
    EXPECT_EQ(header.layout.sample_bytes, c.sample_bytes);
    EXPECT_EQ(header.layout.data_offset, c.data_offset);
    EXPECT_EQ(header.layout.frames, c.frames);
  }
}

TEST(WavHeaderTest, OtherFilesAreToldApartFromBrokenOnes) {
  const QByteArray samples(64, '\0');
  const QByteArray good_fmt = chunk("fmt ", fmt(1, 1, 16000, 16));
  // Kinds other than broken expect an empty problem. Rows with a zero channel or bit count pass a
  // block align of 2, since the derived one would be 0 and add a second fault. The oversized list
  // chunk claims 1000 bytes, so the data chunk behind it is swallowed and counts as absent.
  struct Case {
    const char* name;
    QByteArray file;
    Kind kind;
    QString problem;
  } cases[] = {
      {"empty", {}, Kind::not_wav, {}},
      {"text", "hello, this is not a sound at all", Kind::not_wav, {}},
      {"an AVI", "RIFF" + u32(100) + "AVI LIST", Kind::not_wav, {}},
      {"A-law", riff(chunk("fmt ", fmt(6, 1, 8000, 8)) + chunk("data", samples)), Kind::other_codec, {}},
      {"IMA ADPCM", riff(chunk("fmt ", fmt(0x11, 1, 8000, 4, 256)) + chunk("data", samples)), Kind::other_codec, {}},
      {"extensible of another sub-format", riff(chunk("fmt ", extensible(0x55, 2, 44100, 16)) + chunk("data", samples)),
       Kind::other_codec, {}},
      {"extensible of an unknown family",
       riff(chunk("fmt ", extensible(1, 2, 44100, 16, false)) + chunk("data", samples)), Kind::other_codec, {}},
      {"64-bit integers", riff(chunk("fmt ", fmt(1, 1, 8000, 64)) + chunk("data", samples)), Kind::other_codec, {}},
      {"RIFF and nothing else", "RIFF", Kind::broken, "the header is cut short"},
      {"cut inside the format", riff(good_fmt).left(30), Kind::broken, "the format chunk is cut short"},
      {"a format chunk too small", riff(chunk("fmt ", fmt(1, 1, 16000, 16).left(14)) + chunk("data", samples)),
       Kind::broken, "the format chunk is cut short"},
      {"extensible cut short", riff(chunk("fmt ", extensible(1, 1, 16000, 16).left(30)) + chunk("data", samples)),
       Kind::broken, "the extensible format chunk is cut short"},
      {"no format", riff(chunk("data", samples)), Kind::broken, "no format chunk"},
      {"no samples chunk", riff(good_fmt + chunk("LIST", "abcd")), Kind::broken, "no data chunk"},
      {"no channels", riff(chunk("fmt ", fmt(1, 0, 16000, 16, 2)) + chunk("data", samples)), Kind::broken,
       "no channels"},
      {"no rate", riff(chunk("fmt ", fmt(1, 1, 0, 16)) + chunk("data", samples)), Kind::broken, "a sample rate of 0"},
      {"no bits", riff(chunk("fmt ", fmt(1, 1, 16000, 0, 2)) + chunk("data", samples)), Kind::broken,
       "samples of 0 bits"},
      {"frames that do not fit the samples", riff(chunk("fmt ", fmt(1, 2, 16000, 16, 3)) + chunk("data", samples)),
       Kind::broken, "frames of 3 bytes for 2 channels of 2 bytes"},
      {"a chunk running past the end before the samples",
       riff(good_fmt + "LIST" + u32(1000) + "abc" + chunk("data", samples)), Kind::broken, "no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wav_header::Header header = read(c.file);
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(header.kind, c.kind);
    EXPECT_EQ(header.problem, c.problem);
  }
}

// A callback result of -1 means a failed read and gets its own message, apart from the one for a
// file that ends too early.
TEST(WavHeaderTest, AFileThatCannotBeReadIsBroken) {
  const wav_header::Header header = wav_header::read_header([](std::int64_t, char*, std::int64_t) { return -1; }, 44);
  EXPECT_EQ(header.kind, Kind::broken);
  EXPECT_EQ(header.problem, "the file cannot be read");
}

}  // namespace
}  // namespace pv
