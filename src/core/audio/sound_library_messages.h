#pragma once
// ALSA and JACK write their own diagnostics to standard error while
// PortAudio probes every device, hundreds of lines on a machine without a
// sound card or JACK server. Their handlers take those lines instead; the
// last one is kept so that a real failure can carry it into the trace.
#include <string>

namespace pv::sound_library_messages {

// Installs the handlers of both libraries; repeated calls do nothing more.
void install();
// The last line either library reported since install(), "" when none.
std::string last();

}  // namespace pv::sound_library_messages
