#include "core/audio/portaudio_backend.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "core/audio/pcm_resampler.h"
#include "core/audio/sound_library_messages.h"

namespace pv {
namespace {

[[noreturn]] void fail(const char* what, PaError code) {
  throw AudioBackendError("portaudio_error", std::string(what) + ": " + Pa_GetErrorText(code),
                          Json{{"pa_error_code", static_cast<int>(code)}});
}

class PortAudioBackend;

// A PortAudio input stream. When the device cannot deliver the requested
// format itself, it records at the device's own rate and channel count and
// converts to mono 16-bit at the requested rate.
class PortAudioInputStream : public AudioInputStream {
 public:
  PortAudioInputStream(PortAudioBackend* owner, PaStream* stream, int device_channels, double device_rate,
                       double output_rate)
      : _owner(owner), _stream(stream), _device_channels(device_channels) {
    if (std::abs(device_rate - output_rate) > 0.5 || device_channels != 1)
      _resampler = std::make_unique<PcmResampler>(device_rate, output_rate);
  }
  ~PortAudioInputStream() override;

  void start() override {
    std::lock_guard guard(_lock);
    if (!_stream) fail("start", paBadStreamPtr);
    if (const PaError e = Pa_StartStream(_stream); e != paNoError) fail("Pa_StartStream", e);
  }

  void stop() override {
    std::lock_guard guard(_lock);
    if (!_stream) return;
    if (Pa_IsStreamStopped(_stream) == 1) return;
    if (const PaError e = Pa_StopStream(_stream); e != paNoError) fail("Pa_StopStream", e);
  }

  void close() override;

  InputChunk read(int frames) override {
    std::lock_guard guard(_lock);
    if (!_stream) fail("read", paBadStreamPtr);
    InputChunk chunk;
    if (!_resampler) {
      chunk.data.resize(frames * 2);
      const PaError e = Pa_ReadStream(_stream, chunk.data.data(), frames);
      if (e == paInputOverflowed)
        chunk.overflowed = true;
      else if (e != paNoError)
        fail("Pa_ReadStream", e);
      return chunk;
    }
    while (_resampler->available() < static_cast<std::size_t>(frames)) {
      const auto needed = std::max<std::size_t>(_resampler->input_needed_for(frames), 64);
      std::vector<std::int16_t> raw(needed * _device_channels);
      const PaError e = Pa_ReadStream(_stream, raw.data(), static_cast<unsigned long>(needed));
      if (e == paInputOverflowed)
        chunk.overflowed = true;
      else if (e != paNoError)
        fail("Pa_ReadStream", e);
      std::vector<float> mono(needed);
      for (std::size_t i = 0; i < needed; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < _device_channels; ++c) sum += raw[i * _device_channels + c] / 32768.0f;
        mono[i] = sum / static_cast<float>(_device_channels);
      }
      _resampler->push(mono.data(), mono.size());
    }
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
    const long raw = Pa_GetStreamReadAvailable(_stream);
    if (raw < 0) fail("Pa_GetStreamReadAvailable", static_cast<PaError>(raw));
    if (!_resampler) return raw;
    // Outputs that the buffered input plus what waits in the device can make,
    // without another blocking read.
    PcmResampler probe = *_resampler;
    std::vector<float> silence(static_cast<std::size_t>(raw), 0.0f);
    probe.push(silence.data(), silence.size());
    return static_cast<long>(probe.available());
  }

  // PortAudio was terminated: the stream handle is gone.
  void invalidate() {
    std::lock_guard guard(_lock);
    _stream = nullptr;
  }

 private:
  std::mutex _lock;
  PortAudioBackend* _owner;
  PaStream* _stream;
  int _device_channels;
  std::unique_ptr<PcmResampler> _resampler;
};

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
    if (const PaError e = Pa_Initialize(); e != paNoError) {
      // The library's own last line says what it could not open.
      throw AudioBackendError("portaudio_error", std::string("Pa_Initialize: ") + Pa_GetErrorText(e),
                              Json{{"pa_error_code", static_cast<int>(e)},
                                   {"library_message", sound_library_messages::last()}});
    }
    _initialized = true;
  }

  void terminate() override {
    std::lock_guard guard(_lock);
    if (!_initialized) return;
    for (PortAudioInputStream* stream : _streams) stream->invalidate();
    _streams.clear();
    _initialized = false;
    if (const PaError e = Pa_Terminate(); e != paNoError) fail("Pa_Terminate", e);
  }

  Json host_apis() override {
    require_initialized();
    Json list = Json::array();
    const PaHostApiIndex count = Pa_GetHostApiCount();
    if (count < 0) fail("Pa_GetHostApiCount", count);
    for (PaHostApiIndex i = 0; i < count; ++i) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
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
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) fail("Pa_GetDeviceCount", count);
    for (PaDeviceIndex i = 0; i < count; ++i) list.push_back(device_record(i));
    return list;
  }

  Json device(int index) override {
    require_initialized();
    if (index < 0 || index >= Pa_GetDeviceCount()) fail("Pa_GetDeviceInfo", paInvalidDevice);
    return device_record(index);
  }

  std::unique_ptr<AudioInputStream> open_input_stream(const InputStreamParameters& parameters) override {
    require_initialized();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(parameters.device);
    if (!info) fail("Pa_OpenStream", paInvalidDevice);
    PaStreamParameters input{};
    input.device = parameters.device;
    input.channelCount = parameters.channels;
    input.sampleFormat = paInt16;
    input.suggestedLatency = info->defaultHighInputLatency;
    double rate = parameters.samplerate;
    unsigned long frames_per_buffer = static_cast<unsigned long>(parameters.frames_per_buffer);
    if (parameters.auto_convert && Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) {
      // Record what the device offers and convert here.
      input.channelCount = std::clamp(info->maxInputChannels, 1, 2);
      if (Pa_IsFormatSupported(&input, nullptr, rate) != paFormatIsSupported) rate = info->defaultSampleRate;
      frames_per_buffer = paFramesPerBufferUnspecified;
    }
    PaStream* stream = nullptr;
    if (const PaError e = Pa_OpenStream(&stream, &input, nullptr, rate, frames_per_buffer, paNoFlag, nullptr, nullptr);
        e != paNoError)
      fail("Pa_OpenStream", e);
    auto result = std::make_unique<PortAudioInputStream>(this, stream, input.channelCount, rate, parameters.samplerate);
    std::lock_guard guard(_lock);
    _streams.insert(result.get());
    return result;
  }

  std::optional<HostError> last_host_error() override {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (!info || info->errorCode == 0) return std::nullopt;
    const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(info->hostApiType);
    const PaHostApiInfo* api = index >= 0 ? Pa_GetHostApiInfo(index) : nullptr;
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
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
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
  if (const PaError e = Pa_CloseStream(stream); e != paNoError) fail("Pa_CloseStream", e);
}

}  // namespace

std::shared_ptr<AudioBackend> portaudio_backend() {
  static const std::shared_ptr<AudioBackend> backend = std::make_shared<PortAudioBackend>();
  return backend;
}

}  // namespace pv
