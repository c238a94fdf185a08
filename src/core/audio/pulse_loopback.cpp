/*
 * Lists the sound server's outputs and microphones and records from either. Listing goes through
 * ServerQuery, which connects, runs its own main loop until the answers are in, and disconnects.
 * Recording goes through PulseRecording, where libpulse's thread appends to a buffer and the
 * reader takes whole blocks from it; PulseMonitorRecorder and PulseSourceStream wrap it as float
 * blocks and 16-bit chunks. Two locks meet there: the main loop's, for libpulse objects, and the
 * buffer's, taken second. The facility's methods at the end open a fresh connection for each call.
 */
#include "core/audio/pulse_loopback.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/audio/audio_backend.h"
#include "core/audio/sound_libraries.h"
#include "core/common/error.h"
#include "platform/dynamic_library.h"

namespace pv {
namespace {

PV_DECLARE_ERROR(PulseAudioError);

// Bounds each wait, not the whole query: snapshot() waits for the connection and two answers, so
// it can take up to 15 seconds.
constexpr auto SERVER_QUERY_TIMEOUT = std::chrono::seconds(5);
constexpr const char* CLIENT_NAME = "Parlovance";

// The code also travels in the error's data as pa_error; 0 there means the library gave no reason.
[[noreturn]] void fail(const std::string& what, int code = 0) {
  std::string message = what;
  // A code comes only from the library, which is open by then.
  if (code != 0) message += std::string(": ") + sound_libraries::pulse().pa_strerror(code);
  throw PulseAudioError("pulseaudio_error", message, Json{{"pa_error", code}});
}

// A missing library is told as a server that cannot be reached.
const sound_libraries::Pulse& pulse() {
  // Hides the namespace's own pulse() within this file, so a library that will not load surfaces
  // as PulseAudioError, like the other connection failures.
  try {
    return sound_libraries::pulse();
  } catch (const LibraryLoadError& e) {
    fail(std::string("cannot connect to the sound server: ") + e.what());
  }
}

// Holds copies, because the strings libpulse hands to a callback are valid only until that
// callback returns.
struct SinkRecord {
  QString name;         // the sink's identifier
  QString description;  // its display name
  // Name of the source that carries what this sink plays; empty when the server reports none, and
  // loopback_source() then passes the sink over.
  QString monitor_source;
  int channels = 0;
};

struct SourceRecord {
  QString name;
  QString description;
  // True for a source that mirrors an output; input_sources() leaves these out so that only real
  // inputs are listed.
  bool monitor = false;
};

struct ServerSnapshot {
  QString default_sink;
  std::vector<SinkRecord> sinks;
};

// One synchronous conversation with the server on a private main loop.
class ServerQuery {
 public:
  ServerQuery() {
    // A constructor that throws gets no destructor call, so the cleanup has to be done by hand
    // here.
    try {
      _loop = pulse().pa_mainloop_new();
      if (!_loop) fail("pa_mainloop_new");
      _context = pulse().pa_context_new(pulse().pa_mainloop_get_api(_loop), CLIENT_NAME);
      if (!_context) fail("pa_context_new");
      // The null server name selects libpulse's default server, and the flag keeps the library
      // from launching one when none is running.
      if (pulse().pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail("cannot connect to the sound server", pulse().pa_context_errno(_context));
      // No state callback is set: the state is looked at again after each turn of the loop.
      wait_until([this] {
        const pa_context_state_t state = pulse().pa_context_get_state(_context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
          fail("cannot connect to the sound server", pulse().pa_context_errno(_context));
        return state == PA_CONTEXT_READY;
      });
    } catch (...) {
      // No server is an ordinary answer here: the loop and its pipe must not leak.
      release();
      throw;
    }
  }

  ~ServerQuery() { release(); }

  std::vector<SourceRecord> sources() {
    std::vector<SourceRecord> result;
    // The callback writes into a local of this method. That holds because run() returns or throws
    // only after the operation has ended or been cancelled.
    run(pulse().pa_context_get_source_info_list(
        _context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          // The list ends with one extra call that has a nonzero eol and no entry; a negative eol
          // reports an error.
          if (eol != 0 || !info) return;
          SourceRecord source;
          source.name = QString::fromUtf8(info->name ? info->name : "");
          source.description = QString::fromUtf8(info->description ? info->description : "");
          // An ordinary input monitors no sink, which the server expresses as the invalid index.
          source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          try {
            static_cast<std::vector<SourceRecord>*>(data)->push_back(std::move(source));
          } catch (...) {
            // Nothing may unwind into the library; the entry is left out.
          }
        },
        &result));
    return result;
  }

  // Asks two questions in turn over one connection; default_sink stays empty if the server names
  // no default.
  ServerSnapshot snapshot() {
    ServerSnapshot result;
    run(pulse().pa_context_get_server_info(
        _context,
        [](pa_context*, const pa_server_info* info, void* data) {
          if (info && info->default_sink_name)
            static_cast<ServerSnapshot*>(data)->default_sink = QString::fromUtf8(info->default_sink_name);
        },
        &result));
    run(pulse().pa_context_get_sink_info_list(
        _context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol != 0 || !info) return;
          SinkRecord sink;
          sink.name = QString::fromUtf8(info->name ? info->name : "");
          sink.description = QString::fromUtf8(info->description ? info->description : "");
          sink.monitor_source = QString::fromUtf8(info->monitor_source_name ? info->monitor_source_name : "");
          sink.channels = info->sample_spec.channels;
          try {
            static_cast<ServerSnapshot*>(data)->sinks.push_back(std::move(sink));
          } catch (...) {
            // Nothing may unwind into the library; the entry is left out.
          }
        },
        &result));
    return result;
  }

