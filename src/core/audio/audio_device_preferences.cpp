/*
 * Finds a remembered audio device again by comparing its id and normalized name in passes, from
 * the strictest match to the loosest.
 */
#include "core/audio/audio_device_preferences.h"

#include "core/common/text_utils.h"

namespace pv::audio_device_preferences {

QString normalize_audio_device_name(const QString& value) {
  return text_utils::casefold(text_utils::split_whitespace(value).join(u' '));
}

int find_preferred_audio_device(const std::vector<AudioDeviceItem>& items, const AudioDeviceId& preferred_id,
                                const QString& preferred_name, bool match_default_id) {
  const QString wanted = normalize_audio_device_name(preferred_name);
  // Without an id the first pass is skipped. If the name were empty too, that pass would pick an
  // entry with an empty id even with match_default_id off.
  const bool id_given = !std::holds_alternative<std::monostate>(preferred_id);
  auto first = [&](auto&& matches) -> int {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (matches(items[i])) return static_cast<int>(i);
    return -1;
  };
  if (id_given) {
    const int found = first([&](const AudioDeviceItem& item) {
      return item.id == preferred_id && (wanted.isEmpty() || normalize_audio_device_name(item.label) == wanted);
    });
    if (found >= 0) return found;
  }
  if (!wanted.isEmpty()) {
    const int found =
        first([&](const AudioDeviceItem& item) { return normalize_audio_device_name(item.label) == wanted; });
    if (found >= 0) return found;
  }
  // The name no longer counts here, so a relabelled device is still found, and an empty
  // preferred_id matches the first entry whose id is empty.
  if (match_default_id) return first([&](const AudioDeviceItem& item) { return item.id == preferred_id; });
  return -1;
}

}  // namespace pv::audio_device_preferences
