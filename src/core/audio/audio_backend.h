#pragma once
// The native audio library that records microphones (PortAudio on this
// system), seen through a small interface so that the capture engine can be
// driven by a scripted stand-in in tests.
//
// Host API and device records are JSON maps with the keys PortAudio's own
// information structures carry:
//   host API: "name", "type", "default_input_device" (negative: none)
//   device:   "name", "hostapi", "max_input_channels", "default_samplerate",
//             "default_high_input_latency"
#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A failed PortAudio call. Its attribute "pa_error_code" holds PortAudio's
// error number when the library gave one.
PV_DECLARE_ERROR(AudioBackendError);

// The host API whose input devices the microphone is taken from. The
// catalogue and the device lookup look for this word in host API names.
inline constexpr const char* CAPTURE_HOST_API_NAME = "ALSA";
// PortAudio's error number for "insufficient memory".
inline constexpr int PA_INSUFFICIENT_MEMORY = -9992;

struct InputStreamParameters {
  int device = -1;
  int channels = 1;
  double samplerate = 16000.0;
  int frames_per_buffer = 640;
  // Deliver the requested rate and channel count even when the device
  // cannot: the stream converts.
  bool auto_convert = true;
};

struct InputChunk {
  QByteArray data;  // signed 16-bit little-endian frames
  bool overflowed = false;
};

// The code of the AudioBackendError that a read throws when the stream's
// source went away (the sound server ended, the device was unplugged).
inline constexpr const char* INPUT_STREAM_LOST = "input_stream_lost";
// The code of the AudioBackendError of a sound server that is there but does
// not answer (stalled): the audio library's devices, which go through it,
// would wait on it without end.
inline constexpr const char* SOUND_SERVER_UNRESPONSIVE = "sound_server_unresponsive";

// One input stream, created stopped.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  // Waits at most `wait` for `frames` frames: the chunk of them, or an empty
  // chunk when they had not all come by then (nothing is taken). A source
  // that stalls therefore never holds the reader longer than `wait`, and a
  // request on `stop` ends the wait at once (what had come stays buffered).
  virtual InputChunk read(int frames, std::chrono::milliseconds wait, std::stop_token stop) = 0;
  // Frames that read() can deliver without waiting.
  virtual long read_available() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual bool is_initialized() const = 0;
  // Reads the host API and device lists anew. Throws AudioBackendError.
  virtual void initialize() = 0;
  // Invalidates every open stream. Throws AudioBackendError.
  virtual void terminate() = 0;

  virtual Json host_apis() = 0;
  virtual Json devices() = 0;
  // One device record; throws AudioBackendError for an unknown index.
  virtual Json device(int index) = 0;

  // Throws AudioBackendError (with "pa_error_code") when it cannot open.
  virtual std::unique_ptr<AudioInputStream> open_input_stream(const InputStreamParameters& parameters) = 0;

  struct HostError {
    QString host_api;  // name of the host API that reported it
    long code = 0;
  };
  // The last error a host API reported, when there is one.
  virtual std::optional<HostError> last_host_error() = 0;
};

}  // namespace pv
