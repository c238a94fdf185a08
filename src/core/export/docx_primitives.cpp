// Run and paragraph primitives and the export time of the Word writers.
#include <QRegularExpression>
#include <cmath>

#include "core/export/docx_export.h"

namespace pv::docx_export {
namespace {

// Supplies the text, run and paragraph builders and the export time that the Word writers share.
// Text passes through _run_text, which unifies line ends and drops unwanted characters, and is
// then escaped inside _run; _paragraph joins finished runs without escaping them again. Attribute
// values are only put in quotes here, so colours and style ids must be free of markup characters.
QString attr(const QString& value) { return QLatin1Char('"') + value + QLatin1Char('"'); }

}  // namespace

QString _run_text(const QString& value) {
  QString out;
  out.reserve(value.size());
  const qsizetype n = value.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = value.at(i).unicode();
    // "\r\n" gives one line feed because the second unit is skipped, and a lone "\r" gives one
    // too. CR is handled first, since is_dropped_control would let it through.
    if (c == u'\r') {
      out += QLatin1Char('\n');
      if (i + 1 < n && value.at(i + 1) == QLatin1Char('\n')) ++i;
    } else if (!export_common::is_dropped_control(c)) {
      out += QChar(c);
    }
  }
  return out;
}

// Trimming comes last, so white space that stood behind a dropped control character at either end
// goes as well.
QString _clean_text(const QString& value) { return export_common::trim(_run_text(value)); }

QString _clean_text(const Json& value) { return _clean_text(export_common::value_text(value)); }

// Uses _run_text and not _clean_text, so blanks at the ends survive, such as the one after
// "Source:" or a time stamp; xml:space="preserve" makes Word keep them. The properties are
// appended in the order the WordprocessingML schema sets for w:rPr.
QString _run(const QString& text, const RunOptions& options) {
  QString props;
  if (options.bold) props += QStringLiteral("<w:b/>");
  if (!options.color.isEmpty()) props += QStringLiteral("<w:color w:val=") + attr(options.color) + QStringLiteral("/>");
  if (options.size != 0) {
    const QString size = attr(QString::number(options.size));
    props += QStringLiteral("<w:sz w:val=") + size + QStringLiteral("/><w:szCs w:val=") + size + QStringLiteral("/>");
  }
  const QString escaped = export_common::escape_markup(_run_text(text));
  QString out = QStringLiteral("<w:r>");
  if (!props.isEmpty()) out += QStringLiteral("<w:rPr>") + props + QStringLiteral("</w:rPr>");
  out += QStringLiteral("<w:t xml:space=\"preserve\">") + escaped + QStringLiteral("</w:t></w:r>");
  return out;
}

QString _paragraph(const QStringList& runs, const ParagraphOptions& options) {
  QString out = QStringLiteral("<w:p><w:pPr>");
  if (!options.style.isEmpty()) out += QStringLiteral("<w:pStyle w:val=") + attr(options.style) + QStringLiteral("/>");
  if (!options.rule_color.isEmpty()) {
    out += QStringLiteral("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"12\" w:space=\"4\" w:color=") +
           attr(options.rule_color) + QStringLiteral("/></w:pBdr>");
  }
  // The attribute needs a whole number that is not negative: 12.9 gives 12, while -5, NaN and
  // infinity give 0.
  const double after = std::isfinite(options.after) ? std::max(0.0, std::trunc(options.after)) : 0.0;
  out += QStringLiteral("<w:spacing w:after=") + attr(QString::number(static_cast<qint64>(after))) +
         QStringLiteral("/></w:pPr>");
  for (const QString& run : runs) out += run;
  out += QStringLiteral("</w:p>");
  return out;
}

// An invalid date-time, empty text and text that cannot be parsed all end at the current time, so
// the result is always usable.
QDateTime _exported_at(const ExportTime& value) {
  if (const auto* dt = std::get_if<QDateTime>(&value); dt && dt->isValid()) {
    return export_common::with_zone(*dt);
  }
  if (const auto* text = std::get_if<QString>(&value)) {
    QString iso = export_common::trim(*text);
    // ISO 8601 allows a blank in place of the "T".
    if (iso.size() > 10 && iso.at(10) == QLatin1Char(' ')) iso[10] = QLatin1Char('T');
    // Digits past the millisecond are cut, never rounded into the next second.
    static const QRegularExpression SUB_MILLISECONDS(QStringLiteral("(:\\d\\d[.,]\\d{3})\\d+"));
    // For example, "09:30:15.9996+02:00" becomes "09:30:15.999+02:00"; the offset stays, as only
    // the digits are matched.
    iso.replace(SUB_MILLISECONDS, QStringLiteral("\\1"));
    const QDateTime parsed = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!iso.isEmpty() && parsed.isValid()) return export_common::with_zone(parsed);
  }
  return export_common::with_zone(QDateTime::currentDateTime());
}

}  // namespace pv::docx_export