 private:
  // Safe to repeat, since both pointers are cleared. With both null it never calls pulse(), which
  // would throw from the destructor if the library had not loaded.
  void release() {
    if (_context) {
      pulse().pa_context_disconnect(_context);
      pulse().pa_context_unref(_context);
      _context = nullptr;
    }
    if (_loop) pulse().pa_mainloop_free(_loop);
    _loop = nullptr;
  }

  void run(pa_operation* operation) {
    // No operation means the request was not even issued, so there is nothing to wait for or
    // release.
    if (!operation) fail("sound server query failed", pulse().pa_context_errno(_context));
    try {
      wait_until([&] { return pulse().pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    } catch (...) {
      // Cancelling first guarantees that the callback does not fire later into the caller's
      // result, which is about to be unwound.
      pulse().pa_operation_cancel(operation);
      pulse().pa_operation_unref(operation);
      throw;
    }
    pulse().pa_operation_unref(operation);
  }

  template <class Done>
  void wait_until(Done done) {
    // Fixed once before the loop, so steady traffic from the server cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + SERVER_QUERY_TIMEOUT;
    // The condition is tested before the clock, so an answer that arrived on the last turn still
    // counts after the deadline.
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        throw AudioBackendError(SOUND_SERVER_UNRESPONSIVE, "the sound server did not answer in time");
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      // Prepare takes microseconds as an int. With 5 s left it gets 100000, with 40 ms left 40000,
      // so one turn blocks for a tenth of a second at most.
      if (pulse().pa_mainloop_prepare(_loop, static_cast<int>(std::min<long long>(micros, 100000))) < 0 ||
          pulse().pa_mainloop_poll(_loop) < 0 || pulse().pa_mainloop_dispatch(_loop) < 0)
        fail("sound server main loop failed");
    }
  }

  pa_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
};

// The display name goes first and the identifier second; loopback_source() finds a sink again by
// either of them.
Speaker speaker_of(const SinkRecord& sink) { return Speaker{sink.description, sink.name}; }

// One recording stream of the sound server: libpulse's own thread fills a
// buffer that read() drains with a deadline, so a server that stalls or goes
// away never holds the reader. The stream starts corked; start() uncorks it,
// so nothing recorded before it is delivered. An empty source names the
// server's default source.
class PulseRecording {
 public:
  // Blocks until the stream is ready, or throws with everything released. The stream is still
  // corked on return.
  PulseRecording(const QString& source, pa_sample_format_t format, int rate, int channels, int fragment_frames,
                 const char* stream_name)
      : _frame_bytes(static_cast<int>(pulse().pa_sample_size_of_format(format)) * std::max(1, channels)) {
    _loop = pulse().pa_threaded_mainloop_new();
    if (!_loop) fail("pa_threaded_mainloop_new");
    _context = pulse().pa_context_new(pulse().pa_threaded_mainloop_get_api(_loop), CLIENT_NAME);
    if (!_context) {
      // The destructor will not run for a half-built object, so the loop is freed here.
      close();
      fail("pa_context_new");
    }
    pulse().pa_context_set_state_callback(_context, &PulseRecording::wake, this);
    // Held from before the thread starts, so callbacks can run only while this constructor is
    // inside a wait, which gives the lock up.
    pulse().pa_threaded_mainloop_lock(_loop);
    // A server that never answers must not hold the capture forever.
    pa_time_event* deadline = nullptr;
    try {
      // One timer covers both the connection and the stream, so together they get 5 seconds. It is
      // needed because the wait below has no timeout of its own.
      deadline = pulse().pa_context_rttime_new(_context, pulse().pa_rtclock_now() + OPEN_TIMEOUT_USEC,
                                               &PulseRecording::on_deadline, this);
      if (pulse().pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
          pulse().pa_threaded_mainloop_start(_loop) < 0)
        fail("cannot connect to the sound server", pulse().pa_context_errno(_context));
      // A wake-up says only that something changed, so state and deadline are checked again on
      // each pass.
      while (pulse().pa_context_get_state(_context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(_context)))
          fail("cannot connect to the sound server", pulse().pa_context_errno(_context));
        if (_timed_out) fail("the sound server did not answer in time");
        pulse().pa_threaded_mainloop_wait(_loop);
      }
      pa_sample_spec spec{};
      spec.format = format;
      spec.rate = static_cast<std::uint32_t>(rate);
      spec.channels = static_cast<std::uint8_t>(std::max(1, channels));
      _stream = pulse().pa_stream_new(_context, stream_name, &spec, nullptr);
      if (!_stream) fail("cannot create the recording stream", pulse().pa_context_errno(_context));
      pulse().pa_stream_set_state_callback(_stream, &PulseRecording::wake, this);
      pulse().pa_stream_set_read_callback(_stream, &PulseRecording::on_readable, this);
      pa_buffer_attr attributes{};
      // All bits set lets the server choose. Only maxlength and fragsize matter for recording; the
      // fields on the next line concern playback.
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
      // The server is asked to deliver in pieces of this many bytes: 480 frames of stereo floats
      // make 480 * 8 = 3840. PA_STREAM_ADJUST_LATENCY has it fit the device's latency to that.
      attributes.fragsize = static_cast<std::uint32_t>(std::max(1, fragment_frames) * _frame_bytes);
      const QByteArray device = source.toUtf8();
      if (pulse().pa_stream_connect_record(
              _stream, device.isEmpty() ? nullptr : device.constData(), &attributes,
              static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY)) < 0)
        fail("cannot record the source " + device.toStdString(), pulse().pa_context_errno(_context));
      while (pulse().pa_stream_get_state(_stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(_stream)))
          fail("cannot record the source " + device.toStdString(), pulse().pa_context_errno(_context));
        if (_timed_out) fail("the sound server did not answer in time");
        pulse().pa_threaded_mainloop_wait(_loop);
      }
    } catch (...) {
      // The lock must go first: close() stops the loop and joins its thread, which needs this lock
      // to finish.
      pulse().pa_threaded_mainloop_unlock(_loop);
      close();
      throw;
    }
    // The timer covers opening only; it is removed while the lock keeps the loop's thread out.
    if (deadline) pulse().pa_threaded_mainloop_get_api(_loop)->time_free(deadline);
    pulse().pa_threaded_mainloop_unlock(_loop);
  }

  ~PulseRecording() { close(); }

  int frame_bytes() const { return _frame_bytes; }

  void cork(bool on) {
    if (!_loop) fail("the recording stream is closed");
    pulse().pa_threaded_mainloop_lock(_loop);
    // Frames left from before a pause are dropped ahead of uncorking, so the next read begins with
    // new sound. Corking leaves the buffer readable.
    if (!on) {
      std::lock_guard guard(_buffer_lock);
      _buffer.clear();
    }
    // Not waited for: a stalled server would hold the caller.
    if (pa_operation* operation = pulse().pa_stream_cork(_stream, on ? 1 : 0, nullptr, nullptr))
      pulse().pa_operation_unref(operation);
    pulse().pa_threaded_mainloop_unlock(_loop);
  }

  // May be called repeatedly, as a null _loop marks the recording closed. The thread is stopped
  // first so that no callback runs on it during the teardown, and the caller must not hold the
  // loop's lock.
  void close() {
    if (!_loop) return;
    pulse().pa_threaded_mainloop_stop(_loop);
    if (_stream) {
      pulse().pa_stream_disconnect(_stream);
      pulse().pa_stream_unref(std::exchange(_stream, nullptr));
    }
    if (_context) {
      pulse().pa_context_disconnect(_context);
      pulse().pa_context_unref(std::exchange(_context, nullptr));
    }
    pulse().pa_threaded_mainloop_free(std::exchange(_loop, nullptr));
  }

  // `frames` frames when they came within `wait`; empty otherwise. Throws
  // INPUT_STREAM_LOST once the server or the stream has gone.
  QByteArray read(int frames, std::chrono::milliseconds wait, std::stop_token stop, bool& overflowed) {
    if (!_loop) fail("the recording stream is closed");
    const qsizetype wanted = static_cast<qsizetype>(std::max(0, frames)) * _frame_bytes;
    std::unique_lock guard(_buffer_lock);
    // Ends early on enough bytes, on failure or on a stop request. A stop looks like a timeout to
    // the caller: empty data, no exception.
    _arrived.wait_for(guard, stop, wait, [&] { return _buffer.size() >= wanted || _failed; });
    // Sound already buffered outlives a failure. With 600 frames left and reads of 480, the first
    // read succeeds and the second, finding 120, throws. Without a failure a short remainder stays
    // for the next read.
    if (_buffer.size() < wanted) {
      if (_failed) throw AudioBackendError(INPUT_STREAM_LOST, "the sound server's recording stream ended");
      return {};
    }
    QByteArray data = _buffer.left(wanted);
    _buffer.remove(0, wanted);
    // Reported once, with the first block handed out after the loss; a read that returns empty
    // leaves the mark set.
    overflowed = std::exchange(_overflowed, false);
    return data;
  }

  long frames_available() {
    if (!_loop) return 0;
    std::lock_guard guard(_buffer_lock);
    return static_cast<long>(_buffer.size() / _frame_bytes);
  }

 private:
  // What the buffer holds at most before the oldest frames are dropped.
  static constexpr qsizetype MAX_BUFFERED_SECONDS = 10;
  static constexpr pa_usec_t OPEN_TIMEOUT_USEC = 5 * PA_USEC_PER_SEC;

  void mark_failed() {
    {
      // Set under the lock so that a reader between testing its condition and falling asleep
      // cannot miss the notification.
      std::lock_guard guard(_buffer_lock);
      _failed = true;
    }
    _arrived.notify_all();
  }

  // libpulse's thread, with the main loop's lock held; the buffer's lock is
  // always taken inside it, never the other way round.
  static void wake(pa_context* context, void* self) {
    // Serves two waiters: the signal wakes the constructor, while mark_failed() wakes a reader
    // once the connection is no longer good.
    auto* recording = static_cast<PulseRecording*>(self);
    if (!PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(context))) recording->mark_failed();
    pulse().pa_threaded_mainloop_signal(recording->_loop, 0);
  }
  static void wake(pa_stream* s, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    if (!PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(s))) recording->mark_failed();
    pulse().pa_threaded_mainloop_signal(recording->_loop, 0);
  }
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    recording->_timed_out = true;
    pulse().pa_threaded_mainloop_signal(recording->_loop, 0);
  }
  static void on_readable(pa_stream* s, size_t, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    try {
      std::lock_guard guard(recording->_buffer_lock);
      const void* data = nullptr;
      size_t bytes = 0;
      // Reading stops at a zero size, which means the queue is empty and there is nothing to drop.
      // A null pointer with a nonzero size is a gap.
      while (pulse().pa_stream_readable_size(s) > 0 && pulse().pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
        // A hole in the recording is silence.
        if (data)
          recording->_buffer.append(static_cast<const char*>(data), static_cast<qsizetype>(bytes));
        else
          recording->_buffer.append(static_cast<qsizetype>(bytes), '\0');
        // Peek returns the same fragment until it is dropped, so this is what moves the loop on.
        pulse().pa_stream_drop(s);
      }
      // At 48000 Hz in stereo floats this is 10 * 48000 * 8 = 3840000 bytes.
      const qsizetype limit =
          MAX_BUFFERED_SECONDS * pulse().pa_stream_get_sample_spec(s)->rate * recording->_frame_bytes;
      if (recording->_buffer.size() > limit) {
        const qsizetype excess = recording->_buffer.size() - limit;
        // Only whole frames are cut, or the channels would shift from here on. With 8-byte frames,
        // an excess of 1004 bytes removes 1000 and leaves the buffer 4 bytes over the limit.
        recording->_buffer.remove(0, excess - excess % recording->_frame_bytes);
        recording->_overflowed = true;
      }
    } catch (...) {
      // Out of memory on the library's thread: the capture fails, it does not unwind into C.
      recording->mark_failed();
      return;
    }
    recording->_arrived.notify_all();
  }

  // Sample size times channels: 4 for 16-bit stereo, 8 for float stereo. Byte counts here are
  // converted to frames with it.
  const int _frame_bytes;
  // Also the mark of an open recording: read() and cork() throw when it is null, and
  // frames_available() gives 0.
  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
  pa_stream* _stream = nullptr;
  bool _timed_out = false;  // guarded by the main loop's lock
  std::mutex _buffer_lock;  // guards _buffer, _failed, _overflowed
  std::condition_variable_any _arrived;  // any: its waits end on a stop request
  QByteArray _buffer;
  bool _failed = false;
  bool _overflowed = false;
};

