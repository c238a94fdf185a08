/*
 * Writes history records to disk in each text format and reads the files back. Every test goes
 * through one helper that turns a thrown error into its code and success into an empty string, so
 * results can be compared as text. The folder listing then shows whether a refused or cancelled
 * export left anything behind.
 */
#include "ui/history/history_text_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/history/history_export.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using history_text_export::_write_history_text_export;

// The one segment carries times, which the subtitle formats and the timed text cannot do without;
// the refusal test removes it.
Json timed_record() {
  return {{"id", "a"},
          {"title", "Interview.m4a"},
          {"text", "Hello there."},
          {"result_language", "fr"},
          {"translated", 1},
          {"segments", Json::array({{{"text", "Hello there."}, {"start", 0.0}, {"end", 1.5}}})}};
}

// A file that cannot be opened reads as empty, so a missing export fails the check on its content.
// The docx is binary, but its leading "PK" survives the decoding.
QString read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

class HistoryTextExportTest : public testing::TempEnvTest {
 protected:
  QString out(const QString& name) const { return path(QStringLiteral("out/") + name); }
  // Hidden entries are listed too, so a temporary file with a leading dot would be seen.
  QStringList files() const { return QDir(path("out")).entryList(QDir::Files | QDir::Hidden); }
  QString error_of(const Json& record, const QString& format, const QString& target,
                   std::function<bool()> cancelled = {}) {
    // Only the application's own error type is turned into a code; any other exception leaves the
    // helper and fails the test.
    try {
      _write_history_text_export(record, target, format, {}, cancelled, "9.9.9");
    } catch (const Error& error) {
      return QString::fromStdString(error.code());
    }
    return {};
  }
};

TEST_F(HistoryTextExportTest, EachFormatWritesItsDocument) {
  struct Case {
    const char* format;
    const char* contains;
  } cases[] = {{"", "FR"},        {" SRT ", "-->"}, {"txt_timed", "Interview.m4a"}, {"vtt", "WEBVTT"},
               {"json", "9.9.9"}, {"docx", "PK"},   {"TXT", "Hello there."}};
  // Formats are accepted with blanks around them and in capitals, and an empty one is accepted as
  // well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The name keeps the case of the format, so "txt_timed", " SRT " and "TXT" each get a file of
    // their own.
    const QString target = out(QStringLiteral("out_%1").arg(QString(c.format).trimmed()));
    EXPECT_EQ(error_of(timed_record(), c.format, target), "");
    EXPECT_TRUE(read(target).contains(c.contains));
  }
  // The JSON keeps the language as stored and names no source when untitled.
  const Json full = Json::parse(read(out("out_json")).toStdString());
  EXPECT_EQ(full["transcription"]["language"], "fr");
  EXPECT_EQ(full["translation"]["language"], "fr");  // "translated" stored as 1
  Json untitled = timed_record();
  untitled.erase("title");
  // An empty language stays empty in the JSON, while the plain text shows AUTO for it and uses
  // "transcription" where the title is missing.
  untitled["result_language"] = "";
  ASSERT_EQ(error_of(untitled, "json", out("plain.json")), "");
  const Json doc = Json::parse(read(out("plain.json")).toStdString());
  EXPECT_EQ(doc["source"]["name"], "");
  EXPECT_EQ(doc["source"]["type"], "file");
  EXPECT_EQ(doc["transcription"]["language"], "");
  ASSERT_EQ(error_of(untitled, "txt", out("plain.txt")), "");
  EXPECT_TRUE(read(out("plain.txt")).contains("transcription"));
  EXPECT_TRUE(read(out("plain.txt")).contains("AUTO"));
}

TEST_F(HistoryTextExportTest, RefusalsLeaveNoFile) {
  Json bare = timed_record();
  bare.erase("segments");
  struct Case {
    Json record;
    const char* format;
    const char* error;
  } cases[] = {{timed_record(), "mp3", "history_text_export_format_invalid"},
               {bare, "srt", "history_subtitle_timestamps_missing"},
               {bare, "vtt", "history_subtitle_timestamps_missing"},
               {bare, "txt_timed", "history_subtitle_timestamps_missing"}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.record, c.format, out("refused")), c.error) << c.format;
    EXPECT_EQ(files(), QStringList()) << c.format;
  }
  // The same record without times still exports to formats that need none, so the refusal depends
  // on the format and not on the record alone.
  for (const char* format : {"txt", "json", "docx"}) EXPECT_EQ(error_of(bare, format, out(format)), "") << format;
}

TEST_F(HistoryTextExportTest, CancelAtEachCheckLeavesTheDestinationAsItWas) {
  const QString target = out("keep.txt");
  // The export asks three times whether it is cancelled before it replaces the destination. Each
  // round says yes at one of these points and starts from a freshly written old file.
  for (int check = 1; check <= 3; ++check) {
    SCOPED_TRACE(check);
    {
      QDir().mkpath(path("out"));
      QFile file(target);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("old content");
    }
    int asked = 0;
    // True on one call only: with check at 2 the first question is answered no and the second yes.
    const auto cancelled = [&] { return ++asked == check; };
    EXPECT_EQ(error_of(timed_record(), "txt", target, cancelled), "history_audio_export_cancelled");
    EXPECT_EQ(read(target), "old content");
    EXPECT_EQ(files(), QStringList{"keep.txt"});
  }
  // Cancelled only after the replace: the export stands.
  int asked = 0;
  // The answer turns to yes from the fourth question on, which is too late to undo anything.
  EXPECT_EQ(error_of(timed_record(), "txt", target, [&] { return ++asked > 3; }), "");
  EXPECT_TRUE(read(target).contains("Hello there."));
}

}  // namespace
}  // namespace pv
