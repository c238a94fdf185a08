/*
 * Checks how a transcript export is written to disk and how its structured JSON document is built.
 * The file tests call write_export_file in a temporary folder, use its callback to look in or to
 * throw before the destination changes, and then search for leftover temporary files. The JSON
 * tests fill an ExportTranscript and mostly compare the parsed result, but compare the raw text
 * where key order, spacing or escaping matters. No test depends on another having run first.
 */
#include "core/export/transcript_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include "core/common/error.h"
#include "support/export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using transcript_export::write_export_file;

class ExportFileTest : public testing::TempEnvTest {
 protected:
  // Gives a marker text for a file that cannot be opened, so an absent file never compares equal
  // to an empty one.
  QByteArray read(const QString& file) const {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // The names begin with a dot, so without QDir::Hidden the listing would miss them and the checks
  // for leftovers would pass for nothing.
  QStringList temp_files(const QString& dir) const {
    return QDir(dir).entryList({".parlovance-export-*"}, QDir::Files | QDir::Hidden);
  }
};

TEST_F(ExportFileTest, StoresTextAsUtf8WithLineEndsUnchanged) {
  const QString file = path("a/b/c/out.txt");  // the folder chain does not exist yet
  write_export_file(file, QStringLiteral("a\nb"));
  EXPECT_EQ(read(file), QByteArray("a\nb"));
  // The accented letter must become two bytes, and the carriage return must survive: a write in
  // text mode could change line ends on some platforms.
  write_export_file(file, QStringLiteral("\u00E9\r\n"));
  EXPECT_EQ(read(file), QByteArray("\xC3\xA9\r\n"));
  // A null string still makes a file of zero bytes. The marker from read would show up here if the
  // file had been removed instead.
  write_export_file(file, QString());
  EXPECT_EQ(read(file), QByteArray());
  // The length is passed because the second byte is zero and would otherwise end the literal.
  // These bytes are not valid UTF-8, so the byte array form must store them without any check or
  // conversion.
  write_export_file(file, QByteArray("\xFF\x00", 2));
  EXPECT_EQ(read(file), QByteArray("\xFF\x00", 2));
  // Four writes to one name leave one entry in the folder, so each replaced the last and no hidden
  // file stayed behind.
  EXPECT_EQ(QDir(path("a/b/c")).entryList(QDir::Files | QDir::Hidden), QStringList{"out.txt"});
}

TEST_F(ExportFileTest, TemporaryFileSitsBesideTheDestinationWithItsExtension) {
  struct Case {
    QString name;
    QString suffix;
  };
  // The suffix runs from the last dot, so notes.tar.gz gives .gz. A dot at the very start does not
  // count, so .profile has no suffix.
  const Case cases[] = {{"report.final.docx", ".docx"}, {"transcript", ""}, {".profile", ""}, {"notes.tar.gz", ".gz"}};
  for (const Case& c : cases) {
    QStringList seen;
    // The callback runs while the temporary file exists, which is the one moment its name can be
    // seen. The list is copied out and checked after the write has returned.
    write_export_file(path("dir/" + c.name), QStringLiteral("x"), [&] { seen = temp_files(path("dir")); });
    ASSERT_EQ(seen.size(), 1) << c.name.toStdString();
    // The suffix is escaped because its dot would otherwise match any character. The anchors make
    // sure nothing stands between the eight random characters and the suffix.
    const QRegularExpression pattern("^\\.parlovance-export-[a-z0-9_]{8}" + QRegularExpression::escape(c.suffix) + "$");
    EXPECT_TRUE(pattern.match(seen[0]).hasMatch()) << seen[0].toStdString();
    EXPECT_EQ(read(path("dir/" + c.name)), "x");
  }
  EXPECT_TRUE(temp_files(path("dir")).isEmpty());
}

TEST_F(ExportFileTest, VetoLeavesDestinationAsItWas) {
  // A type of its own shows that the exception thrown by the callback reaches the caller as it is,
  // not wrapped in Error.
  struct Cancelled : std::exception {};
  const QString existing = write_file("out/existing.srt", "old");
  // For the absent file, before holds the marker from read, so the same comparison also proves
  // that the failed write did not create it.
  for (const QString& file : {existing, path("out/absent.srt")}) {
    const QByteArray before = read(file);
    EXPECT_THROW(write_export_file(file, QStringLiteral("new"), [] { throw Cancelled(); }), Cancelled);
    EXPECT_EQ(read(file), before);
  }
  EXPECT_TRUE(temp_files(path("out")).isEmpty());
}

TEST_F(ExportFileTest, FailuresLeaveNoTemporaryFile) {
  // An empty path names the working folder, which a file cannot replace.
  QDir().mkpath(path("work"));
  const QString cwd = QDir::currentPath();
  // The working folder belongs to the whole process, so it is put back below before the test goes
  // on. Both calls in between depend on it.
  ASSERT_TRUE(QDir::setCurrent(path("work")));
  try {
    write_export_file(QString(), QStringLiteral("x"));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "atomic_write_failed");
    EXPECT_TRUE(e.attributes().contains("errno"));
  }
  // A relative path resolves against the working folder.
  write_export_file(QStringLiteral("sub/../rel.txt"), QStringLiteral("r"));
  QDir::setCurrent(cwd);
  // The first call tried to replace the folder work itself, so its temporary file would have been
  // beside that folder, in the root.
  EXPECT_TRUE(temp_files(root()).isEmpty());
  EXPECT_EQ(read(path("work/rel.txt")), "r");

