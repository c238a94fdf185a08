#pragma once
// The header of a RIFF WAVE file, read to tell whether its samples are plain
// PCM (integer or float) that can go to the sound server as they are, and
// where they lie. Chunks may come in any order; declared sizes are checked
// against the bytes really there.
#include <QString>
#include <cstdint>
#include <functional>

namespace pv::wav_header {

enum class Kind {
  not_wav,      // not RIFF WAVE at all
  other_codec,  // a WAVE file whose samples are coded (ADPCM, A-law, MP3, ...)
  pcm,          // plain samples: layout below
  broken,       // RIFF WAVE, but the header is wrong or cut short: problem says how
};

enum class Encoding { unsigned_int, signed_int, floating };

struct Layout {
  Encoding encoding = Encoding::signed_int;
  int channels = 0;
  int rate = 0;
  int sample_bytes = 0;  // bytes of one sample of one channel
  std::int64_t data_offset = 0;
  std::int64_t frames = 0;  // whole frames present in the file
  int frame_bytes() const { return channels * sample_bytes; }
};

struct Header {
  Kind kind = Kind::not_wav;
  Layout layout;
  QString problem;
};

// Reads up to count bytes at offset into buf; the bytes read, fewer at the
// end, negative on a read error.
using ReadAt = std::function<std::int64_t(std::int64_t offset, char* buf, std::int64_t count)>;

// The header of a file of file_size bytes read through read_at.
Header read_header(const ReadAt& read_at, std::int64_t file_size);

}  // namespace pv::wav_header
