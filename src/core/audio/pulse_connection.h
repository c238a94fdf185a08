#pragma once
// One private connection to the sound server: its own main loop and a
// context on it, released in reverse order whatever happened. Needs the
// sound library open (sound_libraries::pulse()).
struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace pv {

// How the program's connections name themselves to the server.
inline constexpr const char* PULSE_CLIENT_NAME = "Parlovance";

struct PulseConnection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();
};

// Disconnects and lets go of a stream; null is left alone.
void release_pulse_stream(pa_stream* stream);

// What a step of the conversation with the server reached.
enum class PulseStep { waiting, done, failed };

}  // namespace pv
