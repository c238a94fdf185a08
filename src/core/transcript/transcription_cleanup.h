#pragma once
// Removes the known hallucinated credit line that the recogniser can emit
// although nobody said it, from a text or from every text of a payload.
#include <QString>

#include "core/common/json.h"

namespace pv::transcription_cleanup {

// The text without the known hallucinated credit line (and the spaces, tabs
// and final punctuation right after it); when something was removed, runs of
// spaces and tabs become one space. Trimmed unless preserve_spacing. A blank
// value gives ""; other non-text values are read in their text form.
QString clean_transcription_text(const QString& text, bool preserve_spacing = false);
QString clean_transcription_text(const Json& text, bool preserve_spacing = false);
QString clean_transcription_text(const char* text, bool preserve_spacing = false);

// A cleaned copy of a recognition payload with the same shape: "text",
// "transcription" and "original_text" values are cleaned; "text" values in
// maps directly under "segments", "words" or "tokens" keep their spacing.
Json clean_transcription_payload(const Json& payload);

// The payload with the line breaks the local recognition server puts after
// every segment removed from its top-level "text": it wraps segments at a
// set length, so a break there is no break in the speech. Each segment text
// carries its own leading space, so the words come out as spoken. With the
// segments in the payload only those breaks go; without them (a "json"
// reply) every break does, as none can be told from a wrap.
Json join_server_segment_lines(const Json& payload);

}  // namespace pv::transcription_cleanup
