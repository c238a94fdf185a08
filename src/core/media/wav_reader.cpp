/*
 * Parses the header of a PCM WAV once, in the constructor, and afterwards serves whole frames from
 * its data chunk. The chunk walk needs the fmt chunk first, because the frame count is worked out
 * from the frame size, and it ends at the first data chunk. set_position and read_frames share one
 * position, kept between 0 and the frame count. Sizes in the header are held against the real file
 * length, so a file whose sizes were never filled in can still be read.
 */
#include "core/media/wav_reader.h"

#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pv {
namespace {

constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as it is stored (first three fields little-endian).
constexpr unsigned char PCM_SUBFORMAT_GUID[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr std::uint32_t PLACEHOLDER_SIZE = 0xFFFFFFFFu;

std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // The top byte is widened before the shift because a value of 0x80 or more, shifted by 24 as an
  // int, would run into the sign bit.
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}

// The GUID in its 8-4-4-4-12 text form, reading the first three fields as
// little-endian like the platform's GUID structure.
std::string guid_text(const char* g) {
  char buf[40];
  const auto* u = reinterpret_cast<const unsigned char*>(g);
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(g), le16(g + 4), le16(g + 6),
                u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

[[noreturn]] void file_error(const QString& path, const QFile& file) {
  throw WavFileError("wav_file_unreadable", (path + ": " + file.errorString()).toStdString());
}

}  // namespace

WavReader::WavReader(const QString& path) : _path(path), _file(path) {
  if (QFileInfo(path).isDir()) throw WavFileError("wav_file_unreadable", (path + ": Is a directory").toStdString());
  if (!_file.open(QIODevice::ReadOnly)) file_error(path, _file);
  const std::int64_t file_size = _file.size();
  // A failed seek counts as a short read, which each caller handles in its own way; a real read
  // error throws.
  auto read_at = [&](std::int64_t offset, char* buf, std::int64_t count) -> std::int64_t {
    if (!_file.seek(offset)) return 0;
    const qint64 got = _file.read(buf, count);
    if (got < 0) file_error(_path, _file);
    return got;
  };

  char head[12];
  if (read_at(0, head, 8) < 8) throw WavEndOfFileError("wav_eof", "unexpected end of file");
  if (std::memcmp(head, "RIFF", 4) != 0) throw WavFormatError("wav_format", "file does not start with RIFF id");
  const std::uint32_t riff_size = le32(head + 4);
  if (read_at(8, head + 8, 4) < 4 || std::memcmp(head + 8, "WAVE", 4) != 0)
    throw WavFormatError("wav_format", "not a WAVE file");

  // A placeholder or overlong RIFF size means "up to the end of the file".
  std::int64_t riff_end = 8 + static_cast<std::int64_t>(riff_size);
  if (riff_size == 0 || riff_size == PLACEHOLDER_SIZE || riff_end > file_size) riff_end = file_size;

  bool have_format = false;
  std::int64_t pos = 12;
  while (pos + 8 <= riff_end) {
    char chunk[8];
    if (read_at(pos, chunk, 8) < 8) break;
    const std::uint32_t size = le32(chunk + 4);
    const std::int64_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A fmt chunk that claims to run past the RIFF end is cut to what is there, so
      // read_format_chunk reports it as an early end of file.
      read_format_chunk(body, std::min<std::int64_t>(size, std::max<std::int64_t>(0, riff_end - body)));
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw WavFormatError("wav_format", "data chunk before fmt chunk");
      _data_offset = body;
      _declared_data_bytes = size;
      _available_data_bytes = std::max<std::int64_t>(0, file_size - body);
      std::int64_t usable = _available_data_bytes;
      // A size of 0 or the placeholder takes everything up to the end of the file. With the body
      // at byte 44 of a 32,044-byte file and 2-byte frames that gives 16,000 frames. The division
      // below drops an incomplete last frame.
      if (size != 0 && size != PLACEHOLDER_SIZE) usable = std::min<std::int64_t>(usable, size);
      _frame_count = usable / frame_size();
      return;
    }
    // Chunks start on even offsets, so an odd size is followed by a pad byte: a body at 20 with
    // size 5 puts the next chunk at 26.
    pos = body + static_cast<std::int64_t>(size) + (size & 1u);
  }
  throw WavFormatError("wav_format", "fmt chunk and/or data chunk missing");
}

void WavReader::read_format_chunk(std::int64_t body_offset, std::int64_t body_size) {
  char fmt[40];
  if (body_size < 16 || !_file.seek(body_offset) || _file.read(fmt, 16) != 16)
    throw WavEndOfFileError("wav_eof", "unexpected end of file");
  const std::uint16_t tag = le16(fmt);
  _channels = le16(fmt + 2);
  _frame_rate = static_cast<int>(std::min<std::uint32_t>(le32(fmt + 4), 0x7fffffff));
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_EXTENSIBLE)
    throw WavFormatError("wav_format", "unknown format: " + std::to_string(tag));
  const std::uint16_t bits = le16(fmt + 14);
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // Extension size, valid bits and channel mask precede the sub-format.
    if (body_size < 40 || _file.read(fmt + 16, 24) != 24) throw WavEndOfFileError("wav_eof", "unexpected end of file");
    if (std::memcmp(fmt + 24, PCM_SUBFORMAT_GUID, 16) != 0)
      throw WavFormatError("wav_format", "unknown extended format: " + guid_text(fmt + 24));
  }
  // Rounds up to whole bytes, so 12 bits take 2. A width or channel count of zero is refused
  // below, before the constructor divides by frame_size().
  _sample_width = (bits + 7) / 8;
  if (_sample_width == 0) throw WavFormatError("wav_format", "bad sample width");
  if (_channels == 0) throw WavFormatError("wav_format", "bad # of channels");
}

// A declared size of 0 is a mismatch only when at least one whole frame follows; bytes beyond a
// nonzero declared size are not one.
bool WavReader::declared_size_mismatch() const {
  if (_declared_data_bytes == 0) return _available_data_bytes >= frame_size();
  return static_cast<std::int64_t>(_declared_data_bytes) > _available_data_bytes;
}

// The clamp also keeps the upper bound in read_frames from going negative, which std::clamp
// requires.
void WavReader::set_position(std::int64_t frame) { _position = std::clamp<std::int64_t>(frame, 0, _frame_count); }

QByteArray WavReader::read_frames(std::int64_t frames) {
  const std::int64_t count = std::clamp<std::int64_t>(frames, 0, _frame_count - _position);
  if (count == 0) return {};
  if (!_file.seek(_data_offset + _position * frame_size())) file_error(_path, _file);
  QByteArray bytes = _file.read(count * frame_size());
  if (bytes.isNull() && _file.error() != QFileDevice::NoError) file_error(_path, _file);
  // The file may yield less than asked for. Only whole frames are returned and counted, so the
  // position stays on a frame boundary and callers must go by the returned size.
  const std::int64_t got = bytes.size() / frame_size();
  bytes.truncate(got * frame_size());
  _position += got;
  return bytes;
}

}  // namespace pv
