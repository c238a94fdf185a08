#include "ui/sound/qt_sound_cue_player.h"

#include <QFileInfo>
#include <QSoundEffect>

namespace pv {

void SoundEffectOutput::load(const QString& cue, const QUrl& source) {
  auto* effect = new QSoundEffect(_owner);
  effect->setSource(source);
  effect->setLoopCount(1);
  effect->setVolume(1.0f);
  _effects.insert(cue, effect);
}

bool SoundEffectOutput::is_playing(const QString& cue) const {
  const QSoundEffect* effect = _effects.value(cue);
  return effect && effect->isPlaying();
}

void SoundEffectOutput::stop(const QString& cue) {
  if (QSoundEffect* effect = _effects.value(cue)) effect->stop();
}

void SoundEffectOutput::play(const QString& cue) {
  if (QSoundEffect* effect = _effects.value(cue)) effect->play();
}

QUrl QtSoundCuePlayer::source_url(const QString& path) {
  if (path.startsWith(QLatin1String(":/"))) return QUrl(QLatin1String("qrc") + path);
  return QUrl::fromLocalFile(path);
}

QtSoundCuePlayer::QtSoundCuePlayer(const QMap<QString, QString>& sound_paths, QObject* parent,
                                   std::unique_ptr<CueOutput> output)
    : QObject(parent), _output(output ? std::move(output) : std::make_unique<SoundEffectOutput>(this)) {
  connect(this, &QtSoundCuePlayer::_play_requested, this, &QtSoundCuePlayer::_play, Qt::AutoConnection);
  for (auto it = sound_paths.cbegin(); it != sound_paths.cend(); ++it) {
    QString path = it.value().trimmed();
    if (path.isEmpty()) continue;
    if (!path.startsWith(QLatin1String(":/"))) path = QFileInfo(path).absoluteFilePath();
    if (!QFileInfo(path).isFile()) continue;
    _output->load(it.key(), source_url(path));
    _cues.insert(it.key(), true);
  }
}

bool QtSoundCuePlayer::play(const QString& cue) {
  if (_shut_down.load() || !_cues.contains(cue)) return false;
  emit _play_requested(cue);
  return true;
}

void QtSoundCuePlayer::_play(const QString& cue) {
  if (!_cues.contains(cue)) return;
  for (auto it = _cues.cbegin(); it != _cues.cend(); ++it) {
    if (_output->is_playing(it.key())) _output->stop(it.key());
  }
  _output->play(cue);
}

}  // namespace pv
