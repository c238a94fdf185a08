// The Silero detector over the recognition engine's shared library: its
// voice activity functions, bound by name, called in a fixed order.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/common/error.h"
#include "core/engine/silero_vad.h"
#include "platform/dynamic_library.h"

namespace pv {
namespace {

// Parameter records passed by value to the library (C layout).
struct VadContextParams {
  // Both records cross the library boundary by value, so field order and widths must match the
  // library's own declarations; a field moved or resized here would shift what the library reads.
  std::int32_t n_threads;
  bool use_gpu;
  std::int32_t gpu_device;
};

struct VadParams {
  float threshold;
  std::int32_t min_speech_duration_ms;
  std::int32_t min_silence_duration_ms;
  float max_speech_duration_s;
  std::int32_t speech_pad_ms;
  float samples_overlap;
};

// Turns a missing symbol into a LibraryLoadError while the detector is being constructed, so no
// call through Api meets a null pointer. The cast is unchecked: the requested type must match the
// exported function.
template <class Function>
Function bind(const DynamicLibrary& library, const char* name) {
  void* address = library.symbol(name);
  if (!address) throw LibraryLoadError(std::string("missing entry point ") + name);
  return reinterpret_cast<Function>(address);
}

}  // namespace

// The bound functions and the detection parameters travel together. The pointers are valid only
// while _lib stays loaded.
struct SileroSpeechDetector::Api {
  VadContextParams (*default_context_params)();
  void* (*init_from_file_with_params)(const char* path, VadContextParams params);
  VadParams (*default_params)();
  void* (*segments_from_samples)(void* context, VadParams params, const float* samples, std::int32_t n_samples);
  std::int32_t (*n_segments)(void* segments);
  float (*segment_t0)(void* segments, std::int32_t index);
  float (*segment_t1)(void* segments, std::int32_t index);
  void (*free_segments)(void* segments);
  void (*free_context)(void* context);
  VadParams params{};
};

// Goes from model check to library, entry points and context, in that order. The steps here that
// throw come before a context exists, which matters because the destructor does not run for a
// constructor that throws. A bad model is reported with its reason appended, for instance
// "silero_vad_model_size_mismatch".
SileroSpeechDetector::SileroSpeechDetector(const QString& server_dir, const QString& model_path) {
  if (const auto reason = silero_vad::silero_vad_model_invalid_reason(model_path)) {
    throw Error(("silero_vad_model_" + *reason).toStdString());
  }
  // Loaded by absolute path: the library search path is never consulted.
  const QString folder = QFileInfo(server_dir).absoluteFilePath();
  _lib = load_dynamic_library(QDir(folder).filePath(QString::fromLatin1(silero_vad::ENGINE_LIBRARY_FILENAME)));
  auto api = std::make_unique<Api>();
  api->default_context_params =
      bind<decltype(api->default_context_params)>(*_lib, "whisper_vad_default_context_params");
  api->init_from_file_with_params =
      bind<decltype(api->init_from_file_with_params)>(*_lib, "whisper_vad_init_from_file_with_params");
  api->default_params = bind<decltype(api->default_params)>(*_lib, "whisper_vad_default_params");
  api->segments_from_samples = bind<decltype(api->segments_from_samples)>(*_lib, "whisper_vad_segments_from_samples");
  api->n_segments = bind<decltype(api->n_segments)>(*_lib, "whisper_vad_segments_n_segments");
  api->segment_t0 = bind<decltype(api->segment_t0)>(*_lib, "whisper_vad_segments_get_segment_t0");
  api->segment_t1 = bind<decltype(api->segment_t1)>(*_lib, "whisper_vad_segments_get_segment_t1");
  api->free_segments = bind<decltype(api->free_segments)>(*_lib, "whisper_vad_free_segments");
  api->free_context = bind<decltype(api->free_context)>(*_lib, "whisper_vad_free");

  // The library's defaults are the starting point, so fields not set here, such as gpu_device,
  // keep the value the library chose.
  VadContextParams context_params = api->default_context_params();
  context_params.n_threads = 1;
  context_params.use_gpu = false;
  const QByteArray model = model_path.toUtf8();
  _context = api->init_from_file_with_params(model.constData(), context_params);
  if (!_context) throw Error("silero_vad_init_failed");

  // Every detection by this object uses the dictation timings, whichever of the two span methods
  // is called. max_speech_duration_s is not overridden and stays at the library's default.
  VadParams params = api->default_params();
  params.threshold = static_cast<float>(silero_vad::SILERO_VAD_THRESHOLD);
  params.min_speech_duration_ms = silero_vad::SILERO_DICTATION_MIN_SPEECH_MS;
  params.min_silence_duration_ms = silero_vad::SILERO_DICTATION_MIN_SILENCE_MS;
  params.speech_pad_ms = silero_vad::SILERO_DICTATION_SPEECH_PAD_MS;
  params.samples_overlap = static_cast<float>(silero_vad::SILERO_VAD_SAMPLES_OVERLAP);
  api->params = params;
  _api = std::move(api);
}

// The context holds the model's weights; it goes before the library does.
SileroSpeechDetector::~SileroSpeechDetector() {
  // This body runs before the members are destroyed. They then go in reverse order of declaration,
  // _api before _lib, so free_context is still callable here.
  std::lock_guard guard(_lock);
  if (_context) _api->free_context(_context);
}

namespace {

// Appends the samples of PCM16 bytes as floats on a full scale of 1.0.
void append_samples(std::vector<float>& samples, const QByteArray& pcm16) {
  // Read as unsigned so that a low byte of 0x80 or more is not sign-extended over the high byte
  // when the two are combined.
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm16.constData());
  const qsizetype count = pcm16.size() / 2;
  for (qsizetype i = 0; i < count; ++i) {
    // Little-endian, low byte first: bytes 00 80 give 0x8000, which is -32768 and becomes -1.0,
    // while FF 7F gives 32767 and becomes just under 1.0.
    const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples.push_back(static_cast<float>(value / 32768.0));
  }
}

// 65536 frames are 131072 bytes of PCM16, about 4.1 seconds at 16 kHz.
constexpr qint64 BLOCK_FRAMES = 1 << 16;

}  // namespace

