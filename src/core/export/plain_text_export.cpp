// The plain-text ("txt") document and the text operations it shares with
// the timed text export.
#include "core/export/plain_text_export.h"

#include <string>
#include <string_view>

#include "core/common/text_utils.h"
#include "core/export/export_common.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/transcription_cleanup.h"

namespace pv::plain_text_export {
namespace {

using text_utils::is_trim_space;
using text_utils::is_word_char;

// Stands in when a caller's title trims to nothing, and is the fixed title of the plain document.
constexpr char DEFAULT_TITLE[] = "Transcript";
// Length from which a paragraph ending in "? ! …" is closed.
constexpr int EARLY_CLOSE_LENGTH = 150;

// The closers ends_sentence peels off before it looks for the final mark.
bool is_trailing_closer(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u00BB' || c == U')' || c == U']' || c == U'}';
}

// Marks that take no space before them.
bool is_closing_mark(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U'%':
    case U'\u2026':
    case U')':
    case U']':
    case U'}':
    case U'\u00BB':
      return true;
    default:
      return false;
  }
}

// Marks that take no space after them.
bool is_opening_mark(char32_t c) { return c == U'(' || c == U'[' || c == U'{' || c == U'\u00AB'; }

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Index of the first character at or after i that is not white space. It is i itself when no run
// starts there, and s.size() when the run reaches the end, so callers test the result before
// indexing.
size_t run_end(std::u32string_view s, size_t i) {
  while (i < s.size() && is_trim_space(s[i])) ++i;
  return i;
}

bool ends_sentence(std::u32string_view text) {
  text = export_common::trim_end(text);
  // Closers may be nested or spaced apart, so both are peeled in turns: from 'Done." )' go the
  // bracket, the space and the quote, which leaves the full stop. Text made only of closers ends
  // up empty and counts as no sentence end.
  while (!text.empty() && is_trailing_closer(text.back())) {
    text.remove_suffix(1);
    text = export_common::trim_end(text);
  }
  return !text.empty() && export_common::is_sentence_end(text.back());
}

std::u32string normalized(const QString& value) {
  // The cleanup runs before the runs are collapsed, so white space it leaves behind is folded too.
  const std::u32string cleaned =
      transcript_values::from_qstring(transcription_cleanup::clean_transcription_text(value));
  std::u32string out;
  out.reserve(cleaned.size());
  for (size_t i = 0; i < cleaned.size();) {
    if (is_trim_space(cleaned[i])) {
      out += U' ';
      i = run_end(cleaned, i);
    } else {
      out += cleaned[i++];
    }
  }
  return std::u32string(export_common::trim(out));
}

// Three passes, each working on the result of the one before. "( don ' t , ok )" becomes "( don '
// t, ok)", then "(don ' t, ok)", then "(don't, ok)".
std::u32string cleaned_spacing(const QString& value) {
  const std::u32string text = normalized(value);
  if (text.empty()) return {};

  std::u32string closed;  // runs before closing marks dropped
  closed.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (is_trim_space(text[i])) {
      const size_t end = run_end(text, i);
      if (end < text.size() && is_closing_mark(text[end])) {
        // Only the run is skipped here; the mark itself is copied on the next turn.
        i = end;
        continue;
      }
      closed.append(text, i, end - i);
      i = end;
    } else {
      closed += text[i++];
    }
  }

  std::u32string opened;  // runs after opening marks dropped
  opened.reserve(closed.size());
  for (size_t i = 0; i < closed.size();) {
    opened += closed[i];
    if (is_opening_mark(closed[i])) {
      // Jumping to the next non-space lets nested openers close up as well: "( ( a" gives "((a".
      i = run_end(closed, i + 1);
    } else {
      ++i;
    }
  }

  // word, run, apostrophe, optional run, word: the runs go. Matches do not
  // overlap, so the closing word character cannot open the next one.
  std::u32string out;
  out.reserve(opened.size());
  for (size_t i = 0; i < opened.size();) {
    if (is_word_char(opened[i])) {
      const size_t apostrophe = run_end(opened, i + 1);
      // The run before the apostrophe must not be empty: "don 't" is joined, while "don' t" stays
      // as it is.
      if (apostrophe > i + 1 && apostrophe < opened.size() && is_apostrophe(opened[apostrophe])) {
        const size_t word = run_end(opened, apostrophe + 1);
        if (word < opened.size() && is_word_char(opened[word])) {
          out += opened[i];
          out += opened[apostrophe];
          out += opened[word];
          // Resumes after the second word character, so "rock ' n ' roll" gives "rock'n ' roll":
          // the n is already used up.
          i = word + 1;
          continue;
        }
      }
    }
    out += opened[i++];
  }
  return std::u32string(export_common::trim(out));
}

