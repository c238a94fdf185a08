#pragma once
// The settings page's two device lists, built from raw enumerations: the
// sound server's sources (without a server, the capture host API's input
// devices) and the sound server's outputs. Pure; any thread.
#include <QString>
#include <variant>
#include <vector>

#include "core/audio/loopback_facility.h"
#include "core/common/json.h"

namespace pv {

// A device id: none for the system-default entry, a device index or a
// source identifier for a microphone, an output identifier for a system
// output. Ids compare as
// values: a number never equals a text.
using AudioDeviceId = std::variant<std::monostate, long long, QString>;

struct AudioDeviceItem {
  QString label;
  AudioDeviceId id;
  bool operator==(const AudioDeviceItem&) const = default;
};

struct AudioDeviceCatalog {
  std::vector<AudioDeviceItem> microphones;     // default entry first
  std::vector<AudioDeviceItem> system_outputs;  // default entry first
};

namespace audio_device_catalog {

// host_apis and devices are PortAudio's records (JSON maps; device ids are
// positions in `devices`). Given the sound server's sources, the microphones
// are those instead, by their server identifiers. Throws for an entry that
// is not a map.
AudioDeviceCatalog build_audio_device_catalog(const Json& host_apis, const Json& devices,
                                              const std::vector<Speaker>& speakers,
                                              const QString& default_microphone_label,
                                              const QString& default_system_output_label,
                                              const std::optional<std::vector<InputSource>>& sources = std::nullopt);

// The stored form of an id: a number, a text, or null for the default entry.
Json audio_device_id_json(const AudioDeviceId& id);
// Back from the stored form; a fractional number is cut, anything else is the default.
AudioDeviceId audio_device_id_from_json(const Json& value);

}  // namespace audio_device_catalog
}  // namespace pv
