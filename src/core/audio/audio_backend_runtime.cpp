/*
 * Lets one thread at a time use native audio. native_audio_runtime takes the recursive lock,
 * records the calling thread as owner, runs the body, then terminates the backend before ownership
 * ends. Inside that scope get_sounddevice and get_soundcard load their facility on first use, from
 * an installed provider or else the built-in one; called from another thread they throw. The
 * backend reference goes with the outermost scope, while the loopback facility is kept until
 * providers are set again.
 */
#include "core/audio/audio_backend_runtime.h"

#include "core/audio/portaudio_backend.h"
#include "core/audio/pulse_loopback.h"

namespace pv {

void OwnedRecursiveMutex::lock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(_lock);
  // A thread that already holds the lock passes at once and only deepens its count: two lock()
  // calls bring _depth to 2, and other threads wait until two releases bring it back to 0.
  _free.wait(guard, [&] { return _depth == 0 || _owner == self; });
  _owner = self;
  ++_depth;
}

bool OwnedRecursiveMutex::try_lock() {
  const auto self = std::this_thread::get_id();
  std::lock_guard guard(_lock);
  if (_depth != 0 && _owner != self) return false;
  _owner = self;
  ++_depth;
  return true;
}

void OwnedRecursiveMutex::unlock() {
  if (!release_once()) throw std::logic_error("native-audio lock released by a thread that does not hold it");
}

bool OwnedRecursiveMutex::release_once() noexcept {
  bool now_free = false;
  {
    std::lock_guard guard(_lock);
    if (_depth == 0 || _owner != std::this_thread::get_id()) return false;
    if (--_depth == 0) {
      _owner = {};
      now_free = true;
    }
  }
  if (now_free) _free.notify_all();
  return true;
}

bool OwnedRecursiveMutex::held_by_current_thread() const { return depth_of_current_thread() > 0; }

int OwnedRecursiveMutex::depth_of_current_thread() const {
  std::lock_guard guard(_lock);
  return _depth > 0 && _owner == std::this_thread::get_id() ? _depth : 0;
}

namespace audio_backend_runtime {

OwnedRecursiveMutex SOUNDDEVICE_RUNTIME_LOCK;

namespace {

// Written only under SOUNDDEVICE_RUNTIME_LOCK; read by the owner check
// without it.
std::atomic<std::thread::id> _owner_thread_id{};
std::shared_ptr<AudioBackend> _sounddevice;
std::shared_ptr<LoopbackFacility> _soundcard;

std::mutex _providers_lock;
NativeAudioProviders _providers;

// Hands out a copy, so a slow hook runs without _providers_lock held.
NativeAudioProviders providers() {
  std::lock_guard guard(_providers_lock);
  return _providers;
}

std::shared_ptr<AudioBackend> load_sounddevice() {
  if (auto load = providers().load_sounddevice) return load();
  return portaudio_backend();
}

std::shared_ptr<LoopbackFacility> load_soundcard() {
  if (auto load = providers().load_soundcard) return load();
  return std::make_shared<PulseLoopbackFacility>();
}

}  // namespace

void set_native_audio_providers(NativeAudioProviders providers) {
  std::lock_guard guard(_providers_lock);
  _providers = std::move(providers);
  _soundcard.reset();
}

void reset_native_audio_providers() { set_native_audio_providers({}); }

// With no scope open the stored id is the default one, which equals no running thread's id, so the
// answer is false on every thread.
bool is_audio_owner() { return _owner_thread_id.load() == std::this_thread::get_id(); }

void _require_audio_owner() {
  if (!is_audio_owner()) throw std::runtime_error(NATIVE_AUDIO_OWNER_ERROR);
}

std::shared_ptr<AudioBackend> get_sounddevice() {
  _require_audio_owner();
  if (!_sounddevice) _sounddevice = load_sounddevice();
  // A backend terminated in the middle of a scope is kept and only initialised again here.
  if (!_sounddevice->is_initialized()) _sounddevice->initialize();
  return _sounddevice;
}

std::shared_ptr<LoopbackFacility> get_soundcard() {
  _require_audio_owner();
  if (!_soundcard) _soundcard = load_soundcard();
  return _soundcard;
}

void windows_com_apartment(const std::function<void()>& body) {
  const NativeAudioProviders hooks = providers();
  if (hooks.enter_apartment) hooks.enter_apartment();
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    // Held back so that leave_apartment runs after a failed body too. An error from leaving is
    // dropped and cannot replace this one.
    failure = std::current_exception();
  }
  if (hooks.leave_apartment) {
    try {
      hooks.leave_apartment();
    } catch (...) {
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void native_audio_runtime(const std::function<void()>& body) {
  std::lock_guard scope_lock(SOUNDDEVICE_RUNTIME_LOCK);
  if (is_audio_owner()) {
    body();
    return;
  }
  std::exception_ptr terminate_failure;
  windows_com_apartment([&] {
    _owner_thread_id.store(std::this_thread::get_id());
    std::exception_ptr body_failure;
    try {
      body();
    } catch (...) {
      body_failure = std::current_exception();
    }
    try {
      if (_sounddevice && _sounddevice->is_initialized()) _sounddevice->terminate();
    } catch (...) {
      // Kept aside so that the backend reference and the owner id are still cleared. It reaches
      // the caller only when the body succeeded: a body error leaves through the apartment call
      // and skips the last rethrow.
      terminate_failure = std::current_exception();
    }
    _sounddevice.reset();
    _owner_thread_id.store(std::thread::id{});
    if (body_failure) std::rethrow_exception(body_failure);
  });
  if (terminate_failure) std::rethrow_exception(terminate_failure);
}

void pump_windows_messages() {
  if (auto pump = providers().pump_messages) pump();
}

std::optional<long> wasapi_host_error(AudioBackend* sounddevice_module) {
  try {
    if (!sounddevice_module) return std::nullopt;
    const auto error = sounddevice_module->last_host_error();
    if (!error || error->host_api != QLatin1String(CAPTURE_HOST_API_NAME)) return std::nullopt;
    // Only negative codes count: -5 is returned as it is, while 0 or 3 gives none.
    return error->code < 0 ? std::optional<long>(error->code) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

bool refresh_sounddevice_snapshot(AudioBackend* sounddevice_module) {
  // The owner gets the lock again at once, since it is recursive; while another thread holds it,
  // the backend is left untouched.
  if (!SOUNDDEVICE_RUNTIME_LOCK.try_lock()) return false;
  bool refreshed = false;
  try {
    if (sounddevice_module) {
      sounddevice_module->terminate();
      sounddevice_module->initialize();
      refreshed = true;
    }
  } catch (...) {
    refreshed = false;
  }
  SOUNDDEVICE_RUNTIME_LOCK.unlock();
  return refreshed;
}

}  // namespace audio_backend_runtime
}  // namespace pv
