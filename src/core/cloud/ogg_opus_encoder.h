#pragma once
// Ogg Opus in-process with libopus: mono at 16 kHz, 48 kbit/s with variable
// bit rate, the "voip" application, no metadata, in 20 ms frames. Audio at
// another rate is resampled to 16 kHz first. The encoder runs at 16 kHz
// directly (no round trip through 48 kHz), which keeps long recordings fast.
#include <QByteArray>
#include <chrono>
#include <functional>

namespace pv {

class WavPcmReader;

namespace ogg_opus_encoder {

inline constexpr int OUTPUT_SAMPLE_RATE = 16000;
inline constexpr int BITRATE = 48000;
// Speech at 48 kbit/s leaves the encoder plenty of room, so a low search
// effort costs next to nothing in quality and encodes an hour of audio in
// about ten seconds (complexity 10 would take a minute).
inline constexpr int COMPLEXITY = 1;

// Encodes everything the reader holds. Throws pv::Error with code
// "opus_encoding_failed" (attribute "returncode": the libopus error) or
// "opus_encoding_timeout" once the deadline has passed, or
// "opus_encoding_cancelled" once cancelled (asked between input chunks)
// answers true; reading failures of the reader pass through.
QByteArray encode(WavPcmReader& reader, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& cancelled = {});

}  // namespace ogg_opus_encoder
}  // namespace pv
