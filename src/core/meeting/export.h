#pragma once
// The meeting report: a meeting's summary and chart cards as a PDF or a Word
// document, returned as bytes for the caller to write. build_meeting_pdf
// uses Qt's rich-text and PDF objects (the UI thread calls it);
// build_meeting_docx and summary_lists touch no toolkit object.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/export/export_common.h"

class QTextDocument;

namespace pv::meeting_export {

inline const QStringList EXPORT_FORMATS{QStringLiteral("pdf"), QStringLiteral("docx")};
inline constexpr char INK[] = "1A1A1A";
inline constexpr char MUTED[] = "7A7A7A";
inline constexpr char ACCENT[] = "C56636";

// Display texts by key: meeting, exported, overview, charts, decisions,
// actions, questions. A key is read only when its text is needed.
using Labels = QMap<QString, QString>;

// (heading, lines) of the summary, topics first, then decisions, actions and
// open questions; a section without a line is left out.
using Section = std::pair<QString, QStringList>;
std::vector<Section> summary_lists(const Json& summary, const Labels& labels);

// The summary's clean title, or the "meeting" label.
QString _title(const Json& summary, const Labels& labels);

// The report's HTML; registers each loadable chart image with doc as
// "chart<n>", n counting every path from 1.
QString _report_html(const Json& summary, const QStringList& chart_images, const Labels& labels,
                     const QDateTime& export_time, QTextDocument& doc);

// A4 PDF of the report. Chart images that cannot be loaded are skipped.
QByteArray build_meeting_pdf(const Json& summary, const QStringList& chart_images, const Labels& labels,
                             const ExportTime& exported_at = {});

// One chart for the Word report: alternative text and PNG bytes.
using ChartImage = std::pair<QString, QByteArray>;
// The Word report; a chart that is not a PNG fails the whole export.
QByteArray build_meeting_docx(const Json& summary, const std::vector<ChartImage>& charts, const Labels& labels,
                              const ExportTime& exported_at = {});

}  // namespace pv::meeting_export
