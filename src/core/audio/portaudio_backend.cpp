#include "core/audio/portaudio_backend.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "core/audio/pcm_resampler.h"
#include "core/audio/sound_libraries.h"
#include "core/audio/sound_library_messages.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/dynamic_library.h"

namespace pv {
namespace {

// Only reached once the library is open: initialize() opens it first.
const sound_libraries::PortAudio& pa() { return sound_libraries::portaudio(); }

std::string error_text(PaError code) {
  if (const auto* library = sound_libraries::portaudio_if_loaded()) return library->Pa_GetErrorText(code);
  return "PortAudio error " + std::to_string(code);
}

[[noreturn]] void fail(const char* what, PaError code) {
  throw AudioBackendError("portaudio_error", std::string(what) + ": " + error_text(code),
                          Json{{"pa_error_code", static_cast<int>(code)}});
}

class PortAudioBackend;

// A PortAudio input stream driven by the library's own callback, which fills
// a buffer that read() drains with a deadline: a device that stops
// delivering never holds the reader. When the device cannot deliver the
// requested format itself, it records at the device's own rate and channel
// count and read() converts to mono 16-bit at the requested rate.
class PortAudioInputStream : public AudioInputStream {
 public:
  PortAudioInputStream(PortAudioBackend* owner, int device_channels, double device_rate, double output_rate)
      : _owner(owner), _device_channels(device_channels), _device_rate(device_rate) {
    if (std::abs(device_rate - output_rate) > 0.5 || device_channels != 1)
      _resampler = std::make_unique<PcmResampler>(device_rate, output_rate);
  }
  ~PortAudioInputStream() override;

  // Takes the opened stream; called once, before start().
  void attach(PaStream* stream) {
    std::lock_guard guard(_lock);
    _stream = stream;
    pa().Pa_SetStreamFinishedCallback(stream, &PortAudioInputStream::on_finished);
  }

  void start() override {
    std::lock_guard guard(_lock);
    if (!_stream) fail("start", paBadStreamPtr);
    {
      std::lock_guard buffer(_buffer_lock);
      _raw.clear();
      _overflowed = false;
      _finished = false;
    }
    if (const PaError e = pa().Pa_StartStream(_stream); e != paNoError) fail("Pa_StartStream", e);
  }

  void stop() override {
    std::lock_guard guard(_lock);
    if (!_stream) return;
    if (pa().Pa_IsStreamStopped(_stream) == 1) return;
    // What is still on its way is not wanted: the capture has ended.
    if (const PaError e = pa().Pa_AbortStream(_stream); e != paNoError) fail("Pa_AbortStream", e);
  }

  void close() override;

  InputChunk read(int frames, std::chrono::milliseconds wait, std::stop_token stop) override {
    std::lock_guard guard(_lock);
    if (!_stream) fail("read", paBadStreamPtr);
    const std::size_t needed = raw_frames_for(frames);
    std::unique_lock buffer(_buffer_lock);
    _arrived.wait_for(buffer, stop, wait, [&] { return _raw.size() >= needed * _device_channels || _finished; });
    InputChunk chunk;
    if (_raw.size() < needed * _device_channels) {
      if (_finished) throw AudioBackendError(INPUT_STREAM_LOST, "the input device stopped delivering frames");
      return chunk;
    }
    chunk.overflowed = std::exchange(_overflowed, false);
    if (!_resampler) {
      chunk.data.resize(frames * 2);
      std::memcpy(chunk.data.data(), _raw.data(), static_cast<std::size_t>(frames) * 2);
      _raw.erase(_raw.begin(), _raw.begin() + frames);
      return chunk;
    }
    std::vector<float> mono(needed);
    for (std::size_t i = 0; i < needed; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < _device_channels; ++c) sum += _raw[i * _device_channels + c] / 32768.0f;
      mono[i] = sum / static_cast<float>(_device_channels);
    }
    _raw.erase(_raw.begin(), _raw.begin() + static_cast<std::ptrdiff_t>(needed * _device_channels));
    buffer.unlock();
    _resampler->push(mono.data(), mono.size());
    if (_resampler->available() < static_cast<std::size_t>(frames)) return InputChunk{{}, chunk.overflowed};
    const std::vector<float> out = _resampler->pull(frames);
    chunk.data.resize(frames * 2);
    auto* dst = reinterpret_cast<std::int16_t*>(chunk.data.data());
    for (int i = 0; i < frames; ++i)
      dst[i] = static_cast<std::int16_t>(std::lrint(std::clamp(out[i] * 32768.0f, -32768.0f, 32767.0f)));
    return chunk;
  }

