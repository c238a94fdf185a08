#pragma once
// Integer-PCM RIFF WAVE files: a header reader that also reads frames (the
// writer is core/audio/wav_writer.h). Declared chunk sizes are not trusted: the data a reader
// offers is clamped to the bytes the file really holds after the data
// offset, and placeholder sizes written by streaming recorders (0 and
// 0xFFFFFFFF) mean "up to the end of the file".
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace pv {

// The header breaks the format rules; the message is the reason text alone
// ("not a WAVE file", "unknown format: 3", ...).
PV_DECLARE_ERROR(WavFormatError);
// The file ends inside a header field the reader needs.
PV_DECLARE_ERROR(WavEndOfFileError);
// The file cannot be opened or read; the message is the system's.
PV_DECLARE_ERROR(WavFileError);

class WavReader {
 public:
  // Opens the file and parses its header. Throws WavFileError,
  // WavFormatError or WavEndOfFileError.
  explicit WavReader(const QString& path);

  int channels() const { return _channels; }
  int sample_width() const { return _sample_width; }  // bytes per sample
  int frame_rate() const { return _frame_rate; }
  int frame_size() const { return _channels * _sample_width; }
  // Frames actually present: min(declared, present) / frame size.
  std::int64_t frame_count() const { return _frame_count; }
  // The data chunk's size field as written in the file.
  std::uint32_t declared_data_bytes() const { return _declared_data_bytes; }
  // Bytes from the data offset to the end of the file.
  std::int64_t available_data_bytes() const { return _available_data_bytes; }
  // The declared data size claims more than the file holds, or is the
  // placeholder 0 in front of real data: the header cannot be taken as it is.
  bool declared_size_mismatch() const;

  // Moves the read position to a frame index (clamped into the data).
  void set_position(std::int64_t frame);
  std::int64_t position() const { return _position; }
  // Up to `frames` frames from the position; fewer at the end of the data.
  // Throws WavFileError when the read fails.
  QByteArray read_frames(std::int64_t frames);

 private:
  void read_format_chunk(std::int64_t body_offset, std::int64_t body_size);

  QString _path;
  QFile _file;
  int _channels = 0;
  int _sample_width = 0;
  int _frame_rate = 0;
  std::int64_t _frame_count = 0;
  std::int64_t _data_offset = 0;
  std::uint32_t _declared_data_bytes = 0;
  std::int64_t _available_data_bytes = 0;
  std::int64_t _position = 0;
};
}  // namespace pv
