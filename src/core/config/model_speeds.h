#pragma once
// The recognition speed each local model reached on this machine, kept in
// the settings across runs: per model id, the device it ran on ("" is the
// processor, else the graphics processor's name) and the seconds of audio
// and of recognition summed over its recent dictations. A dictation on
// another device starts the model's record anew.
#include <QString>
#include <optional>

#include "core/common/json.h"

namespace pv::model_speeds {

// Audio summed beyond this halves both sums, so that recent dictations
// weigh most.
inline constexpr double AUDIO_SECONDS_KEPT = 600;
inline constexpr int MODELS_KEPT = 16;

struct Speed {
  QString gpu_name;  // "" for the processor
  double audio_seconds_per_second = 0;
};

// speeds with one recognition added; nothing changes for a measurement
// without audio or time.
Json with_measurement(const Json& speeds, const QString& model_id, const QString& gpu_name, double audio_seconds,
                      double recognition_seconds);
// The model's speed, if it was measured.
std::optional<Speed> measured(const Json& speeds, const QString& model_id);
// Only well-formed records, of at most MODELS_KEPT models.
Json normalized(const Json& speeds);

}  // namespace pv::model_speeds