  long read_available() override {
    std::lock_guard guard(_lock);
    if (!_stream) return 0;
    std::size_t raw = 0;
    {
      std::lock_guard buffer(_buffer_lock);
      raw = _raw.size() / _device_channels;
    }
    if (!_resampler) return static_cast<long>(raw);
    // Outputs that the buffered input can make without waiting for more.
    PcmResampler probe = *_resampler;
    std::vector<float> silence(raw, 0.0f);
    probe.push(silence.data(), silence.size());
    return static_cast<long>(probe.available());
  }

  // PortAudio was terminated: the stream handle is gone.
  void invalidate() {
    std::lock_guard guard(_lock);
    _stream = nullptr;
  }

  // PortAudio's callback thread: keeps the frames for read(). Nothing here
  // may throw into the library.
  static int on_frames(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* self) noexcept {
    auto* stream = static_cast<PortAudioInputStream*>(self);
    try {
      std::lock_guard buffer(stream->_buffer_lock);
      const auto* samples = static_cast<const std::int16_t*>(input);
      const std::size_t count = static_cast<std::size_t>(frames) * stream->_device_channels;
      if (samples)
        stream->_raw.insert(stream->_raw.end(), samples, samples + count);
      else
        stream->_raw.insert(stream->_raw.end(), count, 0);  // a hole is silence
      const std::size_t limit =
          static_cast<std::size_t>(MAX_BUFFERED_SECONDS * stream->_device_rate) * stream->_device_channels;
      if (stream->_raw.size() > limit) {
        const std::size_t excess = stream->_raw.size() - limit;
        stream->_raw.erase(
            stream->_raw.begin(),
            stream->_raw.begin() + static_cast<std::ptrdiff_t>(excess - excess % stream->_device_channels));
        stream->_overflowed = true;
      }
      if (flags & paInputOverflow) stream->_overflowed = true;
    } catch (...) {
      return paAbort;
    }
    stream->_arrived.notify_all();
    return paContinue;
  }

 private:
  static constexpr double MAX_BUFFERED_SECONDS = 10.0;

  // The library's thread ended (stopped, aborted, or the device failed).
  static void on_finished(void* self) noexcept {
    auto* stream = static_cast<PortAudioInputStream*>(self);
    {
      std::lock_guard buffer(stream->_buffer_lock);
      stream->_finished = true;
    }
    stream->_arrived.notify_all();
  }

  // Device frames that make `frames` output frames.
  std::size_t raw_frames_for(int frames) const {
    if (!_resampler) return static_cast<std::size_t>(std::max(0, frames));
    if (_resampler->available() >= static_cast<std::size_t>(frames)) return 0;
    return std::max<std::size_t>(_resampler->input_needed_for(frames), 1);
  }

