#pragma once
// Plain-text exports: the "txt" document (header, then the transcript cut
// into sentences, short paragraphs and lines of 110 columns) and the
// "txt_timed" document (blocks of segments, each led by its start time).
// Lengths count code points; lines end with a single line feed.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/common/json.h"

namespace pv::plain_text_export {

inline constexpr int DEFAULT_WRAP_WIDTH = 110;
inline constexpr int MIN_WRAP_WIDTH = 20;
// How far a line may run past its limit to end exactly at a sentence end.
inline constexpr int OVERFLOW_ALLOWANCE = 24;
inline constexpr int PARAGRAPH_MAX_CHARS = 340;
inline constexpr int PARAGRAPH_MAX_SENTENCES = 4;

// The text on one line with single spaces, trimmed, without the known
// hallucinated credit line.
QString normalize_export_text(const QString& value);
// Normalised text with the spaces before closing marks, after opening marks
// and around apostrophes inside words removed.
QString clean_export_spacing(const QString& value);
// Sentences cut after ". ! ? …" followed by white space.
QStringList split_export_sentences(const QString& text);
// Sentences grouped into paragraphs of at most max_sentences and about
// max_chars; a long question or exclamation closes its paragraph early.
QStringList build_export_paragraphs(const QStringList& sentences, int max_chars = PARAGRAPH_MAX_CHARS,
                                    int max_sentences = PARAGRAPH_MAX_SENTENCES);
// Lines of at most width columns (continuation lines indented under the
// prefix), joined by line feeds; a line runs up to 24 columns over only to
// end at a sentence end.
QString wrap_export_block(const QString& text, int width = DEFAULT_WRAP_WIDTH, const QString& prefix = {});
// Whether the text ends a sentence, closing quotes and brackets aside.
bool line_ends_sentence(const QString& text);
// Title, "File: ", "Language: " and "Exported: " lines, no final line feed.
QString build_transcript_header(const QString& source_name, const QString& language_label,
                                const QString& title = QStringLiteral("Transcript"),
                                const std::optional<QDateTime>& exported_at = std::nullopt);
// Wrapped paragraphs separated by one blank line.
QString build_plain_transcript_export_body(const QString& text);
// The whole "txt" document, ending with one line feed.
QString build_plain_transcript_export(const QString& text, const QString& source_name, const QString& language_label,
                                      const std::optional<QDateTime>& exported_at = std::nullopt);

// "mm:ss", or "hh:mm:ss" from one hour on; the fraction is dropped.
QString format_export_timestamp(double seconds);

struct TimedBlock {
  double start = 0.0;
  QString text;
};
// Blocks cut from the cleaned transcript along its segments; empty when the
// segments do not spell the whole text in order.
std::vector<TimedBlock> build_timed_export_blocks(const QString& text, const Json& segments);
// The whole "txt_timed" document, or "" when the transcript has no timed form.
QString build_timed_transcript_export(const QString& text, const Json& segments, const QString& source_name,
                                      const QString& language_label,
                                      const std::optional<QDateTime>& exported_at = std::nullopt);

}  // namespace pv::plain_text_export
