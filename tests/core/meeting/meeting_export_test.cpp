#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimeZone>

#include "chart_test_support.h"
#include "core/common/error.h"
#include "core/meeting/export.h"
#include "support/export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace meeting_export;
using export_testing::run_program;

const Labels LABELS{{"meeting", "Réunion"},
                    {"exported", "Exporté le"},
                    {"overview", "Vue d'ensemble"},
                    {"charts", "Graphiques"},
                    {"decisions", "Décisions"},
                    {"actions", "Actions"},
                    {"questions", "Questions ouvertes"}};
const QString NBSP4 = QStringLiteral("\u00A0\u00A0\u00A0\u00A0");

Json full_summary() {
  return Json::parse(R"({
    "open_questions": ["Quel prestataire ?", "  "],
    "actions": [
      {"text": "Envoyer le budget", "owner": "Marie", "due": "vendredi"},
      {"text": "Envoyer le budget", "due": "vendredi"},
      {"text": "Envoyer le budget", "owner": "Marie"},
      {"text": " ", "owner": "Paul", "due": "lundi"},
      "pas une action"
    ],
    "decisions": ["Budget <validé> & signé"],
    "topics": [
      {"heading": "", "points": [{"text": "Ventes en hausse", "details": ["Nord +12 %", ""]}]},
      {"heading": "Vide", "points": [{"text": "", "details": ["détail perdu"]}]},
      {"heading": "Recrutement", "points": ["texte seul", {"text": "Deux postes", "details": []}]}
    ],
    "overview": "Point mensuel\r\nsur les ventes.",
    "title": "Comité de pilotage"
  })");
}

TEST(MeetingReport, SummaryListsInTheirOrder) {
  const auto sections = summary_lists(full_summary(), LABELS);
  const std::vector<Section> expected{
      {"Réunion", {"• Ventes en hausse", NBSP4 + "– Nord +12 %"}},
      {"Recrutement", {"• Deux postes"}},
      {"Décisions", {"• Budget <validé> & signé"}},
      {"Actions",
       {"• Marie — Envoyer le budget (vendredi)", "• Envoyer le budget (vendredi)", "• Marie — Envoyer le budget"}},
      {"Questions ouvertes", {"• Quel prestataire ?"}},
  };
  EXPECT_EQ(sections, expected);

  EXPECT_EQ(_title(full_summary(), LABELS), "Comité de pilotage");
  EXPECT_EQ(_title(Json::object(), LABELS), "Réunion");
  EXPECT_EQ(_title(Json{{"title", "  "}}, LABELS), "Réunion");
}

// A label is read only for a section that has lines; a needed one that is
// missing fails the export.
TEST(MeetingReport, MissingLabelFailsOnlyWhenNeeded) {
  const Json summary = Json::parse(R"({"title": "T", "decisions": ["Oui"]})");
  EXPECT_EQ(summary_lists(summary, {{"decisions", "Décisions"}}).size(), 1u);
  try {
    summary_lists(summary, {{"actions", "Actions"}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "missing_label");
    EXPECT_NE(std::string(e.what()).find("decisions"), std::string::npos);
  }
  EXPECT_THROW(build_meeting_docx(summary, {}, {{"decisions", "Décisions"}}), Error);  // "exported"
}

class MeetingReportFiles : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    chart_testing::pin_card_font();
  }
  // A report-coloured card written to name.
  QString card(const QString& name, const char* kind = "bar") {
    const QString file = path(name);
    chart_render::render(chart_testing::chart(kind, {{"Nord", 40}, {"Sud", 60}}, "%"), "Réunion", file,
                         chart_testing::badges(), false, true);
    return file;
  }
  QByteArray bytes(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // Pictures that pdfimages lists, their alpha masks left out.
  static int picture_count(const QString& pdf) {
    const auto listed = run_program("pdfimages", {"-list", pdf});
    if (!listed || listed->exit_code != 0) return -1;
    int n = 0;
    for (const QString& line : QString::fromUtf8(listed->output).split('\n'))
      if (line.simplified().section(' ', 2, 2) == "image") ++n;
    return n;
  }
  bool tools() const {
    for (const char* t : {"pdfinfo", "pdftotext", "pdfimages", "pdftoppm"})
      if (QStandardPaths::findExecutable(t).isEmpty()) return false;
    return true;
  }
};