std::u32string join(const std::vector<std::u32string>& parts) {
  std::u32string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += U' ';
    out += parts[i];
  }
  return out;
}

// Cleaned again because join puts a space between sentences, and that space may now stand before a
// closing mark. The result can therefore be shorter than the sum of its parts.
QString joined_paragraph(const std::vector<std::u32string>& sentences) {
  return clean_export_spacing(transcript_values::to_qstring(join(sentences)));
}

// Runs of white space never produce empty words, so wrap_export_block can count one space between
// neighbours.
std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  for (size_t i = 0; i < text.size();) {
    if (is_trim_space(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !is_trim_space(text[end])) ++end;
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

QString format_header_time(const QDateTime& when) { return when.toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

}  // namespace

QString normalize_export_text(const QString& value) { return transcript_values::to_qstring(normalized(value)); }

QString clean_export_spacing(const QString& value) { return transcript_values::to_qstring(cleaned_spacing(value)); }

// A mark counts only when white space follows it directly: "Costs 3.5 now. Fine" is cut once,
// after "now.". A sentence whose mark is followed by a closing quote is not cut there.
QStringList split_export_sentences(const QString& text) {
  const std::u32string norm = normalized(text);
  if (norm.empty()) return {};
  QStringList sentences;
  size_t start = 0;
  // Starts at 1 because the test looks back one character; normalized text has no leading space to
  // miss.
  for (size_t i = 1; i < norm.size(); ++i) {
    if (is_trim_space(norm[i]) && export_common::is_sentence_end(norm[i - 1])) {
      const auto piece = export_common::trim(std::u32string_view(norm).substr(start, i - start));
      if (!piece.empty()) sentences << transcript_values::to_qstring(piece);
      // The loop's ++i then steps over the first character of the next sentence. That character is
      // not white space, so no cut is lost, and it is still seen as norm[i - 1] on the next turn.
      start = i = run_end(norm, i);
    }
  }
  const auto last = export_common::trim(std::u32string_view(norm).substr(start));
  if (!last.empty()) sentences << transcript_values::to_qstring(last);
  if (sentences.isEmpty()) sentences << transcript_values::to_qstring(norm);
  return sentences;
}

QStringList build_export_paragraphs(const QStringList& sentences, int max_chars, int max_sentences) {
  QStringList paragraphs;
  std::vector<std::u32string> current;
  // Length of the sentences in current once joined, with one space between neighbours.
  qsizetype running = 0;
  for (const QString& sentence : sentences) {
    std::u32string cleaned = cleaned_spacing(sentence);
    if (cleaned.empty()) continue;
    const auto length = qsizetype(cleaned.size());
    const qsizetype projected = running + length + (current.empty() ? 0 : 1);
    // Tested only when the paragraph has content, so a single sentence longer than max_chars is
    // kept whole. With a limit of 340 and 300 used, a sentence of 39 fits (300 + 39 + 1) and one
    // of 40 opens a new paragraph.
    if (!current.empty() && (projected > max_chars || qsizetype(current.size()) >= max_sentences)) {
      // An overflowing sentence opens the next paragraph; it is not tested
      // for the early close.
      paragraphs << joined_paragraph(current);
      current.assign(1, std::move(cleaned));
      running = length;
      continue;
    }
    // Must be read before cleaned is moved from below. A full stop does not count, nor does a mark
    // hidden behind a closing quote.
    const bool may_close = cleaned.back() == U'?' || cleaned.back() == U'!' || cleaned.back() == U'\u2026';
    current.push_back(std::move(cleaned));
    running = projected;
    if (may_close) {
      const QString joined = joined_paragraph(current);
      // Measured on the respaced text, which may be shorter than running, and converted back so
      // that code points are counted, not UTF-16 units.
      if (transcript_values::from_qstring(joined).size() >= size_t(EARLY_CLOSE_LENGTH)) {
        paragraphs << joined;
        current.clear();
        running = 0;
      }
    }
  }
  if (!current.empty()) paragraphs << joined_paragraph(current);
  // Drops paragraphs that cleaned down to nothing; a null QString compares equal to an empty one.
  paragraphs.removeAll(QString());
  return paragraphs;
}

bool line_ends_sentence(const QString& text) { return ends_sentence(transcript_values::from_qstring(text)); }

QString wrap_export_block(const QString& text, int width, const QString& prefix) {
  const std::u32string trimmed(export_common::trim(transcript_values::from_qstring(text)));
  if (trimmed.empty()) return {};
  // Zero selects the default; other values below the minimum, negative ones included, are raised
  // to it, so 5 becomes 20.
  const int max_width = width == 0 ? DEFAULT_WRAP_WIDTH : std::max(width, MIN_WRAP_WIDTH);
  const std::u32string first_indent = transcript_values::from_qstring(prefix);
  // As many spaces as the prefix has code points, so continuation lines start under the text and
  // have the same limit as the first.
  const std::u32string next_indent(first_indent.size(), U' ');
  const std::vector<std::u32string> words = split_words(trimmed);

  std::vector<std::u32string> lines;
  std::vector<std::u32string> line;
  std::u32string indent = first_indent;
  auto limit = qsizetype(max_width) - qsizetype(indent.size());
  qsizetype length = 0;
  size_t pos = 0;
  auto emit_line = [&] { lines.push_back(indent + join(line)); };
  while (pos < words.size()) {
    const qsizetype projected = length + qsizetype(words[pos].size()) + (line.empty() ? 0 : 1);
    // An empty line takes its word whatever the length. Long words are thus never split, and the
    // loop advances even when the prefix uses up the whole limit.
    if (line.empty() || projected <= limit) {
      line.push_back(words[pos++]);
      length = projected;
      continue;
    }
    // Run on, within the allowance, when that ends the line at a sentence end.
    if (!ends_sentence(join(line))) {
      // The look-ahead works on a copy, so line stays as it was when no sentence end is reached.
      // With a limit of 110 and 108 used, "the end." brings the line to 117, within 134, and is
      // taken whole.
      std::vector<std::u32string> probe = line;
      qsizetype probe_length = length;
      for (size_t probe_pos = pos; probe_pos < words.size();) {
        probe_length += qsizetype(words[probe_pos].size()) + 1;
        if (probe_length > limit + OVERFLOW_ALLOWANCE) break;
        probe.push_back(words[probe_pos++]);
        if (ends_sentence(join(probe))) {
          line = std::move(probe);
          length = probe_length;
          // Moves past the words taken over, which would otherwise be repeated on the next line.
          pos = probe_pos;
          break;
        }
      }
    }
    // The lambda reads line and indent by reference, so it has to run before both are changed.
    emit_line();
    line.clear();
    length = 0;
    indent = next_indent;
    limit = qsizetype(max_width) - qsizetype(indent.size());
  }
  // Nothing is left over when the look-ahead took the last words, since that line was already
  // emitted.
  if (!line.empty()) emit_line();

  std::u32string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += U'\n';
    out += lines[i];
  }
  return transcript_values::to_qstring(out);
}

QString build_transcript_header(const QString& source_name, const QString& language_label, const QString& title,
                                const std::optional<QDateTime>& exported_at) {
  QString heading = export_common::trim(title);
  if (heading.isEmpty()) heading = QLatin1String(DEFAULT_TITLE);
  // The time is printed as given, without zone conversion; with no value, the current local time
  // is used.
  const QDateTime when = exported_at.value_or(QDateTime::currentDateTime());
  return heading + QStringLiteral("\nFile: ") + export_common::trim(source_name) + QStringLiteral("\nLanguage: ") +
         export_common::trim(language_label) + QStringLiteral("\nExported: ") + format_header_time(when);
}

// Text is cleaned, cut into sentences, regrouped into paragraphs, and each paragraph is wrapped
// without a prefix.
QString build_plain_transcript_export_body(const QString& text) {
  const QString cleaned = clean_export_spacing(text);
  QStringList wrapped;
  for (const QString& paragraph : build_export_paragraphs(split_export_sentences(cleaned))) {
    wrapped << wrap_export_block(paragraph);
  }
  if (!wrapped.isEmpty()) return wrapped.join(QStringLiteral("\n\n"));
  return wrap_export_block(cleaned);
}

QString build_plain_transcript_export(const QString& text, const QString& source_name, const QString& language_label,
                                      const std::optional<QDateTime>& exported_at) {
  const QString header =
      build_transcript_header(source_name, language_label, QLatin1String(DEFAULT_TITLE), exported_at);
  const QString body = build_plain_transcript_export_body(text);
  // Trimming first and then adding one line feed gives the same ending for an empty body: the
  // blank lines after the header go.
  return export_common::trim(header + QStringLiteral("\n\n") + body + QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace pv::plain_text_export
