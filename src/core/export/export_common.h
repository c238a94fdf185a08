#pragma once
// What every transcript export writer shares: the transcript they read, the
// export-time argument, and the text, number and time rules they agree on
// (lengths in code points, Python-style white space, half-even rounding).
#include <QDateTime>
#include <QString>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/json.h"
#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"

namespace pv {

// The export time a caller may give: nothing (now), a date-time (one with
// Qt::LocalTime has no zone and is read as local wall-clock time), or text.
using ExportTime = std::variant<std::monostate, QDateTime, QString>;

// One transcript as the export writers read it. For a translation, text,
// language and segments are the translation and the original_ fields hold
// the spoken-language side.
struct ExportTranscript {
  QString source_name{};
  QString text{};
  QString language{};
  Json segments{};  // normalised segments of text; null when absent
  QString original_text{};
  QString original_language{};
  Json original_segments{};  // null when absent
  bool translated = false;
  ExportTime exported_at{};
};

}  // namespace pv

namespace pv::export_common {

// Trims white space (text_utils::is_trim_space: no-break spaces count,
// zero-width space and U+FEFF do not) at both ends / at the end only.
inline QString trim(const QString& text) { return text_utils::trimmed(text); }
QString trim_end(const QString& text);
std::u32string_view trim_end(std::u32string_view text);
inline std::u32string_view trim(std::u32string_view text) { return transcript_values::trim(text); }

// The extension of a file name, dot included: from its last dot, unless
// only dots precede that dot ("notes.tar.gz" gives ".gz"; ".profile" and
// "transcript" give "").
QString file_extension(const QString& name);

// Text form of a loose value: null, "", 0, false and empty containers give "".
QString value_text(const Json& value);
// "&", "<" and ">" as entities (the ampersand first); quotes stay.
QString escape_markup(QString text);
// A character the writers leave out of text: C0 controls but tab, LF and CR,
// DEL and C1 controls but NEL, and the noncharacters U+FFFE and U+FFFF. XML
// forbids or discourages them; subtitle readers stop at a NUL or show a
// replacement mark.
bool is_dropped_control(char16_t c);
// Full stop, exclamation mark, question mark or horizontal ellipsis.
bool is_sentence_end(char32_t c);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" in the date-time's own offset, fraction cut.
QString iso_seconds_with_offset(const QDateTime& value);
// A date-time without a zone gets the local offset of that instant, clock
// reading unchanged; one with a zone (UTC, offset or time zone) is kept.
QDateTime with_zone(const QDateTime& value);

}  // namespace pv::export_common
