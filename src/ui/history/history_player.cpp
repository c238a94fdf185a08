#include "ui/history/history_player.h"

#include <QAudioOutput>
namespace pv {

QtHistoryPlayer::QtHistoryPlayer(QObject* parent)
    : HistoryPlayer(parent), _output(new QAudioOutput(this)), _player(new QMediaPlayer(this)) {
  _output->setVolume(1.0f);
  _player->setAudioOutput(_output);
  connect(_player, &QMediaPlayer::positionChanged, this, &HistoryPlayer::position_changed);
  connect(_player, &QMediaPlayer::durationChanged, this, &HistoryPlayer::duration_changed);
  connect(_player, &QMediaPlayer::playbackStateChanged, this, &HistoryPlayer::playback_state_changed);
  connect(_player, &QMediaPlayer::playbackRateChanged, this, &HistoryPlayer::playback_rate_changed);
  connect(_player, &QMediaPlayer::mediaStatusChanged, this, &HistoryPlayer::media_status_changed);
  connect(_player, &QMediaPlayer::errorOccurred, this, &HistoryPlayer::error_occurred);
}

QtHistoryPlayer::~QtHistoryPlayer() {
  // The source device belongs to the caller: let go of it first.
  _player->stop();
  _player->setSource(QUrl());
}

void QtHistoryPlayer::set_source_device(QIODevice* device, const QUrl& hint) { _player->setSourceDevice(device, hint); }
void QtHistoryPlayer::clear_source() { _player->setSource(QUrl()); }
void QtHistoryPlayer::play() { _player->play(); }
void QtHistoryPlayer::pause() { _player->pause(); }
void QtHistoryPlayer::stop() { _player->stop(); }
qint64 QtHistoryPlayer::position() const { return _player->position(); }
void QtHistoryPlayer::set_position(qint64 position_ms) { _player->setPosition(position_ms); }
qint64 QtHistoryPlayer::duration() const { return _player->duration(); }
double QtHistoryPlayer::playback_rate() const { return _player->playbackRate(); }
void QtHistoryPlayer::set_playback_rate(double rate) { _player->setPlaybackRate(rate); }
QMediaPlayer::PlaybackState QtHistoryPlayer::playback_state() const { return _player->playbackState(); }
QMediaPlayer::MediaStatus QtHistoryPlayer::media_status() const { return _player->mediaStatus(); }

}  // namespace pv
