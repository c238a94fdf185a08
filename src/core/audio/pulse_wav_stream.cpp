#include "core/audio/pulse_wav_stream.h"

#include <unistd.h>

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/audio/pulse_connection.h"
#include "core/audio/sound_libraries.h"
#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;
using sound_libraries::pulse;

constexpr const char* STREAM_NAME = "Parlovance history";
// How long the server may go without taking more sound while it plays: a
// sink may render well ahead of time and take nothing for a while after.
constexpr auto STALL_TIMEOUT = PulseWavStream::SERVER_ANSWER_TIMEOUT * 2;
// The longest the worker waits on the server before it looks at the
// commands and reports the position again.
constexpr auto POLL_SLICE = std::chrono::milliseconds(10);
// How often the position is reported while the sound plays.
constexpr auto POSITION_EVERY = std::chrono::milliseconds(40);
// What the server holds ahead of the speaker: short, so that a seek or a new
// speed is heard soon, and long enough not to starve on a busy machine.
constexpr int BUFFER_MS = 80;
// Output rates the server takes everywhere; others are resampled into them.
constexpr int LOWEST_RATE = 8000;
constexpr int HIGHEST_RATE = 192000;
// Source frames converted in one go.
constexpr std::int64_t BLOCK_FRAMES = 8192;

void trace(std::string_view event, const Json& payload) { diag_trace::trace_event("history", event, payload); }

// One sample of the file as a float in [-1, 1].
float sample_at(const char* p, const wav_header::Layout& layout) {
  switch (layout.encoding) {
    case wav_header::Encoding::unsigned_int:
      return (static_cast<unsigned char>(*p) - 128) / 128.0f;
    case wav_header::Encoding::floating:
      return layout.sample_bytes == 4 ? qFromLittleEndian<float>(p)
                                      : static_cast<float>(qFromLittleEndian<double>(p));
    case wav_header::Encoding::signed_int:
      break;
  }
  switch (layout.sample_bytes) {
    case 2:
      return qFromLittleEndian<qint16>(p) / 32768.0f;
    case 3: {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      // The top byte shifted into the sign bit, then back with the sign.
      const std::int32_t v = static_cast<std::int32_t>((u[0] << 8) | (u[1] << 16) | (static_cast<std::uint32_t>(u[2]) << 24)) >> 8;
      return v / 8388608.0f;
    }
    default:
      return static_cast<float>(qFromLittleEndian<qint32>(p) / 2147483648.0);
  }
}

using Connection = PulseConnection;
using Step = PulseStep;

}  // namespace

PulseWavStream::Source::~Source() {
  if (fd >= 0) ::close(fd);
}

// The server connection and the segment being played, on the worker.
class PulseWavStream::Session {
 public:
  explicit Session(PulseWavStream* owner) : _owner(owner) {}
  ~Session() { disconnect(); }

  // Plays cmd's segment until it ends, fails or a newer command comes.
  void play(const Command& cmd, std::uint64_t version) {
    _cmd = cmd;
    _version = version;
    _lost = false;
    // The file is closed once its last holder lets go: never this one at rest.
    struct Forget {
      Command& cmd;
      ~Forget() { cmd.source.reset(); }
    } forget{_cmd};
    play_segment();
    // Only now that its stream is gone may the connection go.
    if (_lost) disconnect();
  }

  // Keeps or lets go of the connection while nothing plays; the buffers go
  // either way.
  void idle(bool stay_connected) {
    if (!stay_connected) disconnect();
    std::vector<char>().swap(_bytes);
    std::vector<float>().swap(_mixed);
  }

  void disconnect() {
    if (!_connection) return;
    {
      std::lock_guard guard(_owner->_lock);
      _owner->_loop_in_use = nullptr;
    }
    _connection.reset();
  }

