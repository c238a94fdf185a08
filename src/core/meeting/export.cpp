// Meeting report as PDF (HTML laid out by QTextDocument) and as DOCX.
#include "core/meeting/export.h"

#include <QBuffer>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <QUrl>

#include "core/common/error.h"
#include "core/export/docx_export.h"

namespace pv::meeting_export {
namespace {

using docx_export::_clean_text;

// Builds the meeting report in two formats from one summary. summary_lists turns the topics,
// decisions, actions and questions into headings with ready-made lines, and both builders walk
// that result, so the two formats share their sections and wording. The PDF path writes HTML and
// lets QTextDocument lay it out, while the DOCX path assembles WordprocessingML paragraphs and
// packages them with the images. Missing or mistyped summary fields read as empty, but a missing
// label throws as soon as its text is needed.
const QString BULLET = QStringLiteral("• ");
const QString DETAIL = QStringLiteral("\u00A0\u00A0\u00A0\u00A0– ");
const QString TIME_FORMAT = QStringLiteral("yyyy-MM-dd HH:mm");

const QString& label(const Labels& labels, const char* key) {
  const auto it = labels.constFind(QLatin1String(key));
  if (it == labels.constEnd()) throw Error("missing_label", std::string("export label missing: ") + key);
  return *it;
}

const Json& get(const Json& map, const char* key) {
  // A shared static null stands in for anything absent, so the returned reference stays valid and
  // lookups can be nested without checks.
  static const Json none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// Entries of a list field; anything else has none.
const Json& list(const Json& map, const char* key) {
  static const Json empty = Json::array();
  const Json& v = get(map, key);
  return v.is_array() ? v : empty;
}

// Ampersand, angle brackets and both quotation marks as character references.
QString escape(const QString& s) {
  QString out;
  out.reserve(s.size());
  // One pass over the source means that an ampersand added by a replacement is not escaped again.
  for (const QChar c : s) {
    switch (c.unicode()) {
      case u'&':
        out += QStringLiteral("&amp;");
        break;
      case u'<':
        out += QStringLiteral("&lt;");
        break;
      case u'>':
        out += QStringLiteral("&gt;");
        break;
      case u'"':
        out += QStringLiteral("&quot;");
        break;
      case u'\'':
        out += QStringLiteral("&#x27;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes plain text and escapes it here, so callers must not pass text that is already escaped.
QString heading_html(const QString& t) {
  return QStringLiteral("<h2 style=\"color:#") + INK + QStringLiteral(";font-size:14pt;margin-top:14px;\">") +
         escape(t) + QStringLiteral("</h2>");
}

}  // namespace

std::vector<Section> summary_lists(const Json& summary, const Labels& labels) {
  std::vector<Section> sections;
  for (const Json& topic : list(summary, "topics")) {
    QStringList lines;
    for (const Json& point : list(topic, "points")) {
      if (!point.is_object()) continue;
      const QString text = _clean_text(get(point, "text"));
      // A point without text takes its details with it, since they would otherwise hang under the
      // previous point.
      if (text.isEmpty()) continue;
      lines << BULLET + text;
      for (const Json& detail : list(point, "details")) {
        const QString d = _clean_text(detail);
        if (!d.isEmpty()) lines << DETAIL + d;
      }
    }
    // Skipped before the heading is looked at, so an empty topic does not need the "meeting" label
    // either.
    if (lines.isEmpty()) continue;
    QString heading = _clean_text(get(topic, "heading"));
    if (heading.isEmpty()) heading = label(labels, "meeting");
    sections.emplace_back(heading, lines);
  }

  QStringList actions;
  for (const Json& action : list(summary, "actions")) {
    if (!action.is_object()) continue;
    const QString text = _clean_text(get(action, "text"));
    if (text.isEmpty()) continue;
    const QString owner = _clean_text(get(action, "owner"));
    const QString due = _clean_text(get(action, "due"));
    // Owner and due date are optional: "Finance — Send the budget (Friday)" with both, "Send the
    // budget" with neither.
    QString line = owner.isEmpty() ? text : owner + QStringLiteral(" — ") + text;
    if (!due.isEmpty()) line += QStringLiteral(" (") + due + QLatin1Char(')');
    actions << line;
  }

  // Blank entries are dropped before the label is looked up, so a section that stays empty neither
  // appears nor requires its label.
  const auto add = [&](const char* key, const QStringList& entries) {
    QStringList lines;
    for (const QString& e : entries) {
      const QString t = _clean_text(e);
      if (!t.isEmpty()) lines << BULLET + t;
    }
    if (!lines.isEmpty()) sections.emplace_back(label(labels, key), lines);
  };
  const auto texts = [&](const char* key) {
    QStringList out;
    for (const Json& e : list(summary, key)) out << _clean_text(e);
    return out;
  };
  // These calls fix the order of the sections in both formats. The questions label goes with the
  // summary's "open_questions" field.
  add("decisions", texts("decisions"));
  add("actions", actions);
  add("questions", texts("open_questions"));
  return sections;
}

QString _title(const Json& summary, const Labels& labels) {
  const QString title = _clean_text(get(summary, "title"));
  return title.isEmpty() ? label(labels, "meeting") : title;
}

QString _report_html(const Json& summary, const QStringList& chart_images, const Labels& labels,
                     const QDateTime& export_time, QTextDocument& doc) {
  QStringList html;
  html << QStringLiteral("<h1 style=\"color:#") + INK + QStringLiteral(";font-size:20pt;\">") +
              escape(_title(summary, labels)) + QStringLiteral("</h1>");
  html << QStringLiteral("<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\"><tr><td style=\"background:#") +
              ACCENT + QStringLiteral(";height:3px;font-size:1px;\">&nbsp;</td></tr></table>");
  // The formatted time goes in unescaped because TIME_FORMAT yields only digits, hyphens, a colon
  // and a space.
  html << QStringLiteral("<p style=\"color:#") + MUTED + QStringLiteral(";\"><b>") + escape(label(labels, "exported")) +
              QStringLiteral(" :</b> ") + export_time.toString(TIME_FORMAT) + QStringLiteral("</p>");
  const QString overview = _clean_text(get(summary, "overview"));
  if (!overview.isEmpty()) {
    html << heading_html(label(labels, "overview"))
         << QStringLiteral("<p>") + escape(overview) + QStringLiteral("</p>");
  }

  // Collected apart from html so that the charts heading is written only if at least one image
  // could be loaded.
  QStringList images;
  for (qsizetype i = 0; i < chart_images.size(); ++i) {
    const QImage image(chart_images[i]);
    if (image.isNull()) continue;
    // The number follows the position in the list, so when the second of three files cannot be
    // read the names are chart1 and chart3.
    const QString name = QStringLiteral("chart%1").arg(i + 1);
    // The img tag finds the picture through this name, so doc must be the same document that later
    // receives the HTML.
    doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    images << QStringLiteral("<p><img src=\"") + name + QStringLiteral("\" width=\"620\"></p>");
  }
  if (!images.isEmpty()) html << heading_html(label(labels, "charts")) << images;

  for (const auto& [heading, lines] : summary_lists(summary, labels)) {
    html << heading_html(heading);
    for (const QString& line : lines) html << QStringLiteral("<p>") + escape(line) + QStringLiteral("</p>");
  }
  return html.join(QString());
}

QByteArray build_meeting_pdf(const Json& summary, const QStringList& chart_images, const Labels& labels,
                             const ExportTime& exported_at) {
  const QString title = _title(summary, labels);
  QTextDocument doc;
  QFont base(QStringLiteral("Segoe UI"));
  base.setPointSizeF(10);
  doc.setDefaultFont(base);
  // The HTML argument is evaluated before setHtml runs, so the images are already registered with
  // doc when it parses the tags that refer to them.
  doc.setHtml(_report_html(summary, chart_images, labels, docx_export::_exported_at(exported_at), doc));

  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    // The inner block destroys the writer before the buffer is closed, so that its last output
    // still reaches bytes.
    QPdfWriter writer(&buffer);
    writer.setTitle(title);
    writer.setResolution(96);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // The writer adds no margin of its own because print puts 2 cm around a document without a
    // page size. At 96 dpi an A4 page is about 794 px wide, which leaves some 642 px for the 620
    // px images.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    doc.print(&writer);
  }
  buffer.close();
  return bytes;
}

QByteArray build_meeting_docx(const Json& summary, const std::vector<ChartImage>& charts, const Labels& labels,
                              const ExportTime& exported_at) {
  using docx_export::_paragraph;
  using docx_export::_run;
  const QDateTime export_time = docx_export::_exported_at(exported_at);
  const QString title = _title(summary, labels);
  // Gives the section headings one look; the "Heading1" style also marks them as headings for
  // Word, not just as bold text.
  const auto heading = [](const QString& t) {
    return _paragraph({_run(t, {.bold = true, .color = INK, .size = 26})}, {.style = "Heading1", .after = 140});
  };

  QStringList body;
  body << _paragraph({_run(title, {.bold = true, .color = INK, .size = 34})},
                     {.style = "Title", .after = 160, .rule_color = ACCENT});
  body << _paragraph({_run(label(labels, "exported") + QStringLiteral(": "), {.bold = true, .color = MUTED}),
                      _run(export_time.toString(TIME_FORMAT))},
                     {.after = 220});
  const QString overview = _clean_text(get(summary, "overview"));
  if (!overview.isEmpty()) body << heading(label(labels, "overview")) << _paragraph({_run(overview)});
  QList<QByteArray> images;
  if (!charts.empty()) {
    body << heading(label(labels, "charts"));
    // Numbers start at 1 and advance together with images, so image paragraph n belongs to entry n
    // - 1 of the list handed to _package_docx. Leaving out one of the two steps would pair
    // paragraphs with the wrong pictures.
    int index = 1;
    for (const auto& [alt, png] : charts) {
      body << docx_export::_image_paragraph(index++, png, alt);
      images << png;
    }
  }
  for (const auto& [text, lines] : summary_lists(summary, labels)) {
    body << heading(text);
    for (const QString& line : lines) body << _paragraph({_run(line)}, {.after = 80});
  }

  // The section properties must be the last child of the body. Sizes are in twentieths of a point:
  // 11906 by 16838 is A4 upright, and 1134 is a margin of 2 cm, leaving 17 cm for text.
  const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") +
                      QLatin1String(docx_export::DRAWING_NAMESPACES) + QStringLiteral("><w:body>") +
                      body.join(QString()) +
                      QStringLiteral(
                          "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
                          "w:bottom=\"1134\" w:left=\"1134\" w:header=\"708\" w:footer=\"708\" "
                          "w:gutter=\"0\"/></w:sectPr></w:body></w:document>");
  return docx_export::_package_docx(xml, title, export_time, images);
}

}  // namespace pv::meeting_export