std::vector<std::pair<qint64, qint64>> SpeechDetector::speech_spans_in_blocks(qint64 frames, const PcmBlocks& read) {
  QByteArray pcm;
  for (qint64 left = frames; left > 0;) {
    const QByteArray block = read(std::min(left, BLOCK_FRAMES));
    if (block.isEmpty()) break;
    pcm.append(block);
    // Counts what arrived, not what was asked for, so short blocks only lead to more reads. An
    // empty block ends the loop even when fewer than `frames` frames came.
    left -= block.size() / 2;
  }
  return speech_spans(pcm);
}

std::vector<std::pair<qint64, qint64>> SileroSpeechDetector::speech_spans(const QByteArray& pcm16) {
  if (pcm16.size() % 2 != 0) throw std::invalid_argument("pcm16 holds an odd number of bytes");
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(pcm16.size() / 2));
  append_samples(samples, pcm16);
  return _detect(samples);
}

std::vector<std::pair<qint64, qint64>> SileroSpeechDetector::speech_spans_in_blocks(qint64 frames,
                                                                                    const PcmBlocks& read) {
  std::vector<float> samples;
  // A negative count would become a huge size in the unsigned cast, so it is raised to 0; the loop
  // below then reads nothing.
  samples.reserve(static_cast<std::size_t>(std::max<qint64>(0, frames)));
  for (qint64 left = frames; left > 0;) {
    const QByteArray block = read(std::min(left, BLOCK_FRAMES));
    if (block.isEmpty()) break;
    // Checked for each block, because append_samples ignores a trailing odd byte and the next
    // block would then start in the middle of a sample.
    if (block.size() % 2 != 0) throw std::invalid_argument("pcm16 holds an odd number of bytes");
    append_samples(samples, block);
    left -= block.size() / 2;
  }
  return _detect(samples);
}

// Both span methods end here. Times from the library become sample indices under the lock, and
// clamping to the input follows after it is released, on local data alone.
std::vector<std::pair<qint64, qint64>> SileroSpeechDetector::_detect(const std::vector<float>& samples) {
  const auto count = static_cast<qint64>(samples.size());
  std::vector<std::pair<qint64, qint64>> raw;
  {
    std::lock_guard guard(_lock);
    void* segments =
        _api->segments_from_samples(_context, _api->params, samples.data(), static_cast<std::int32_t>(count));
    if (!segments) throw Error("silero_vad_detection_failed");
    // Frees the segments on every way out, including a throw from emplace_back. It is declared
    // after the guard and so destroyed before it, which keeps free_segments under the lock too.
    struct Release {
      Api* api;
      void* segments;
      ~Release() { api->free_segments(segments); }
    } release{_api.get(), segments};
    const std::int32_t n = _api->n_segments(segments);
    for (std::int32_t i = 0; i < n; ++i) {
      // Hundredths of a second; 160 samples per hundredth at 16 kHz.
      const double t0 = _api->segment_t0(segments, i);
      const double t1 = _api->segment_t1(segments, i);
      // Rounded to the nearest sample rather than cut off: a t0 of 150.0 is 1.5 seconds and gives
      // sample 24000.
      raw.emplace_back(static_cast<qint64>(std::nearbyint(t0 * 160.0)),
                       static_cast<qint64>(std::nearbyint(t1 * 160.0)));
    }
  }
  // Clamped into the input; a span that lies wholly outside it is dropped
  // rather than turned inside out.
  std::vector<std::pair<qint64, qint64>> spans;
  for (const auto& [start, end] : raw) {
    if (end <= start) continue;
    // With count 16000, a span of -80 to 1600 becomes 0 to 1600. One of 16500 to 17000 becomes
    // 16000 to 16000 and fails the test below, as does one that ends before 0.
    const qint64 first = std::clamp<qint64>(start, 0, count);
    const qint64 last = std::min(end, count);
    if (last > first) spans.emplace_back(first, last);
  }
  return spans;
}

}  // namespace pv
