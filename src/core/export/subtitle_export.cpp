/*
 * Turns transcript segments into SubRip and WebVTT text. Both builders start from
 * build_subtitle_cues, which has the segments regrouped, cleans each text to one line, converts
 * times to whole milliseconds and sorts by start. Wrapping and time formatting happen only when a
 * cue is written, so the cues themselves stay free of layout. The two outputs differ in the
 * fraction separator, the cue numbers, the header and the escaping, and share the same ending. No
 * state is kept between calls.
 */
#include "core/export/subtitle_export.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/common/text_utils.h"
#include "core/export/export_common.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"

namespace pv::subtitle_export {
namespace {

// SubRip writes the fraction of a second after a comma, WebVTT after a full stop.
constexpr char SRT_SEPARATOR[] = ",";
constexpr char VTT_SEPARATOR[] = ".";
constexpr char ARROW[] = " --> ";
constexpr char VTT_HEADER[] = "WEBVTT";

// One line with single spaces, trimmed, without the controls no reader
// copes with (white space among them still separates words). Both lie in
// the BMP, so UTF-16 units can be tested one by one.
QString _clean_cue_text(const Json& value) {
  const QString text = export_common::value_text(value);
  QString out;
  out.reserve(text.size());
  // A space is owed, not written, until the next kept character arrives, so none appears at either
  // end.
  bool in_run = false;
  for (const QChar c : text) {
    if (text_utils::is_trim_space(c.unicode())) {
      in_run = true;
      continue;
    }
    // Leaves in_run alone: a dropped control between two spaces still yields one space, and one
    // inside a word joins its halves.
    if (export_common::is_dropped_control(c.unicode())) continue;
    if (in_run && !out.isEmpty()) out += QLatin1Char(' ');
    in_run = false;
    out += c;
  }
  return out;
}

// A character outside the BMP takes two UTF-16 units, and its low surrogate is subtracted: a
// letter and one such character are 3 units but 2 code points.
qsizetype code_points(QStringView text) {
  qsizetype n = text.size();
  for (const QChar c : text) n -= c.isLowSurrogate() ? 1 : 0;
  return n;
}

// Expects a value that is not negative. Digits are collected last first and written out backwards;
// width is a minimum, so 7 at width 2 gives "07" and 123 stays "123".
void append_digits(QString& out, qint64 value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += QLatin1Char('0');
  while (n > 0) out += QLatin1Char(buf[--n]);
}

// The blank line between blocks is what separates cues in both formats.
QString finish(const QStringList& blocks) {
  return export_common::trim_end(blocks.join(QStringLiteral("\n\n"))) + QLatin1Char('\n');
}

}  // namespace

qint64 _milliseconds(const Json& value) {
  // Beyond this a double no longer converts to a 64-bit integer.
  constexpr double MAX_MS = 9.0e18;
  const std::optional<double> seconds = transcript_values::to_number(value);  // finite or none
  if (!seconds) return 0;
  // In the default rounding mode ties go to the even neighbour: 0.0625 s is 62.5 and gives 62,
  // 0.1875 s is 187.5 and gives 188.
  const double ms = std::nearbyint(*seconds * 1000.0);
  // The negated test also catches an infinity produced by the multiplication.
  if (!(ms < MAX_MS)) return 0;
  return std::max<qint64>(0, static_cast<qint64>(ms));
}

// Each field is the remainder of the next larger unit: 3661001 with a comma gives "01:01:01,001".
QString _format_timestamp(qint64 milliseconds, const QString& separator) {
  const qint64 total = std::max<qint64>(0, milliseconds);
  QString out;
  out.reserve(16);
  append_digits(out, total / 3600000, 2);
  out += QLatin1Char(':');
  append_digits(out, total % 3600000 / 60000, 2);
  out += QLatin1Char(':');
  append_digits(out, total % 60000 / 1000, 2);
  out += separator;
  append_digits(out, total % 1000, 3);
  return out;
}

QString _wrap_cue_text(const QString& text) {
  const auto width = qsizetype(word_timing::SUBTITLE_LINE_WIDTH);
  QStringList lines;
  QString line;
  qsizetype line_length = 0;
  for (const QStringView word : QStringView(text).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const qsizetype length = code_points(word);
    if (line.isEmpty()) {
      line = word.toString();
      line_length = length;
    } else if (line_length + 1 + length <= width) {
      line += QLatin1Char(' ');
      line += word;
      line_length += 1 + length;
    } else {
      lines << line;
      line = word.toString();
      line_length = length;
    }
  }
  if (!line.isEmpty()) lines << line;
  // Text without any word is returned unchanged.
  return lines.isEmpty() ? text : lines.join(QLatin1Char('\n'));
}

std::vector<SubtitleCue> build_subtitle_cues(const Json& segments) {
  const Json cues = word_timing::build_smart_subtitle_segments(segments);
  std::vector<SubtitleCue> out;
  if (!cues.is_array()) return out;
  out.reserve(cues.size());
  for (const Json& record : cues) {
    if (!record.is_object()) continue;
    QString text = _clean_cue_text(json::member(record, "text"));
    if (text.isEmpty()) continue;
    const qint64 start = _milliseconds(json::member(record, "start"));
    const auto end_it = record.find("end");
    // A missing end falls back to the start, while one that is present but unreadable becomes 0;
    // the next line raises both.
    const qint64 end = _milliseconds(end_it != record.end() ? *end_it : json::member(record, "start"));
    // Keeps every cue at least 1 ms long: start 2000 with end 1500 becomes 2000 to 2001.
    out.push_back({start, std::max(start + 1, end), std::move(text)});
  }
  // Compares rounded times, so starts of 1.0001 and 1.0002 s tie at 1000 and keep their order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  return out;
}

QString build_srt(const Json& segments) {
  const std::vector<SubtitleCue> cues = build_subtitle_cues(segments);
  if (cues.empty()) return {};
  QStringList blocks;
  blocks.reserve(qsizetype(cues.size()));
  const QString sep = QLatin1String(SRT_SEPARATOR);
  for (size_t i = 0; i < cues.size(); ++i) {
    const SubtitleCue& cue = cues[i];
    // Numbers follow the sorted order and run from 1 without gaps, as cues without text were
    // dropped earlier.
    blocks << QString::number(i + 1) + QLatin1Char('\n') + _format_timestamp(cue.start_ms, sep) + QLatin1String(ARROW) +
                  _format_timestamp(cue.end_ms, sep) + QLatin1Char('\n') + _wrap_cue_text(cue.text);
  }
  return finish(blocks);
}

QString build_webvtt(const Json& segments) {
  const std::vector<SubtitleCue> cues = build_subtitle_cues(segments);
  if (cues.empty()) return {};
  // As the first block, the header gets its required blank line from the join in finish.
  QStringList blocks{QLatin1String(VTT_HEADER)};
  blocks.reserve(qsizetype(cues.size()) + 1);
  const QString sep = QLatin1String(VTT_SEPARATOR);
  for (const SubtitleCue& cue : cues) {
    // Escaped after wrapping, so the line width counts the characters a viewer sees and not the
    // longer escaped forms.
    blocks << _format_timestamp(cue.start_ms, sep) + QLatin1String(ARROW) + _format_timestamp(cue.end_ms, sep) +
                  QLatin1Char('\n') + export_common::escape_markup(_wrap_cue_text(cue.text));
  }
  return finish(blocks);
}

}  // namespace pv::subtitle_export