 private:
  void play_segment() {
    // A connection kept through a pause may have been lost meanwhile.
    if (_connection) {
      if (!poll_once(std::chrono::milliseconds(0))) return;
      if (pulse().pa_context_get_state(_connection->context) != PA_CONTEXT_READY) disconnect();
    }
    if (!_connection && !connect()) return;
    const wav_header::Layout& layout = _cmd.source->layout;
    _out_rate = std::clamp(layout.rate, LOWEST_RATE, HIGHEST_RATE);
    _out_channels = std::min(layout.channels, 2);
    _step = _cmd.speed * layout.rate / _out_rate;
    _end = static_cast<double>(layout.frames);
    _next = static_cast<double>(std::clamp<std::int64_t>(_cmd.from_frame, 0, layout.frames));
    if (_next >= _end) return report(Report::What::ended, layout.frames);

    _reached = "stream";
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(_out_rate),
                              static_cast<std::uint8_t>(_out_channels)};
    pa_stream* stream = pulse().pa_stream_new(_connection->context, STREAM_NAME, &spec, nullptr);
    if (!stream) return fail_from_context();
    struct Release {
      pa_stream* stream;
      ~Release() { release_pulse_stream(stream); }
    } release{stream};
    const std::uint32_t frame_bytes = static_cast<std::uint32_t>(4 * _out_channels);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = frame_bytes * static_cast<std::uint32_t>(_out_rate * BUFFER_MS / 1000);
    attributes.minreq = attributes.tlength / 4;
    // The server holds back until this much is there: no more than the first
    // write gives, whatever share of the latency it keeps for the device.
    attributes.prebuf = attributes.minreq;
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pulse().pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0)
      return fail_from_context();
    auto stream_step = [&] {
      const pa_stream_state_t state = pulse().pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return Step::done;
      return PA_STREAM_IS_GOOD(state) ? Step::waiting : Step::failed;
    };
    if (!run_until(Clock::now() + SERVER_ANSWER_TIMEOUT, stream_step)) return;

    _reached = "write";
    std::vector<float> out;
    Clock::time_point progress = Clock::now(), reported{};
    std::int64_t last_frame = -1;
    bool drained = false;
    pa_operation* drain = nullptr;
    Clock::time_point drain_deadline{};
    struct Cancel {
      pa_operation*& op;
      ~Cancel() {
        if (!op) return;
        // A cancelled operation never calls back into this frame.
        pulse().pa_operation_cancel(op);
        pulse().pa_operation_unref(op);
      }
    } cancel{drain};
    while (true) {
      if (stream_step() == Step::failed) return fail_from_context();
      if (!drain) {
        const size_t room = pulse().pa_stream_writable_size(stream);
        if (room != static_cast<size_t>(-1) && room >= frame_bytes) {
          const std::int64_t count = static_cast<std::int64_t>(room / frame_bytes);
          if (!render(count, out)) return fail(QStringLiteral("The recording cannot be read"));
          if (!out.empty()) {
            if (pulse().pa_stream_write(stream, out.data(), out.size() * sizeof(float), nullptr, 0,
                                        PA_SEEK_RELATIVE) < 0)
              return fail_from_context();
            progress = Clock::now();
          }
        }
        if (_next >= _end) {
          _reached = "drain";
          drain = pulse().pa_stream_drain(
              stream, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &drained);
          if (!drain) return fail_from_context();
          drain_deadline = Clock::now() + std::chrono::milliseconds(BUFFER_MS * 4) + SERVER_ANSWER_TIMEOUT;
        }
      }
      if (drained) return report(Report::What::ended, static_cast<std::int64_t>(_end));
      const std::int64_t frame = heard(stream);
      if (frame != last_frame && frame > _cmd.from_frame &&
          (last_frame < 0 || Clock::now() - reported >= POSITION_EVERY)) {
        report(Report::What::position, frame);
        last_frame = frame;
        reported = Clock::now();
      }
      const Clock::time_point now = Clock::now();
      if (drain ? now > drain_deadline : now - progress > STALL_TIMEOUT) {
        trace("playback.server_unresponsive", Json{{"step", _reached}});
        return fail(QStringLiteral("The sound server stopped taking sound"));
      }
      if (!poll_once(POLL_SLICE)) {
        // Paused, or moved on: where the sound was left.
        if (!_lost) report(Report::What::position, heard(stream));
        return;
      }
    }
  }

  // The source frame heard last: the server's clock of the stream, in its
  // frames, taken back to the source's.
  std::int64_t heard(pa_stream* stream) {
    pa_usec_t played_us = 0;
    if (pulse().pa_stream_get_time(stream, &played_us) != 0) played_us = 0;
    const double played = static_cast<double>(played_us) * _out_rate / 1e6 * _step;
    return static_cast<std::int64_t>(std::min({static_cast<double>(_cmd.from_frame) + played, _next, _end}));
  }

  bool connect() {
    try {
      pulse();
    } catch (const std::exception& e) {
      trace("playback.no_server", Json{{"step", "library"}, {"error", e.what()}});
      fail(QStringLiteral("The sound library cannot be opened: ") + QString::fromLocal8Bit(e.what()));
      return false;
    }
    _reached = "connect";
    auto connection = std::make_unique<Connection>();
    connection->loop = pulse().pa_mainloop_new();
    if (!connection->loop) {
      fail(QStringLiteral("The sound server cannot be reached"));
      return false;
    }
    connection->context = pulse().pa_context_new(pulse().pa_mainloop_get_api(connection->loop), PULSE_CLIENT_NAME);
    if (!connection->context) {
      fail(QStringLiteral("The sound server cannot be reached"));
      return false;
    }
    {
      std::lock_guard guard(_owner->_lock);
      _owner->_loop_in_use = connection->loop;
    }
    _connection = std::move(connection);
    if (pulse().pa_context_connect(_connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      fail_from_context();
      return false;
    }
    const bool ready = run_until(Clock::now() + SERVER_ANSWER_TIMEOUT, [&] {
      const pa_context_state_t state = pulse().pa_context_get_state(_connection->context);
      if (state == PA_CONTEXT_READY) return Step::done;
      return PA_CONTEXT_IS_GOOD(state) ? Step::waiting : Step::failed;
    });
    if (!ready) {
      // Interrupted by a newer command: that one connects again.
      disconnect();
      return false;
    }
    return true;
  }

  // Converts and resamples up to count output frames from the next source
  // frame on; false when the file cannot be read.
  bool render(std::int64_t count, std::vector<float>& out) {
    const wav_header::Layout& layout = _cmd.source->layout;
    out.clear();
    // No more output than one block of source frames gives.
    count = std::min(count, std::max<std::int64_t>(1, static_cast<std::int64_t>(BLOCK_FRAMES / _step)));
    count = std::min(count, static_cast<std::int64_t>(std::ceil((_end - _next) / _step)));
    if (count <= 0) return true;
    const auto first = static_cast<std::int64_t>(_next);
    const std::int64_t last =
        std::min(layout.frames - 1, static_cast<std::int64_t>(_next + static_cast<double>(count - 1) * _step) + 1);
    const std::int64_t span = last - first + 1;
    const int frame_bytes = layout.frame_bytes();
    const std::int64_t wanted = span * frame_bytes;
    _bytes.resize(static_cast<std::size_t>(wanted));
    std::int64_t done = 0;
    while (done < wanted) {
      const ssize_t got = ::pread(_cmd.source->fd, _bytes.data() + done, static_cast<size_t>(wanted - done),
                                  static_cast<off_t>(layout.data_offset + first * frame_bytes + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      done += got;
    }
    const std::int64_t present = done / frame_bytes;
    // The file was cut meanwhile: what is there plays.
    if (present < span) _end = static_cast<double>(first + present);
    // Down to one or two channels: even channels to the left, odd to the right.
    const int channels = layout.channels;
    _mixed.assign(static_cast<std::size_t>(present * _out_channels), 0.0f);
    for (std::int64_t f = 0; f < present; ++f) {
      const char* frame = _bytes.data() + f * frame_bytes;
      for (int c = 0; c < channels; ++c)
        _mixed[static_cast<std::size_t>(f * _out_channels + c % _out_channels)] +=
            sample_at(frame + c * layout.sample_bytes, layout);
    }
    if (channels > _out_channels) {
      const float left = 1.0f / static_cast<float>((channels + 1) / 2), right = 1.0f / static_cast<float>(channels / 2);
      for (std::int64_t f = 0; f < present; ++f) {
        _mixed[static_cast<std::size_t>(f * 2)] *= left;
        _mixed[static_cast<std::size_t>(f * 2 + 1)] *= right;
      }
    }
    // Linear interpolation between the two source frames around each output
    // frame: at speed 1 and the source's rate, the samples as they are.
    out.reserve(static_cast<std::size_t>(count * _out_channels));
    for (std::int64_t k = 0; k < count && _next < _end; ++k, _next += _step) {
      const double at = _next - static_cast<double>(first);
      const auto i = static_cast<std::int64_t>(at);
      const auto t = static_cast<float>(at - static_cast<double>(i));
      const std::int64_t j = std::min(i + 1, present - 1);
      for (int c = 0; c < _out_channels; ++c) {
        const float a = _mixed[static_cast<std::size_t>(i * _out_channels + c)];
        const float b = _mixed[static_cast<std::size_t>(j * _out_channels + c)];
        out.push_back(a + (b - a) * t);
      }
    }
    return true;
  }

  // Runs the loop until step says done or failed (then reported), the
  // deadline passes (reported), or a newer command comes (false, silently).
  template <class F>
  bool run_until(Clock::time_point deadline, F step) {
    while (true) {
      const Step now = step();
      if (now == Step::done) return true;
      if (now == Step::failed) {
        fail_from_context();
        return false;
      }
      if (Clock::now() >= deadline) {
        trace("playback.server_unresponsive", Json{{"step", _reached}});
        fail(QStringLiteral("The sound server did not answer in time"));
        return false;
      }
      if (!poll_once(std::min<Clock::duration>(POLL_SLICE, deadline - Clock::now()))) return false;
    }
  }

  // One turn of the loop; false when a newer command or the end came, or the
  // loop failed (reported).
  bool poll_once(Clock::duration slice) {
    if (_owner->_changed_since(_version)) return false;
    const auto us = std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(slice).count());
    if (pulse().pa_mainloop_prepare(_connection->loop, static_cast<int>(us)) < 0 ||
        pulse().pa_mainloop_poll(_connection->loop) < 0 || pulse().pa_mainloop_dispatch(_connection->loop) < 0) {
      fail(QStringLiteral("The sound server connection broke"));
      return false;
    }
    return true;
  }

  void fail_from_context() {
    const int code = _connection && _connection->context ? pulse().pa_context_errno(_connection->context) : 0;
    trace("playback.no_server", Json{{"step", _reached}, {"error", code ? pulse().pa_strerror(code) : ""}});
    QString why = _reached == std::string_view("connect") ? QStringLiteral("The sound server cannot be reached")
                                                          : QStringLiteral("The sound server ended the playback");
    if (code) why += QStringLiteral(": ") + QString::fromLocal8Bit(pulse().pa_strerror(code));
    fail(why);
  }

  // Reports why; the connection goes once the stream has.
  void fail(const QString& why) {
    _owner->_reporter(Report{Report::What::failed, _cmd.segment, static_cast<std::int64_t>(_next), why});
    _lost = true;
  }

  void report(Report::What what, std::int64_t frame) { _owner->_reporter(Report{what, _cmd.segment, frame, {}}); }

  PulseWavStream* _owner;
  std::unique_ptr<Connection> _connection;
  Command _cmd;
  std::uint64_t _version = 0;
  const char* _reached = "connect";
  int _out_rate = 0;
  int _out_channels = 0;
  double _step = 1.0;  // source frames per output frame
  double _next = 0;    // the next source frame to render
  double _end = 0;     // the source frame after the last one
  bool _lost = false;  // the connection is to go
  std::vector<char> _bytes;
  std::vector<float> _mixed;
};

PulseWavStream::PulseWavStream(Reporter reporter) : _reporter(std::move(reporter)) {}

PulseWavStream::~PulseWavStream() {
  {
    std::lock_guard guard(_lock);
    _stopping = true;
    if (_loop_in_use) pulse().pa_mainloop_wakeup(_loop_in_use);
  }
  _wake.notify_all();
  if (_thread) _thread->wait();
}

void PulseWavStream::command(Command command) {
  {
    std::lock_guard guard(_lock);
    if (_stopping) return;
    _command = std::move(command);
    ++_version;
    if (_loop_in_use) pulse().pa_mainloop_wakeup(_loop_in_use);
    if (!_thread) {
      _thread.reset(QThread::create([this] { _run(); }));
      _thread->start();
    }
  }
  _wake.notify_all();
}

bool PulseWavStream::_changed_since(std::uint64_t seen) {
  std::lock_guard guard(_lock);
  return _stopping || _version != seen;
}

void PulseWavStream::_run() {
  thread_name::set_current_thread_name(QStringLiteral("ParlovanceHistoryPlayback"));
  Session session(this);
  std::uint64_t seen = 0;
  while (true) {
    Command cmd;
    {
      std::unique_lock lock(_lock);
      _wake.wait(lock, [&] { return _stopping || _version != seen; });
      if (_stopping) return;
      cmd = _command;
      seen = _version;
    }
    try {
      if (cmd.playing && cmd.source)
        session.play(cmd, seen);
      else
        session.idle(cmd.stay_connected);
    } catch (const std::exception& e) {
      trace("playback.failed", Json{{"error", e.what()}});
      _reporter(Report{Report::What::failed, cmd.segment, cmd.from_frame, QString::fromLocal8Bit(e.what())});
      session.disconnect();
    }
  }
}

}  // namespace pv
