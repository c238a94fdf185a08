/*
 * Stands in for the microphone and loopback libraries, so audio code runs without devices. Tests
 * set lists, errors and hooks on the backend or the facility, and the streams and recorders these
 * open look up their hooks there on every read. That shared configuration is guarded by each
 * fake's _lock, since capture may run on another thread than the test. Hooks are copied under the
 * lock and called after it is released, so a hook that blocks does not hold up the setters.
 * ScopedFakeAudio puts both fakes behind the runtime's native providers for as long as it lives.
 */
#include "support/fake_audio.h"

#include <QtEndian>
#include <stdexcept>
#include <thread>

#include "core/audio/audio_backend_runtime.h"

namespace pv::testing {
namespace {

// Default reads sleep this long whatever the number of frames, so a capture loop moves on quickly
// without spinning.
constexpr auto DEVICE_PACE = std::chrono::milliseconds(2);

}  // namespace

// One 16-bit little-endian sample per frame: pcm_chunk(1, 2) gives the bytes 01 00 01 00.
QByteArray pcm_chunk(qint16 value, int frames) {
  QByteArray bytes(frames * 2, '\0');
  for (int i = 0; i < frames; ++i) qToLittleEndian(value, bytes.data() + 2 * i);
  return bytes;
}

// ---------------------------------------------------------------------------

class FakeInputStream : public AudioInputStream {
 public:
  // The stream keeps a plain pointer and changes the backend's count even in its destructor, so
  // the backend must outlive it.
  FakeInputStream(FakeAudioBackend* backend, int device) : _backend(backend), _device(device) {
    ++_backend->_open_streams;
  }
  ~FakeInputStream() override {
    // A stream dropped without close() leaves the open count here; one already closed has left it
    // and must not be counted twice.
    if (!_closed) --_backend->_open_streams;
  }
  void start() override { _started = true; }
  void stop() override { _started = false; }
  void close() override {
    if (!_closed) --_backend->_open_streams;
    _closed = true;
  }
  InputChunk read(int frames, std::chrono::milliseconds wait, std::stop_token stop) override {
    if (_closed) throw AudioBackendError("closed", "read on a closed stream");
    // Looked up afresh on each read, so a reader set while the stream is open takes effect from
    // the next read.
    std::function<InputChunk(int, int)> reader;
    FakeAudioBackend::WaitingReader waiting_reader;
    {
      std::lock_guard guard(_backend->_lock);
      reader = _backend->_reader;
      waiting_reader = _backend->_waiting_reader;
    }
    // The waiting reader wins when both are set. It alone receives the wait time and the stop
    // token, so it can imitate a device that blocks until told to stop.
    if (waiting_reader) return waiting_reader(_device, frames, wait, std::move(stop));
    if (reader) return reader(_device, frames);
    std::this_thread::sleep_for(DEVICE_PACE);
    // Silence of the full length asked for, at two bytes per frame.
    return InputChunk{QByteArray(frames * 2, '\0'), false};
  }
  long read_available() override {
    std::function<long(int)> available;
    {
      std::lock_guard guard(_backend->_lock);
      available = _backend->_available;
    }
    return available ? available(_device) : 0;
  }

