/*
 * Checks the SRT and WebVTT exports, which both come from the cues of build_subtitle_cues. Most
 * tests compare the cues or the exact file text, then pass their segments through both(), which
 * writes each format to a temporary file and has ffmpeg count the cues. This finds files that look
 * right as text but that a real reader would cut short. The helpers for wrapping and for times are
 * also tested directly.
 */
#include "core/export/subtitle_export.h"

#include <gtest/gtest.h>

#include <QFile>

#include "core/export/transcript_export.h"
#include "support/export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace subtitle_export;

using export_testing::seg;

// Every subtitle file the tests write must be read by ffmpeg, cue for cue.
class SubtitleExportTest : public testing::TempEnvTest {
 protected:
  // The counter gives each check a file of its own within a test. The result is compared as an
  // optional, so a count that could not be made fails like a wrong one.
  void expect_ffmpeg_reads(const QString& content, const QString& ext, int cues) {
    const QString file = path(QString("sub%1.%2").arg(++_files).arg(ext));
    transcript_export::write_export_file(file, content);
    EXPECT_EQ(export_testing::ffmpeg_cue_count(file), std::optional<int>(cues)) << content.toStdString();
  }
  // Both formats of the segments, checked by ffmpeg.
  std::pair<QString, QString> both(const Json& segments) {
    const QString srt = build_srt(segments);
    const QString vtt = build_webvtt(segments);
    const auto cues = int(build_subtitle_cues(segments).size());
    // Without cues both builders return empty text, so there is no subtitle file for ffmpeg to
    // read.
    if (cues > 0) {
      expect_ffmpeg_reads(srt, "srt", cues);
      expect_ffmpeg_reads(vtt, "vtt", cues);
    }
    return {srt, vtt};
  }

 private:
  int _files = 0;
};

// Null, an empty array, blank text and entries without text all give no cue. The WebVTT result is
// then empty too, without its WEBVTT line.
TEST_F(SubtitleExportTest, NoCuesGiveEmptyText) {
  for (const Json& segments : {Json(), Json::array(), Json::array({seg(0, 1, " \t "), "x", Json::object()})}) {
    EXPECT_TRUE(build_subtitle_cues(segments).empty());
    EXPECT_EQ(build_srt(segments), "");
    EXPECT_EQ(build_webvtt(segments), "");
  }
}

// The formats differ in three ways: SRT numbers its cues, uses a comma before the milliseconds and
// leaves & and < alone, while WebVTT uses a point and escapes them. Both end with a single line
// break.
TEST_F(SubtitleExportTest, SrtAndVttLayouts) {
  const Json segments =
      Json::array({seg(0, 1.5, "Hello there."), seg(3723.004, 3725.0, "Tom & Jerry <said> \"hi\" it's")});
  const auto [srt, vtt] = both(segments);
  EXPECT_EQ(srt,
            "1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n"
            "2\n01:02:03,004 --> 01:02:05,000\nTom & Jerry <said> \"hi\" it's\n");
  EXPECT_EQ(vtt,
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:01.500\nHello there.\n\n"
            "01:02:03.004 --> 01:02:05.000\nTom &amp; Jerry &lt;said&gt; \"hi\" it's\n");
}

// The 1 ms is added to the end, so "First." runs to 4001 and overlaps the next cue, whose start
// stays at 4000.
TEST_F(SubtitleExportTest, CueTimesAndOrder) {
  // A zero-length cue lasts 1 ms; cues on the same millisecond keep the
  // grouping's order; white space inside the text becomes single spaces.
  const Json segments =
      Json::array({seg(2.5, 2.5, "Zero."), seg(4.0, 4.0, "First."), seg(4.0, 5.0, "Then\tthe\u00A0\nrest.")});
  const std::vector<SubtitleCue> expected = {
      {2500, 2501, "Zero."}, {4000, 4001, "First."}, {4000, 5000, "Then the rest."}};
  EXPECT_EQ(build_subtitle_cues(segments), expected);
  both(segments);
}

