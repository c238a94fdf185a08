#pragma once
// The short dictation cues ("dictation_enter", "dictation_result"). play may
// be called from any thread; the sound always starts on the player's thread,
// and a newer cue cuts off whatever cue still sounds.
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>

#include "ui/tray/sound_cue_player.h"

class QSoundEffect;

namespace pv {

// Where cues sound. The player's thread only.
class CueOutput {
 public:
  virtual ~CueOutput() = default;
  virtual void load(const QString& cue, const QUrl& source) = 0;
  virtual bool is_playing(const QString& cue) const = 0;
  virtual void stop(const QString& cue) = 0;
  virtual void play(const QString& cue) = 0;
};

// One QSoundEffect per cue (loop count 1, full volume), owned by `owner`.
class SoundEffectOutput : public CueOutput {
 public:
  explicit SoundEffectOutput(QObject* owner) : _owner(owner) {}
  void load(const QString& cue, const QUrl& source) override;
  bool is_playing(const QString& cue) const override;
  void stop(const QString& cue) override;
  void play(const QString& cue) override;

 private:
  QObject* _owner;
  QMap<QString, QSoundEffect*> _effects;
};

class QtSoundCuePlayer : public QObject, public SoundCuePlayer {
  Q_OBJECT

 public:
  // Cue name to file path; files missing now are left out for good. A ":/"
  // path names an embedded resource.
  explicit QtSoundCuePlayer(const QMap<QString, QString>& sound_paths, QObject* parent = nullptr,
                            std::unique_ptr<CueOutput> output = nullptr);

  // Any thread. true when the cue is held and its playback was requested.
  bool play(const QString& cue) override;
  // From now on play returns false; requests already queued still sound.
  void shutdown() { _shut_down.store(true); }
  bool has_cue(const QString& cue) const { return _cues.contains(cue); }

  // The source a path is played from: qrc: for resources, else a local file.
  static QUrl source_url(const QString& path);

 signals:
  void _play_requested(const QString& cue);

 private slots:
  void _play(const QString& cue);

 private:
  std::unique_ptr<CueOutput> _output;
  QMap<QString, bool> _cues;  // fixed after construction, so read without a lock
  std::atomic<bool> _shut_down{false};
};

}  // namespace pv