TEST_F(MeetingReportFiles, PdfHtmlRegistersLoadableChartsOnly) {
  QTextDocument doc;
  const QStringList paths{card("a.png"), path("missing.png"), card("c.png", "pie")};
  const QDateTime at(QDate(2025, 3, 14), QTime(9, 5), QTimeZone::utc());
  const QString html = _report_html(full_summary(), paths, LABELS, at, doc);
  EXPECT_TRUE(html.contains(R"(<p><img src="chart1" width="620"></p><p><img src="chart3" width="620"></p>)"));
  EXPECT_FALSE(html.contains("chart2"));
  EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl("chart3")).isNull());
  EXPECT_EQ(html.count("Graphiques"), 1);
  EXPECT_TRUE(html.contains(R"(<p style="color:#7A7A7A;"><b>Exporté le :</b> 2025-03-14 09:05</p>)"));
  EXPECT_TRUE(html.contains("Vue d&#x27;ensemble"));
  EXPECT_TRUE(html.contains("<p>• Budget &lt;validé&gt; &amp; signé</p>"));

  QTextDocument none;
  const QString without = _report_html(full_summary(), {path("missing.png")}, LABELS, at, none);
  EXPECT_FALSE(without.contains("Graphiques"));
  EXPECT_FALSE(without.contains("<img"));

  // Nothing but a title: the heading, the rule and the export line.
  QTextDocument bare;
  const QString title_only = _report_html(Json{{"title", "Point <hebdo>"}}, {}, LABELS, at, bare);
  EXPECT_TRUE(title_only.startsWith(R"(<h1 style="color:#1A1A1A;font-size:20pt;">Point &lt;hebdo&gt;</h1><table)"));
  EXPECT_FALSE(title_only.contains("<h2"));
}

// Poppler reads the PDF: A4, the title, the texts with the detail indent,
// two of three pictures, every page renderable.
TEST_F(MeetingReportFiles, PdfReadsBackWithPoppler) {
  if (!tools()) GTEST_SKIP() << "poppler-utils is not installed";
  const QStringList paths{card("a.png"), path("missing.png"), card("c.png", "pie")};
  const QByteArray pdf = build_meeting_pdf(full_summary(), paths, LABELS, QStringLiteral("2025-03-14T09:05:00"));
  ASSERT_TRUE(pdf.startsWith("%PDF"));
  const QString file = write_file("report.pdf", pdf);

  const auto info = run_program("pdfinfo", {file});
  ASSERT_TRUE(info && info->exit_code == 0);
  const QString meta = QString::fromUtf8(info->output);
  EXPECT_TRUE(meta.contains("Title:           Comité de pilotage")) << meta.toStdString();
  EXPECT_TRUE(meta.contains("(A4)")) << meta.toStdString();

  const auto text = run_program("pdftotext", {"-layout", file, "-"});
  ASSERT_TRUE(text && text->exit_code == 0);
  const QString body = QString::fromUtf8(text->output);
  for (const char* expected :
       {"Comité de pilotage", "Exporté le : 2025-03-14 09:05", "Vue d'ensemble", "Graphiques", "Recrutement",
        "Budget <validé> & signé", "• Marie — Envoyer le budget (vendredi)", "Questions ouvertes"}) {
    EXPECT_TRUE(body.contains(QString::fromUtf8(expected))) << expected << "\n" << body.toStdString();
  }
  // The four no-break spaces keep the detail indented under its point.
  const QStringList lines = body.split('\n');
  const auto point = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.contains("Ventes en"); });
  const auto detail = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.contains("Nord +12"); });
  ASSERT_TRUE(point != lines.end() && detail != lines.end());
  EXPECT_GT(detail->indexOf(QStringLiteral("– Nord")), point->indexOf(QStringLiteral("• Ventes")));

  EXPECT_EQ(picture_count(file), 2);

  const auto pages = run_program("pdftoppm", {"-png", "-r", "30", file, path("page")});
  ASSERT_TRUE(pages && pages->exit_code == 0);
  const QString count = meta.section("Pages:", 1).section('\n', 0, 0).trimmed();
  EXPECT_EQ(QString::number(QDir(root()).entryList({"page*.png"}).size()), count);
}

