#pragma once
// Writes a canonical 44-byte-header PCM WAV file frame by frame; the sizes in
// the header are settled when the writer closes. Each write reaches the
// system at once, so a failure carries the system's own error ("errno").
#include <QByteArray>
#include <QString>
#include <cstdint>

#include "core/common/error.h"

namespace pv {

PV_DECLARE_ERROR(WavWriteError);

class WavWriter {
 public:
  // Creates or truncates the file and writes the header. Throws WavWriteError.
  WavWriter(const QString& path, int channels, int sample_width_bytes, int frame_rate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends raw little-endian frames. Throws WavWriteError.
  void write_frames(const QByteArray& data);
  // Settles the header and closes; harmless when already closed. Throws
  // WavWriteError when the file cannot be finished.
  void close();
  bool is_open() const { return _fd >= 0; }
  std::int64_t data_bytes() const { return _data_bytes; }

 private:
  QString _path;
  int _fd = -1;
  std::int64_t _data_bytes = 0;
};

}  // namespace pv