 private:
  FakeAudioBackend* _backend;
  int _device;
  bool _started = false;
  bool _closed = false;
};

// host_api_list(1, 3, 4) gives three entries: entry 1 has the capture name and default input 4,
// entries 0 and 2 are "OSS" with -1. An index outside the range gives a list without a capture
// API.
Json FakeAudioBackend::host_api_list(int capture_index, int count, int default_input) {
  Json apis = Json::array();
  for (int i = 0; i < count; ++i) {
    const bool capture = i == capture_index;
    apis.push_back({{"name", capture ? QString::fromLatin1(CAPTURE_HOST_API_NAME) : QStringLiteral("OSS")},
                    {"type", i},
                    {"default_input_device", capture ? default_input : -1}});
  }
  return apis;
}

Json FakeAudioBackend::device_record(const QString& name, int hostapi, int channels, double rate) {
  return {{"name", name},
          {"hostapi", hostapi},
          {"max_input_channels", channels},
          {"default_samplerate", rate},
          {"default_high_input_latency", 0.1}};
}

void FakeAudioBackend::set_host_apis(Json apis) {
  std::lock_guard guard(_lock);
  _host_apis = std::move(apis);
}
void FakeAudioBackend::set_devices(Json devices) {
  std::lock_guard guard(_lock);
  _devices = std::move(devices);
}
// Held back until the next initialize() that succeeds, to imitate devices that appear only when
// the library is started again. Null means nothing is waiting, while an empty array does replace
// the list.
void FakeAudioBackend::set_devices_after_initialize(Json devices) {
  std::lock_guard guard(_lock);
  _devices_after_initialize = std::move(devices);
}
void FakeAudioBackend::set_open_hook(std::function<void(const InputStreamParameters&)> hook) {
  std::lock_guard guard(_lock);
  _open_hook = std::move(hook);
}
void FakeAudioBackend::set_reader(std::function<InputChunk(int, int)> reader) {
  std::lock_guard guard(_lock);
  _reader = std::move(reader);
}
void FakeAudioBackend::set_waiting_reader(WaitingReader reader) {
  std::lock_guard guard(_lock);
  _waiting_reader = std::move(reader);
}
void FakeAudioBackend::set_available(std::function<long(int)> available) {
  std::lock_guard guard(_lock);
  _available = std::move(available);
}
void FakeAudioBackend::set_device_query_fails(bool fails) {
  std::lock_guard guard(_lock);
  _device_query_fails = fails;
}
void FakeAudioBackend::set_initialize_error(std::string message) {
  std::lock_guard guard(_lock);
  _initialize_error = std::move(message);
}
void FakeAudioBackend::set_terminate_error(std::string message) {
  std::lock_guard guard(_lock);
  _terminate_error = std::move(message);
}
void FakeAudioBackend::set_host_error(std::optional<HostError> error) {
  std::lock_guard guard(_lock);
  _host_error = std::move(error);
}

std::vector<int> FakeAudioBackend::opened_devices() const {
  std::lock_guard guard(_lock);
  return _opened_devices;
}

void FakeAudioBackend::set_initialize_hook(std::function<void()> hook) {
  std::lock_guard guard(_lock);
  _initialize_hook = std::move(hook);
}

void FakeAudioBackend::initialize() {
  // Counted before anything can throw, so failed attempts are included.
  ++_initialize_calls;
  std::function<void()> hook;
  {
    std::lock_guard guard(_lock);
    hook = _initialize_hook;
  }
  // Runs before the error is looked at, so an error set by the hook already applies to this call.
  if (hook) hook();
  std::lock_guard guard(_lock);
  // Thrown before the device swap: a failed call leaves the current and the waiting list as they
  // were. The error stays until it is set to an empty message.
  if (!_initialize_error.empty()) throw AudioBackendError("init", _initialize_error);
  // The exchange leaves null behind, so the waiting list is used once.
  if (!_devices_after_initialize.is_null()) _devices = std::exchange(_devices_after_initialize, nullptr);
  _initialized = true;
}

void FakeAudioBackend::terminate() {
  ++_terminate_calls;
  std::lock_guard guard(_lock);
  // A failed terminate leaves the backend marked as initialised.
  if (!_terminate_error.empty()) throw AudioBackendError("terminate", _terminate_error);
  _initialized = false;
}

Json FakeAudioBackend::host_apis() {
  std::lock_guard guard(_lock);
  return _host_apis;
}

Json FakeAudioBackend::devices() {
  std::lock_guard guard(_lock);
  return _devices;
}

Json FakeAudioBackend::device(int index) {
  std::lock_guard guard(_lock);
  // The flag makes every index fail here, while devices() goes on returning the list.
  if (_device_query_fails || index < 0 || index >= static_cast<int>(_devices.size()))
    throw AudioBackendError("device", "no such device");
  return _devices[index];
}

std::unique_ptr<AudioInputStream> FakeAudioBackend::open_input_stream(const InputStreamParameters& parameters) {
  ++_open_calls;
  std::function<void(const InputStreamParameters&)> hook;
  {
    std::lock_guard guard(_lock);
    // Recorded before the hook runs, so an open that the hook refuses by throwing still shows in
    // opened_devices(), though no stream is created or counted as open.
    _opened_devices.push_back(parameters.device);
    hook = _open_hook;
  }
  if (hook) hook(parameters);
  return std::make_unique<FakeInputStream>(this, parameters.device);
}

std::optional<AudioBackend::HostError> FakeAudioBackend::last_host_error() {
  std::lock_guard guard(_lock);
  return _host_error;
}

// ---------------------------------------------------------------------------

class FakeLoopbackRecorder : public LoopbackRecorder {
 public:
  // Two counts: the open one falls again on close, the other only grows, so a test can tell a
  // reopened recorder from one that stayed open. The facility must outlive the recorder.
  FakeLoopbackRecorder(FakeLoopbackFacility* facility, int channels) : _facility(facility), _channels(channels) {
    ++_facility->_open_recorders;
    ++_facility->_recorders_opened;
  }
  ~FakeLoopbackRecorder() override { close(); }
  // The wait time and the stop token are not used: a record hook gets only the frame and channel
  // counts.
  FloatBlock record(int frames, std::chrono::milliseconds, std::stop_token) override {
    std::function<FloatBlock(int, int)> record;
    {
      std::lock_guard guard(_facility->_lock);
      record = _facility->_record;
    }
    if (record) return record(frames, _channels);
    std::this_thread::sleep_for(DEVICE_PACE);
    // One float per frame and channel: 480 frames of 2 channels give 960 zeros. The cast comes
    // first so that the product is computed in std::size_t.
    return FloatBlock{frames, _channels, std::vector<float>(static_cast<std::size_t>(frames) * _channels, 0.0f)};
  }
  void close() override {
    // Lowers the count once, however often it is called; the destructor calls it again after an
    // explicit close.
    if (!_closed) --_facility->_open_recorders;
    _closed = true;
  }

