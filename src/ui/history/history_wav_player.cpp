/*
 * Plays a PCM WAV file through a PulseWavStream and turns the stream's reports into a media
 * player's states, statuses and positions. Loading checks the header, duplicates the file's
 * descriptor and keeps both as the source; play, seeking and a change of rate while playing each
 * hand the stream a new numbered segment. Reports come back queued to this object's thread and
 * count only when they carry the current segment number, so whatever makes earlier reports
 * obsolete has to raise that number.
 */
#include "ui/history/history_wav_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDevice>
#include <QMetaObject>
#include <cerrno>

#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace module = history_playback_module;

HistoryWavPlayer::HistoryWavPlayer(module::Events* events, double rate) : _events(events), _rate(rate) {}

HistoryWavPlayer::~HistoryWavPlayer() { _stream.reset(); }

std::optional<wav_header::Header> HistoryWavPlayer::header_for(QIODevice* device) {
  auto* file = qobject_cast<QFileDevice*>(device);
  // A sequential device or one without a descriptor cannot be read at chosen offsets, so it is
  // left to another player.
  if (!file || !file->isOpen() || file->isSequential() || file->handle() < 0) return std::nullopt;
  const int fd = file->handle();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const wav_header::Header header = wav_header::read_header(
      [fd](std::int64_t offset, char* buf, std::int64_t count) -> std::int64_t {
        std::int64_t done = 0;
        while (done < count) {
          // pread leaves the file's own position alone. Short reads are continued and interrupted
          // ones repeated, so fewer bytes than asked for come back only at the end of the file.
          const ssize_t got = ::pread(fd, buf + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return -1;
          if (got == 0) break;
          done += got;
        }
        return done;
      },
      static_cast<std::int64_t>(st.st_size));
  if (header.kind == wav_header::Kind::pcm || header.kind == wav_header::Kind::broken) return header;
  return std::nullopt;
}

// The old source is released first, so its reports can no longer arrive. Failures are told through
// _fail_later, after this call has returned.
void HistoryWavPlayer::load(QIODevice* device, const wav_header::Header& header) {
  _release();
  _set_status(LoadingMedia);
  auto* file = qobject_cast<QFileDevice*>(device);
  if (header.kind != wav_header::Kind::pcm || !file) {
    diag_trace::trace_event("history", "playback.bad_header", Json{{"problem", header.problem}});
    _duration_ms = 0;
    return _fail_later(FormatError, QStringLiteral("The recording's header is wrong: ") + header.problem);
  }
  // A descriptor of our own: the stream reads at its offsets on its thread,
  // the caller's device stays where it was.
  const int fd = ::fcntl(file->handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    _duration_ms = 0;
    return _fail_later(ResourceError, QStringLiteral("The recording cannot be opened: ") + qt_error_string(errno));
  }
  _source = std::make_shared<const PulseWavStream::Source>(fd, header.layout);
  // _ms_of reads the rate from _source, so the source has to be set first. 48000 frames at a rate
  // of 16000 give 3000 ms.
  _duration_ms = _ms_of(header.layout.frames);
  _events->duration_changed(_duration_ms);
  _set_status(LoadedMedia);
}

void HistoryWavPlayer::set_source_device(QIODevice* device, const QUrl&) {
  if (const auto header = header_for(device)) return load(device, *header);
  _release();
  _set_status(LoadingMedia);
  _fail_later(FormatError, QStringLiteral("The recording is not a PCM WAV file"));
}

void HistoryWavPlayer::clear_source() {
  _release();
  _set_status(NoMedia);
}

// The stream is told to rest while _segment still names what it plays; only then does the number
// move on. The closing resets leave position and duration at 0 for the next source.
void HistoryWavPlayer::_release() {
  _set_state(StoppedState);
  if (_source) _rest(false);
  _source.reset();
  ++_segment;  // what the stream reports of the old source is dropped
  _set_position(0);
  _duration_ms = 0;
}

void HistoryWavPlayer::play() {
  if (!_source || _state == PlayingState) return;
  // Playing from the end starts over, as a segment from there would have nothing left.
  if (_status == EndOfMedia || _position_ms >= _duration_ms) _set_position(0);
  _set_state(PlayingState);
  _set_status(BufferedMedia);
  _start_segment();
}

void HistoryWavPlayer::pause() {
  if (!_source || _state == PausedState) return;
  const bool was_playing = _state == PlayingState;
  _set_state(PausedState);
  // The segment stays current, so its last position still lands.
  if (was_playing) _rest(true);
}

// Raising the segment drops position reports still in the queue, which would otherwise overwrite
// the 0 set here.
void HistoryWavPlayer::stop() {
  if (!_source) return;
  if (_state != StoppedState) _rest(false);
  ++_segment;
  _set_state(StoppedState);
  _set_position(0);
  if (_status == BufferedMedia || _status == EndOfMedia) _set_status(LoadedMedia);
}

void HistoryWavPlayer::set_position(qint64 position_ms) {
  if (!_source) return;
  _set_position(std::clamp<qint64>(position_ms, 0, _duration_ms));
  if (_status == EndOfMedia) _set_status(LoadedMedia);
  if (_state == PlayingState) return _start_segment();
  ++_segment;  // a paused segment's last report is older than this
}

void HistoryWavPlayer::set_playback_rate(double rate) {
  // Written as !(rate > 0) so that NaN is refused along with zero and negative rates.
  if (rate == _rate || !(rate > 0)) return;
  _rate = rate;
  _events->playback_rate_changed(rate);
  if (_state == PlayingState) _start_segment();
}

// The stream is created on first use. Its callback only queues the report to _context, so
// _on_report runs on the UI thread and the player's fields need no lock.
void HistoryWavPlayer::_start_segment() {
  if (!_stream)
    _stream = std::make_unique<PulseWavStream>([this](const PulseWavStream::Report& report) {
      QMetaObject::invokeMethod(
          &_context, [this, report] { _on_report(report); }, Qt::QueuedConnection);
    });
  PulseWavStream::Command command;
  command.source = _source;
  command.segment = ++_segment;
  // Multiplying before dividing keeps the precision: 1500 ms at a rate of 16000 is frame 24000.
  command.from_frame = _source->layout.rate * _position_ms / 1000;
  command.speed = _rate;
  command.playing = true;
  _stream->command(std::move(command));
}

void HistoryWavPlayer::_rest(bool stay_connected) {
  if (!_stream) return;
  PulseWavStream::Command command;
  command.segment = _segment;
  command.stay_connected = stay_connected;
  _stream->command(std::move(command));
}

// Positions are still taken while paused, but an end or a failure counts only while playing, so
// one that crosses a pause changes nothing.
void HistoryWavPlayer::_on_report(const PulseWavStream::Report& report) {
  if (report.segment != _segment || !_source) return;
  using What = PulseWavStream::Report::What;
  switch (report.what) {
    case What::position:
      if (_state != StoppedState) _set_position(std::min(_ms_of(report.frame), _duration_ms));
      return;
    case What::ended:
      if (_state != PlayingState) return;
      _rest(false);
      _set_position(_duration_ms);
      _set_state(StoppedState);
      _set_status(EndOfMedia);
      return;
    case What::failed:
      // The source stays loaded after a failure, so play can start a new segment.
      if (_state != PlayingState) return;
      diag_trace::trace_event("history", "playback.stream_failed", Json{{"error", report.error}});
      _set_state(StoppedState);
      _events->error_occurred(ResourceError, report.error);
      return;
  }
}

// The segment is captured now and compared on delivery: a load or clear in between has raised it
// through _release, and the outdated error is dropped.
void HistoryWavPlayer::_fail_later(Error error, const QString& text) {
  // As a media player reports a source it cannot play: after the call.
  const std::uint64_t segment = _segment;
  QMetaObject::invokeMethod(
      &_context,
      [this, error, text, segment] {
        if (segment != _segment || _source) return;  // another source came meanwhile
        _set_status(InvalidMedia);
        _events->error_occurred(error, text);
      },
      Qt::QueuedConnection);
}

// This setter and the two below report real changes only, and store the value first so that a
// listener asking the player sees the new one.
void HistoryWavPlayer::_set_state(PlaybackState state) {
  if (state == _state) return;
  _state = state;
  _events->playback_state_changed(state);
}

void HistoryWavPlayer::_set_status(MediaStatus status) {
  if (status == _status) return;
  _status = status;
  _events->media_status_changed(status);
}

void HistoryWavPlayer::_set_position(qint64 position_ms) {
  if (position_ms == _position_ms) return;
  _position_ms = position_ms;
  _events->position_changed(position_ms);
}

// Rounds down to whole milliseconds and gives 0 without a source, whose rate it needs.
qint64 HistoryWavPlayer::_ms_of(std::int64_t frame) const {
  return _source ? static_cast<qint64>(frame * 1000 / _source->layout.rate) : 0;
}

}  // namespace pv
