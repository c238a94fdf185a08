/*
 * Walks the chunks of a RIFF WAVE file and turns what it finds into a Header. read_header() checks
 * the 12-byte preamble, then steps from chunk to chunk until it has both the format and the data
 * chunk. from_format() judges the format chunk and fills the sample layout, and read_header() adds
 * the data offset and the frame count. Anything but plain PCM ends the walk at the format chunk.
 */
#include "core/audio/wav_header.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <optional>

namespace pv::wav_header {
namespace {

constexpr std::uint16_t FORMAT_PCM = 0x0001;
constexpr std::uint16_t FORMAT_FLOAT = 0x0003;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// An extensible format's sub-format after its first two bytes (the format
// code): the same for every code registered this way.
constexpr unsigned char SUBFORMAT_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
// Streaming writers leave these in a size they could not know yet.
constexpr std::uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;

Header broken(const QString& problem) { return Header{Kind::broken, {}, problem}; }

// fmt must hold at least 16 bytes; the fields from offset 24 on are read only after fmt_size has
// been seen to reach 40.
Header from_format(const char* fmt, std::int64_t fmt_size) {
  std::uint16_t code = qFromLittleEndian<quint16>(fmt);
  const int channels = qFromLittleEndian<quint16>(fmt + 2);
  const std::uint32_t rate = qFromLittleEndian<quint32>(fmt + 4);
  const int block_align = qFromLittleEndian<quint16>(fmt + 12);
  const int bits = qFromLittleEndian<quint16>(fmt + 14);
  if (code == FORMAT_EXTENSIBLE) {
    if (fmt_size < 40) return broken(QStringLiteral("the extensible format chunk is cut short"));
    if (std::memcmp(fmt + 26, SUBFORMAT_TAIL, sizeof SUBFORMAT_TAIL) != 0) return Header{Kind::other_codec, {}, {}};
    code = qFromLittleEndian<quint16>(fmt + 24);
  }
  if (code != FORMAT_PCM && code != FORMAT_FLOAT) return Header{Kind::other_codec, {}, {}};
  if (channels == 0) return broken(QStringLiteral("no channels"));
  if (rate == 0 || rate > 0x7fffffffu) return broken(QStringLiteral("a sample rate of %1").arg(rate));
  if (bits == 0) return broken(QStringLiteral("samples of 0 bits"));
  Layout layout;
  layout.channels = channels;
  layout.rate = static_cast<int>(rate);
  // Odd widths take whole bytes: 12 bits give (12 + 7) / 8 = 2, 24 bits give 3.
  layout.sample_bytes = (bits + 7) / 8;
  if (code == FORMAT_FLOAT) {
    layout.encoding = Encoding::floating;
    if (layout.sample_bytes != 4 && layout.sample_bytes != 8) return Header{Kind::other_codec, {}, {}};
  } else {
    // WAV stores integer samples of up to 8 bits unsigned and wider ones signed.
    layout.encoding = layout.sample_bytes == 1 ? Encoding::unsigned_int : Encoding::signed_int;
    if (layout.sample_bytes > 4) return Header{Kind::other_codec, {}, {}};
  }
  // Frames must be packed: 2 channels of 3 bytes need a block_align of 6. Since channels and bits
  // are not 0 here, frame_bytes() is at least 1 and can be divided by later.
  if (block_align != layout.frame_bytes())
    return broken(QStringLiteral("frames of %1 bytes for %2 channels of %3 bytes")
                      .arg(block_align)
                      .arg(channels)
                      .arg(layout.sample_bytes));
  return Header{Kind::pcm, layout, {}};
}

}  // namespace

Header read_header(const ReadAt& read_at, std::int64_t file_size) {
  bool unreadable = false;
  // A read error is remembered in unreadable and passed on as 0 bytes, so the chunk loop just
  // stops and the flag is looked at after it.
  auto read = [&](std::int64_t offset, char* buf, std::int64_t count) {
    const std::int64_t got = read_at(offset, buf, count);
    if (got < 0) unreadable = true;
    return std::max<std::int64_t>(got, 0);
  };
  char head[12] = {};
  const std::int64_t got = read(0, head, 12);
  if (unreadable) return broken(QStringLiteral("the file cannot be read"));
  if (got < 4 || std::memcmp(head, "RIFF", 4) != 0) return {};
  if (got < 12) return broken(QStringLiteral("the header is cut short"));
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return {};

  const std::uint32_t riff_size = qFromLittleEndian<quint32>(head + 4);
  std::int64_t riff_end = 8 + static_cast<std::int64_t>(riff_size);
  // A size field that is empty, unknown or beyond the real end gives way to file_size.
  if (riff_size == 0 || riff_size == UNKNOWN_SIZE || riff_end > file_size) riff_end = file_size;

  std::optional<Header> format;
  std::int64_t data_offset = -1, data_bytes = 0;
  std::int64_t pos = 12;
  while (pos + 8 <= riff_end && (!format || data_offset < 0)) {
    char chunk[8];
    if (read(pos, chunk, 8) < 8) break;
    const std::uint32_t size = qFromLittleEndian<quint32>(chunk + 4);
    const std::int64_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !format) {
      if (size < 16) return broken(QStringLiteral("the format chunk is cut short"));
      char fmt[40] = {};
      const std::int64_t wanted = std::min<std::int64_t>(size, sizeof fmt);
      const std::int64_t present = read(body, fmt, wanted);
      if (present < 16) return broken(QStringLiteral("the format chunk is cut short"));
      format = from_format(fmt, present);
      if (format->kind != Kind::pcm) return *format;
    } else if (std::memcmp(chunk, "data", 4) == 0 && data_offset < 0) {
      data_offset = body;
      const std::int64_t available = std::max<std::int64_t>(0, file_size - body);
      data_bytes = size == 0 || size == UNKNOWN_SIZE ? available : std::min<std::int64_t>(size, available);
    }
    // Chunks start on even offsets, so an odd size has a pad byte: a 5-byte chunk at 12 has its
    // body at 20 and the next chunk at 20 + 5 + 1 = 26.
    pos = body + static_cast<std::int64_t>(size) + (size & 1u);
  }
  if (unreadable) return broken(QStringLiteral("the file cannot be read"));
  if (!format) return broken(QStringLiteral("no format chunk"));
  if (data_offset < 0) return broken(QStringLiteral("no data chunk"));
  Header header = *format;
  header.layout.data_offset = data_offset;
  // Rounds down to drop a partial last frame: 1003 bytes of 4-byte frames give 250.
  header.layout.frames = data_bytes / header.layout.frame_bytes();
  return header;
}

}  // namespace pv::wav_header
