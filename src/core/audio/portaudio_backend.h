#pragma once
// The PortAudio library behind AudioBackend. PortAudio is process-global, so
// there is one backend object per process.
#include <memory>

#include "core/audio/audio_backend.h"

namespace pv {

std::shared_ptr<AudioBackend> portaudio_backend();

}  // namespace pv
