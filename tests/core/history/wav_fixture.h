/*
 * Turns samples into WAV files in the test's folder: tone makes the samples, pcm16 lays them out
 * as bytes, wav_bytes puts a 44-byte header before them and write_wav chains the last two and
 * saves the result. The header fields are written as given, without checks, so a test can also
 * build a file whose header is odd or contradicts its data. Apart from that, error_code_of turns a
 * thrown error into a string to compare.
 */
#pragma once
// Builds small WAV files for the history media tests.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pv::testing {

// Low byte first, as RIFF wants on any host: 0x1234 becomes 34 12.
inline void put16(QByteArray& b, std::uint16_t v) {
  b.append(static_cast<char>(v & 0xff));
  b.append(static_cast<char>(v >> 8));
}
inline void put32(QByteArray& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A RIFF/WAVE file with the given header fields and raw data bytes.
inline QByteArray wav_bytes(const QByteArray& data, int channels = 1, int rate = 16000, int bits = 16,
                            int format_tag = 1, std::int64_t declared_data_size = -1) {
  QByteArray b("RIFF");
  // The RIFF size leaves out its own 8 bytes: 44 of header less 8 is 36. It follows the real data
  // even when another data size is declared.
  put32(b, static_cast<std::uint32_t>(36 + data.size()));
  b.append("WAVEfmt ");
  put32(b, 16);
  put16(b, static_cast<std::uint16_t>(format_tag));
  put16(b, static_cast<std::uint16_t>(channels));
  put32(b, static_cast<std::uint32_t>(rate));
  // Bytes per second, then bytes per frame: 32000 and 2 for the defaults.
  put32(b, static_cast<std::uint32_t>(rate * channels * bits / 8));
  put16(b, static_cast<std::uint16_t>(channels * bits / 8));
  put16(b, static_cast<std::uint16_t>(bits));
  b.append("data");
  // Any declared size from 0 up is written as it is; a negative one means the real size.
  put32(b, static_cast<std::uint32_t>(declared_data_size >= 0 ? declared_data_size : data.size()));
  b.append(data);
  return b;
}

// 16-bit samples, interleaved when several channels.
inline QByteArray pcm16(const std::vector<std::int16_t>& samples) {
  QByteArray b;
  for (std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

// One channel, starting at 0. Keep amplitude within 1, since a larger peak doesn't fit 16 bits;
// 0.3 peaks near 9830.
inline std::vector<std::int16_t> tone(int frames, double amplitude, int rate = 16000, double hz = 440.0) {
  std::vector<std::int16_t> s(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
    s[static_cast<size_t>(i)] =
        static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
  return s;
}

inline QString write_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // The path is returned even if the open fails, and f is closed by its destructor, so the bytes
  // are flushed before the caller reads them.
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
  return path;
}

inline QString write_wav(const QString& path, const std::vector<std::int16_t>& samples, int channels = 1,
                         int rate = 16000) {
  return write_bytes(path, wav_bytes(pcm16(samples), channels, rate));
}

// The code of the pv::Error that f throws, or "no error".
inline std::string error_code_of(const std::function<void()>& f) {
  try {
    // Exceptions of other types pass through to the test.
    f();
  } catch (const Error& e) {
    return e.code();
  }
  return "no error";
}

}  // namespace pv::testing
