// The speech-only WAV of a capture: its detected speech, back to back.
#include "core/audio/wav_writer.h"
#include "core/engine/silero_vad.h"
#include "core/media/wav_reader.h"

namespace pv::silero_vad {
namespace {

constexpr int RATE = 16000;
constexpr int BYTES_PER_SECOND = RATE * 2;

}  // namespace

SpeechOnlyResult write_speech_only_wav(const QString& source_path, const QString& target_path,
                                       SpeechDetector& detector) {
  QByteArray pcm;
  {
    WavReader source(source_path);
    if (source.frame_rate() != RATE || source.channels() != 1 || source.sample_width() != 2) {
      throw Error("unsupported_capture_format");
    }
    pcm = source.read_frames(source.frame_count());
  }
  const auto spans = detector.speech_spans(pcm);
  QByteArray speech;
  SpeechOnlyResult result;
  for (const auto& [start, end] : spans) {
    speech.append(pcm.mid(2 * start, 2 * (end - start)));
    result.spans.emplace_back(static_cast<double>(start) / RATE, static_cast<double>(end) / RATE);
  }
  if (!speech.isEmpty()) {
    WavWriter target(target_path, 1, 2, RATE);
    target.write_frames(speech);
    target.close();
  }
  result.source_seconds = static_cast<double>(pcm.size()) / BYTES_PER_SECOND;
  result.speech_seconds = static_cast<double>(speech.size()) / BYTES_PER_SECOND;
  return result;
}

}  // namespace pv::silero_vad
