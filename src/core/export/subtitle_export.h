#pragma once
// SubRip ("srt") and WebVTT ("vtt") subtitles of a transcript: its segments
// regrouped into subtitle-sized cues, times in whole milliseconds, cue text
// wrapped at 42 columns.
#include <QString>
#include <vector>

#include "core/common/json.h"

namespace pv::subtitle_export {

struct SubtitleCue {
  qint64 start_ms = 0;  // never negative
  qint64 end_ms = 1;    // at least start_ms + 1
  QString text{};       // one line, single spaces, never empty
  bool operator==(const SubtitleCue&) const = default;
};

// Cues of the normalised segments, ordered by start; ties keep the order of
// the cue grouping.
std::vector<SubtitleCue> build_subtitle_cues(const Json& segments);
// SubRip text ending with one line feed; "" when there is no cue.
QString build_srt(const Json& segments);
// WebVTT text ("WEBVTT" header, escaped cue text); "" when there is no cue.
QString build_webvtt(const Json& segments);

// Building blocks, exposed for their own tests.
// Seconds (number or numeric text) as whole milliseconds, half to even,
// never negative; 0 for anything unreadable or out of range.
qint64 _milliseconds(const Json& value);
// "HH:MM:SS" + separator + "mmm"; hours take more digits from 100 on.
QString _format_timestamp(qint64 milliseconds, const QString& separator);
// Greedy lines of at most 42 code points; a longer word stands alone.
QString _wrap_cue_text(const QString& text);

}  // namespace pv::subtitle_export