  // Text that is not valid Unicode is refused before anything is written.
  const QString lone_surrogate = QStringLiteral("a") + QChar(0xD800);
  try {
    write_export_file(path("bad.txt"), lone_surrogate);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "encoding_error");
  }
  EXPECT_FALSE(QFile::exists(path("bad.txt")));
  EXPECT_TRUE(temp_files(root()).isEmpty());
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

using transcript_export::build_structured_transcript_json;

// The 900 milliseconds show that the export time is cut to whole seconds, not rounded: the
// expected text ends in 30, not 31.
const QDateTime FIXED(QDate(2024, 5, 1), QTime(10, 20, 30, 900), QTimeZone(2 * 3600));

using export_testing::seg;

// Checks the closing newline on each document before parsing, since the parser would ignore it.
Json parsed(const ExportTranscript& t, const QString& version = {}, const QString& type = "file") {
  const QString doc = build_structured_transcript_json(t, version, type);
  EXPECT_TRUE(doc.endsWith("}\n"));
  return json::parse(doc.toUtf8());
}

TEST(StructuredJsonTest, DocumentLayoutIsFixed) {
  const Json words = Json::array(
      {{{"word", "Hi"}, {"start", 0.5}, {"end", 0.9}}, {{"word", " th\u00E9re."}, {"start", 1.0}, {"end", 1.23456}}});
  // The end time has more than three decimals, so 1.23456 must come out as 1.235 for both the
  // segment and its last word.
  Json spoken = seg(0.5, 1.23456, "Hi th\u00E9re.");
  spoken["words"] = words;
  spoken["speaker"] = "A";
  // With translated set, text and segments hold the translation and the original_ fields hold what
  // was spoken, so the two swap places in the output: original under transcription, the rest under
  // translation.
  const ExportTranscript t{.source_name = "C:\\Media\\talk.mp3",
                           .text = "Hallo\tda.",
                           .language = " DE ",
                           .segments = Json::array({seg(7, 7, "Hallo\tda.")}),
                           .original_text = "Hi th\u00E9re.",
                           .original_language = "en",
                           .original_segments = Json::array({spoken}),
                           .translated = true,
                           .exported_at = FIXED};
  // Comparing the raw text fixes what a parsed comparison would miss: key order, indentation and
  // whole numbers written as 7.0. It also shows that version and type are trimmed, that the folder
  // is cut from the source name, and that a segment without words gets no words key.
  EXPECT_EQ(build_structured_transcript_json(t, " 1.2.0 ", " Record "),
            R"({
  "schema": "parlovance.transcript",
  "schema_version": 1,
  "generator": {
    "name": "Parlovance",
    "version": "1.2.0"
  },
  "exported_at": "2024-05-01T10:20:30+02:00",
  "source": {
    "type": "record",
    "name": "talk.mp3"
  },
  "transcription": {
    "language": "en",
    "text": "Hi thére.",
    "segments": [
      {
        "id": 1,
        "start": 0.5,
        "end": 1.235,
        "text": "Hi thére.",
        "words": [
          {
            "id": 1,
            "start": 0.5,
            "end": 0.9,
            "text": "Hi"
          },
          {
            "id": 2,
            "start": 1.0,
            "end": 1.235,
            "text": "thére."
          }
        ]
      }
    ]
  },
  "translation": {
    "language": "de",
    "text": "Hallo\tda.",
    "segments": [
      {
        "id": 1,
        "start": 7.0,
        "end": 7.0,
        "text": "Hallo\tda."
      }
    ]
  }
}
)");
}

