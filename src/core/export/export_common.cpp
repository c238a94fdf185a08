/*
 * Holds the text and time rules that the export writers share, as free functions without state.
 * The text helpers trim, escape and filter, and the time helpers first give a date-time a fixed
 * offset and then print it.
 */
#include "core/export/export_common.h"

#include <cstdlib>

#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"

namespace pv::export_common {

using text_utils::is_trim_space;

// Every white-space code point lies in the BMP and outside the surrogates,
// so trimming can look at UTF-16 units.
QString trim_end(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && is_trim_space(text.at(end - 1).unicode())) --end;
  // Returns the same string when nothing was cut, which shares its data instead of copying it.
  return end == text.size() ? text : text.left(end);
}

std::u32string_view trim_end(std::u32string_view text) {
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

// The loop looks for a character other than a dot before the last dot. Without any dot the index
// is -1 and the loop does not run; "..a" gives "" and "notes." gives ".".
QString file_extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  for (qsizetype i = 0; i < dot; ++i) {
    if (name.at(i) != QLatin1Char('.')) return name.mid(dot);
  }
  return {};
}

QString value_text(const Json& value) {
  if (transcript_values::is_blank(value)) return {};
  return QString::fromStdString(transcript_values::to_text(value));
}

QString escape_markup(QString text) {
  // Replacing the ampersand later would escape the entities themselves, turning "<" into
  // "&amp;lt;".
  return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
      .replace(QLatin1Char('<'), QLatin1String("&lt;"))
      .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

// Works on single UTF-16 units. Surrogates are not dropped, so characters beyond the BMP survive a
// filter that goes unit by unit.
bool is_dropped_control(char16_t c) {
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c >= 0x7F && c <= 0x9F) return c != 0x85;
  return c == 0xFFFE || c == 0xFFFF;
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

QString iso_seconds_with_offset(const QDateTime& value) {
  const QDate d = value.date();
  const QTime t = value.time();
  const int offset = value.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  // The sign is taken from the whole offset, not from the hours: -1800 seconds prints as "-00:30",
  // where the hours alone would be 0 and lose it.
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", d.year(), d.month(), d.day(), t.hour(),
                           t.minute(), t.second(), offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QDateTime with_zone(const QDateTime& value) {
  if (value.timeSpec() != Qt::LocalTime) return value;
  // Fixes the offset in the value itself, so a later conversion no longer depends on reading it as
  // local time.
  return value.toOffsetFromUtc(value.offsetFromUtc());
}

}  // namespace pv::export_common
