/*
 * Tears down sound server connections and streams, disconnecting before dropping the reference and
 * freeing the main loop last, because the context runs on it.
 */
#include "core/audio/pulse_connection.h"

#include "core/audio/sound_libraries.h"

namespace pv {

using sound_libraries::pulse;

PulseConnection::~PulseConnection() {
  if (context) {
    pulse().pa_context_disconnect(context);
    pulse().pa_context_unref(context);
  }
  if (loop) pulse().pa_mainloop_free(loop);
}

void release_pulse_stream(pa_stream* stream) {
  if (!stream) return;
  pulse().pa_stream_disconnect(stream);
  pulse().pa_stream_unref(stream);
}

}  // namespace pv
