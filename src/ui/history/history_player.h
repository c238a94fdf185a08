#pragma once
// The one player of the history page behind a small interface, so the page
// can be driven by a scripted player in tests. The real one plays PCM WAV
// files, the history's own recordings, straight through the sound server,
// and anything else through the playback module, which wraps QMediaPlayer
// and QAudioOutput. UI thread only.
#include <QObject>
#include <QUrl>
#include <memory>

#include "ui/history/history_playback_module.h"

class QIODevice;
class QThread;

namespace pv {

class HistoryWavPlayer;

class HistoryPlayer : public QObject, public history_playback_module::PlayerControls {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~HistoryPlayer() override = default;

  // Readies what the first load needs, so that the first recording played
  // starts as fast as a later one. A failure waits for that load to report it.
  virtual void prepare() {}

 signals:
  void position_changed(qint64 position_ms);
  void duration_changed(qint64 duration_ms);
  void playback_state_changed(pv::HistoryPlayer::PlaybackState state);
  void playback_rate_changed(double rate);
  void media_status_changed(pv::HistoryPlayer::MediaStatus status);
  void error_occurred(pv::HistoryPlayer::Error error, const QString& text);
};

// PCM WAV through the sound server; any other source through the playback
// module's player at volume 1.0, opened and made at the first such source,
// so neither building the page, nor its recordings, nor the program's start
// touches Qt Multimedia. A module that cannot be opened is reported as a
// ResourceError at that load.
class QtHistoryPlayer : public HistoryPlayer {
  Q_OBJECT

 public:
  // Which player takes a source: the module's for every source, or
  // PCM WAV straight to the sound server.
  enum class Route { wav_direct, module_only };

  // module_file: the module to open; empty looks beside the program and in
  // the installed layout.
  explicit QtHistoryPlayer(QObject* parent = nullptr, const QString& module_file = {},
                           Route route = Route::wav_direct);
  ~QtHistoryPlayer() override;

  // Opens the sound library on a thread of its own.
  void prepare() override;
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
  PlaybackState playback_state() const override;
  MediaStatus media_status() const override;

  // Where the module is looked for when none is named, first found first.
  static QStringList module_candidates();

 private:
  class Relay;
  history_playback_module::PlayerControls* _ensure_player();
  // The player, or null with why not.
  history_playback_module::PlayerControls* _make_player(QString& failure);
  QStringList _candidates() const;

  // Lets go of the source of the player in use.
  void _release_active();

  QString _module_file;
  Route _route;
  // Opens the sound library for prepare; joined before the players go.
  std::unique_ptr<QThread> _prepare_thread;
  std::unique_ptr<Relay> _relay;
  std::unique_ptr<history_playback_module::PlayerControls> _player;  // the module's
  std::unique_ptr<HistoryWavPlayer> _wav;
  // The one of the two that has the source, or null.
  history_playback_module::PlayerControls* _active = nullptr;
  double _rate = 1.0;
};

}  // namespace pv
