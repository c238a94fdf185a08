/*
 * Turns a parsed recognition payload into a language code or a JSON list of normalised segments.
 * Both entry points pass the payload through payload_map and then to a recursive helper that also
 * looks inside a nested "result". Segment building settles the text and times of an entry first,
 * then leaves its words to extract_units or reextract_units, which need those bounds. No state is
 * kept between calls; the helpers hand round pointers into the caller's payload.
 */
#include "core/transcript/transcription_payload.h"

#include "core/common/error.h"
#include "core/transcript/recognition_languages.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing_detail.h"

namespace pv::transcription_payload {
namespace {

namespace tv = transcript_values;
using word_timing::detail::Unit;
using word_timing::detail::Units;

// The order is the priority: language_of takes the first key whose value gives a non-empty code.
constexpr const char* LANGUAGE_KEYS[] = {"detected_language", "language", "lang", "source_language"};

// A blank payload reads as an empty map; anything else must be a map.
const Json* payload_map(const Json& payload) {
  if (tv::is_blank(payload)) return nullptr;
  if (!payload.is_object()) {
    throw Error("invalid_transcription_payload", "recognition payload is not a map",
                Json{{"type", payload.type_name()}});
  }
  return &payload;
}

// Null means the key is absent. A key holding JSON null still gives a pointer, so callers test
// is_blank as well.
const Json* member(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The map's own keys win over a nested "result", and that wins over the segments, where the first
// one naming a language decides.
QString language_of(const Json& map) {
  for (const char* key : LANGUAGE_KEYS) {
    const Json* value = member(map, key);
    if (value == nullptr || tv::is_blank(*value)) continue;
    const std::u32string text = tv::decode_utf8(tv::to_text(*value));
    // The recogniser names languages in full ("swedish"); callers keep codes.
    const QString language = recognition_languages::as_code(tv::to_qstring(tv::trim(text)));
    if (!language.isEmpty()) return language;
  }
  if (const Json* result = member(map, "result"); result != nullptr && result->is_object()) {
    if (QString language = language_of(*result); !language.isEmpty()) return language;
  }
  if (const Json* segments = member(map, "segments"); segments != nullptr && segments->is_array()) {
    for (const Json& segment : *segments) {
      if (!segment.is_object()) continue;
      if (QString language = language_of(segment); !language.isEmpty()) return language;
    }
  }
  return {};
}

// A segment time: blank or unreadable values give the fallback.
double time_or(const Json* value, double fallback) {
  if (value == nullptr || tv::is_blank(*value)) return fallback;
  const auto number = tv::to_number(*value);
  return number ? *number : fallback;
}

Json segments_of(const Json& map) {
  if (const Json* result = member(map, "result"); result != nullptr && result->is_object()) {
    Json nested = segments_of(*result);
    if (!nested.empty()) return nested;
  }
  Json out = Json::array();
  const Json* segments = member(map, "segments");
  if (segments == nullptr || !segments->is_array()) return out;

  const Json* flat = member(map, "words");
  // Bounds 0 and 0 leave these words on the payload timeline: no shift applies, as no start is
  // below 0, and there is no upper clamp.
  const Units shared = flat == nullptr ? Units{} : word_timing::detail::extract_units(*flat, 0.0, 0.0);
  std::size_t cursor = 0;

  for (const Json& entry : *segments) {
    if (!entry.is_object()) continue;
    const Json* text_value = member(entry, "text");
    const std::string text =
        text_value == nullptr || tv::is_blank(*text_value) ? std::string() : tv::to_text(*text_value);
    if (tv::trim(tv::decode_utf8(text)).empty()) continue;
    const double start = time_or(member(entry, "start"), 0.0);
    double end = time_or(member(entry, "end"), start);
    if (end < start) end = start;

    Json segment = Json::object();
    segment["text"] = text;
    segment["start"] = start;
    segment["end"] = end;
    if (const Json* speaker = member(entry, "speaker"); speaker != nullptr && !tv::is_blank(*speaker)) {
      segment["speaker"] = tv::to_text(*speaker);
    }

    const Json* own = member(entry, "words");
    Units words;
    // A non-blank list of its own is used even if it yields no words; the shared words are not a
    // second choice then.
    if (own != nullptr && !tv::is_blank(*own)) {
      words = word_timing::detail::extract_units(*own, start, end);
    } else if (!shared.empty()) {
      // The cursor only moves forward: a word overlapping two segments goes
      // to the first, words ending before this segment are dropped.
      Units share;
      // With segments 0-2 and 2-4, a word at 1.8-2.3 starts before 2, so the first segment takes
      // it and reextract_units cuts it to 1.8-2.0. A word starting at exactly 2.0 stops the loop
      // and waits for the second. This relies on segments and words coming in time order.
      while (cursor < shared.size() && shared[cursor].start < end) {
        if (shared[cursor].end > start) share.push_back(shared[cursor]);
        ++cursor;
      }
      words = word_timing::detail::reextract_units(share, start, end);
    }
    if (!words.empty()) segment["words"] = word_timing::detail::to_json(words);
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace

QString extract_transcription_language(const Json& payload) {
  const Json* map = payload_map(payload);
  return map == nullptr ? QString() : language_of(*map);
}

Json extract_transcription_segments(const Json& payload) {
  const Json* map = payload_map(payload);
  return map == nullptr ? Json::array() : segments_of(*map);
}

}  // namespace pv::transcription_payload