// What the computer plays, from an output's monitor source, as 32-bit floats.
class PulseMonitorRecorder : public LoopbackRecorder {
 public:
  // Recording begins at construction, with no separate start as for the microphone. A source that
  // states no channel count is taken as stereo.
  PulseMonitorRecorder(const LoopbackSource& source, int samplerate, int blocksize)
      : _channels(valid_channels(source.channels.value_or(2))),
        _recording(std::make_unique<PulseRecording>(source.id, PA_SAMPLE_FLOAT32LE, samplerate, _channels, blocksize,
                                                    "System audio capture")) {
    _recording->cork(false);
  }

  ~PulseMonitorRecorder() override { close(); }

  FloatBlock record(int frames, std::chrono::milliseconds wait, std::stop_token stop) override {
    if (!_recording) fail("the loopback recorder is closed");
    bool overflowed = false;
    const QByteArray data = _recording->read(frames, wait, std::move(stop), overflowed);
    FloatBlock block;
    block.channels = _channels;
    // Nothing arrived in time or a stop was requested: the block carries its channel count and no
    // samples.
    if (data.isEmpty()) return block;
    block.frames = frames;
    // Matches what read() returned byte for byte: 480 frames of 2 channels are 960 floats, or 3840
    // bytes.
    block.samples.resize(static_cast<std::size_t>(frames) * _channels);
    std::memcpy(block.samples.data(), data.constData(), block.samples.size() * sizeof(float));
    return block;
  }

