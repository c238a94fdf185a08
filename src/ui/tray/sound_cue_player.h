#pragma once
// The dictation sound cues.
#include <QString>

namespace pv {

class SoundCuePlayer {
 public:
  virtual ~SoundCuePlayer() = default;
  // False for an unknown cue; callable from any thread.
  virtual bool play(const QString& cue) = 0;
};

}  // namespace pv
