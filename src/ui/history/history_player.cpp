#include "ui/history/history_player.h"

#include <QAudioOutput>
namespace pv {

QtHistoryPlayer::QtHistoryPlayer(QObject* parent) : HistoryPlayer(parent) {}

QtHistoryPlayer::~QtHistoryPlayer() {
  if (!_player) return;
  // The source device belongs to the caller: let go of it first.
  _player->stop();
  _player->setSource(QUrl());
}

QMediaPlayer* QtHistoryPlayer::_ensure_player() {
  if (_player) return _player;
  _output = new QAudioOutput(this);
  _output->setVolume(1.0f);
  _player = new QMediaPlayer(this);
  _player->setAudioOutput(_output);
  _player->setPlaybackRate(_rate);
  connect(_player, &QMediaPlayer::positionChanged, this, &HistoryPlayer::position_changed);
  connect(_player, &QMediaPlayer::durationChanged, this, &HistoryPlayer::duration_changed);
  connect(_player, &QMediaPlayer::playbackStateChanged, this, &HistoryPlayer::playback_state_changed);
  connect(_player, &QMediaPlayer::playbackRateChanged, this, &HistoryPlayer::playback_rate_changed);
  connect(_player, &QMediaPlayer::mediaStatusChanged, this, &HistoryPlayer::media_status_changed);
  connect(_player, &QMediaPlayer::errorOccurred, this, &HistoryPlayer::error_occurred);
  return _player;
}

void QtHistoryPlayer::set_source_device(QIODevice* device, const QUrl& hint) {
  _ensure_player()->setSourceDevice(device, hint);
}
void QtHistoryPlayer::clear_source() {
  if (_player) _player->setSource(QUrl());
}
void QtHistoryPlayer::play() { _ensure_player()->play(); }
void QtHistoryPlayer::pause() {
  if (_player) _player->pause();
}
void QtHistoryPlayer::stop() {
  if (_player) _player->stop();
}
qint64 QtHistoryPlayer::position() const { return _player ? _player->position() : 0; }
void QtHistoryPlayer::set_position(qint64 position_ms) {
  if (_player) _player->setPosition(position_ms);
}
qint64 QtHistoryPlayer::duration() const { return _player ? _player->duration() : 0; }
double QtHistoryPlayer::playback_rate() const { return _player ? _player->playbackRate() : _rate; }
void QtHistoryPlayer::set_playback_rate(double rate) {
  if (_player) return _player->setPlaybackRate(rate);
  if (rate == _rate) return;
  _rate = rate;
  emit playback_rate_changed(rate);
}
QMediaPlayer::PlaybackState QtHistoryPlayer::playback_state() const {
  return _player ? _player->playbackState() : QMediaPlayer::StoppedState;
}
QMediaPlayer::MediaStatus QtHistoryPlayer::media_status() const {
  return _player ? _player->mediaStatus() : QMediaPlayer::NoMedia;
}

}  // namespace pv