  void close() override { _recording.reset(); }

 private:
  // Counts the library cannot carry become stereo: 0 gives 2, while 6 stays 6.
  static int valid_channels(int channels) {
    return channels < 1 || channels > static_cast<int>(PA_CHANNELS_MAX) ? 2 : channels;
  }

  // Must stay declared before _recording, whose initializer uses it.
  int _channels;
  std::unique_ptr<PulseRecording> _recording;
};

// A microphone of the sound server as an input stream of signed 16-bit frames.
class PulseSourceStream : public AudioInputStream {
 public:
  // Connects right away but leaves the stream corked, so the microphone delivers nothing until
  // start().
  PulseSourceStream(const QString& source, const InputStreamParameters& parameters)
      : _recording(std::make_unique<PulseRecording>(source, PA_SAMPLE_S16LE, static_cast<int>(parameters.samplerate),
                                                    std::max(1, parameters.channels), parameters.frames_per_buffer,
                                                    "Microphone capture")) {}

  void start() override { recording().cork(false); }
  void stop() override { recording().cork(true); }
  // After this, start(), stop() and read() throw through recording(), while read_available()
  // answers 0.
  void close() override { _recording.reset(); }

  InputChunk read(int frames, std::chrono::milliseconds wait, std::stop_token stop) override {
    InputChunk chunk;
    chunk.data = recording().read(frames, wait, std::move(stop), chunk.overflowed);
    return chunk;
  }