 private:
  FakeLoopbackFacility* _facility;
  int _channels;
  bool _closed = false;
};

void FakeLoopbackFacility::set_speakers(std::vector<Speaker> speakers) {
  std::lock_guard guard(_lock);
  _speakers = std::move(speakers);
}
void FakeLoopbackFacility::set_default_speaker(Speaker speaker) {
  std::lock_guard guard(_lock);
  _default = std::move(speaker);
}
void FakeLoopbackFacility::set_enumeration_fails(bool fails) {
  std::lock_guard guard(_lock);
  _enumeration_fails = fails;
}
void FakeLoopbackFacility::set_open_fails(bool fails) {
  std::lock_guard guard(_lock);
  _open_fails = fails;
}
void FakeLoopbackFacility::set_channels(int channels) {
  std::lock_guard guard(_lock);
  _channels = channels;
}
void FakeLoopbackFacility::set_input_sources(std::optional<std::vector<InputSource>> sources) {
  std::lock_guard guard(_lock);
  _input_sources = std::move(sources);
}
// Affects input_sources() only; the speaker calls still answer.
void FakeLoopbackFacility::set_stalled(bool stalled) {
  std::lock_guard guard(_lock);
  _stalled = stalled;
}
std::optional<std::vector<InputSource>> FakeLoopbackFacility::input_sources() {
  std::lock_guard guard(_lock);
  // Checked first, so a stalled server throws even when sources are set.
  if (_stalled) throw AudioBackendError(SOUND_SERVER_UNRESPONSIVE, "the sound server did not answer in time");
  return _input_sources;
}
void FakeLoopbackFacility::set_recorder(std::function<FloatBlock(int, int)> record) {
  std::lock_guard guard(_lock);
  _record = std::move(record);
}

std::vector<std::pair<QString, QString>> FakeLoopbackFacility::source_lookups() const {
  std::lock_guard guard(_lock);
  return _lookups;
}

std::vector<Speaker> FakeLoopbackFacility::all_speakers() {
  std::lock_guard guard(_lock);
  if (_enumeration_fails) throw std::runtime_error("speaker enumeration failed");
  return _speakers;
}

Speaker FakeLoopbackFacility::default_speaker() {
  std::lock_guard guard(_lock);
  // A speaker with an empty id stands for having no default.
  if (_default.id.isEmpty()) throw std::runtime_error("no default speaker");
  return _default;
}

LoopbackSource FakeLoopbackFacility::loopback_source(const QString& id, const QString& name) {
  std::lock_guard guard(_lock);
  // Keeps the arguments as they came, before the fallback from id to name below.
  _lookups.emplace_back(id, name);
  // ("sink1", "Desk") gives the id "sink1.monitor"; with an empty id it becomes "Desk.monitor".
  // The name is "Monitor of Desk" in both cases.
  return LoopbackSource{QStringLiteral("Monitor of ") + name, (id.isEmpty() ? name : id) + QStringLiteral(".monitor"),
                        _channels};
}

std::unique_ptr<LoopbackRecorder> FakeLoopbackFacility::open_recorder(const LoopbackSource&, int, int) {
  int channels = 2;
  {
    std::lock_guard guard(_lock);
    if (_open_fails) throw std::runtime_error("loopback recorder failed to open");
    // Fixed when the recorder opens: a later set_channels() changes only recorders opened after
    // it. The source and the numbers the caller passes are ignored.
    channels = _channels;
  }
  return std::make_unique<FakeLoopbackRecorder>(this, channels);
}

// ---------------------------------------------------------------------------

ScopedFakeAudio::ScopedFakeAudio() {
  audio_backend_runtime::NativeAudioProviders providers;
  // The lambdas hold their own shared pointers to the fakes that the test configures, so changes
  // made after construction reach the code under test.
  providers.load_sounddevice = [backend = backend] { return std::static_pointer_cast<AudioBackend>(backend); };
  providers.load_soundcard = [loopback = loopback] { return std::static_pointer_cast<LoopbackFacility>(loopback); };
  // Shares the message itself, not a copy of its text, so fail_apartment() works after the
  // providers are installed. An empty message lets the call succeed.
  providers.enter_apartment = [error = _apartment_error] {
    if (!error->empty()) throw std::runtime_error(*error);
  };
  audio_backend_runtime::set_native_audio_providers(std::move(providers));
}

// Takes the fakes out of the runtime again, so they do not carry over into the next test.
ScopedFakeAudio::~ScopedFakeAudio() { audio_backend_runtime::reset_native_audio_providers(); }

void ScopedFakeAudio::fail_apartment(std::string message) { *_apartment_error = std::move(message); }

}  // namespace pv::testing
