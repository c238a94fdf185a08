#pragma once
// The one player of the history page behind a small interface, so the page
// can be driven by a scripted player in tests. The real one wraps
// QMediaPlayer and QAudioOutput. UI thread only.
#include <QMediaPlayer>
#include <QObject>
#include <QUrl>
#include <memory>

class QAudioOutput;
class QIODevice;

namespace pv {

class HistoryPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~HistoryPlayer() override = default;

  // Plays from device, which stays owned by the caller; hint names the file.
  virtual void set_source_device(QIODevice* device, const QUrl& hint) = 0;
  // Drops the source (an empty URL).
  virtual void clear_source() = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual qint64 position() const = 0;
  virtual void set_position(qint64 position_ms) = 0;
  virtual qint64 duration() const = 0;
  virtual double playback_rate() const = 0;
  virtual void set_playback_rate(double rate) = 0;
  virtual QMediaPlayer::PlaybackState playback_state() const = 0;
  virtual QMediaPlayer::MediaStatus media_status() const = 0;

 signals:
  void position_changed(qint64 position_ms);
  void duration_changed(qint64 duration_ms);
  void playback_state_changed(QMediaPlayer::PlaybackState state);
  void playback_rate_changed(double rate);
  void media_status_changed(QMediaPlayer::MediaStatus status);
  void error_occurred(QMediaPlayer::Error error, const QString& text);
};

// QMediaPlayer with its own audio output at volume 1.0, both made when the
// first recording is loaded, so building the page touches no audio device.
class QtHistoryPlayer : public HistoryPlayer {
  Q_OBJECT

 public:
  explicit QtHistoryPlayer(QObject* parent = nullptr);
  ~QtHistoryPlayer() override;

  void set_source_device(QIODevice* device, const QUrl& hint) override;
  void clear_source() override;
  void play() override;
  void pause() override;
  void stop() override;
  qint64 position() const override;
  void set_position(qint64 position_ms) override;
  qint64 duration() const override;
  double playback_rate() const override;
  void set_playback_rate(double rate) override;
  QMediaPlayer::PlaybackState playback_state() const override;
  QMediaPlayer::MediaStatus media_status() const override;

 private:
  QMediaPlayer* _ensure_player();

  QAudioOutput* _output = nullptr;
  QMediaPlayer* _player = nullptr;
  double _rate = 1.0;
};

}  // namespace pv
