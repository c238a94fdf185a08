#pragma once
// Word (.docx) writers: the transcript document, the package around a main
// document, inline PNG pictures, and the run and paragraph primitives that
// the meeting report builds its own document from. The XML is written as
// text: no white space between elements, attributes in a fixed order.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <utility>

#include "core/common/error.h"
#include "core/export/export_common.h"

namespace pv {
PV_DECLARE_ERROR(DocxImageError);
}

namespace pv::docx_export {

// Width of every inline picture in EMU (16 cm).
inline constexpr qint64 CHART_WIDTH_EMU = 5760000;
// Namespace declarations for the root of a main document holding pictures:
// w, r, wp, a and pic.
extern const char* const DRAWING_NAMESPACES;
extern const QByteArray PNG_SIGNATURE;

struct RunOptions {
  bool bold = false;
  QString color{};  // RRGGBB without "#"; empty: none
  int size = 0;     // half-points; 0: none
};

struct ParagraphOptions {
  QString style{};       // paragraph style id; empty: none
  double after = 120;    // space after in twentieths of a point
  QString rule_color{};  // colour of a bottom rule; empty: none
};

// Text with CR LF and CR turned into LF and the characters XML cannot carry
// removed, then trimmed. The Json form takes loose values (0, false, null
// give "").
QString _clean_text(const QString& value);
QString _clean_text(const Json& value);
// The same cleaning without the trimming.
QString _run_text(const QString& value);

// One <w:r> element.
QString _run(const QString& text, const RunOptions& options = {});
// One <w:p> element holding the given runs; its w:pPr always has w:spacing.
QString _paragraph(const QStringList& runs, const ParagraphOptions& options = {});

// The export time with a zone: a zoned date-time as given, a zone-less one
// read as local time, ISO 8601 text parsed (date alone means midnight),
// anything else or nothing the current local time.
QDateTime _exported_at(const ExportTime& value);

// The .docx bytes around a finished main document: seven parts plus
// word/media/chartN.png for each picture, Deflate, entries stamped now.
QByteArray _package_docx(const QString& document_xml, const QString& title, const QDateTime& export_time,
                         const QList<QByteArray>& images = {});
// (width, height) from a PNG header; throws DocxImageError when the data
// does not start with the PNG signature.
std::pair<quint32, quint32> _png_size(const QByteArray& data);
// The inline picture paragraph for picture index (from 1) of the package.
QString _image_paragraph(int index, const QByteArray& data, const QString& alt);

// Interface texts of the fixed words; keys "source", "exported",
// "transcription", "translation". Other keys are ignored.
using DocxLabels = QMap<QString, QString>;

// The transcript as a Word document: title, source and export lines, then
// the transcription and, for a translation, the translation section.
QByteArray build_transcript_docx(const ExportTranscript& transcript, const DocxLabels& labels = {});

}  // namespace pv::docx_export
