#pragma once
// Constants and records of the engine's server side: the voice-engine
// states and codes, the waits and time-outs (changeable by tests), and the
// operating-system calls that set a server's start-up priority and
// affinity.
#include <sys/types.h>

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace pv {

namespace audio_engine_server {

inline constexpr const char* VOICE_ENGINE_IDLE = "voice_engine_idle";
inline constexpr const char* VOICE_ENGINE_LOADING = "voice_engine_loading";
inline constexpr const char* VOICE_ENGINE_READY = "voice_engine_ready";
inline constexpr const char* VOICE_ENGINE_FAILED = "voice_engine_failed";
inline constexpr const char* VOICE_ENGINE_UNKNOWN = "voice_engine_unknown";

inline constexpr const char* LOCAL_GPU_CONFIRMATION_REQUIRED = "local_gpu_confirmation_required";
inline constexpr const char* LOCAL_GPU_BACKEND_UNAVAILABLE = "local_gpu_backend_unavailable";
inline constexpr const char* WHISPER_SERVER_EXITED = "whisper_server_exited";
inline constexpr const char* TRANSCRIPTION_ENGINE_UNAVAILABLE = "transcription_engine_unavailable";
// The server's program is not there to start: no other model or processor helps.
inline constexpr const char* LOCAL_SERVER_MISSING = "local_server_missing";
// A server that answered before went silent during a request.
inline constexpr const char* LOCAL_SERVER_UNRESPONSIVE = "local_server_unresponsive";

inline constexpr double SERVER_READY_POLL_SECONDS = 0.2;
inline constexpr const char* MODEL_LOAD_SEMAPHORE_NAME = "Local\\Parlovance_Model_Load_Semaphore";
inline constexpr double MODEL_LOAD_LEASE_WAIT_SECONDS = 45.0;
inline constexpr int MODEL_LOAD_LEASE_POLL_MILLISECONDS = 100;

inline constexpr int BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr int NORMAL_PRIORITY_CLASS = 0x20;

inline constexpr int ERROR_TEXT_LIMIT = 240;
// The first ERROR_TEXT_LIMIT characters of an error's text, as the server traces and
// states carry it ("" without an error).
QString error_text(std::exception_ptr error);
// The class name of an error ("unknown" when it is not a std::exception).
std::string error_type(std::exception_ptr error);

}  // namespace audio_engine_server

// Every wait of the server side, in seconds.
struct ServerTimings {
  double startup_timeout = 30.0;  // readiness wait of each launch
  double self_heal_wait = 20.0;   // synchronous waits of the availability check
  double ready_poll = audio_engine_server::SERVER_READY_POLL_SECONDS;
  double probe_timeout = 2.0;        // readiness probe: connect, then response
  double alive_probe_timeout = 3.0;  // liveness probe
  // While a request waits for its reply, the server's liveness is probed
  // after every this much silence; two probes unanswered in a row, the
  // second asked at once, end it. Short, so that a frozen server is
  // restarted within seconds; the server's health answers from a thread of
  // its own while it computes, and any answer clears the misses.
  double request_watch_interval = 1.0;
  double request_probe_timeout = 1.5;
  // How long the press's confirmation of a ready server stands in for the
  // request's own health probe: most dictations end well within it, and a
  // server that hangs during a longer one is caught before the upload.
  double press_confirmation_max_age = 60.0;
  double stop_wait = 5.0;            // after terminate, and again after kill
  double forced_stop_wait = 2.0;     // stop after a failed priority restore
  double previous_stop_wait = 5.0;   // a server of an earlier run: SIGTERM grace
  double lease_wait = audio_engine_server::MODEL_LOAD_LEASE_WAIT_SECONDS;
  double lease_poll = audio_engine_server::MODEL_LOAD_LEASE_POLL_MILLISECONDS / 1000.0;
};

// Priority and affinity calls on a server process.
struct ServerQosOps {
  // An ordinary user cannot raise a lowered priority again, so the start-up
  // priority is left as it is and the call reports success.
  std::function<bool(pid_t pid, int priority_class)> set_priority_class;
  // The process's affinity mask; none when it cannot be read.
  std::function<std::optional<std::uint64_t>(pid_t pid)> get_affinity;
  std::function<bool(pid_t pid, std::uint64_t mask)> set_affinity;
};

}  // namespace pv
