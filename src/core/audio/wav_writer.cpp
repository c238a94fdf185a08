/*
 * Writes the header first with a data size of 0, appends the frames behind it and patches the two
 * size fields on closing. All output goes through write_at(), which takes explicit offsets, so the
 * descriptor's own position is never used and _data_bytes alone decides where the next frames go.
 */
#include "core/audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QtEndian>
#include <cerrno>
#include <cstring>

namespace pv {
namespace {

constexpr int HEADER_BYTES = 44;

// Carries the system's error number, which is what tells a full disk.
[[noreturn]] void fail(const char* what, int err) {
  throw WavWriteError("wav_write_failed", std::string(what) + ": " + std::strerror(err), Json{{"errno", err}});
}

// The whole buffer at offset, or the error number of the write that failed.
int write_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

void put_u32(QByteArray& bytes, int offset, std::uint32_t value) { qToLittleEndian(value, bytes.data() + offset); }
void put_u16(QByteArray& bytes, int offset, std::uint16_t value) { qToLittleEndian(value, bytes.data() + offset); }

QByteArray header(int channels, int sample_width, int rate, std::uint32_t data_bytes) {
  QByteArray h(HEADER_BYTES, '\0');
  h.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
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

WavWriter::WavWriter(const QString& path, int channels, int sample_width_bytes, int frame_rate) : _path(path) {
  _fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (_fd < 0) fail("cannot open WAV file", errno);
  // The format is written now; the sizes stay provisional until close().
  const QByteArray h = header(channels, sample_width_bytes, frame_rate, 0);
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (const int err = write_at(_fd, h.constData(), static_cast<std::size_t>(h.size()), 0)) {
    ::close(std::exchange(_fd, -1));
    fail("cannot write WAV header", err);
  }
}

// Errors are lost here; call close() first to learn of them.
WavWriter::~WavWriter() {
  try {
    close();
  } catch (...) {
  }
}

void WavWriter::write_frames(const QByteArray& data) {
  if (_fd < 0) throw WavWriteError("wav_write_failed", "WAV writer is closed");
  if (const int err = write_at(_fd, data.constData(), static_cast<std::size_t>(data.size()), HEADER_BYTES + _data_bytes))
    fail("cannot write WAV data", err);
  // Counted only after the whole buffer is written, so after a failure the next call writes over
  // the partial data.
  _data_bytes += data.size();
}

void WavWriter::close() {
  if (_fd < 0) return;
  // _fd is given up before anything can fail, so a close() that throws is not repeated by the
  // destructor.
  const int fd = std::exchange(_fd, -1);
  // Clamped so that 36 + size still fits in 32 bits.
  const auto size = static_cast<std::uint32_t>(std::min<std::int64_t>(_data_bytes, 0xFFFFFFFFLL - 36));
  QByteArray sizes(4, '\0');
  put_u32(sizes, 0, 36 + size);
  int err = write_at(fd, sizes.constData(), 4, 4);
  put_u32(sizes, 0, size);
  if (!err) err = write_at(fd, sizes.constData(), 4, 40);
  // The first error is the one reported.
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) fail("cannot finish WAV file", err);
}

}  // namespace pv
