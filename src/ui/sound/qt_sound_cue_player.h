#pragma once
// The short dictation cues ("dictation_enter", "dictation_result"). play may
// be called from any thread and never waits on the sound server; a newer cue
// cuts off whatever cue still sounds.
#include <QMap>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

#include "ui/tray/sound_cue_player.h"

namespace pv {

class PulsePlayback;

// Where cues sound. Any thread; returns at once.
class CueOutput {
 public:
  virtual ~CueOutput() = default;
  virtual void play(const QString& cue, const QString& path) = 0;
};

// The sound server's output, opened at the first cue.
class PulseCueOutput : public CueOutput {
 public:
  PulseCueOutput();
  ~PulseCueOutput() override;
  void play(const QString& cue, const QString& path) override;

 private:
  std::unique_ptr<PulsePlayback> _playback;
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
  // From now on play returns false.
  void shutdown() { _shut_down.store(true); }
  bool has_cue(const QString& cue) const { return _cues.contains(cue); }

 private:
  std::unique_ptr<CueOutput> _output;
  QMap<QString, QString> _cues;  // fixed after construction, so read without a lock
  std::atomic<bool> _shut_down{false};
};

}  // namespace pv
