/*
 * Checks the Word export from its smallest pieces up to a finished file. The first tests compare
 * the XML strings of single runs, paragraphs, dates and picture paragraphs; the package tests then
 * unzip the archive and check its parts against each other. Transcript tests go through build(),
 * which exports a transcript, takes word/document.xml out of the ZIP and parses it into
 * paragraphs, so they can compare visible text and formatting. The last test hands a file to
 * LibreOffice and looks for the text in the resulting PDF. Tests that depend on local time hold a
 * ScopedTimeZone while they run.
 */
#include "core/export/docx_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimeZone>
#include <ctime>

#include "core/export/transcript_export.h"
#include "support/export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace docx_export;
using export_testing::Paragraph;
using export_testing::read_paragraphs;
using export_testing::read_zip;
using export_testing::zip_entry;

const QString W_NS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");

// Sets TZ for one test and restores it, so local-time conversions see it.
class ScopedTimeZone {
 public:
  // tzset() has to follow the change of TZ, because the C library keeps the zone it parsed earlier
  // until it is told to read the variable again.
  explicit ScopedTimeZone(const QString& tz) {
    _env.emplace().set("TZ", tz);
    ::tzset();
  }
  // The variable is put back by hand before tzset(). Left to the member's own destructor, that
  // would happen after this body, and the C library would keep the test's zone.
  ~ScopedTimeZone() {
    _env.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end the override early, at a chosen point.
  std::optional<testing::ScopedEnv> _env;
};

// Builds the first 24 bytes of a PNG: the signature, the length and name of the IHDR chunk, then
// width and height. No pixel data follows, so this suits code that reads the size and nothing
// more.
QByteArray png_header(quint32 width, quint32 height) {
  QByteArray data = PNG_SIGNATURE;
  // The explicit length of 8 is needed because the literal starts with NUL bytes, which would
  // otherwise end it at once.
  data += QByteArray("\0\0\0\x0dIHDR", 8);
  for (quint32 v : {width, height}) {
    // PNG integers are big-endian, so the highest byte goes first: 1000 becomes 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) data += char((v >> shift) & 0xFF);
  }
  return data;
}

// Both cleaners turn CRLF and a lone CR into LF and drop controls such as U+0007 and U+0090, yet
// keep tabs. _clean_text also trims the ends, where U+0085 and U+00A0 count as white space;
// _run_text leaves them in place. Null, 0 and false all give empty text, while 42 gives "42".
TEST(DocxPrimitivesTest, CleanersDropXmlControlsAndOnlyCleanTextTrims) {
  struct Case {
    Json value;
    QString clean;
    QString run;
  };
  const Case cases[] = {
      {Json(), "", ""},
      {Json(0), "", ""},
      {Json(false), "", ""},
      {Json(42), "42", "42"},
      {Json(" \t\r\n \r"), "", " \t\n \n"},
      {Json("a\r\nb\rc"), "a\nb\nc", "a\nb\nc"},
      {Json("\u0085\u00A0x\u0007\u001B\u0090\ty\u0085\u00A0"), "x\ty", "\u0085\u00A0x\ty\u0085\u00A0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_clean_text(c.value), c.clean);
    EXPECT_EQ(_run_text(export_common::value_text(c.value)), c.run);
  }
}

// The expected strings fix the order of the run properties, since the WordprocessingML schema
// defines them as a sequence. Options that are not set leave no element, and with none set the
// whole w:rPr is absent. Quotes stay as they are in element text, and a line break remains a plain
// LF inside w:t.
TEST(DocxPrimitivesTest, RunsWritePropertiesInOrderAndEscapeText) {
  struct Case {
    QString text;
    RunOptions options;
    QString expected;
  };
  const Case cases[] = {
      {"", {}, R"(<w:r><w:t xml:space="preserve"></w:t></w:r>)"},
      {"a & <b> \"q\" 'x'",
       {.bold = true, .color = "76513F"},
       R"(<w:r><w:rPr><w:b/><w:color w:val="76513F"/></w:rPr><w:t xml:space="preserve">a &amp; &lt;b&gt; "q" 'x'</w:t></w:r>)"},
      {"x",
       {.size = 26},
       R"(<w:r><w:rPr><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr><w:t xml:space="preserve">x</w:t></w:r>)"},
      {"one\r\ntwo", {}, "<w:r><w:t xml:space=\"preserve\">one\ntwo</w:t></w:r>"},
  };
  for (const Case& c : cases) EXPECT_EQ(_run(c.text, c.options), c.expected);
}

// Spacing defaults to 120, a negative value becomes 0 and a fraction is cut, so 12.9 gives 12. The
// unit is a twentieth of a point, which makes 120 equal to 6 pt. Style and border come before
// spacing, as the schema orders them.
TEST(DocxPrimitivesTest, ParagraphsAlwaysCarrySpacingLast) {
  struct Case {
    ParagraphOptions options;
    QString expected_props;
  };
  const Case cases[] = {
      {{}, R"(<w:spacing w:after="120"/>)"},
      {{.after = -5}, R"(<w:spacing w:after="0"/>)"},
      {{.after = 12.9}, R"(<w:spacing w:after="12"/>)"},
      {{.style = "Title", .after = 160, .rule_color = "C0A080"},
       R"(<w:pStyle w:val="Title"/><w:pBdr><w:bottom w:val="single" w:sz="12" w:space="4" w:color="C0A080"/></w:pBdr><w:spacing w:after="160"/>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_paragraph({}, c.options), "<w:p><w:pPr>" + c.expected_props + "</w:pPr></w:p>");
  }
  EXPECT_EQ(
      _paragraph({_run("a"), _run("b")}),
      R"(<w:p><w:pPr><w:spacing w:after="120"/></w:pPr><w:r><w:t xml:space="preserve">a</w:t></w:r><w:r><w:t xml:space="preserve">b</w:t></w:r></w:p>)");
}

TEST(DocxPrimitivesTest, ExportTimeAlwaysCarriesAZone) {
  // POSIX zone strings count hours west of Greenwich as positive, hence the minus sign for a zone
  // to the east.
  ScopedTimeZone tz("UTC-1");  // one hour east of UTC, no daylight saving
  struct Case {
    ExportTime value;
    QString iso;  // empty: the current time
  };
  // Input without an offset is taken as local time and gets +01:00; input with one keeps it.
  // Fractions are cut, not rounded: 10:20:59.9999999 stays at second 59 and does not run into the
  // next minute. Text that is no date, an empty string and an unset value all fall back to the
  // current time.
  const Case cases[] = {
      {QString("2024-05-01"), "2024-05-01T00:00:00+01:00"},
      {QString(" 2024-05-01T10:20:30.9+02:00 "), "2024-05-01T10:20:30+02:00"},
      {QString("2024-05-01 10:20:30Z"), "2024-05-01T10:20:30+00:00"},
      {QString("2024-05-01T10:20:59.9999999-01:30"), "2024-05-01T10:20:59-01:30"},
      {QString("2024-05-01T10:20:30"), "2024-05-01T10:20:30+01:00"},
      {QDateTime(QDate(2024, 5, 1), QTime(9, 5, 7)), "2024-05-01T09:05:07+01:00"},
      {QDateTime(QDate(2024, 5, 1), QTime(9, 5, 7), QTimeZone(-3 * 3600)), "2024-05-01T09:05:07-03:00"},
      {QString("not a date"), ""},
      {QString(), ""},
      {std::monostate{}, ""},
  };
  for (const Case& c : cases) {
    const QDateTime result = _exported_at(c.value);
    // A date of the LocalTime kind would follow later changes of the process zone, so the result
    // must hold its own offset or zone.
    EXPECT_NE(result.timeSpec(), Qt::LocalTime);
    if (c.iso.isEmpty()) {
      // The clock moves between the call and this check, so a few seconds of difference are
      // allowed.
      EXPECT_LE(std::abs(result.secsTo(QDateTime::currentDateTime())), 5);
      EXPECT_EQ(result.offsetFromUtc(), 3600);
    } else {
      EXPECT_EQ(export_common::iso_seconds_with_offset(result), c.iso);
    }
  }
}

// The picture width is fixed at 5760000 EMU, which is 16 cm, and the height follows the
// proportions: 1000 by 500 gives 5760000 * 500 / 1000 = 2880000. A width of 0 is treated as 1, so
// 0 by 3 gives 17280000 and there is no division by zero. In the shortened header, 18 bytes leave
// just 01 02 of the width, read as 0x0102 = 258, and nothing of the height, read as 0.
TEST(DocxPackageTest, PngSizeAndPictureHeightInEmu) {
  struct Case {
    quint32 width, height;
    QString cy;
  };
  const Case cases[] = {{1000, 500, "2880000"}, {1, 1, "5760000"}, {0, 3, "17280000"}, {3, 1, "1920000"}};
  for (const Case& c : cases) {
    // The same height has to appear twice, in the extent of the inline frame and in that of the
    // picture's shape.
    const QString p = _image_paragraph(2, png_header(c.width, c.height), "Chart");
    EXPECT_TRUE(p.contains(QString(R"(<wp:extent cx="5760000" cy="%1"/>)").arg(c.cy))) << p.toStdString();
    EXPECT_TRUE(p.contains(QString(R"(<a:ext cx="5760000" cy="%1"/>)").arg(c.cy)));
  }
  // A header cut short reads the bytes that are present.
  EXPECT_EQ(_png_size(png_header(0x01020304, 7).left(18)), std::make_pair(quint32(258), quint32(0)));

  // One array lacks the last byte of the signature, the other is long enough but starts with
  // different bytes.
  for (const QByteArray& bad : {PNG_SIGNATURE.left(7), QByteArray("GIF89a.........................")}) {
    // Caught by hand because EXPECT_THROW would check the type of the error but not its message.
    try {
      _png_size(bad);
      ADD_FAILURE() << "expected an error";
    } catch (const DocxImageError& e) {
      EXPECT_STREQ(e.what(), "chart image is not a PNG");
    }
    // The error passes through the paragraph builder too, so a bad image stops the export instead
    // of leaving a broken picture.
    EXPECT_THROW(_image_paragraph(1, bad, "x"), DocxImageError);
  }
}

// The picture number ties everything together: 3 gives the drawing id, the name chart3.png and the
// reference rIdImg3. _package_docx has to write the same id into the relationships, or Word cannot
// find the image. The description is trimmed, loses its control character and, being an attribute
// value, has its quotes escaped, which run text does not need.
TEST(DocxPackageTest, PictureParagraphRefersToItsPackageEntry) {
  const QString p = _image_paragraph(3, png_header(10, 10), " Sales \"Q1\" <b>\u0007 ");
  const QString descr = R"(Sales &quot;Q1&quot; &lt;b&gt;)";
  EXPECT_TRUE(p.startsWith(
      R"(<w:p><w:pPr><w:spacing w:after="200"/></w:pPr><w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">)"));
  EXPECT_TRUE(p.contains(QString(R"(<wp:docPr id="3" name="Chart 3" descr="%1"/>)").arg(descr)));
  EXPECT_TRUE(p.contains(QString(R"(<pic:cNvPr id="3" name="chart3.png" descr="%1"/><pic:cNvPicPr/>)").arg(descr)));
  EXPECT_TRUE(p.contains(R"(<a:blip r:embed="rIdImg3"/>)"));
  // Well formed once the root declares the drawing prefixes.
  const QString doc = QString("<w:document %1><w:body>%2</w:body></w:document>").arg(DRAWING_NAMESPACES, p);
  EXPECT_TRUE(export_testing::well_formed(doc.toUtf8()));
}

TEST(DocxPackageTest, PackageHoldsSevenDeflatedPartsAndThePictures) {
  const QString doc =
      QString("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document %1><w:body/></w:document>")
          .arg(DRAWING_NAMESPACES);
  // The last entry is no PNG on purpose: the packager stores picture bytes unread, and checking
  // them is left to _image_paragraph.
  const QList<QByteArray> pictures = {png_header(1, 1), png_header(2, 2), "not even a png"};
  const QStringList base = {
      "[Content_Types].xml", "_rels/.rels",       "word/document.xml", "word/_rels/document.xml.rels",
      "word/styles.xml",     "docProps/core.xml", "docProps/app.xml"};
  // Run without pictures and with three, as the picture parts and their relationships depend on
  // the count while the seven base parts do not.
  for (qsizetype count : {0, 3}) {
    SCOPED_TRACE(count);
    // Read on the packager's own clock and compared at the ZIP stamp's
    // two-second resolution: the stamp is the packing second rounded down
    // to an even one.
    const std::time_t before = std::time(nullptr);
    const QByteArray bytes = _package_docx(doc, "T & <x>", QDateTime::currentDateTime(), pictures.mid(0, count));
    const std::time_t after = std::time(nullptr);
    const auto entries = read_zip(bytes);
    QStringList names;
    for (const auto& e : entries) {
      names << e.name;
      // Method 8 is deflate in the ZIP format; a stored entry would have 0.
      EXPECT_EQ(e.method, 8) << e.name.toStdString();
      EXPECT_GE(e.modified, QDateTime::fromSecsSinceEpoch(before - before % 2));
      EXPECT_LE(e.modified, QDateTime::fromSecsSinceEpoch(after));
      if (e.name.endsWith(".xml") || e.name.endsWith(".rels")) {
        EXPECT_TRUE(export_testing::well_formed(e.data)) << e.name.toStdString();
      }
    }
    QStringList expected = base;
    for (qsizetype n = 1; n <= count; ++n) expected << QString("word/media/chart%1.png").arg(n);
    // Compares order as well as names, and the fixed indexes below rely on that order.
    EXPECT_EQ(names, expected);
    // Pictures follow the seven base parts, so picture n, counted from 0, is entry 7 + n, although
    // its file name counts from 1.
    for (qsizetype n = 0; n < count; ++n) EXPECT_EQ(entries[size_t(7 + n)].data, pictures[n]);
    EXPECT_EQ(entries[2].data, doc.toUtf8());

    const QString rels = QString::fromUtf8(entries[3].data);
    EXPECT_TRUE(rels.contains(
        R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml")"));
    // The space after the tag name keeps the enclosing Relationships element out of the count. One
    // relationship is for the styles, the others are for the pictures.
    EXPECT_EQ(rels.count("<Relationship "), 1 + count);
    if (count == 3) {
      EXPECT_TRUE(rels.contains(
          R"(<Relationship Id="rIdImg3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/chart3.png"/></Relationships>)"));
    }
    // The PNG content type is declared even when the package holds no picture.
    EXPECT_TRUE(entries[0].data.contains(R"(<Default Extension="png" ContentType="image/png"/>)"));
    EXPECT_TRUE(entries[5].data.contains("<dc:title>T &amp; &lt;x&gt;</dc:title><dc:creator>Parlovance</dc:creator>"));
  }
}

// Both inputs name the same second, 08:05:07.9 in UTC and 09:05:07 at one hour east, so both have
// to give the same stamp. The 900 ms are cut. An empty title still produces its element.
TEST(DocxPackageTest, CorePropertiesStampLocalTimeWithOffset) {
  ScopedTimeZone tz("UTC-1");
  const QDateTime utc(QDate(2024, 5, 1), QTime(8, 5, 7, 900), QTimeZone::utc());
  const QDateTime local(QDate(2024, 5, 1), QTime(9, 5, 7));
  for (const QDateTime& when : {utc, local}) {
    const QByteArray core = zip_entry(_package_docx("<x/>", "", when), "docProps/core.xml");
    EXPECT_TRUE(core.contains("<dc:title></dc:title>"));
    EXPECT_TRUE(
        core.contains(R"(<dcterms:created xsi:type="dcterms:W3CDTF">2024-05-01T09:05:07+01:00</dcterms:created>)"
                      R"(<dcterms:modified xsi:type="dcterms:W3CDTF">2024-05-01T09:05:07+01:00</dcterms:modified>)"))
        << core.toStdString();
  }
}

// ---------------------------------------------------------------------------

struct Doc {
  QByteArray xml;
  std::vector<Paragraph> paragraphs;
  QStringList texts() const {
    QStringList out;
    for (const auto& p : paragraphs) out << p.text();
    return out;
  }
};

// Takes the transcript by value because it may fill in the export time. An unset time would mean
// "now" and change the "Exported" line on every run; the fixed one gives "2024-03-09 14:07", its
// 59 seconds cut. A time set by the test is kept.
Doc build(ExportTranscript t, const DocxLabels& labels = {}) {
  if (std::holds_alternative<std::monostate>(t.exported_at)) {
    t.exported_at = QDateTime(QDate(2024, 3, 9), QTime(14, 7, 59), QTimeZone(3600));
  }
  Doc d;
  d.xml = zip_entry(build_transcript_docx(t, labels), "word/document.xml");
  d.paragraphs = read_paragraphs(d.xml);
  return d;
}

using export_testing::seg;

// Fixes the layout that later tests index into: title, source, export time, heading, then the body
// from paragraph 4. An empty transcript still gets one empty body paragraph. Just the last
// extension leaves the title, so talk.final.mp3 becomes talk.final.
TEST(DocxTranscriptTest, EmptyTranscriptHasHeadingAndOneEmptyBody) {
  const Doc d = build({.source_name = "C:\\Media\\talk.final.mp3", .text = "", .language = "de"});
  EXPECT_EQ(d.texts(), (QStringList{"talk.final", "Source: talk.final.mp3", "Exported: 2024-03-09 14:07",
                                    "Transcription \u00B7 DE", ""}));
  // Stops the test here if a paragraph is missing, since the checks below index the list directly.
  ASSERT_EQ(d.paragraphs.size(), 5u);
  const auto& title = d.paragraphs[0];
  EXPECT_EQ(title.style, "Title");
  EXPECT_EQ(title.after, "160");
  EXPECT_TRUE(title.runs[0].bold);
  EXPECT_EQ(title.runs[0].color, "4A2A1F");
  EXPECT_EQ(title.runs[0].size, "34");
  // Label and value are separate runs, which lets the label have its own colour and weight.
  EXPECT_EQ(d.paragraphs[1].runs[0].text, "Source: ");
  EXPECT_EQ(d.paragraphs[1].runs[0].color, "76513F");
  EXPECT_FALSE(d.paragraphs[1].runs[1].bold);
  EXPECT_EQ(d.paragraphs[2].after, "220");
  EXPECT_EQ(d.paragraphs[3].style, "Heading1");
  EXPECT_EQ(d.paragraphs[3].runs[0].size, "26");
  EXPECT_EQ(d.paragraphs[4].after, "120");

  // Only the w prefix is declared and the section properties close the body.
  EXPECT_TRUE(d.xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"" +
                               W_NS.toUtf8() + "\"><w:body><w:p>"));
  // The schema wants the section properties as the last child of the body. Sizes are in twentieths
  // of a point, so the margins of 1134 are about 2 cm.
  EXPECT_TRUE(d.xml.endsWith(
      R"(</w:p><w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)"));
}

// Both slashes and a drive prefix end the folder part, whatever system runs the test. The title
// then loses its last extension, but a leading dot does not start one, so .profile stays whole. A
// blank name falls back to "transcription"; a path ending in a slash has no file name, so the
// title is a fixed default and the source line shows the path.
TEST(DocxTranscriptTest, SourceNamesGiveTitleAndSourceLine) {
  struct Case {
    QString source;
    QString title;
    QString shown;
  };
  const Case cases[] = {
      {"C:\\Media\\talk.mp3", "talk", "talk.mp3"}, {"/home/a/notes.tar.gz", "notes.tar", "notes.tar.gz"},
      {"  ", "transcription", "transcription"},    {"recordings/", "Parlovance", "recordings/"},
      {".profile", ".profile", ".profile"},        {"D:clip.wav", "clip", "clip.wav"},
  };
  for (const Case& c : cases) {
    const Doc d = build({.source_name = c.source, .text = "x", .language = ""});
    ASSERT_GE(d.paragraphs.size(), 2u);
    EXPECT_EQ(d.paragraphs[0].text(), c.title) << c.source.toStdString();
    EXPECT_EQ(d.paragraphs[1].text(), "Source: " + c.shown);
  }
}

// Usable segments win over the plain text. Entries that are no object or have blank text are
// dropped, and an unreadable, missing or NaN start counts as 0. An end that is missing or before
// the start becomes the start, so 3 to 1 prints as 3 to 3. Sorting goes by start and is stable:
// zero, long and nan all start at 0 and keep their input order. Milliseconds are printed when they
// are not zero.
TEST(DocxTranscriptTest, SegmentsAreOrderedAndStamped) {
  const Json segments = Json::array({
      seg(65.25, 70, "second"),
      "not a segment",
      seg(3, 1, "first"),           // end before start
      seg(65.25, Json(), "third"),  // same start, no end
      seg(-4, "x", "  "),           // blank text: skipped
      seg("bad", "2.5", "zero"),    // unreadable start
      seg(Json(), 360000.0, "long"),
      {{"text", "nan"}, {"start", std::nan("")}, {"end", 1.0005}},
  });
  const Doc d = build({.source_name = "a.wav", .text = "ignored text", .language = "en", .segments = segments});
  // Skips title, source, export time and heading.
  QStringList body = d.texts().mid(4);
  EXPECT_EQ(body, (QStringList{
                      "[00:00:00 \u2013 00:00:02.500] zero",
                      "[00:00:00 \u2013 100:00:00] long",
                      "[00:00:00 \u2013 00:00:01] nan",
                      "[00:00:03 \u2013 00:00:03] first",
                      "[00:01:05.250 \u2013 00:01:10] second",
                      "[00:01:05.250 \u2013 00:01:05.250] third",
                  }));
  const Paragraph& p = d.paragraphs[4];
  EXPECT_EQ(p.after, "160");
  ASSERT_EQ(p.runs.size(), 2u);
  EXPECT_TRUE(p.runs[0].bold);
  EXPECT_EQ(p.runs[0].color, "76513F");
  EXPECT_FALSE(p.runs[1].bold);
}

// No segment here has usable text, so the plain text is shown. It is trimmed as a whole and then
// split at lines that are empty or hold white space. Inside a paragraph spaces survive, as in "B "
// and " C", and a single line break stays. U+0085 does not split a line.
TEST(DocxTranscriptTest, TextBodySplitsAtBlankLinesOnly) {
  const Json unusable = Json::array({"x", seg(1, 2, " ")});
  const Doc d = build({.source_name = "a",
                       .text = "  A\r\nB \n \t\n C\u0085x\n\n \n\n\tD\u00A0\n",
                       .language = "",
                       .segments = unusable});
  ASSERT_EQ(d.paragraphs.size(), 7u);
  EXPECT_EQ(d.paragraphs[3].text(), "Transcription");
  EXPECT_EQ(d.paragraphs[4].text(), "A\nB ");
  EXPECT_EQ(d.paragraphs[5].text(), " C\u0085x");
  EXPECT_EQ(d.paragraphs[6].text(), "\tD");
  EXPECT_EQ(d.paragraphs[6].after, "180");
}

// The spoken text comes first, then the translation. With no original at all, the main text,
// segments and language stand in for it. Language codes are trimmed and put in capitals. In the
// last case the empty translation keeps its heading but gets no empty paragraph, unlike an export
// with no text at all.
TEST(DocxTranscriptTest, TranslatedTranscriptHasTwoSections) {
  const Json spoken = Json::array({seg(0, 1, "Hallo Welt")});
  const Json translated = Json::array({seg(0, 1, "Hello world")});
  struct Case {
    const char* name;
    ExportTranscript t;
    QStringList body;
  };
  const Case cases[] = {
      {"all originals",
       {.source_name = "a",
        .text = "Hello world",
        .language = "en",
        .segments = translated,
        .original_text = "Hallo Welt",
        .original_language = " de ",
        .original_segments = spoken,
        .translated = true},
       {"Transcription \u00B7 DE", "[00:00:00 \u2013 00:00:01] Hallo Welt", "Translation \u00B7 EN",
        "[00:00:00 \u2013 00:00:01] Hello world"}},
      {"no originals",
       {.source_name = "a", .text = "Hello world", .language = "en", .segments = translated, .translated = true},
       {"Transcription \u00B7 EN", "[00:00:00 \u2013 00:00:01] Hello world", "Translation \u00B7 EN",
        "[00:00:00 \u2013 00:00:01] Hello world"}},
      // The original text is shown rather than translated segments.
      {"original text without segments",
       {.source_name = "a",
        .text = "Hello world",
        .language = "en",
        .segments = translated,
        .original_text = "Hallo Welt",
        .original_language = "de",
        .translated = true},
       {"Transcription \u00B7 DE", "Hallo Welt", "Translation \u00B7 EN", "[00:00:00 \u2013 00:00:01] Hello world"}},
      {"one empty section",
       {.source_name = "a", .text = "", .language = "", .original_text = "Hallo", .translated = true},
       {"Transcription", "Hallo", "Translation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.t).texts().mid(3), c.body);
  }
}

// Labels are trimmed, so "  Quelle " prints as "Quelle". The blank one for "exported" leaves the
// default, and "title" is no known key, so the heading still comes from the file name.
TEST(DocxTranscriptTest, LabelsReplaceOnlyKnownKeysWithNonBlankText) {
  const DocxLabels labels{
      {"source", "  Quelle "}, {"exported", " \n "}, {"transcription", "Abschrift"}, {"title", "ignored"}};
  const Doc d = build({.source_name = "a.wav", .text = "x", .language = ""}, labels);
  EXPECT_EQ(d.texts(), (QStringList{"a", "Quelle: a.wav", "Exported: 2024-03-09 14:07", "Abschrift", "x"}));
}

// The line prints the clock time of the given offset. Converted to the process zone it would read
// 2024-05-02 05:30, another day.
TEST(DocxTranscriptTest, ExportLineUsesTheGivenOffset) {
  ScopedTimeZone tz("UTC-1");
  const Doc d =
      build({.source_name = "a", .text = "", .language = "", .exported_at = QString("2024-05-01T23:30:00-05:00")});
  EXPECT_EQ(d.paragraphs[2].text(), "Exported: 2024-05-01 23:30");
}

class DocxConversionTest : public testing::TempEnvTest {};

// LibreOffice reads the package and the transcript text reaches the PDF.
TEST_F(DocxConversionTest, LibreOfficeConvertsTheDocument) {
  const QString office = QStandardPaths::findExecutable("libreoffice");
  const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
  // Both programs are optional on a developer's machine, so their absence skips the test and does
  // not fail it.
  if (office.isEmpty() || pdftotext.isEmpty()) {
    GTEST_SKIP() << "libreoffice or pdftotext is not installed (test-only packages libreoffice-writer-nogui, "
                    "poppler-utils in scripts/install-deps.sh)";
  }
  const Json segments = Json::array(
      {seg(0, 2.5, "Guten Morgen, liebe Zuhörer & Gäste."), seg(2.5, 5, "Heute sprechen wir über <Export>.")});
  const QByteArray docx =
      build_transcript_docx({.source_name = "/x/Morning show.mp3", .text = "", .language = "de", .segments = segments});
  const QString file = path("out/Morning show.docx");
  transcript_export::write_export_file(file, docx);

  // A profile folder of its own keeps this run apart from a LibreOffice that is already open and
  // from the user's settings. The PDF takes the base name of the input, which is how the next step
  // finds it.
  const auto converted =
      export_testing::run_program(office,
                                  {"-env:UserInstallation=file://" + path("lo-profile"), "--headless", "--convert-to",
                                   "pdf", "--outdir", path("out"), file},
                                  110000);
  ASSERT_TRUE(converted.has_value()) << "libreoffice did not finish";
  ASSERT_EQ(converted->exit_code, 0) << converted->output.toStdString();
  // The dash makes pdftotext write to standard output.
  const auto text = export_testing::run_program(pdftotext, {path("out/Morning show.pdf"), "-"});
  ASSERT_TRUE(text && text->exit_code == 0);
  // Line breaks in the PDF depend on fonts and page width, so all white space is reduced to single
  // spaces before searching.
  const QString pdf = QString::fromUtf8(text->output).simplified();
  for (const char* expected : {"Morning show", "Transcription · DE", "[00:00:00 – 00:00:02.500]",
                               "Guten Morgen, liebe Zuhörer & Gäste.", "Heute sprechen wir über <Export>."}) {
    EXPECT_TRUE(pdf.contains(QString::fromUtf8(expected))) << expected << "\n" << pdf.toStdString();
  }
}

}  // namespace
}  // namespace pv
