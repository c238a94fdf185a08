#pragma once
// Finding a stored device choice (id and display name) again in a freshly
// built device list. Pure; any thread.
#include <QString>
#include <vector>

#include "core/audio/audio_device_catalog.h"

namespace pv::audio_device_preferences {

// Trimmed, inner white-space runs as one space, fully case-folded.
QString normalize_audio_device_name(const QString& value);

// Position of the preferred device in items, or -1. Passes, first hit wins:
// id and name (name ignored when empty); name alone; id alone (only with
// match_default_id).
int find_preferred_audio_device(const std::vector<AudioDeviceItem>& items, const AudioDeviceId& preferred_id,
                                const QString& preferred_name, bool match_default_id = false);

}  // namespace pv::audio_device_preferences
