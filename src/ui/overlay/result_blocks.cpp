#include "ui/overlay/result_blocks.h"

#include <QChar>
#include <QList>
#include <optional>

namespace pv::result_blocks {
namespace {

// Positions count code points, so the text is handled as UCS-4 throughout.
using Points = QList<uint>;

bool is_space(uint c) { return QChar::isSpace(c); }

bool is_sentence_mark(uint c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

bool is_closing_mark(uint c) {
  return c == U'"' || c == U'\'' || c == U'\u201d' || c == U'\u2019' || c == U'\u00bb' || c == U')' || c == U']';
}

bool is_clause_mark(uint c) { return c == U',' || c == U';' || c == U':'; }

// The look-ahead reads the whole paragraph, not the searched window, so a
// mark inside "3.5" that happens to end the window is no boundary.
bool followed_by_space_or_end(const Points& text, qsizetype pos) { return pos >= text.size() || is_space(text[pos]); }

// End of the mark run starting at i inside [i, limit) when it forms a match:
// marks, then as many closing marks as still leave a space or the end after.
std::optional<qsizetype> mark_match_end(const Points& text, qsizetype i, qsizetype limit, bool (*mark)(uint),
                                        bool with_closers, qsizetype* run_end) {
  qsizetype j = i;
  while (j < limit && mark(text[j])) ++j;
  *run_end = j;
  qsizetype k = j;
  if (with_closers)
    while (k < limit && is_closing_mark(text[k])) ++k;
  for (qsizetype end = k; end >= j; --end)
    if (followed_by_space_or_end(text, end)) return end;
  return std::nullopt;
}

// Ends of the non-overlapping matches in [from, to), left to right; stops at
// the first when first_only.
QList<qsizetype> find_mark_matches(const Points& text, qsizetype from, qsizetype to, bool (*mark)(uint),
                                   bool with_closers, bool first_only) {
  QList<qsizetype> ends;
  qsizetype i = from;
  while (i < to) {
    if (!mark(text[i])) {
      ++i;
      continue;
    }
    qsizetype run_end = i;
    const auto end = mark_match_end(text, i, to, mark, with_closers, &run_end);
    if (!end) {
      i = run_end;
      continue;
    }
    ends.append(*end);
    if (first_only) break;
    i = *end;
  }
  return ends;
}

QString from_points(const Points& text, qsizetype from, qsizetype to) {
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(text.constData()) + from, to - from);
}

int boundary(const Points& text, int start) {
  const int text_len = static_cast<int>(text.size());
  const int target = RESULT_BLOCK_TARGET;
  const int desired = std::min(text_len, start + target);

  const int before_start = start + static_cast<int>(target * 0.62);
  const auto before = find_mark_matches(text, before_start, desired, is_sentence_mark, true, false);
  const std::optional<int> before_boundary =
      before.isEmpty() ? std::nullopt : std::optional<int>(static_cast<int>(before.last()));

  const int after_limit = std::min(text_len, desired + RESULT_SENTENCE_LOOKAHEAD);
  const auto after = find_mark_matches(text, desired, after_limit, is_sentence_mark, true, true);
  const std::optional<int> after_boundary =
      after.isEmpty() ? std::nullopt : std::optional<int>(static_cast<int>(after.first()));

  if (before_boundary && (!after_boundary || desired - *before_boundary <= 45)) return *before_boundary;
  if (after_boundary) return *after_boundary;

  const int soft_limit = std::min(text_len, desired + 90);
  const auto soft = find_mark_matches(text, desired, soft_limit, is_clause_mark, false, true);
  if (!soft.isEmpty()) return static_cast<int>(soft.first());

  const int word_limit = std::min(text_len, desired + 80);
  for (int i = desired; i < word_limit; ++i)
    if (is_space(text[i])) return i;

  const int fallback_start = start + static_cast<int>(target * 0.72);
  for (int i = desired - 1; i >= fallback_start; --i)
    if (is_space(text[i])) return i;
  return desired;
}

// Every whitespace run (line breaks included) as one space, trimmed.
QString collapse_whitespace(const QString& text) {
  QString out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const uint c : text.toUcs4()) {
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.isEmpty()) out += QLatin1Char(' ');
    pending_space = false;
    out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
  }
  return out;
}

}  // namespace

int next_result_block_boundary(const QString& text, int start) { return boundary(text.toUcs4(), start); }

QStringList split_result_paragraph(const QString& paragraph) {
  const Points text = paragraph.toUcs4();
  const int text_len = static_cast<int>(text.size());
  if (text_len <= RESULT_BLOCK_TARGET) return {paragraph};
  QStringList blocks;
  int start = 0;
  while (start < text_len) {
    if (text_len - start <= RESULT_BLOCK_TARGET) {
      const QString tail = from_points(text, start, text_len).trimmed();
      if (!tail.isEmpty()) blocks.append(tail);
      break;
    }
    const int end = boundary(text, start);
    const QString block = from_points(text, start, end).trimmed();
    if (!block.isEmpty()) blocks.append(block);
    start = end;
    while (start < text_len && is_space(text[start])) ++start;
  }
  return blocks;
}

QString format_result_blocks(const QString& text) {
  // Horizontal runs become one space; line feeds stay for the paragraph split.
  QString normalized;
  normalized.reserve(text.size());
  bool in_run = false;
  for (const QChar c : text) {
    const bool horizontal = c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
                            c == QLatin1Char('\f') || c == QLatin1Char('\v');
    if (horizontal) {
      if (!in_run) normalized += QLatin1Char(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    normalized += c;
  }
  normalized = normalized.trimmed();
  if (normalized.isEmpty()) return {};

  // Paragraph breaks: a line feed, any whitespace, a line feed (greedy, so
  // the break runs to the last line feed of the whitespace run).
  const Points points = normalized.toUcs4();
  QStringList pieces;
  qsizetype piece_start = 0;
  for (qsizetype i = 0; i < points.size(); ++i) {
    if (points[i] != U'\n') continue;
    qsizetype j = i + 1;
    qsizetype last_feed = -1;
    while (j < points.size() && is_space(points[j])) {
      if (points[j] == U'\n') last_feed = j;
      ++j;
    }
    if (last_feed < 0) continue;
    pieces.append(from_points(points, piece_start, i));
    piece_start = last_feed + 1;
    i = last_feed;
  }
  pieces.append(from_points(points, piece_start, points.size()));

  QStringList blocks;
  for (const QString& piece : pieces) {
    const QString paragraph = collapse_whitespace(piece);
    if (!paragraph.isEmpty()) blocks += split_result_paragraph(paragraph);
  }
  return blocks.join(QStringLiteral("\n\n"));
}

}  // namespace pv::result_blocks
