#include "core/export/subtitle_export.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/export/export_common.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"

namespace pv::subtitle_export {
namespace {

constexpr char SRT_SEPARATOR[] = ",";
constexpr char VTT_SEPARATOR[] = ".";
constexpr char ARROW[] = " --> ";
constexpr char VTT_HEADER[] = "WEBVTT";

// One line with single spaces, trimmed.
QString _clean_cue_text(const Json& value) {
  const std::u32string text = transcript_values::from_qstring(export_common::value_text(value));
  std::u32string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char32_t c : text) {
    if (transcript_values::is_space(c)) {
      in_run = true;
      continue;
    }
    if (in_run && !out.empty()) out += U' ';
    in_run = false;
    out += c;
  }
  return transcript_values::to_qstring(out);
}

const Json& member(const Json& object, const char* key) {
  static const Json NONE;
  const auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

QString escape_vtt(QString text) {
  return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
      .replace(QLatin1Char('<'), QLatin1String("&lt;"))
      .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

QString finish(const QStringList& blocks) {
  return export_common::trim_end(blocks.join(QStringLiteral("\n\n"))) + QLatin1Char('\n');
}

}  // namespace

qint64 _milliseconds(const Json& value) {
  // Beyond this a double no longer converts to a 64-bit integer.
  constexpr double MAX_MS = 9.0e18;
  if (export_common::value_text(value).isEmpty()) return 0;
  const std::optional<double> seconds = transcript_values::to_number(value);
  if (!seconds || !std::isfinite(*seconds)) return 0;
  const double ms = std::nearbyint(*seconds * 1000.0);
  if (!(ms < MAX_MS)) return 0;
  return std::max<qint64>(0, static_cast<qint64>(ms));
}

QString _format_timestamp(qint64 milliseconds, const QString& separator) {
  const qint64 total = std::max<qint64>(0, milliseconds);
  return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(total / 3600000),
                           static_cast<long long>(total % 3600000 / 60000),
                           static_cast<long long>(total % 60000 / 1000)) +
         separator + QString::asprintf("%03lld", static_cast<long long>(total % 1000));
}

QString _wrap_cue_text(const QString& text) {
  const std::u32string all = transcript_values::from_qstring(text);
  std::u32string out;
  std::u32string line;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(U' ', start);
    if (end == std::u32string::npos) end = all.size();
    const std::u32string_view word = std::u32string_view(all).substr(start, end - start);
    if (!word.empty()) {
      if (line.empty()) {
        line = word;
      } else if (line.size() + 1 + word.size() <= size_t(word_timing::SUBTITLE_LINE_WIDTH)) {
        line += U' ';
        line += word;
      } else {
        if (!out.empty()) out += U'\n';
        out += line;
        line = word;
      }
    }
    start = end + 1;
  }
  if (!line.empty()) {
    if (!out.empty()) out += U'\n';
    out += line;
  }
  return out.empty() ? text : transcript_values::to_qstring(out);
}

std::vector<SubtitleCue> build_subtitle_cues(const Json& segments) {
  const Json cues = word_timing::build_smart_subtitle_segments(segments);
  std::vector<SubtitleCue> out;
  if (!cues.is_array()) return out;
  out.reserve(cues.size());
  for (const Json& record : cues) {
    if (!record.is_object()) continue;
    QString text = _clean_cue_text(member(record, "text"));
    if (text.isEmpty()) continue;
    const qint64 start = _milliseconds(member(record, "start"));
    const auto end_it = record.find("end");
    const qint64 end = _milliseconds(end_it != record.end() ? *end_it : member(record, "start"));
    out.push_back({start, std::max(start + 1, end), std::move(text)});
  }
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
    blocks << QString::number(i + 1) + QLatin1Char('\n') + _format_timestamp(cue.start_ms, sep) +
                  QLatin1String(ARROW) + _format_timestamp(cue.end_ms, sep) + QLatin1Char('\n') +
                  _wrap_cue_text(cue.text);
  }
  return finish(blocks);
}

QString build_webvtt(const Json& segments) {
  const std::vector<SubtitleCue> cues = build_subtitle_cues(segments);
  if (cues.empty()) return {};
  QStringList blocks{QLatin1String(VTT_HEADER)};
  blocks.reserve(qsizetype(cues.size()) + 1);
  const QString sep = QLatin1String(VTT_SEPARATOR);
  for (const SubtitleCue& cue : cues) {
    blocks << _format_timestamp(cue.start_ms, sep) + QLatin1String(ARROW) + _format_timestamp(cue.end_ms, sep) +
                  QLatin1Char('\n') + escape_vtt(_wrap_cue_text(cue.text));
  }
  return finish(blocks);
}

}  // namespace pv::subtitle_export