  std::mutex _lock;  // guards _stream and the resampler (the reader's side)
  PortAudioBackend* _owner;
  PaStream* _stream = nullptr;
  int _device_channels;
  double _device_rate;
  std::unique_ptr<PcmResampler> _resampler;
  // Shared with the callback thread.
  std::mutex _buffer_lock;  // guards _raw, _overflowed, _finished
  std::condition_variable_any _arrived;  // any: its waits end on a stop request
  std::vector<std::int16_t> _raw;
  bool _overflowed = false;
  bool _finished = false;
};

// PortAudio's device list opens every PCM the ALSA configuration names, and
// ALSA keeps each plugin it loaded for that: the A52 encoder alone brings in
// libavcodec and some ninety libraries more, resident for the whole run.
// Once the list is made, the plugins no stream uses are let go, and so is
// the configuration tree (some 60 KiB held at rest): the first stream reads
// it again (about 0.3 ms) and loads only the plugin it uses.
void release_probed_plugins() {
  try {
    sound_libraries::alsa().snd_config_update_free_global();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("audio", "alsa_plugins_release_failed", "alsa_plugins_release_failed", &e);
  }
}

// The PCMs of the configuration that PortAudio would open only to list
// them, whose plugins bring libraries that can never be unloaded: the A52
// encoder (a playback-only S/PDIF encoder) keeps libx265 mapped for good.
// Taken out of the tree the list is made from; the tree the next stream
// reads again (see release_probed_plugins) has them back for it.
constexpr const char* LISTED_WITHOUT[] = {"pcm.a52"};

void leave_unloadable_plugins_out_of_the_list() {
  try {
    const sound_libraries::Alsa& alsa = sound_libraries::alsa();
    if (alsa.snd_config_update() < 0 || *alsa.snd_config == nullptr) return;
    for (const char* key : LISTED_WITHOUT) {
      snd_config_t* node = nullptr;
      if (alsa.snd_config_search(*alsa.snd_config, key, &node) == 0 && node) alsa.snd_config_delete(node);
    }
  } catch (const std::exception& e) {
    diag_trace::trace_exception("audio", "alsa_plugins_unlisted_failed", "alsa_plugins_unlisted_failed", &e);
  }
}

class PortAudioBackend : public AudioBackend {
 public:
  bool is_initialized() const override {
    std::lock_guard guard(_lock);
    return _initialized;
  }

  void initialize() override {
    std::lock_guard guard(_lock);
    if (_initialized) return;
    sound_library_messages::install();
    try {
      sound_libraries::portaudio();
    } catch (const LibraryLoadError& e) {
      // Told as any failed start of the library, with the loader's words.
      throw AudioBackendError(
          "portaudio_error", std::string("Pa_Initialize: ") + e.what(),
          Json{{"pa_error_code", static_cast<int>(paNotInitialized)}, {"library_message", e.what()}});
    }
    leave_unloadable_plugins_out_of_the_list();
    if (const PaError e = pa().Pa_Initialize(); e != paNoError) {
      // The library's own last line says what it could not open.
      throw AudioBackendError(
          "portaudio_error", std::string("Pa_Initialize: ") + error_text(e),
          Json{{"pa_error_code", static_cast<int>(e)}, {"library_message", sound_library_messages::last()}});
    }
    _initialized = true;
    release_probed_plugins();
  }

  void terminate() override {
    std::lock_guard guard(_lock);
    if (!_initialized) return;
    for (PortAudioInputStream* stream : _streams) stream->invalidate();
    _streams.clear();
    _initialized = false;
    if (const PaError e = pa().Pa_Terminate(); e != paNoError) fail("Pa_Terminate", e);
  }

  Json host_apis() override {
    require_initialized();
    Json list = Json::array();
    const PaHostApiIndex count = pa().Pa_GetHostApiCount();
    if (count < 0) fail("Pa_GetHostApiCount", count);
    for (PaHostApiIndex i = 0; i < count; ++i) {
      const PaHostApiInfo* info = pa().Pa_GetHostApiInfo(i);
      if (!info) continue;
      list.push_back({{"name", QString::fromUtf8(info->name)},
                      {"type", static_cast<int>(info->type)},
                      {"default_input_device", info->defaultInputDevice}});
    }
    return list;
  }

  Json devices() override {
    require_initialized();
    Json list = Json::array();
    const PaDeviceIndex count = pa().Pa_GetDeviceCount();
    if (count < 0) fail("Pa_GetDeviceCount", count);
    for (PaDeviceIndex i = 0; i < count; ++i) list.push_back(device_record(i));
    return list;
  }

