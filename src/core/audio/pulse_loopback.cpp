#include "core/audio/pulse_loopback.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/common/error.h"

namespace pv {
namespace {

PV_DECLARE_ERROR(PulseAudioError);

constexpr auto SERVER_QUERY_TIMEOUT = std::chrono::seconds(5);
constexpr const char* CLIENT_NAME = "Parlovance";

[[noreturn]] void fail(const std::string& what, int code = 0) {
  std::string message = what;
  if (code != 0) message += std::string(": ") + pa_strerror(code);
  throw PulseAudioError("pulseaudio_error", message, Json{{"pa_error", code}});
}

struct SinkRecord {
  QString name;         // the sink's identifier
  QString description;  // its display name
  QString monitor_source;
  int channels = 0;
};

struct ServerSnapshot {
  QString default_sink;
  std::vector<SinkRecord> sinks;
};

// One synchronous conversation with the server on a private main loop.
class ServerQuery {
 public:
  ServerQuery() {
    _loop = pa_mainloop_new();
    if (!_loop) fail("pa_mainloop_new");
    _context = pa_context_new(pa_mainloop_get_api(_loop), CLIENT_NAME);
    if (!_context) fail("pa_context_new");
    if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      fail("cannot connect to the sound server", pa_context_errno(_context));
    wait_until([this] {
      const pa_context_state_t state = pa_context_get_state(_context);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        fail("cannot connect to the sound server", pa_context_errno(_context));
      return state == PA_CONTEXT_READY;
    });
  }

  ~ServerQuery() {
    if (_context) {
      pa_context_disconnect(_context);
      pa_context_unref(_context);
    }
    if (_loop) pa_mainloop_free(_loop);
  }

  ServerSnapshot snapshot() {
    ServerSnapshot result;
    run(pa_context_get_server_info(
        _context,
        [](pa_context*, const pa_server_info* info, void* data) {
          if (info && info->default_sink_name)
            static_cast<ServerSnapshot*>(data)->default_sink = QString::fromUtf8(info->default_sink_name);
        },
        &result));
    run(pa_context_get_sink_info_list(
        _context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol != 0 || !info) return;
          SinkRecord sink;
          sink.name = QString::fromUtf8(info->name ? info->name : "");
          sink.description = QString::fromUtf8(info->description ? info->description : "");
          sink.monitor_source = QString::fromUtf8(info->monitor_source_name ? info->monitor_source_name : "");
          sink.channels = info->sample_spec.channels;
          static_cast<ServerSnapshot*>(data)->sinks.push_back(std::move(sink));
        },
        &result));
    return result;
  }

 private:
  void run(pa_operation* operation) {
    if (!operation) fail("sound server query failed", pa_context_errno(_context));
    try {
      wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    } catch (...) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
      throw;
    }
    pa_operation_unref(operation);
  }

  template <class Done>
  void wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + SERVER_QUERY_TIMEOUT;
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) fail("the sound server did not answer in time");
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(_loop, static_cast<int>(std::min<long long>(micros, 100000))) < 0 ||
          pa_mainloop_poll(_loop) < 0 || pa_mainloop_dispatch(_loop) < 0)
        fail("sound server main loop failed");
    }
  }

  pa_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
};

Speaker speaker_of(const SinkRecord& sink) { return Speaker{sink.description, sink.name}; }

class PulseMonitorRecorder : public LoopbackRecorder {
 public:
  PulseMonitorRecorder(const LoopbackSource& source, int samplerate, int blocksize) {
    _channels = source.channels.value_or(2);
    if (_channels < 1 || _channels > static_cast<int>(PA_CHANNELS_MAX)) _channels = 2;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(samplerate);
    spec.channels = static_cast<std::uint8_t>(_channels);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(blocksize * _channels * sizeof(float));
    int error = 0;
    const QByteArray device = source.id.toUtf8();
    _simple = pa_simple_new(nullptr, CLIENT_NAME, PA_STREAM_RECORD, device.constData(), "System audio capture", &spec,
                            nullptr, &attributes, &error);
    if (!_simple) fail("cannot record the output's monitor source", error);
  }

  ~PulseMonitorRecorder() override { close(); }

  FloatBlock record(int frames) override {
    if (!_simple) fail("the loopback recorder is closed");
    FloatBlock block;
    block.frames = frames;
    block.channels = _channels;
    block.samples.resize(static_cast<std::size_t>(frames) * _channels);
    int error = 0;
    if (pa_simple_read(_simple, block.samples.data(), block.samples.size() * sizeof(float), &error) < 0)
      fail("reading the output's monitor source failed", error);
    return block;
  }

  void close() override {
    if (_simple) pa_simple_free(std::exchange(_simple, nullptr));
  }

 private:
  pa_simple* _simple = nullptr;
  int _channels = 2;
};

}  // namespace

std::vector<Speaker> PulseLoopbackFacility::all_speakers() {
  std::vector<Speaker> speakers;
  for (const SinkRecord& sink : ServerQuery().snapshot().sinks) speakers.push_back(speaker_of(sink));
  return speakers;
}

Speaker PulseLoopbackFacility::default_speaker() {
  const ServerSnapshot snapshot = ServerQuery().snapshot();
  for (const SinkRecord& sink : snapshot.sinks)
    if (sink.name == snapshot.default_sink) return speaker_of(sink);
  fail("the sound server has no default output");
}

LoopbackSource PulseLoopbackFacility::loopback_source(const QString& id, const QString& name) {
  for (const SinkRecord& sink : ServerQuery().snapshot().sinks) {
    const bool match = id.isEmpty() ? sink.description == name : sink.name == id;
    if (match && !sink.monitor_source.isEmpty())
      return LoopbackSource{QStringLiteral("Monitor of ") + sink.description, sink.monitor_source, sink.channels};
  }
  fail("the output has no loopback source");
}

std::unique_ptr<LoopbackRecorder> PulseLoopbackFacility::open_recorder(const LoopbackSource& source, int samplerate,
                                                                       int blocksize) {
  return std::make_unique<PulseMonitorRecorder>(source, samplerate, blocksize);
}

}  // namespace pv
