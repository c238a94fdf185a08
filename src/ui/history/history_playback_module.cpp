// The playback module: QMediaPlayer with its own QAudioOutput at volume 1.0,
// behind the program's plain interface. Built as parlovance-playback.so, apart
// from the program, so that only this library links Qt Multimedia.
#include "ui/history/history_playback_module.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QObject>

namespace pv::history_playback_module {
namespace {

// The program's enums carry QMediaPlayer's values; a Qt that changed them
// would have to be mapped here.
static_assert(int(PlayerControls::PausedState) == int(QMediaPlayer::PausedState));
static_assert(int(PlayerControls::InvalidMedia) == int(QMediaPlayer::InvalidMedia));
static_assert(int(PlayerControls::BufferedMedia) == int(QMediaPlayer::BufferedMedia));
static_assert(int(PlayerControls::AccessDeniedError) == int(QMediaPlayer::AccessDeniedError));

class MediaEngine final : public PlayerControls {
 public:
  MediaEngine(Events* events, double rate) {
    _output.setVolume(1.0f);
    _player.setAudioOutput(&_output);
#if QT_VERSION >= QT_VERSION_CHECK(6, 10, 0)
    // Qt 6.10 and later keep the pitch at another speed by default; a
    // recording sounds as it does on the WAV player (and on Qt 6.4): a tape's.
    _player.setPitchCompensation(false);
#endif
    _player.setPlaybackRate(rate);
    QObject::connect(&_player, &QMediaPlayer::positionChanged, &_player,
                     [events](qint64 position) { events->position_changed(position); });
    QObject::connect(&_player, &QMediaPlayer::durationChanged, &_player,
                     [events](qint64 duration) { events->duration_changed(duration); });
    QObject::connect(
        &_player, &QMediaPlayer::playbackStateChanged, &_player,
        [events](QMediaPlayer::PlaybackState state) { events->playback_state_changed(PlaybackState(state)); });
    QObject::connect(&_player, &QMediaPlayer::playbackRateChanged, &_player,
                     [events](qreal rate) { events->playback_rate_changed(rate); });
    QObject::connect(&_player, &QMediaPlayer::mediaStatusChanged, &_player,
                     [events](QMediaPlayer::MediaStatus status) { events->media_status_changed(MediaStatus(status)); });
    QObject::connect(
        &_player, &QMediaPlayer::errorOccurred, &_player,
        [events](QMediaPlayer::Error error, const QString& text) { events->error_occurred(Error(error), text); });
  }

  ~MediaEngine() override {
    // The program is going away from this player: no report reaches it now.
    QObject::disconnect(&_player, nullptr, &_player, nullptr);
    _player.stop();
    _player.setSource(QUrl());
  }

  void set_source_device(QIODevice* device, const QUrl& hint) override { _player.setSourceDevice(device, hint); }
  void clear_source() override { _player.setSource(QUrl()); }
  void play() override { _player.play(); }
  void pause() override { _player.pause(); }
  void stop() override { _player.stop(); }
  qint64 position() const override { return _player.position(); }
  void set_position(qint64 position_ms) override { _player.setPosition(position_ms); }
  qint64 duration() const override { return _player.duration(); }
  double playback_rate() const override { return _player.playbackRate(); }
  void set_playback_rate(double rate) override { _player.setPlaybackRate(rate); }
  PlaybackState playback_state() const override { return PlaybackState(_player.playbackState()); }
  MediaStatus media_status() const override { return MediaStatus(_player.mediaStatus()); }

 private:
  // The output is made first and goes last.
  QAudioOutput _output;
  QMediaPlayer _player;
};

}  // namespace
}  // namespace pv::history_playback_module

extern "C" __attribute__((visibility("default"))) pv::history_playback_module::PlayerControls*
parlovance_playback_create(int interface_version, pv::history_playback_module::Events* events, double rate) {
  if (interface_version != pv::history_playback_module::INTERFACE_VERSION || !events) return nullptr;
  try {
    return new pv::history_playback_module::MediaEngine(events, rate);
  } catch (...) {
    return nullptr;
  }
}
