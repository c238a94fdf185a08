/*
 * Turns raw records into two pick lists, microphones and system outputs, each opened by its
 * default entry. Microphones come from the sound server's sources when a list of them is given,
 * otherwise from the devices that belong to the capture host API. Unusable entries are dropped
 * without an error, but a visited record that is not a map throws. The two converters at the end
 * carry ids to and from JSON.
 */
#include "core/audio/audio_device_catalog.h"

#include <set>
#include <stdexcept>

#include "core/audio/audio_backend.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::audio_device_catalog {
namespace {

const Json& require_map(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("audio device record is not a map");
  return entry;
}

// A required integer field; nullopt for a value that cannot be converted
// (the device is then skipped).
std::optional<long long> integer_field(const Json& record, const char* key, long long missing) {
  const auto it = record.find(key);
  // Absent and null differ: an absent "hostapi" becomes -1, which matches no position, while null
  // gives nullopt. Either way the device is skipped.
  if (it == record.end()) return missing;
  if (it->is_null()) return std::nullopt;
  return loose_value::integer_reading(*it);
}

}  // namespace

AudioDeviceCatalog build_audio_device_catalog(const Json& host_apis, const Json& devices,
                                              const std::vector<Speaker>& speakers,
                                              const QString& default_microphone_label,
                                              const QString& default_system_output_label,
                                              const std::optional<std::vector<InputSource>>& sources) {
  AudioDeviceCatalog catalog;
  std::optional<long long> capture_api;
  long long index = 0;
  for (const Json& api : host_apis) {
    const Json& record = require_map(api);
    const auto it = record.find("name");
    const QString name = it == record.end() ? QString() : loose_value::text_form(*it).toUpper();
    if (name.contains(QString::fromLatin1(CAPTURE_HOST_API_NAME).toUpper())) {
      // Devices name their host API by position, so the index is kept: for "OSS", "ALSA" it is 1.
      // The first match wins, and records after it are not checked.
      capture_api = index;
      break;
    }
    ++index;
  }

  catalog.microphones.push_back({default_microphone_label, std::monostate{}});
  // An empty list still counts as given: only the default entry is then offered, and the devices
  // are not consulted.
  if (sources) {
    std::set<QString> seen;
    for (const InputSource& source : *sources) {
      const QString id = text_utils::trimmed(source.id);
      const QString label = text_utils::trimmed(source.name);
      if (id.isEmpty() || seen.contains(id)) continue;
      seen.insert(id);
      catalog.microphones.push_back({label.isEmpty() ? id : label, id});
    }
  } else if (capture_api) {
    long long position = 0;
    for (const Json& device : devices) {
      const Json& record = require_map(device);
      // Counted before any filter, so ids stay positions in `devices`: when device 0 is skipped,
      // device 1 still gets id 1.
      const long long i = position++;
      const auto name_it = record.find("name");
      const QString label = text_utils::trimmed(name_it == record.end() ? QString() : loose_value::text_form(*name_it));
      const auto channels_it = record.find("max_input_channels");
      std::optional<long long> channels = 0;
      if (channels_it != record.end() && !loose_value::tests_empty(*channels_it))
        channels = loose_value::integer_reading(*channels_it);
      const std::optional<long long> hostapi = integer_field(record, "hostapi", -1);
      if (!channels || !hostapi) continue;
      if (label.isEmpty() || *channels <= 0 || *hostapi != *capture_api) continue;
      if (text_utils::casefold(label).contains(QLatin1String("loopback"))) continue;
      catalog.microphones.push_back({label, i});
    }
  }

  catalog.system_outputs.push_back({default_system_output_label, std::monostate{}});
  std::set<QString> seen;
  for (const Speaker& speaker : speakers) {
    const QString label = text_utils::trimmed(speaker.name);
    const QString id = text_utils::trimmed(speaker.id);
    // An unnamed speaker is dropped before its id is recorded, so a later named one with the same
    // id still gets in.
    if (label.isEmpty() || id.isEmpty() || seen.contains(id)) continue;
    seen.insert(id);
    catalog.system_outputs.push_back({label, id});
  }
  return catalog;
}

Json audio_device_id_json(const AudioDeviceId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return *number;
  if (const auto* text = std::get_if<QString>(&id)) return text->toStdString();
  return nullptr;
}

AudioDeviceId audio_device_id_from_json(const Json& value) {
  // Integers are taken first because a double holds them all exactly only up to 2^53; 2.9 goes to
  // the next branch and gives 2.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return std::monostate{};
}

}  // namespace pv::audio_device_catalog