TEST(StructuredJsonTest, SegmentsAreCleanedOrderedAndNumbered) {
  // Nine entries go in and seven come out: the plain string and the blank text are dropped. An end
  // before its start is raised to it, so 2 to 1 becomes 2 to 2. Negative, infinite or unreadable
  // times become 0, and times given as text are read as numbers.
  const Json segments = Json::array({
      seg(5, 6, "late"),
      "not a segment",
      seg(1, 2, "  "),
      seg(2, 1, "end before start"),
      seg(-3, Json(), "negative start, no end"),
      seg("soon", "x", "unreadable times"),
      seg(INFINITY, 0.5, "infinite start"),
      seg(" 2 ", "2.0004", "same start as the third\r\nkept in order"),
      seg(1.0625, 1.0625, "tie goes to even"),
  });
  const Json doc = parsed({.source_name = "a", .text = "t", .language = "en", .segments = segments});
  EXPECT_TRUE(doc["translation"].is_null());
  Json expected = Json::array();
  int id = 0;
  // Order is by start time, and equal starts keep their input order, as the three at 0.0 and the
  // two at 2.0 show. Ids are given after sorting, so they run from 1 without gaps.
  for (const auto& [start, end, text] :
       std::vector<std::tuple<double, double, const char*>>{{0.0, 0.0, "negative start, no end"},
                                                            {0.0, 0.0, "unreadable times"},
                                                            {0.0, 0.5, "infinite start"},
                                                            {1.062, 1.062, "tie goes to even"},
                                                            {2.0, 2.0, "end before start"},
                                                            {2.0, 2.0, "same start as the third\nkept in order"},
                                                            {5.0, 6.0, "late"}}) {
    expected.push_back({{"id", ++id}, {"start", start}, {"end", end}, {"text", text}});
  }
  EXPECT_EQ(doc["transcription"]["segments"], expected);

  // Null, an empty array and an array whose single segment is dropped must all give an empty list,
  // not null or a missing key.
  for (const Json& none : {Json(), Json::array(), Json::array({seg(1, 2, "")})}) {
    const QString text =
        build_structured_transcript_json({.source_name = "a", .text = "", .language = "", .segments = none});
    EXPECT_TRUE(text.contains("\"segments\": []\n")) << text.toStdString();
  }
}

