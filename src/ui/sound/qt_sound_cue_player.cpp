/*
 * Filters the cue paths once at construction, then hands each held cue to a CueOutput, which is a
 * PulseCueOutput unless the caller supplies another.
 */
#include "ui/sound/qt_sound_cue_player.h"

#include <QFileInfo>

#include "core/audio/pulse_playback.h"

namespace pv {

PulseCueOutput::PulseCueOutput() : _playback(std::make_unique<PulsePlayback>()) {}

// Defined here because unique_ptr needs the complete PulsePlayback to delete it, and the header
// only declares that class.
PulseCueOutput::~PulseCueOutput() = default;

void PulseCueOutput::play(const QString&, const QString& path) { _playback->play(path); }

QtSoundCuePlayer::QtSoundCuePlayer(const QMap<QString, QString>& sound_paths, QObject* parent,
                                   std::unique_ptr<CueOutput> output)
    : QObject(parent), _output(output ? std::move(output) : std::make_unique<PulseCueOutput>()) {
  for (auto it = sound_paths.cbegin(); it != sound_paths.cend(); ++it) {
    QString path = it.value().trimmed();
    if (path.isEmpty()) continue;
    // An absolute path stays valid if the working directory changes later.
    if (!path.startsWith(QLatin1String(":/"))) path = QFileInfo(path).absoluteFilePath();
    if (!QFileInfo(path).isFile()) continue;
    _cues.insert(it.key(), path);
  }
}

bool QtSoundCuePlayer::play(const QString& cue) {
  if (_shut_down.load() || !_cues.contains(cue)) return false;
  _output->play(cue, _cues.value(cue));
  return true;
}

}  // namespace pv