  long read_available() override { return _recording ? _recording->frames_available() : 0; }

 private:
  PulseRecording& recording() {
    if (!_recording) fail("the microphone stream is closed");
    return *_recording;
  }

  std::unique_ptr<PulseRecording> _recording;
};

}  // namespace

// No value means the server could not be asked; an empty list means it answered and has no
// microphones.
std::optional<std::vector<InputSource>> PulseLoopbackFacility::input_sources() {
  std::vector<SourceRecord> records;
  try {
    records = ServerQuery().sources();
  } catch (const AudioBackendError& e) {
    // A server that is there but silent is passed on to the caller instead of being treated as
    // absent.
    if (e.code() == SOUND_SERVER_UNRESPONSIVE) throw;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // no server: the audio library's list stands
  }
  std::vector<InputSource> sources;
  for (const SourceRecord& record : records)
    if (!record.monitor && !record.name.isEmpty()) sources.push_back({record.description, record.name});
  return sources;
}

std::unique_ptr<AudioInputStream> PulseLoopbackFacility::open_input_source(const QString& id,
                                                                           const InputStreamParameters& parameters) {
  return std::make_unique<PulseSourceStream>(id, parameters);
}

std::vector<Speaker> PulseLoopbackFacility::all_speakers() {
  std::vector<Speaker> speakers;
  // The query disconnects before the loop body runs; the loop's reference to sinks keeps the whole
  // snapshot alive.
  for (const SinkRecord& sink : ServerQuery().snapshot().sinks) speakers.push_back(speaker_of(sink));
  return speakers;
}

