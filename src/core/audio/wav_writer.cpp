#include "core/audio/wav_writer.h"

#include <QtEndian>

namespace pv {
namespace {

constexpr int HEADER_BYTES = 44;

[[noreturn]] void fail(const QFile& file, const char* what) {
  throw WavWriteError("wav_write_failed", std::string(what) + ": " + file.errorString().toStdString());
}

void put_u32(QByteArray& bytes, int offset, std::uint32_t value) { qToLittleEndian(value, bytes.data() + offset); }
void put_u16(QByteArray& bytes, int offset, std::uint16_t value) { qToLittleEndian(value, bytes.data() + offset); }

QByteArray header(int channels, int sample_width, int rate, std::uint32_t data_bytes) {
  QByteArray h(HEADER_BYTES, '\0');
  h.replace(0, 4, "RIFF");
  put_u32(h, 4, 36 + data_bytes);
  h.replace(8, 8, "WAVEfmt ");
  put_u32(h, 16, 16);
  put_u16(h, 20, 1);  // PCM
  put_u16(h, 22, static_cast<std::uint16_t>(channels));
  put_u32(h, 24, static_cast<std::uint32_t>(rate));
  put_u32(h, 28, static_cast<std::uint32_t>(rate * channels * sample_width));
  put_u16(h, 32, static_cast<std::uint16_t>(channels * sample_width));
  put_u16(h, 34, static_cast<std::uint16_t>(sample_width * 8));
  h.replace(36, 4, "data");
  put_u32(h, 40, data_bytes);
  return h;
}

}  // namespace

WavWriter::WavWriter(const QString& path, int channels, int sample_width_bytes, int frame_rate) : _file(path) {
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(_file, "cannot open WAV file");
  // The format is written now; the sizes stay provisional until close().
  const QByteArray h = header(channels, sample_width_bytes, frame_rate, 0);
  if (_file.write(h) != h.size()) fail(_file, "cannot write WAV header");
}

WavWriter::~WavWriter() {
  try {
    close();
  } catch (...) {
  }
}

void WavWriter::write_frames(const QByteArray& data) {
  if (!_file.isOpen()) throw WavWriteError("wav_write_failed", "WAV writer is closed");
  if (_file.write(data) != data.size()) fail(_file, "cannot write WAV data");
  _data_bytes += data.size();
}

void WavWriter::close() {
  if (!_file.isOpen()) return;
  const auto size = static_cast<std::uint32_t>(std::min<std::int64_t>(_data_bytes, 0xFFFFFFFFLL - 36));
  QByteArray sizes(4, '\0');
  put_u32(sizes, 0, 36 + size);
  bool ok = _file.seek(4) && _file.write(sizes) == 4;
  put_u32(sizes, 0, size);
  ok = ok && _file.seek(40) && _file.write(sizes) == 4 && _file.flush();
  const QString error = _file.errorString();
  _file.close();
  if (!ok) throw WavWriteError("wav_write_failed", "cannot finish WAV file: " + error.toStdString());
}

}  // namespace pv
