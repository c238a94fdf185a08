#pragma once
// Reads WAV audio (PCM 8/16/24/32-bit, IEEE float 32/64-bit, plain or
// extensible format) from a file or from memory as mono float samples,
// averaging the channels, chunk by chunk so that long files never sit in
// memory whole.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace pv {

class WavPcmReader {
 public:
  // Throws pv::Error("wav_unreadable") with a readable message when the
  // source cannot be opened or is no WAV audio this reader understands.
  static WavPcmReader open_file(const QString& path);
  static WavPcmReader from_bytes(const QByteArray& bytes);

  int sample_rate() const { return _sample_rate; }
  int channels() const { return _channels; }
  // Frames the data chunk announces (clamped to what the source holds).
  qint64 frame_count() const { return _frame_count; }

  // Appends up to max_frames mono samples to out; returns how many were
  // read (0 at the end). Throws pv::Error("wav_unreadable") on a read error.
  size_t read(std::vector<float>& out, size_t max_frames);

 private:
  WavPcmReader() = default;
  void parse_header();
  qint64 read_raw(char* data, qint64 size);

  std::unique_ptr<QFile> _file;
  QByteArray _bytes;
  qint64 _pos = 0;  // read position within _bytes
  int _sample_rate = 0;
  int _channels = 0;
  int _bits = 0;
  bool _float = false;
  qint64 _frame_count = 0;
  qint64 _frames_left = 0;
  std::vector<char> _buffer;
};

}  // namespace pv