Speaker PulseLoopbackFacility::default_speaker() {
  const ServerSnapshot snapshot = ServerQuery().snapshot();
  for (const SinkRecord& sink : snapshot.sinks)
    if (sink.name == snapshot.default_sink) return speaker_of(sink);
  // Reached when no default was named or the named one is not in the list. fail() does not return,
  // so no value is needed after it.
  fail("the sound server has no default output");
}

LoopbackSource PulseLoopbackFacility::loopback_source(const QString& id, const QString& name) {
  for (const SinkRecord& sink : ServerQuery().snapshot().sinks) {
    // An id decides alone when given, and the name is then ignored. Names need not be unique: the
    // first match that has a monitor source wins.
    const bool match = id.isEmpty() ? sink.description == name : sink.name == id;
    if (match && !sink.monitor_source.isEmpty())
      return LoopbackSource{QStringLiteral("Monitor of ") + sink.description, sink.monitor_source, sink.channels};
  }
  fail("the output has no loopback source");
}

std::unique_ptr<LoopbackRecorder> PulseLoopbackFacility::open_recorder(const LoopbackSource& source, int samplerate,
                                                                       int blocksize) {
  // The source's id is the monitor source name that loopback_source() put there, and the recorder
  // connects to it by that name.
  return std::make_unique<PulseMonitorRecorder>(source, samplerate, blocksize);
}

}  // namespace pv
