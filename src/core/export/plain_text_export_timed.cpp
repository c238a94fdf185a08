// The timed text ("txt_timed") document: the transcript cut into blocks
// along its recognition segments, each block led by its start time.
#include <cmath>
#include <string>

#include "core/export/export_common.h"
#include "core/export/plain_text_export.h"
#include "core/transcript/transcript_values.h"

namespace pv::plain_text_export {
namespace {

// A pause longer than this after a sentence end closes the block.
constexpr double BLOCK_PAUSE_SECONDS = 1.4;
constexpr size_t BLOCK_MAX_LENGTH = 280;
constexpr size_t BLOCK_SENTENCE_LENGTH = 160;

bool ends_with_mark(std::u32string_view text) { return !text.empty() && export_common::is_sentence_end(text.back()); }

// Missing, blank or non-numeric values give the fallback; NaN and the
// infinities stay as they are.
double read_time(const Json& value, double fallback) {
  if (export_common::value_text(value).isEmpty()) return fallback;
  return transcript_values::to_number(value).value_or(fallback);
}

}  // namespace

QString format_export_timestamp(double seconds) {
  constexpr double MAX_SECONDS = 9.0e15;
  const double whole = std::isfinite(seconds) ? std::clamp(std::trunc(seconds), 0.0, MAX_SECONDS) : 0.0;
  const auto total = static_cast<long long>(whole);
  const long long hours = total / 3600;
  const long long minutes = total % 3600 / 60;
  const long long secs = total % 60;
  if (hours > 0) return QString::asprintf("%02lld:%02lld:%02lld", hours, minutes, secs);
  return QString::asprintf("%02lld:%02lld", minutes, secs);
}

std::vector<TimedBlock> build_timed_export_blocks(const QString& text, const Json& segments) {
  if (!segments.is_array() || segments.empty()) return {};
  const std::u32string transcript = transcript_values::from_qstring(clean_export_spacing(text));
  const std::u32string_view all(transcript);

  std::vector<TimedBlock> blocks;
  size_t offset = 0;
  size_t block_offset = 0;
  // A block is open from its first segment until it is flushed; its start
  // and the end of its last segment are only read while it is open.
  bool block_open = false;
  double block_start = 0.0;
  double last_end = 0.0;
  auto flush = [&] {
    if (block_open) {
      blocks.push_back({block_start, transcript_values::to_qstring(
                                         export_common::trim(all.substr(block_offset, offset - block_offset)))});
    }
    block_offset = offset;
    block_open = false;
  };

  for (const Json& entry : segments) {
    if (!entry.is_object()) continue;
    const std::u32string segment =
        transcript_values::from_qstring(clean_export_spacing(export_common::value_text(json::member(entry, "text"))));
    if (segment.empty()) continue;
    if (offset < all.size() && all[offset] == U' ') ++offset;
    if (all.substr(offset, segment.size()) != segment) return {};

    const double start = read_time(json::member(entry, "start"), 0.0);
    const double raw_end = read_time(json::member(entry, "end"), start);
    const double end = raw_end > start ? raw_end : start;

    const auto pending = export_common::trim_end(all.substr(block_offset, offset - block_offset));
    if (block_open && start - last_end > BLOCK_PAUSE_SECONDS && ends_with_mark(pending)) flush();
    if (!block_open) {
      block_open = true;
      block_start = start;
    }
    offset += segment.size();
    last_end = end;

    const auto block = export_common::trim(all.substr(block_offset, offset - block_offset));
    if (block.size() >= BLOCK_MAX_LENGTH || (block.size() >= BLOCK_SENTENCE_LENGTH && ends_with_mark(block))) flush();
  }
  if (offset != all.size()) return {};
  flush();
  return blocks;
}

QString build_timed_transcript_export(const QString& text, const Json& segments, const QString& source_name,
                                      const QString& language_label, const std::optional<QDateTime>& exported_at) {
  const std::vector<TimedBlock> blocks = build_timed_export_blocks(text, segments);
  if (blocks.empty()) return {};
  QStringList lines{build_transcript_header(source_name, language_label, QStringLiteral("Transcript"), exported_at),
                    QString()};
  for (const TimedBlock& block : blocks) {
    lines << wrap_export_block(block.text, DEFAULT_WRAP_WIDTH,
                               QLatin1Char('[') + format_export_timestamp(block.start) + QStringLiteral("] "))
          << QString();
  }
  return export_common::trim_end(lines.join(QLatin1Char('\n'))) + QLatin1Char('\n');
}

}  // namespace pv::plain_text_export
