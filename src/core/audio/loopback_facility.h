#pragma once
// Recording what the computer plays: the sound server's list of outputs
// (speakers), the loopback (monitor) source of each, and a recorder that
// delivers 32-bit float frames at the requested rate; and the server's own
// microphones under the names the desktop shows. Behind an interface so
// that tests can script speakers, failures and sound.
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/audio/audio_backend.h"

namespace pv {

struct Speaker {
  QString name;  // display name
  QString id;    // the sound server's identifier of the output
};

// A recording source of the sound server that is not an output's monitor.
struct InputSource {
  QString name;  // display name
  QString id;    // the sound server's identifier of the source
};

struct LoopbackSource {
  QString name;
  QString id;
  std::optional<int> channels;
};

// Frames by channels, interleaved.
struct FloatBlock {
  int frames = 0;
  int channels = 1;
  std::vector<float> samples;
};

// A running loopback recording; destroying it stops it as close() does.
class LoopbackRecorder {
 public:
  virtual ~LoopbackRecorder() = default;
  // Waits at most `wait` for `frames` frames, and no longer once `stop` is
  // requested: the block of them, or an empty block (no frames) when they
  // had not all come by then. Silence is recorded as silence while nothing
  // plays.
  virtual FloatBlock record(int frames, std::chrono::milliseconds wait, std::stop_token stop) = 0;
  virtual void close() = 0;
};

class LoopbackFacility {
 public:
  virtual ~LoopbackFacility() = default;
  // Every output, in the server's order. Throws when the server cannot tell.
  virtual std::vector<Speaker> all_speakers() = 0;
  // Throws when there is no default output.
  virtual Speaker default_speaker() = 0;
  // The loopback source of the output whose id (or, when the id is empty,
  // whose name) is given. Throws when there is none.
  virtual LoopbackSource loopback_source(const QString& id, const QString& name) = 0;
  // Starts recording; throws when it cannot.
  virtual std::unique_ptr<LoopbackRecorder> open_recorder(const LoopbackSource& source, int samplerate,
                                                          int blocksize) = 0;
  // The server's microphones in its order; none when there is no server to
  // ask (the audio library's own device list stands then). Throws
  // AudioBackendError SOUND_SERVER_UNRESPONSIVE when a server is there but
  // does not answer in time.
  virtual std::optional<std::vector<InputSource>> input_sources() { return std::nullopt; }
  // Opens the source of that id as a stopped input stream of signed 16-bit
  // frames (parameters.device is not read). Throws when it cannot.
  virtual std::unique_ptr<AudioInputStream> open_input_source(const QString& id,
                                                              const InputStreamParameters& parameters) {
    (void)parameters;
    throw AudioBackendError("input_source_unavailable", "no sound server to record " + id.toStdString() + " from");
  }
};

}  // namespace pv
