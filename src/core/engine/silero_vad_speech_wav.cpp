// The speech-only WAV of a capture: its detected speech, back to back.
#include <algorithm>
#include <optional>

#include "core/audio/wav_writer.h"
#include "core/engine/silero_vad.h"
#include "core/media/wav_reader.h"

namespace pv::silero_vad {
namespace {

constexpr int RATE = 16000;
constexpr int BYTES_PER_SECOND = RATE * 2;
constexpr qint64 BLOCK_FRAMES = 1 << 16;

}  // namespace

SpeechOnlyResult write_speech_only_wav(const QString& source_path, const QString& target_path,
                                       SpeechDetector& detector) {
  // Hours of capture: the PCM is read in blocks twice (once for detection,
  // once for the speech) instead of being held whole.
  WavReader source(source_path);
  if (source.frame_rate() != RATE || source.channels() != 1 || source.sample_width() != 2) {
    throw Error("unsupported_capture_format");
  }
  qint64 source_frames = 0;
  const auto spans = detector.speech_spans_in_blocks(source.frame_count(), [&](qint64 max_frames) {
    QByteArray block = source.read_frames(max_frames);
    source_frames += block.size() / 2;
    return block;
  });
  SpeechOnlyResult result;
  qint64 speech_frames = 0;
  std::optional<WavWriter> target;
  for (const auto& [start, end] : spans) {
    if (!target) target.emplace(target_path, 1, 2, RATE);
    source.set_position(start);
    for (qint64 left = end - start; left > 0;) {
      const QByteArray block = source.read_frames(std::min(left, BLOCK_FRAMES));
      if (block.isEmpty()) break;
      target->write_frames(block);
      left -= block.size() / 2;
      speech_frames += block.size() / 2;
    }
    result.spans.emplace_back(static_cast<double>(start) / RATE, static_cast<double>(end) / RATE);
  }
  if (target) target->close();
  result.source_seconds = static_cast<double>(source_frames * 2) / BYTES_PER_SECOND;
  result.speech_seconds = static_cast<double>(speech_frames * 2) / BYTES_PER_SECOND;
  return result;
}

}  // namespace pv::silero_vad
