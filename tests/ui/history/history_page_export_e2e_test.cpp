// Exports through the page as the window builds it: a real history service
// on a temporary folder, the window's page workers, the real converter, and
// outside readers (ffprobe, ffmpeg, LibreOffice, pdftotext) for the files.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include "support/export_test_support.h"
#include "window_built_history_page.h"

namespace pv {
namespace {

using export_testing::run_program;

using HistoryPageExportEndToEndTest = testing::WindowBuiltHistoryPageTest;
using testing::TONE_SECONDS;

// A probe that cannot start or ends with an error gives no value at all. A duration that cannot be
// read as a number becomes 0 and then fails the length check.
struct Probe {
  QString codec;
  double duration = -1.0;
};

// The first audio stream's codec and the container's duration.
std::optional<Probe> probe(const QString& file) {
  // The writer is told to leave out section wrappers, so the output is plain key=value lines that
  // can be cut apart by key.
  const auto run =
      run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name:format=duration", "-of", "default=noprint_wrappers=1", file});
  if (!run || run->exit_code != 0) return std::nullopt;
  const QString out = QString::fromUtf8(run->output);
  // Each value is what follows its key up to the line end, so the order of the lines does not
  // matter: "codec_name=aac" followed by a duration line gives "aac".
  return Probe{out.section("codec_name=", 1).section('\n', 0, 0).trimmed(),
               out.section("duration=", 1).section('\n', 0, 0).toDouble()};
}

TEST_F(HistoryPageExportEndToEndTest, EveryAudioFormatOpensInTheProbeWithItsCodecAndLength) {
  if (QStandardPaths::findExecutable("ffprobe").isEmpty() || QStandardPaths::findExecutable("ffmpeg").isEmpty())
    GTEST_SKIP() << "ffmpeg is not installed";
  const QString id = add_item();
  build();
  // The format is both the export choice and the expected file suffix; the codec is the name
  // ffprobe prints. They differ for some: m4a and mp4 both hold aac, and ogg holds vorbis.
  struct Case {
    const char* format;
    const char* codec;
  } cases[] = {{"wav", "pcm_s16le"}, {"mp3", "mp3"},   {"m4a", "aac"}, {"flac", "flac"},
               {"ogg", "vorbis"},    {"opus", "opus"}, {"mp4", "aac"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const QString file = export_as(id, c.format, QStringLiteral("tone.") + c.format);
    // The name offered in the save dialog has to carry the suffix of the chosen format, whatever
    // name is then picked.
    EXPECT_EQ(QFileInfo(dialogs->proposed).suffix(), c.format);
    const auto found = probe(file);
    ASSERT_TRUE(found.has_value()) << file.toStdString();
    EXPECT_EQ(found->codec, c.codec);
    EXPECT_NEAR(found->duration, TONE_SECONDS, 0.1);
  }
  EXPECT_EQ(out_files().size(), std::size(cases));  // no temporary file left beside them
}

TEST_F(HistoryPageExportEndToEndTest, SubtitlesAndTheDocumentReadBackOutside) {
  const QString id = add_item();
  build();
  // Without ffmpeg only the subtitle half is left out. The skip further down comes after these
  // checks, so they have already run when LibreOffice is absent.
  if (!QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
    for (const char* format : {"srt", "vtt"}) {
      SCOPED_TRACE(format);
      const QString file = export_as(id, format, QStringLiteral("cues.") + format);
      EXPECT_EQ(export_testing::ffmpeg_cue_count(file), 2);
      // Decoded and written again by ffmpeg: the same cues, accents intact.
      const auto decoded =
          run_program("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file, "-f", "srt", "-"});
      ASSERT_TRUE(decoded && decoded->exit_code == 0);
      const QString cues = QString::fromUtf8(decoded->output);
      // Both formats are written out again as SRT, so one set of expected lines serves for both,
      // although WebVTT itself puts a dot before the milliseconds.
      EXPECT_EQ(cues.count(QStringLiteral("-->")), 2) << cues.toStdString();
      EXPECT_TRUE(cues.contains(QStringLiteral("00:00:00,000 --> 00:00:01,000\nLe budget est constaté.")))
          << cues.toStdString();
      EXPECT_TRUE(cues.contains(QStringLiteral("00:00:01,000 --> 00:00:02,000\nRendez-vous à midi.")))
          << cues.toStdString();
    }
  }

  const QString office = QStandardPaths::findExecutable("soffice");
  const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
  if (office.isEmpty() || pdftotext.isEmpty()) GTEST_SKIP() << "LibreOffice or pdftotext is not installed";
  const QString docx = export_as(id, "docx", "report.docx");
  // A profile folder of its own keeps this run apart from the user's LibreOffice settings and from
  // an instance that is already open.
  const auto converted = run_program(office,
                                     {"-env:UserInstallation=" + QUrl::fromLocalFile(path("lo-profile")).toString(),
                                      "--headless", "--convert-to", "pdf", "--outdir", path("pdf"), docx},
                                     110000);
  ASSERT_TRUE(converted && converted->exit_code == 0) << (converted ? converted->output.toStdString() : "not run");
  // LibreOffice names the result after its input, so report.docx becomes report.pdf in the output
  // folder.
  const auto read = run_program(pdftotext, {path("pdf/report.pdf"), "-"});
  ASSERT_TRUE(read && read->exit_code == 0);
  // Line breaks and runs of blanks become single spaces, so a sentence that wraps on the page is
  // still found.
  const QString shown = QString::fromUtf8(read->output).simplified();
  for (const QString& expected :
       {QStringLiteral("Réunion.wav"), QStringLiteral("Le budget est constaté."), QStringLiteral("Rendez-vous à midi."),
        text("docx_export_source"), text("docx_export_transcription")})
    EXPECT_TRUE(shown.contains(expected)) << expected.toStdString() << " in: " << shown.toStdString();
}

TEST_F(HistoryPageExportEndToEndTest, PageDeletedWhileItsExportRunsDropsTheResult) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  plant_slow_converter();  // the page goes while it works
  const QString id = add_item();
  build();
  const QString destination = path("out/late.flac");
  start_export(id, "flac", destination);
  ASSERT_FALSE(QFileInfo::exists(destination));  // the converter is still waiting
  page.reset();                                  // the worker still runs; its result has nowhere to go
  QCoreApplication::processEvents();
  // The worker has to end before the service is reset below. The events handled afterwards deliver
  // what it left in the queue, when the page is already gone.
  workers->join_all();  // the owner joins it, before the history goes
  QCoreApplication::processEvents();
  EXPECT_EQ(workers->running(), 0);
  // Never a partial file: the finished export or nothing.
  if (QFileInfo::exists(destination)) {
    // Whether the export finishes is open here, so both outcomes pass; a file that does exist must
    // be complete and alone in its folder.
    const auto found = probe(destination);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(found->duration, TONE_SECONDS, 0.1);
    EXPECT_EQ(out_files(), QStringList{"late.flac"});
  } else {
    EXPECT_TRUE(out_files().isEmpty());
  }
  service.reset();
}

TEST_F(HistoryPageExportEndToEndTest, ShutdownStopsHangingConvertersAndKeepsTheDestinations) {
  // With exec the shell is replaced by sleep, so stopping the converter process stops the sleep
  // itself and leaves no child running.
  plant_converter("exec sleep 30\n");
  const QStringList ids = {add_item("First.wav"), add_item("Second.wav")};
  build();
  for (const QString& id : ids) {
    // The destinations already hold text, so a partial or early write would show as changed
    // content.
    const QString destination = write_file("out/" + id + ".ogg", "previous");
    start_export(id, "ogg", destination);
  }
  QElapsedTimer timer;
  timer.start();
  // The wait is given in seconds and the timer reads milliseconds. Staying under 1500 shows that
  // the converters were stopped, not that the wait ran out; left alone they would sleep for 30
  // seconds.
  page->prepare_shutdown(1.5);
  // Both converters are stopped on their cancel flag, well inside the wait.
  EXPECT_LT(timer.elapsed(), 1500);
  EXPECT_FALSE(page->has_running_operation());
  workers->join_all();
  QCoreApplication::processEvents();
  EXPECT_LT(timer.elapsed(), 3000);
  for (const QString& id : ids) {
    QFile kept(path("out/" + id + ".ogg"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "previous");
  }
  // Exactly the two destinations may be there; a third entry would be a leftover of a stopped
  // export.
  EXPECT_EQ(out_files().size(), 2);  // no temporary file left
  EXPECT_FALSE(page->history_editor_panel->isVisible());
}

}  // namespace
}  // namespace pv
