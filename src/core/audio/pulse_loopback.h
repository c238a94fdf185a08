#pragma once
// LoopbackFacility over the PulseAudio protocol (served by PulseAudio and by
// PipeWire's pulse server): outputs are sinks, the loopback source of a sink
// is its monitor source, and the recorder reads it as 32-bit float frames at
// the requested rate (the server converts); its other sources are the
// microphones, recorded by name. The server is the user's, or the one
// PULSE_SERVER names.
#include "core/audio/loopback_facility.h"

namespace pv {

class PulseLoopbackFacility : public LoopbackFacility {
 public:
  std::vector<Speaker> all_speakers() override;
  Speaker default_speaker() override;
  LoopbackSource loopback_source(const QString& id, const QString& name) override;
  std::unique_ptr<LoopbackRecorder> open_recorder(const LoopbackSource& source, int samplerate, int blocksize) override;
  std::optional<std::vector<InputSource>> input_sources() override;
  std::unique_ptr<AudioInputStream> open_input_source(const QString& id,
                                                      const InputStreamParameters& parameters) override;
};

}  // namespace pv
