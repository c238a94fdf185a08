#pragma once
// How loosely typed payload and column values become the exact texts,
// numbers and lists the history holds, and how the history is searched.
// All pure: no state, no files, no locks.
#include <QString>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::history {

inline constexpr const char* TRANSCRIPTION_TITLE = "Transcription";

// Current UTC time as "2025-01-31T08:05:09+00:00" (25 characters).
QString _utc_now_iso();
// The same form for any moment (fraction of the second dropped).
QString _utc_iso(std::chrono::system_clock::time_point when);

// Round half to even on the exact binary value.
double round_half_even(double value, int digits);
// 32 lower-case hexadecimal digits of a fresh random (version 4) UUID.
QString new_uuid_hex();
// `count` code points of text from code point `start` on.
QString slice_text(const QString& text, qsizetype start, qsizetype count);
// JSON of a stored column: ", " and ": " separators, non-ASCII as is.
QString column_json(const Json& value);

// A map's member; null when absent or when map is no map.
const Json& field(const Json& map, const char* key);
// "ptt", "record", "system_audio" or "file": the value trimmed and
// lower-cased, and "file" for anything else.
QString history_source_type(const Json& value);
// The usage sources that count as live dictation or capture.
bool is_live_usage_source(const QString& source_type);
// The value's text form, or a fresh 32-digit id when it is empty.
QString id_or_new(const Json& value);

// CR LF and CR become LF; surrounding whitespace removed.
QString _clean_text(const Json& value);
QString _clean_text(const QString& value);

// NFD, full case folding, combining marks dropped.
QString normalize_history_search(const QString& value);
QString normalize_history_search(const Json& value);
// Stored search column: search form of text, LF, search form of original.
QString _search_text(const QString& text, const QString& original_text);

// (start, end) code-point offsets into text of the matches of query, in
// order; at most max_spans of them.
using Span = std::pair<int, int>;
std::vector<Span> history_search_spans(const QString& text, const QString& query,
                                       std::size_t max_spans = static_cast<std::size_t>(-1));

// Finite seconds >= 0 rounded to 3 decimals; 0.0 for anything unusable.
double _safe_seconds(const Json& value);
// History segments from a list of maps; throws pv::Error("type_error") for
// a non-empty value that cannot be walked (a number, true).
Json _safe_segments(const Json& value);
// The same, moving stored words that need no change out of value.
Json _safe_segments(Json&& value);
// The parsed JSON list of a text; [] for anything else.
Json _safe_json_list(const Json& value);
// Waveform bars: numeric items clamped to [0, 1], 4 decimals.
Json _safe_waveform(const Json& value);
// 1, 7, 30 or 90; 0 (keep everything) for anything else.
int _normalize_retention_days(const Json& value);

}  // namespace pv::history