TEST_F(MeetingReportFiles, DocxHoldsPicturesInOrder) {
  const QByteArray a = bytes(card("a.png")), b = bytes(card("b.png", "kpi"));
  const QByteArray docx =
      build_meeting_docx(full_summary(), {{"Ventes", a}, {"Budget", b}}, LABELS, QStringLiteral("2025-03-14T09:05:00"));
  QStringList names;
  for (const auto& e : export_testing::read_zip(docx)) names << e.name;
  EXPECT_EQ(names, (QStringList{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                "word/_rels/document.xml.rels", "word/styles.xml", "docProps/core.xml",
                                "docProps/app.xml", "word/media/chart1.png", "word/media/chart2.png"}));
  EXPECT_EQ(export_testing::zip_entry(docx, "word/media/chart2.png"), b);
  const QByteArray xml = export_testing::zip_entry(docx, "word/document.xml");
  EXPECT_TRUE(export_testing::well_formed(xml));
  EXPECT_TRUE(xml.endsWith(
      R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)"));
  EXPECT_TRUE(xml.contains(R"(r:embed="rIdImg2")"));

  const auto paragraphs = export_testing::read_paragraphs(xml);
  QStringList texts;
  for (const auto& p : paragraphs) texts << p.text();
  EXPECT_EQ(texts.mid(0, 6), (QStringList{"Comité de pilotage", "Exporté le: 2025-03-14 09:05", "Vue d'ensemble",
                                          "Point mensuel\nsur les ventes.", "Graphiques", ""}));
  EXPECT_TRUE(texts.contains("• Budget <validé> & signé"));
  EXPECT_TRUE(texts.contains(NBSP4 + "– Nord +12 %"));
  EXPECT_EQ(paragraphs[0].style, "Title");
  EXPECT_TRUE(paragraphs[1].runs[0].bold);
  EXPECT_EQ(paragraphs[1].runs[0].color, "7A7A7A");
  EXPECT_FALSE(paragraphs[1].runs[1].bold);
  EXPECT_EQ(paragraphs[2].style, "Heading1");
}

TEST_F(MeetingReportFiles, DocxWithoutChartsOrWithAJpeg) {
  const QByteArray bare = build_meeting_docx(Json{{"title", ""}}, {}, LABELS);
  QStringList names;
  for (const auto& e : export_testing::read_zip(bare)) names << e.name;
  EXPECT_EQ(names.size(), 7);
  const auto paragraphs = export_testing::read_paragraphs(export_testing::zip_entry(bare, "word/document.xml"));
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0].text(), "Réunion");
  EXPECT_TRUE(export_testing::zip_entry(bare, "docProps/core.xml").contains("<dc:title>Réunion</dc:title>"));

  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  QImage(16, 16, QImage::Format_RGB32).save(&buffer, "JPEG");
  try {
    build_meeting_docx(full_summary(), {{"Photo", jpeg}}, LABELS);
    ADD_FAILURE() << "a JPEG was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "chart image is not a PNG");
  }
}

// LibreOffice opens the report and the same texts reach its PDF.
TEST_F(MeetingReportFiles, LibreOfficeConvertsTheDocx) {
  const QString office = QStandardPaths::findExecutable("soffice");
  if (office.isEmpty() || !tools()) GTEST_SKIP() << "libreoffice or poppler-utils is not installed";
  const QByteArray docx = build_meeting_docx(full_summary(), {{"Ventes", bytes(card("a.png"))}}, LABELS,
                                             QStringLiteral("2025-03-14T09:05:00"));
  const QString file = write_file("out/report.docx", docx);
  // An outside ZIP reader sees the members in package order.
  const auto listed = run_program("python3", {"-c",
                                              "import sys, zipfile\n"
                                              "print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))",
                                              file});
  if (listed) {
    EXPECT_EQ(listed->output.trimmed(),
              "[Content_Types].xml _rels/.rels word/document.xml word/_rels/document.xml.rels word/styles.xml "
              "docProps/core.xml docProps/app.xml word/media/chart1.png");
  }
  const auto converted = run_program(office,
                                     {"-env:UserInstallation=file://" + path("lo-profile"), "--headless",
                                      "--convert-to", "pdf", "--outdir", path("out"), file},
                                     110000);
  ASSERT_TRUE(converted && converted->exit_code == 0);
  const auto text = run_program("pdftotext", {path("out/report.pdf"), "-"});
  ASSERT_TRUE(text && text->exit_code == 0);
  const QString body = QString::fromUtf8(text->output);
  for (const char* expected : {"Comité de pilotage", "Exporté le: 2025-03-14 09:05", "Graphiques", "Recrutement",
                               "Budget <validé> & signé", "Marie — Envoyer le budget (vendredi)", "– Nord +12 %"}) {
    EXPECT_TRUE(body.contains(QString::fromUtf8(expected))) << expected << "\n" << body.toStdString();
  }
  EXPECT_EQ(picture_count(path("out/report.pdf")), 1);
}

}  // namespace
}  // namespace pv