  Json device(int index) override {
    require_initialized();
    if (index < 0 || index >= pa().Pa_GetDeviceCount()) fail("Pa_GetDeviceInfo", paInvalidDevice);
    return device_record(index);
  }

  std::unique_ptr<AudioInputStream> open_input_stream(const InputStreamParameters& parameters) override {
    require_initialized();
    const PaDeviceInfo* info = pa().Pa_GetDeviceInfo(parameters.device);
    if (!info) fail("Pa_OpenStream", paInvalidDevice);
    PaStreamParameters input{};
    input.device = parameters.device;
    input.channelCount = parameters.channels;
    input.sampleFormat = paInt16;
    input.suggestedLatency = info->defaultHighInputLatency;
    double rate = parameters.samplerate;
    unsigned long frames_per_buffer = static_cast<unsigned long>(parameters.frames_per_buffer);
    if (parameters.auto_convert && pa().Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) {
      // Record what the device offers and convert here.
      input.channelCount = std::clamp(info->maxInputChannels, 1, 2);
      if (pa().Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) rate = info->defaultSampleRate;
      frames_per_buffer = paFramesPerBufferUnspecified;
    }
    auto result = std::make_unique<PortAudioInputStream>(this, input.channelCount, rate, parameters.samplerate);
    PaStream* stream = nullptr;
    if (const PaError e = pa().Pa_OpenStream(&stream, &input, nullptr, rate, frames_per_buffer, paNoFlag,
                                             &PortAudioInputStream::on_frames, result.get());
        e != paNoError)
      fail("Pa_OpenStream", e);
    result->attach(stream);
    std::lock_guard guard(_lock);
    _streams.insert(result.get());
    return result;
  }

  std::optional<HostError> last_host_error() override {
    if (!sound_libraries::portaudio_if_loaded()) return std::nullopt;
    const PaHostErrorInfo* info = pa().Pa_GetLastHostErrorInfo();
    if (!info || info->errorCode == 0) return std::nullopt;
    const PaHostApiIndex index = pa().Pa_HostApiTypeIdToHostApiIndex(info->hostApiType);
    const PaHostApiInfo* api = index >= 0 ? pa().Pa_GetHostApiInfo(index) : nullptr;
    return HostError{api ? QString::fromUtf8(api->name) : QString(), info->errorCode};
  }

  // Called by a stream that closes itself; true when PortAudio still owns it.
  bool forget(PortAudioInputStream* stream) {
    std::lock_guard guard(_lock);
    return _streams.erase(stream) > 0;
  }

 private:
  void require_initialized() const {
    if (!is_initialized()) fail("PortAudio", paNotInitialized);
  }

  static Json device_record(PaDeviceIndex index) {
    const PaDeviceInfo* info = pa().Pa_GetDeviceInfo(index);
    if (!info) fail("Pa_GetDeviceInfo", paInvalidDevice);
    return {{"name", QString::fromUtf8(info->name)},
            {"hostapi", info->hostApi},
            {"max_input_channels", info->maxInputChannels},
            {"default_samplerate", info->defaultSampleRate},
            {"default_high_input_latency", info->defaultHighInputLatency}};
  }

  mutable std::mutex _lock;
  bool _initialized = false;
  std::set<PortAudioInputStream*> _streams;
};

PortAudioInputStream::~PortAudioInputStream() {
  try {
    close();
  } catch (...) {
  }
}

void PortAudioInputStream::close() {
  PaStream* stream = nullptr;
  {
    std::lock_guard guard(_lock);
    stream = std::exchange(_stream, nullptr);
  }
  if (!stream || !_owner->forget(this)) return;
  if (const PaError e = pa().Pa_CloseStream(stream); e != paNoError) fail("Pa_CloseStream", e);
}

}  // namespace

std::shared_ptr<AudioBackend> portaudio_backend() {
  static const std::shared_ptr<AudioBackend> backend = std::make_shared<PortAudioBackend>();
  return backend;
}

}  // namespace pv
