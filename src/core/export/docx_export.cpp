// The Word transcript document.
#include "core/export/docx_export.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"

namespace pv::docx_export {
namespace {

// Builds the main document of a Word transcript and hands it to _package_docx.
// build_transcript_docx settles the title, source name, labels and export time, and _document_xml
// turns them into header lines followed by one section, or two for a translation. The body of a
// section comes from _body_paragraphs, which prefers time-stamped segments and falls back to plain
// text cut at blank lines. Title, labels and body text are cleaned before they are tested for
// being empty, so white space alone counts as missing.
constexpr char DEFAULT_TITLE[] = "Parlovance";
constexpr char DEFAULT_SOURCE[] = "transcription";
constexpr char TITLE_COLOR[] = "4A2A1F";
constexpr char LABEL_COLOR[] = "76513F";
// Both separators hold a character outside ASCII, so they are decoded with QString::fromUtf8 where
// they are used; a Latin-1 reading would split that character into several.
constexpr char LANGUAGE_SEPARATOR[] = " \u00B7 ";
constexpr char TIME_SEPARATOR[] = " \u2013 ";

// One usable segment. _ordered_segments fills it so that text is not empty and end does not lie
// before start.
struct OrderedSegment {
  double start = 0.0;
  double end = 0.0;
  QString text;
};

// The input for one heading and its body. segments borrows from the ExportTranscript being
// written, so a Section must not outlive it; text matters only when the segments yield no usable
// entry.
struct Section {
  QString label;
  QString language;
  QString text;
  const Json* segments = nullptr;
};

// Seconds, never negative; the fallback when the value is not a finite number.
// "HH:MM:SS", with ".mmm" only when the milliseconds are not zero.
QString _timestamp(double seconds) {
  // Just below the largest qint64 (about 9.22e18), so the cast after the clamp cannot overflow.
  constexpr double MAX_MS = 9.0e18;
  // Rounding to whole milliseconds comes before the split into fields, so a carry reaches the
  // minutes: 59.9996 gives 60000 ms and "00:01:00", not a seconds field of 60. 3661.5 gives
  // 3661500 ms and "01:01:01.500".
  const double rounded = std::clamp(std::nearbyint(seconds * 1000.0), 0.0, MAX_MS);
  const auto total = static_cast<qint64>(rounded);
  const qint64 hours = total / 3600000;
  const qint64 minutes = total % 3600000 / 60000;
  const qint64 secs = total % 60000 / 1000;
  const qint64 millis = total % 1000;
  QString out = QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(hours),
                                  static_cast<long long>(minutes), static_cast<long long>(secs));
  if (millis != 0) out += QString::asprintf(".%03lld", static_cast<long long>(millis));
  return out;
}

// Returns an empty list for a null pointer, a value that is not an array, or an array without
// usable entries; _body_paragraphs takes that as the sign to use the plain text.
std::vector<OrderedSegment> _ordered_segments(const Json* segments) {
  std::vector<OrderedSegment> out;
  if (segments == nullptr || !segments->is_array()) return out;
  out.reserve(segments->size());
  for (const Json& entry : *segments) {
    if (!entry.is_object()) continue;
    const auto text_it = entry.find("text");
    QString text = text_it == entry.end() ? QString() : _clean_text(*text_it);
    if (text.isEmpty()) continue;
    const auto start_it = entry.find("start");
    const double start = start_it == entry.end() ? 0.0 : loose_value::seconds_reading(*start_it);
    const auto end_it = entry.find("end");
    // An end that cannot be read is the start.
    const double end =
        end_it == entry.end() || !transcript_values::to_number(*end_it) ? start : loose_value::seconds_reading(*end_it);
    // An end before the start is raised to the start, so a printed range never runs backwards:
    // start 5, end 3 becomes 5 to 5.
    out.push_back({start, std::max(start, end), std::move(text)});
  }
  // The stable sort keeps segments with equal starts in their input order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

// Cuts text at blank lines: a line feed, any white space, a line feed, taken
// as long as possible. White space around the break stays with the blocks.
QStringList split_blocks(const QString& text) {
  QStringList blocks;
  qsizetype block_start = 0;
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n) {
    if (text.at(i) != QLatin1Char('\n')) {
      ++i;
      continue;
    }
    // last_feed remembers the last line feed in the white space after i. In "a\n \n\nb" the scan
    // from index 1 moves it to 4, giving the blocks "a" and "b"; in "a\n\n  b" it stops at 2, so
    // the second block keeps its two leading blanks.
    qsizetype last_feed = i;
    qsizetype j = i + 1;
    for (; j < n && text_utils::is_trim_space(text.at(j).unicode()); ++j) {
      if (text.at(j) == QLatin1Char('\n')) last_feed = j;
    }
    // A single line feed is no break. The scan has passed over the white space behind it and found
    // no other feed there, so the search can go on at j without missing one.
    if (last_feed == i) {
      i = j;
      continue;
    }
    blocks << text.mid(block_start, i - block_start);
    block_start = i = last_feed + 1;
  }
  blocks << text.mid(block_start);
  return blocks;
}

QStringList _body_paragraphs(const QString& text, const Json* segments) {
  QStringList paragraphs;
  // Segments win over text as soon as one of them is usable; the two are never mixed.
  const std::vector<OrderedSegment> ordered = _ordered_segments(segments);
  if (!ordered.empty()) {
    for (const OrderedSegment& seg : ordered) {
      const QString stamp = QLatin1Char('[') + _timestamp(seg.start) + QString::fromUtf8(TIME_SEPARATOR) +
                            _timestamp(seg.end) + QStringLiteral("] ");
      paragraphs << _paragraph({_run(stamp, {.bold = true, .color = LABEL_COLOR}), _run(seg.text)}, {.after = 160});
    }
    return paragraphs;
  }
  // Cleaning first turns CR LF into LF, without which split_blocks would not see a blank line as
  // two feeds. Empty text still comes back as one empty block, which the check below drops.
  for (const QString& block : split_blocks(_clean_text(text))) {
    if (_clean_text(block).isEmpty()) continue;
    paragraphs << _paragraph({_run(block)}, {.after = 180});
  }
  return paragraphs;
}

// Looks only at the array, not at its entries: an array whose segments all lack text still counts
// here, and _body_paragraphs then falls back to the section's text.
bool has_segments(const Json& segments) { return segments.is_array() && !segments.empty(); }

QString _document_xml(const QString& title, const QString& source_name, const ExportTranscript& t,
                      const DocxLabels& labels, const QDateTime& export_time) {
  QString body;
  body += _paragraph({_run(title, {.bold = true, .color = TITLE_COLOR, .size = 34})}, {.style = "Title", .after = 160});
  body += _paragraph({_run(labels.value("source") + ": ", {.bold = true, .color = LABEL_COLOR}), _run(source_name)},
                     {.after = 40});
  body += _paragraph({_run(labels.value("exported") + ": ", {.bold = true, .color = LABEL_COLOR}),
                      _run(export_time.toString(QStringLiteral("yyyy-MM-dd HH:mm")))},
                     {.after = 220});

  std::vector<Section> sections;
  if (!t.translated) {
    sections.push_back({labels.value("transcription"), t.language, t.text, &t.segments});
  } else {
    // The spoken-language side falls back to the translation part by part,
    // but its original text is never replaced by translated segments.
    const bool has_original_text = !_clean_text(t.original_text).isEmpty();
    const Json* original_segments = &t.original_segments;
    // Translated segments stand in only when the spoken-language side has neither segments nor
    // text. With original text but no segments, the pointer stays on the empty original and the
    // text is printed without time stamps.
    if (!has_segments(t.original_segments) && !has_original_text) original_segments = &t.segments;
    sections.push_back({labels.value("transcription"), t.original_language.isEmpty() ? t.language : t.original_language,
                        has_original_text ? t.original_text : t.text, original_segments});
    sections.push_back({labels.value("translation"), t.language, t.text, &t.segments});
  }

  bool any_body = false;
  for (const Section& section : sections) {
    QString heading = section.label;
    if (!section.language.isEmpty()) {
      heading += QString::fromUtf8(LANGUAGE_SEPARATOR) + export_common::trim(section.language).toUpper();
    }
    body += _paragraph({_run(heading, {.bold = true, .color = TITLE_COLOR, .size = 26})},
                       {.style = "Heading1", .after = 140});
    const QStringList paragraphs = _body_paragraphs(section.text, section.segments);
    any_body = any_body || !paragraphs.isEmpty();
    for (const QString& p : paragraphs) body += p;
  }
  // Keeps an empty paragraph after the headings when no section produced a body.
  if (!any_body) body += _paragraph({_run(QString())}, {.after = 120});

  // Only the w prefix is declared here, so this body cannot hold the output of _image_paragraph.
  // w:sectPr has to be the last child of w:body; its sizes are in twentieths of a point, which
  // makes the page A4 with margins of 2 cm.
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>") +
         body +
         QStringLiteral(
             "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
             "<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" "
             "w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>");
}

// The file name of a path with "/" or "\" separators, a drive such as "C:"
// dropped; empty for a path ending in a separator.
QString display_name(const QString& path) {
  // "C:\rec\talk.wav" becomes "/rec/talk.wav" and then "talk.wav". Without a separator lastIndexOf
  // gives -1, so mid starts at 0 and keeps the whole name.
  QString name = path;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (name.size() >= 2 && name.at(1) == QLatin1Char(':')) name.remove(0, 2);
  return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

QByteArray build_transcript_docx(const ExportTranscript& transcript, const DocxLabels& labels) {
  QString clean_source = _clean_text(transcript.source_name);
  if (clean_source.isEmpty()) clean_source = QLatin1String(DEFAULT_SOURCE);
  const QString name = display_name(clean_source);
  // The extension is a suffix of name, so cutting its length leaves the stem: "talk.wav" gives
  // "talk". A path ending in a separator has an empty name and gets the default title, while the
  // source line shows the whole path.
  QString title = _clean_text(name.chopped(export_common::file_extension(name).size()));
  if (title.isEmpty()) title = QLatin1String(DEFAULT_TITLE);

  DocxLabels document_labels{{"source", "Source"},
                             {"exported", "Exported"},
                             {"transcription", "Transcription"},
                             {"translation", "Translation"}};
  // Only the four known keys are taken over, and a blank value leaves the English word in place,
  // so _document_xml finds a non-empty label for each key it asks for.
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!document_labels.contains(it.key())) continue;
    const QString value = _clean_text(it.value());
    if (!value.isEmpty()) document_labels[it.key()] = value;
  }

  // Resolved once, so that the "exported" line and the package properties describe the same
  // instant even when the current time is used.
  const QDateTime export_time = _exported_at(transcript.exported_at);
  const QString xml =
      _document_xml(title, name.isEmpty() ? clean_source : name, transcript, document_labels, export_time);
  return _package_docx(xml, title, export_time);
}

}  // namespace pv::docx_export