TEST_F(SubtitleExportTest, ControlCharactersNeverReachACue) {
  using namespace std::string_literals;
  // A NUL in the first cue makes ffmpeg read an empty file, a later one
  // drops every cue after it; white-space controls still part words.
  const Json segments = Json::array({seg(0, 1, "\0Null first.\0"s), seg(2, 3, "Bell\a and\x1b[1m escape."s),
                                     seg(4, 5, "Line\vtab\x1f\x7f del\u0085 ok."s), seg(6, 7, "After\0the null."s),
                                     seg(8, 9, "\0\x01 \x02"s)});
  const std::vector<SubtitleCue> expected = {{0, 1000, "Null first."},
                                             {2000, 3000, "Bell and[1m escape."},
                                             {4000, 5000, "Line tab del ok."},
                                             {6000, 7000, "Afterthe null."}};
  EXPECT_EQ(build_subtitle_cues(segments), expected);
  both(segments);
}

TEST_F(SubtitleExportTest, LongCuesWrapAtFortyTwoColumns) {
  const QString fifty(50, 'x');
  const QString line42 = QString(41, 'a') + "b";
  struct Case {
    QString text;
    QString wrapped;
  };
  // 41 + 1 + 1 = 43 columns is one too many and wraps, while 20 + 1 + 21 = 42 still fits. A word
  // longer than the limit gets its own line uncut, and a hyphen is no place to break.
  const Case cases[] = {
      {QString(41, 'a') + " b", QString(41, 'a') + "\nb"},
      {QString(20, 'a') + " " + QString(21, 'b'), QString(20, 'a') + " " + QString(21, 'b')},
      {"to " + fifty + " me", "to\n" + fifty + "\nme"},
      {"well-known-hyphenated-compound-words-stay-together ok",
       "well-known-hyphenated-compound-words-stay-together\nok"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_wrap_cue_text(c.text), c.wrapped);

  const auto [srt, vtt] = both(Json::array({seg(1, 3, ("to " + fifty + " me & you").toUtf8().constData())}));
  EXPECT_EQ(srt, "1\n00:00:01,000 --> 00:00:03,000\nto\n" + fifty + "\nme & you\n");
  EXPECT_EQ(vtt, "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nto\n" + fifty + "\nme &amp; you\n");
}

TEST_F(SubtitleExportTest, MillisecondsAndTimestamps) {
  struct Case {
    Json value;
    qint64 ms;
  };
  // Halves round to the even neighbour: 1062.5 gives 1062 and 1187.5 gives 1188. Both inputs are
  // exact in binary, so these are true ties. Numeric text is accepted, with spaces around it.
  // Values that are negative, not finite, too large or no number give 0, not the nearest limit.
  const Case cases[] = {{1.0625, 1062},    {1.1875, 1188}, {-4, 0},     {"1.5", 1500},
                        {" 2 ", 2000},     {"soon", 0},    {Json(), 0}, {false, 0},
                        {std::nan(""), 0}, {INFINITY, 0},  {1e300, 0},  {Json::array({1}), 0}};
  for (const Case& c : cases) EXPECT_EQ(_milliseconds(c.value), c.ms) << c.value.dump();

  // Hours do not wrap at 24 and may take three digits; a negative time prints as zero.
  EXPECT_EQ(_format_timestamp(0, ","), "00:00:00,000");
  EXPECT_EQ(_format_timestamp(3723004, ","), "01:02:03,004");
  EXPECT_EQ(_format_timestamp(360000000, "."), "100:00:00.000");
  EXPECT_EQ(_format_timestamp(-5, "."), "00:00:00.000");
}

// Each text is longer than 42 columns and has to wrap. Three line breaks in a row would mean an
// extra blank line, and blank lines separate cues in both formats.
TEST_F(SubtitleExportTest, ManyCuesStayReadable) {
  Json segments = Json::array();
  for (int i = 0; i < 40; ++i) {
    segments.push_back(
        seg(i * 3.0, i * 3.0 + 2.0, "Sentence number with several words in it and then some more words."));
  }
  const auto [srt, vtt] = both(segments);
  EXPECT_TRUE(srt.endsWith("words.\n"));
  EXPECT_FALSE(srt.contains("\n\n\n"));
  EXPECT_FALSE(vtt.contains("\n\n\n"));
}

}  // namespace
}  // namespace pv
