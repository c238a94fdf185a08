#include "core/audio/pulse_playback.h"

#include <algorithm>
#include <utility>

#include "core/audio/pulse_connection.h"
#include "core/audio/sound_libraries.h"
#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"
#include "core/media/wav_reader.h"
#include "platform/idle_resources.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;
using sound_libraries::pulse;

constexpr const char* STREAM_NAME = "Parlovance cue";
// The longest the worker polls before it looks for a newer sound or the end.
constexpr auto POLL_SLICE = std::chrono::milliseconds(50);

void trace(std::string_view event, const Json& payload) { diag_trace::trace_event("sound_cues", event, payload); }

std::optional<pa_sample_format_t> format_of(int sample_bytes) {
  switch (sample_bytes) {
    case 1:
      return PA_SAMPLE_U8;
    case 2:
      return PA_SAMPLE_S16LE;
    case 3:
      return PA_SAMPLE_S24LE;
    case 4:
      return PA_SAMPLE_S32LE;
    default:
      return std::nullopt;
  }
}

// One sound's private connection and stream: the stream goes first.
struct Connection : PulseConnection {
  pa_stream* stream = nullptr;
  ~Connection() { release_pulse_stream(stream); }
};

using Step = PulseStep;

}  // namespace

PulsePlayback::~PulsePlayback() {
  {
    std::lock_guard guard(_lock);
    _stopping = true;
    if (_loop_in_use) pulse().pa_mainloop_wakeup(_loop_in_use);
  }
  _wake.notify_all();
  if (_thread) _thread->wait();
}

void PulsePlayback::play(const QString& path) {
  {
    std::lock_guard guard(_lock);
    if (_stopping) return;
    _next = path;
    _has_next = true;
    if (_loop_in_use) pulse().pa_mainloop_wakeup(_loop_in_use);
    if (_thread && std::exchange(_thread_ended, false)) {
      // It is past its last use of the lock: only its return is left.
      _thread->wait();
      _thread.reset();
    }
    if (!_thread) {
      _thread.reset(QThread::create([this] { _run(); }));
      _thread->start();
    }
  }
  _wake.notify_all();
}

int PulsePlayback::sounds_played() const {
  std::lock_guard guard(_lock);
  return _played;
}

int PulsePlayback::sounds_missed() const {
  std::lock_guard guard(_lock);
  return _missed;
}

bool PulsePlayback::_interrupted() {
  std::lock_guard guard(_lock);
  return _stopping || _has_next;
}

void PulsePlayback::_run() {
  thread_name::set_current_thread_name(QStringLiteral("ParlovanceSoundCues"));
  while (true) {
    QString path;
    {
      std::unique_lock lock(_lock);
      // Ended while nothing sounds: its stack is not kept between dictations.
      if (!_wake.wait_for(lock, WORKER_IDLE_END, [this] { return _stopping || _has_next; })) {
        _thread_ended = true;
        return;
      }
      if (_stopping) return;
      path = _next;
      _has_next = false;
    }
    bool played = false;
    try {
      // Read at each play and let go after it: a cue's file is in the page
      // cache and reads in a fraction of the connection's time, while its
      // samples held for the rest of the run cost a quarter megabyte each.
      const std::unique_ptr<const Sound> sound = _load(path);
      played = sound && _play_one(*sound);
    } catch (const std::exception& e) {
      trace("sound_cue.failed", Json{{"error", e.what()}});
    } catch (...) {
      trace("sound_cue.failed", Json::object());
    }
    std::unique_lock guard(_lock);
    ++(played ? _played : _missed);
    if (_has_next || _stopping) continue;
    guard.unlock();
    // Until the next cue or the end: the connection's blocks this thread
    // freed last.
    idle_resources::release_thread_cache();
  }
}

std::unique_ptr<const PulsePlayback::Sound> PulsePlayback::_load(const QString& path) {
  try {
    WavReader reader(path);
    auto sound = std::make_unique<Sound>();
    sound->rate = reader.frame_rate();
    sound->channels = reader.channels();
    sound->sample_bytes = reader.sample_width();
    sound->pcm = reader.read_frames(reader.frame_count());
    if (!format_of(sound->sample_bytes) || sound->rate <= 0 || sound->channels <= 0 || sound->pcm.isEmpty()) {
      trace("sound_cue.unplayable", Json{{"path", path}});
      return nullptr;
    }
    return sound;
  } catch (const std::exception& e) {
    trace("sound_cue.unreadable", Json{{"path", path}, {"error", e.what()}});
    return nullptr;
  }
}

