#pragma once
// One thread at a time may use native audio: the owner, the thread inside
// the outermost native_audio_runtime scope (the capture engine's thread).
// This module holds that rule, the process-wide native-audio lock, on-demand
// access to the two native facilities, and the device-query record that
// other threads hand to the owner.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/audio/audio_backend.h"
#include "core/audio/loopback_facility.h"

namespace pv {

// A recursive lock that knows its owner, so that a count can be given back
// "once, if held" and a release by another thread is refused, not undefined.
class OwnedRecursiveMutex {
 public:
  void lock();
  bool try_lock();
  // Throws std::logic_error when the calling thread does not hold the lock.
  void unlock();
  // Gives back one count when the calling thread holds the lock; false
  // otherwise (nothing changes).
  bool release_once() noexcept;
  bool held_by_current_thread() const;
  // The calling thread's count, 0 when it does not hold the lock.
  int depth_of_current_thread() const;

 private:
  mutable std::mutex _lock;
  std::condition_variable _free;
  std::thread::id _owner;
  int _depth = 0;
};

namespace audio_backend_runtime {

inline constexpr const char* NATIVE_AUDIO_OWNER_ERROR = "Native audio access must run on the capture thread.";
inline constexpr const char* AUDIO_STA_ERROR = "Cannot initialize the audio STA.";

// Serialises all PortAudio use; held for the whole of every owner scope.
extern OwnedRecursiveMutex SOUNDDEVICE_RUNTIME_LOCK;

// Where the native facilities come from. Production loads PortAudio and the
// PulseAudio monitor recorder; tests install stand-ins. The apartment and
// message hooks stand for what the owner thread needs on systems with a
// thread-bound audio API; on Linux they do nothing.
struct NativeAudioProviders {
  std::function<std::shared_ptr<AudioBackend>()> load_sounddevice;
  std::function<std::shared_ptr<LoopbackFacility>()> load_soundcard;
  std::function<void()> enter_apartment;
  std::function<void()> leave_apartment;
  std::function<void()> pump_messages;
};
// Installs providers; empty members keep the production behaviour. Called
// with no scope open.
void set_native_audio_providers(NativeAudioProviders providers);
// Back to the production providers.
void reset_native_audio_providers();

// Throws std::runtime_error(NATIVE_AUDIO_OWNER_ERROR) unless the calling
// thread is the owner.
void _require_audio_owner();
// True when the calling thread is the owner.
bool is_audio_owner();

// The PortAudio binding, initialised (owner only).
std::shared_ptr<AudioBackend> get_sounddevice();
// The loopback facility, loaded on first use (owner only).
std::shared_ptr<LoopbackFacility> get_soundcard();

// Runs body as the native-audio owner. The outermost scope enters the
// thread's audio apartment and, on the way out, terminates PortAudio, so
// every new owner sees fresh device lists. Nested scopes only lock.
void native_audio_runtime(const std::function<void()>& body);
// Runs body inside the thread's audio apartment.
void windows_com_apartment(const std::function<void()>& body);
// Dispatches the thread's pending messages, if the system has any.
void pump_windows_messages();

// The negative error code of the capture host API's last error, or none.
std::optional<long> wasapi_host_error(AudioBackend* sounddevice_module);
// Terminates and initialises PortAudio again; false when the lock is busy
// or anything fails. Never waits.
bool refresh_sounddevice_snapshot(AudioBackend* sounddevice_module);

// Work that a device query runs on the capture thread. It catches its own
// errors.
struct AudioDeviceQuery {
  std::function<void()> run;
};

}  // namespace audio_backend_runtime
}  // namespace pv