TEST(StructuredJsonTest, TranslatedSidesFallBackPartByPart) {
  const Json spoken = Json::array({seg(0, 1, "Hallo")});
  const Json translated = Json::array({seg(0, 1, "Hello")});
  struct Case {
    const char* name;
    ExportTranscript t;
    Json transcription;
  };
  // With no original at all the translated text stands on both sides. Once an original text is
  // given, its own segments are used, or none. A blank original language stays empty and does not
  // borrow the translation's.
  const Case cases[] = {
      {"nothing of the original",
       {.source_name = "a", .text = "Hello", .language = "EN", .segments = translated, .translated = true},
       {{"language", "en"},
        {"text", "Hello"},
        {"segments",
         parsed({.source_name = "a", .text = "Hello", .language = "en", .segments = translated})["transcription"]
                                                                                                ["segments"]}}},
      {"only the original language",
       {.source_name = "a",
        .text = "Hello",
        .language = "en",
        .segments = translated,
        .original_language = "de",
        .translated = true},
       {{"language", "de"},
        {"text", "Hello"},
        {"segments", Json::array({{{"id", 1}, {"start", 0.0}, {"end", 1.0}, {"text", "Hello"}}})}}},
      // The original text is never paired with translated segments.
      {"original text without segments",
       {.source_name = "a",
        .text = "Hello",
        .language = "en",
        .segments = translated,
        .original_text = "Hallo",
        .original_language = "de",
        .translated = true},
       {{"language", "de"}, {"text", "Hallo"}, {"segments", Json::array()}}},
      {"blank original language",
       {.source_name = "a",
        .text = "Hello",
        .language = "en",
        .segments = translated,
        .original_text = "Hallo",
        .original_language = "  ",
        .original_segments = spoken,
        .translated = true},
       {{"language", ""},
        {"text", "Hallo"},
        {"segments", Json::array({{{"id", 1}, {"start", 0.0}, {"end", 1.0}, {"text", "Hallo"}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = parsed(c.t);
    EXPECT_EQ(doc["transcription"], c.transcription);
    EXPECT_EQ(doc["translation"]["text"], "Hello");
    EXPECT_EQ(doc["translation"]["language"], "en");
  }
}

TEST(StructuredJsonTest, SourceExportTimeAndEscaping) {
  struct SourceCase {
    QString name;
    QString type;
    Json source;
  };
  // Both slash styles end a folder name, so a path that ends in a slash leaves an empty name. A
  // blank type falls back to file.
  const SourceCase sources[] = {{"C:\\Media\\talk.mp3", " Record ", {{"type", "record"}, {"name", "talk.mp3"}}},
                                {"/tmp/dir/", "", {{"type", "file"}, {"name", ""}}},
                                {" \r\nplain name ", "FILE", {{"type", "file"}, {"name", "plain name"}}}};
  for (const SourceCase& c : sources) {
    EXPECT_EQ(parsed({.source_name = c.name, .text = "", .language = ""}, "", c.type)["source"], c.source);
  }

  struct TimeCase {
    ExportTime value;
    std::string text;
  };
  // The time may be a date or ready-made text; text is only trimmed. UTC is written as +00:00, not
  // as Z.
  const TimeCase times[] = {
      {FIXED, "2024-05-01T10:20:30+02:00"},
      {QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 900), QTimeZone::utc()), "2024-05-01T10:20:30+00:00"},
      {QString("  yesterday noon "), "yesterday noon"}};
  for (const TimeCase& c : times) {
    EXPECT_EQ(parsed({.source_name = "a", .text = "", .language = "", .exported_at = c.value})["exported_at"], c.text);
  }
  // A zone-less time is local and gets the local offset.
  const QDateTime local(QDate(2024, 1, 2), QTime(3, 4, 5));
  const std::string local_text =
      parsed({.source_name = "a", .text = "", .language = "", .exported_at = local})["exported_at"];
  // The offset depends on the machine that runs the test, so only the 19 characters of date and
  // time are compared.
  EXPECT_EQ(local_text.substr(0, 19), "2024-01-02T03:04:05");
  const std::string now = parsed({.source_name = "a", .text = "", .language = ""})["exported_at"];
  // Without a given time the current one is used. Integer division by 10 gives 0 for a gap of up
  // to 9 seconds, which leaves room for a slow run.
  EXPECT_EQ(QDateTime::fromString(QString::fromStdString(now), Qt::ISODate).secsTo(QDateTime::currentDateTime()) / 10,
            0);

  // Letters outside ASCII stay as they are, while the tab, the escape character, quotes and
  // backslashes are escaped.
  const QString doc = build_structured_transcript_json(
      {.source_name = "a", .text = "caf\u00E9 \u6F22\u5B57\ttab \u001B esc \"q\" back\\slash", .language = ""});
  EXPECT_TRUE(doc.contains(QString::fromUtf8(R"("text": "café 漢字\ttab \u001b esc \"q\" back\\slash")")))
      << doc.toStdString();
}

}  // namespace
}  // namespace pv