bool PulsePlayback::_play_one(const Sound& sound) {
  try {
    pulse();
  } catch (const std::exception& e) {
    trace("sound_cue.no_server", Json{{"step", "library"}, {"error", e.what()}});
    return false;
  }
  Connection c;
  c.loop = pulse().pa_mainloop_new();
  if (!c.loop) return false;
  {
    std::lock_guard guard(_lock);
    _loop_in_use = c.loop;
  }
  struct Forget {
    PulsePlayback* self;
    ~Forget() {
      std::lock_guard guard(self->_lock);
      self->_loop_in_use = nullptr;
    }
  } forget{this};

  const char* reached = "connect";
  // Runs the loop until step says done or failed, the deadline passes, or a
  // newer sound or the end interrupts.
  auto run_until = [&](Clock::time_point deadline, auto step) {
    while (true) {
      const Step now = step();
      if (now != Step::waiting) return now == Step::done;
      if (_interrupted()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        trace("sound_cue.server_unresponsive", Json{{"step", reached}});
        return false;
      }
      const auto slice = std::min<std::chrono::microseconds>(left, POLL_SLICE);
      if (pulse().pa_mainloop_prepare(c.loop, static_cast<int>(slice.count())) < 0 ||
          pulse().pa_mainloop_poll(c.loop) < 0 || pulse().pa_mainloop_dispatch(c.loop) < 0)
        return false;
    }
  };
  auto missed = [&](int code) {
    trace("sound_cue.no_server", Json{{"step", reached}, {"error", code ? pulse().pa_strerror(code) : ""}});
    return false;
  };

  c.context = pulse().pa_context_new(pulse().pa_mainloop_get_api(c.loop), PULSE_CLIENT_NAME);
  if (!c.context) return false;
  if (pulse().pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return missed(pulse().pa_context_errno(c.context));
  bool ready = run_until(Clock::now() + SERVER_ANSWER_TIMEOUT, [&] {
    const pa_context_state_t state = pulse().pa_context_get_state(c.context);
    if (state == PA_CONTEXT_READY) return Step::done;
    return PA_CONTEXT_IS_GOOD(state) ? Step::waiting : Step::failed;
  });
  if (!ready)
    return pulse().pa_context_get_state(c.context) == PA_CONTEXT_FAILED ? missed(pulse().pa_context_errno(c.context))
                                                                        : false;

  reached = "stream";
  const pa_sample_spec spec{*format_of(sound.sample_bytes), static_cast<std::uint32_t>(sound.rate),
                            static_cast<std::uint8_t>(sound.channels)};
  c.stream = pulse().pa_stream_new(c.context, STREAM_NAME, &spec, nullptr);
  if (!c.stream ||
      pulse().pa_stream_connect_playback(c.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
    return missed(pulse().pa_context_errno(c.context));
  auto stream_step = [&] {
    const pa_stream_state_t state = pulse().pa_stream_get_state(c.stream);
    if (state == PA_STREAM_READY) return Step::done;
    return PA_STREAM_IS_GOOD(state) ? Step::waiting : Step::failed;
  };
  if (!run_until(Clock::now() + SERVER_ANSWER_TIMEOUT, stream_step)) return false;

  // The whole sound may take its own length to be taken, and as long again
  // to be heard, beyond what a server that answers needs.
  const auto length = std::chrono::milliseconds(static_cast<long long>(
      1000.0 * sound.pcm.size() / (static_cast<double>(sound.rate) * sound.channels * sound.sample_bytes)));
  reached = "write";
  qsizetype written = 0;
  if (!run_until(Clock::now() + length + SERVER_ANSWER_TIMEOUT, [&] {
        if (stream_step() == Step::failed) return Step::failed;
        const size_t room = pulse().pa_stream_writable_size(c.stream);
        if (room != static_cast<size_t>(-1) && room > 0 && written < sound.pcm.size()) {
          const auto n = std::min<qsizetype>(static_cast<qsizetype>(room), sound.pcm.size() - written);
          if (pulse().pa_stream_write(c.stream, sound.pcm.constData() + written, static_cast<size_t>(n), nullptr, 0,
                                      PA_SEEK_RELATIVE) < 0)
            return Step::failed;
          written += n;
        }
        return written == sound.pcm.size() ? Step::done : Step::waiting;
      }))
    return false;

  reached = "drain";
  bool drained = false;
  pa_operation* drain = pulse().pa_stream_drain(
      c.stream, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &drained);
  if (!drain) return false;
  const bool heard = run_until(Clock::now() + length + SERVER_ANSWER_TIMEOUT, [&] {
    if (stream_step() == Step::failed) return Step::failed;
    return drained ? Step::done : Step::waiting;
  });
  // A cancelled operation never calls back into this frame.
  pulse().pa_operation_cancel(drain);
  pulse().pa_operation_unref(drain);
  return heard;
}

}  // namespace pv
