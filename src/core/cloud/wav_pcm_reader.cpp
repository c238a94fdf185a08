/*
 * Turns a WAV recording, from a file or from memory, into mono float samples. Opening parses the
 * header at once and leaves the position on the first sample; read() then moves forward block by
 * block until the counted frames are used up. Both sources go through read_raw, so decoding does
 * not depend on where the bytes come from. A bad header or a failed read ends in a
 * "wav_unreadable" error.
 */
#include "core/cloud/wav_pcm_reader.h"

#include <cstring>

#include "core/common/error.h"

namespace pv {
namespace {

constexpr quint16 FORMAT_PCM = 1;
constexpr quint16 FORMAT_FLOAT = 3;
constexpr quint16 FORMAT_EXTENSIBLE = 0xFFFE;

[[noreturn]] void unreadable(const std::string& why) { throw Error("wav_unreadable", why); }

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 80 3E gives
// 0x3E80, which is 16000. The unsigned casts keep bytes from 0x80 up from turning negative.
quint16 le16(const char* p) {
  return static_cast<quint16>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
quint32 le32(const char* p) { return static_cast<quint32>(le16(p)) | (static_cast<quint32>(le16(p + 2)) << 16); }

float sample_at(const char* p, int bits, bool is_float) {
  if (is_float) {
    if (bits == 32) {
      float f;
      // Copied rather than cast, because p may not be aligned for a float.
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 8:
      // 8-bit WAV samples are unsigned with silence at 128, unlike the signed wider ones.
      return (static_cast<unsigned char>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<qint16>(le16(p)) / 32768.0f;
    case 24: {
      // The bytes fill the top of a 32-bit word so that shifting back carries the sign: FF FF FF
      // becomes -256, and shifted by 8 it is -1.
      const qint32 v = static_cast<qint32>((static_cast<quint32>(static_cast<unsigned char>(p[0])) << 8) |
                                           (static_cast<quint32>(static_cast<unsigned char>(p[1])) << 16) |
                                           (static_cast<quint32>(static_cast<unsigned char>(p[2])) << 24));
      return static_cast<float>(v >> 8) / 8388608.0f;
    }
    default:
      // Only 32-bit samples get here, since parse_header refuses other sizes.
      return static_cast<float>(static_cast<qint32>(le32(p)) / 2147483648.0);
  }
}

}  // namespace

WavPcmReader WavPcmReader::open_file(const QString& path) {
  WavPcmReader r;
  r._file = std::make_unique<QFile>(path);
  if (!r._file->open(QIODevice::ReadOnly))
    unreadable("Cannot open " + path.toStdString() + ": " + r._file->errorString().toStdString());
  r.parse_header();
  return r;
}

WavPcmReader WavPcmReader::from_bytes(const QByteArray& bytes) {
  WavPcmReader r;
  r._bytes = bytes;
  r.parse_header();
  return r;
}

qint64 WavPcmReader::read_raw(char* data, qint64 size) {
  if (_file) {
    const qint64 n = _file->read(data, size);
    if (n < 0) unreadable("Read error: " + _file->errorString().toStdString());
    return n;
  }
  // Gives 0 at the end of the bytes; a short count is left for the caller to judge.
  const qint64 n = std::min(size, static_cast<qint64>(_bytes.size()) - _pos);
  std::memcpy(data, _bytes.constData() + _pos, static_cast<size_t>(n));
  _pos += n;
  return n;
}

void WavPcmReader::parse_header() {
  char riff[12];
  if (read_raw(riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    unreadable("Invalid data found when processing input: not a RIFF/WAVE stream");
  bool have_format = false;
  quint16 block_align = 0;
  while (true) {
    char head[8];
    if (read_raw(head, 8) != 8) unreadable("WAV stream has no data chunk");
    const quint32 size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The upper bound keeps a corrupt size from causing a huge allocation.
      if (size < 16 || size > 4096) unreadable("WAV format chunk has an invalid size");
      std::vector<char> fmt(size + (size & 1));
      if (read_raw(fmt.data(), static_cast<qint64>(fmt.size())) != static_cast<qint64>(fmt.size()))
        unreadable("WAV format chunk is truncated");
      quint16 tag = le16(fmt.data());
      _channels = le16(fmt.data() + 2);
      _sample_rate = static_cast<int>(le32(fmt.data() + 4));
      block_align = le16(fmt.data() + 12);
      _bits = le16(fmt.data() + 14);
      if (tag == FORMAT_EXTENSIBLE) {
        if (size < 40) unreadable("WAV extensible format chunk is truncated");
        tag = le16(fmt.data() + 24);  // first two bytes of the sub-format GUID
      }
      if (tag != FORMAT_PCM && tag != FORMAT_FLOAT) unreadable("Unsupported WAV sample format " + std::to_string(tag));
      _float = tag == FORMAT_FLOAT;
      const bool bits_ok =
          _float ? (_bits == 32 || _bits == 64) : (_bits == 8 || _bits == 16 || _bits == 24 || _bits == 32);
      if (!bits_ok) unreadable("Unsupported WAV sample size " + std::to_string(_bits));
      // This check also guarantees that block_align is not zero, which the divisions in the data
      // branch rely on.
      if (_channels < 1 || _channels > 64 || _sample_rate < 1000 || _sample_rate > 768000 ||
          block_align != _channels * (_bits / 8))
        unreadable("Invalid WAV format parameters");
      have_format = true;
      continue;
    }
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) unreadable("WAV data chunk comes before its format chunk");
      // A partial frame at the end is dropped: 10 bytes at 4 per frame give 2 frames.
      qint64 frames = size / block_align;
      // Writers that stream often leave the size unset; trust the file.
      const qint64 available = (_file ? _file->size() - _file->pos() : _bytes.size() - _pos) / block_align;
      if (size == 0 || size == 0xFFFFFFFFu || frames > available) frames = available;
      _frame_count = _frames_left = frames;
      return;
    }
    // Skip any other chunk (padded to an even size).
    qint64 skip = static_cast<qint64>(size) + (size & 1);
    if (_file) {
      if (!_file->seek(_file->pos() + skip)) unreadable("WAV stream is truncated");
    } else {
      if (_pos + skip > _bytes.size()) unreadable("WAV stream is truncated");
      _pos += skip;
    }
  }
}

// Appends to out without clearing it and returns the number of frames added; with max_frames above
// 0, a return of 0 means the end.
size_t WavPcmReader::read(std::vector<float>& out, size_t max_frames) {
  const size_t frames = static_cast<size_t>(std::min<qint64>(_frames_left, static_cast<qint64>(max_frames)));
  if (frames == 0) return 0;
  const size_t bytes_per_sample = static_cast<size_t>(_bits / 8);
  const size_t frame_bytes = bytes_per_sample * static_cast<size_t>(_channels);
  _buffer.resize(frames * frame_bytes);
  const qint64 got = read_raw(_buffer.data(), static_cast<qint64>(_buffer.size()));
  const size_t whole = static_cast<size_t>(got) / frame_bytes;
  // A short read means the data ended early, so the rest of the count is dropped and the next call
  // returns 0.
  _frames_left = whole < frames ? 0 : _frames_left - static_cast<qint64>(whole);
  const float scale = 1.0f / static_cast<float>(_channels);
  for (size_t f = 0; f < whole; ++f) {
    const char* p = _buffer.data() + f * frame_bytes;
    float sum = 0.0f;
    // Channels are averaged, not just summed, so PCM stays within -1 to 1: 0.5 and -0.1 give 0.2.
    for (int c = 0; c < _channels; ++c) sum += sample_at(p + c * bytes_per_sample, _bits, _float);
    out.push_back(sum * scale);
  }
  return whole;
}

}  // namespace pv
