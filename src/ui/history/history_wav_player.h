#pragma once
// The history's own recordings, PCM WAV files, played straight through the
// sound server with a media player's states, statuses and reports, so that
// playing them needs neither Qt Multimedia nor its codec libraries. UI
// thread only; the sound goes on a thread of the stream's own.
#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/audio/pulse_wav_stream.h"
#include "core/audio/wav_header.h"
#include "ui/history/history_playback_module.h"

class QIODevice;

namespace pv {

class HistoryWavPlayer final : public history_playback_module::PlayerControls {
 public:
  // events outlives the player.
  HistoryWavPlayer(history_playback_module::Events* events, double rate);
  ~HistoryWavPlayer() override;

  // The header of device when this player is the one to play it: a file
  // whose header says RIFF WAVE of plain PCM samples, or one that says RIFF
  // WAVE but is broken (which this player reports). Reads the header
  // without moving the device.
  static std::optional<wav_header::Header> header_for(QIODevice* device);

  // Loads device, whose header header_for gave.
  void load(QIODevice* device, const wav_header::Header& header);

  // Plays device when header_for allows, else reports a FormatError.
  void set_source_device(QIODevice* device, const QUrl& hint) override;
  void clear_source() override;
  void play() override;
  void pause() override;
  void stop() override;
  qint64 position() const override { return _position_ms; }
  void set_position(qint64 position_ms) override;
  qint64 duration() const override { return _duration_ms; }
  double playback_rate() const override { return _rate; }
  void set_playback_rate(double rate) override;
  PlaybackState playback_state() const override { return _state; }
  MediaStatus media_status() const override { return _status; }

 private:
  void _on_report(const PulseWavStream::Report& report);
  // Tells the stream to play from the position, as a new segment, or to rest.
  void _start_segment();
  void _rest(bool stay_connected);
  void _release();
  void _fail_later(Error error, const QString& text);
  void _set_state(PlaybackState state);
  void _set_status(MediaStatus status);
  void _set_position(qint64 position_ms);
  qint64 _ms_of(std::int64_t frame) const;

  history_playback_module::Events* _events;
  // Where the stream's reports land on this thread; goes after the stream.
  QObject _context;
  std::shared_ptr<const PulseWavStream::Source> _source;
  qint64 _duration_ms = 0;
  qint64 _position_ms = 0;
  double _rate = 1.0;
  PlaybackState _state = StoppedState;
  MediaStatus _status = NoMedia;
  std::uint64_t _segment = 0;
  // Made at the first play; joined before anything above goes.
  std::unique_ptr<PulseWavStream> _stream;
};

}  // namespace pv
