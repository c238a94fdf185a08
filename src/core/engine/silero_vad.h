#pragma once
// Silero voice activity detection: the model file check, the in-process
// detector over the recognition engine's shared library, the request form
// fields that switch the server's own detection on, the speech-only WAV of a
// capture and the mapping of its times back onto the capture.
//
// The detector loads the engine library by absolute path only (never through
// the library search path); the library's own dependencies must resolve
// through its RPATH. `_lock` serialises every call into the library.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv {

class DynamicLibrary;
class SpeechDetector;

namespace silero_vad {

inline constexpr const char* SILERO_VAD_FILENAME = "ggml-silero-v6.2.0.bin";
inline constexpr qint64 SILERO_VAD_SIZE = 885098;
// File name of the recognition engine's shared library in the server folder.
inline constexpr const char* ENGINE_LIBRARY_FILENAME = "libwhisper.so";

inline constexpr double SILERO_VAD_THRESHOLD = 0.5;
inline constexpr int SILERO_VAD_MIN_SPEECH_MS = 100;
inline constexpr int SILERO_VAD_MIN_SILENCE_MS = 250;
inline constexpr int SILERO_VAD_SPEECH_PAD_MS = 100;
inline constexpr double SILERO_VAD_SAMPLES_OVERLAP = 0.1;
inline constexpr int SILERO_DICTATION_MIN_SPEECH_MS = 0;
inline constexpr int SILERO_DICTATION_MIN_SILENCE_MS = 2000;
inline constexpr int SILERO_DICTATION_SPEECH_PAD_MS = 400;

// Expected SHA-256 of the model file (64 lower-case hex digits), fixed by
// the build configuration.
QString silero_vad_sha256();

// Why the model file cannot be used: "not_configured", "missing",
// "unreadable", "not_file", "size_mismatch" or "hash_mismatch"; none when it
// can. Never throws; hashes the whole file on every call.
std::optional<QString> silero_vad_model_invalid_reason(const QString& path);

// (name, value) fields of a multipart form, in order.
using FormFields = std::vector<std::pair<QString, QString>>;

// The six fields that switch the server's detection on (dictation or file
// values); none when not enabled.
FormFields build_silero_vad_form_fields(bool enabled, bool dictation = false);
// no_language_probabilities=true for a verbose_json answer; none otherwise.
FormFields build_verbose_json_guard_fields(const QString& response_format);

// (start, end) in seconds of the capture.
using SpeechSpans = std::vector<std::pair<double, double>>;

struct SpeechOnlyResult {
  double source_seconds = 0.0;
  double speech_seconds = 0.0;
  SpeechSpans spans;
};

// Writes the capture's speech, back to back, as a 16 kHz mono WAV at
// target_path (only when there is speech). Throws Error
// "unsupported_capture_format" for any other capture format, and passes on
// reader, detector and writer failures.
SpeechOnlyResult write_speech_only_wav(const QString& source_path, const QString& target_path,
                                       SpeechDetector& detector);

// The capture time of a time in the speech-only audio (3 decimals).
double _source_seconds(double seconds, const SpeechSpans& spans);

// A copy of the payload whose segment, word and partial times refer to the
// capture instead of the speech-only audio.
Json restore_source_timestamps(const Json& payload, const SpeechSpans& spans);

}  // namespace silero_vad

// Finds speech in 16 kHz mono PCM16; (start, end) sample indices.
class SpeechDetector {
 public:
  // Hands out the next block of PCM16, at most max_frames frames; empty at
  // the end.
  using PcmBlocks = std::function<QByteArray(qint64 max_frames)>;

  virtual ~SpeechDetector() = default;
  virtual std::vector<std::pair<qint64, qint64>> speech_spans(const QByteArray& pcm16) = 0;
  // The same over up to `frames` frames read block by block, for audio too
  // long to hold whole. The default gathers the blocks and calls
  // speech_spans.
  virtual std::vector<std::pair<qint64, qint64>> speech_spans_in_blocks(qint64 frames, const PcmBlocks& read);
};

// The Silero detector of the recognition engine's library. Construction
// checks the model, loads the library and creates the voice activity
// context; it throws Error "silero_vad_model_<reason>", LibraryLoadError or
// Error "silero_vad_init_failed". The library stays loaded for the detector's
// life; the context is freed with the detector.
class SileroSpeechDetector final : public SpeechDetector {
 public:
  SileroSpeechDetector(const QString& server_dir, const QString& model_path);
  ~SileroSpeechDetector() override;
  SileroSpeechDetector(const SileroSpeechDetector&) = delete;
  SileroSpeechDetector& operator=(const SileroSpeechDetector&) = delete;

  // Throws std::invalid_argument for an odd byte count and Error
  // "silero_vad_detection_failed" when the library finds nothing to return.
  std::vector<std::pair<qint64, qint64>> speech_spans(const QByteArray& pcm16) override;
  // Converts block by block into the one sample buffer the library takes;
  // the PCM itself is never held whole.
  std::vector<std::pair<qint64, qint64>> speech_spans_in_blocks(qint64 frames, const PcmBlocks& read) override;

  struct Api;

 private:
  std::vector<std::pair<qint64, qint64>> _detect(const std::vector<float>& samples);

  std::unique_ptr<DynamicLibrary> _lib;
  std::unique_ptr<Api> _api;
  void* _context = nullptr;
  std::mutex _lock;
};

}  // namespace pv
