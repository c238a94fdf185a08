#pragma once
// The detected language and the normalised segments of a recognition
// payload, whatever engine or response format produced it.
//
// Normalised segment, keys in this order:
//   "text"    text as the recogniser gave it (not trimmed, never blank)
//   "start"   seconds (double, payload timeline, not rounded)
//   "end"     seconds (double, never below "start")
//   "speaker" text, only when the entry names one
//   "words"   timed words {"text","start","end"} clamped into the segment,
//             only when there are any
#include <QString>

#include "core/common/json.h"

namespace pv::transcription_payload {

// The language as a code (a full name such as "english" becomes "en"; other
// values in lower case) from "detected_language", "language", "lang" or
// "source_language", searching a nested "result" and every segment; "" when
// none. Throws pv::Error for a payload that is neither blank nor a map.
QString extract_transcription_language(const Json& payload);

// The payload's normalised segments (those of a nested "result" when it has
// any). A flat top-level "words" list is shared out over segments that carry
// no words of their own. Throws like extract_transcription_language.
Json extract_transcription_segments(const Json& payload);

}  // namespace pv::transcription_payload
