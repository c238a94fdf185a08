/*
 * Runs export_history_audio on real files in a temporary environment, with shell scripts as the
 * converter wherever a failure or a hang has to be forced. Two promises are checked again and
 * again: a failed or cancelled export leaves an existing target as it was, and no hidden temporary
 * file stays beside it. The tests that cancel midway use a second thread, which waits for that
 * temporary file to appear before it sets the flag. The last test uses the default converter and
 * reads each result back with ffprobe.
 */
#include "core/history/history_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <thread>

#include "core/history/history_errors.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "wav_fixture.h"

namespace pv {
namespace {

using history_export::export_history_audio;
using history_export::ExportOptions;

class HistoryExportTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The clip lasts about one second, which the probe test at the end relies on.
    source = testing::write_wav(path("source.wav"), testing::tone(16000, 0.5));
  }
  QStringList leftovers(const QString& folder) const {
    // The names start with a dot, so without QDir::Hidden the list would be empty and the checks
    // for leftovers would prove nothing.
    return QDir(folder).entryList({".parlovance-history-*"}, QDir::Files | QDir::Hidden);
  }
  // A stand-in converter: a shell script given the converter's arguments.
  ExportOptions fake(const QString& body, double timeout = 300) {
    // Each call rewrites the same script file, so options from an earlier call would run the
    // newest body.
    const QString script = write_file("bin/converter", ("#!/bin/sh\n" + body + "\n").toUtf8());
    ::chmod(QFile::encodeName(script).constData(), 0755);
    return ExportOptions{script, timeout};
  }
  QString source;
};

TEST_F(HistoryExportTest, FormatIsCheckedBeforeTheSource) {
  // The source is missing as well, so getting the format code shows which check comes first.
  for (const char* format : {"", "aac", "wave"})
    EXPECT_EQ(testing::error_code_of([&] { export_history_audio(path("missing.wav"), path("out/x"), format); }),
              "history_audio_export_format_invalid")
        << format;
  EXPECT_EQ(testing::error_code_of([&] { export_history_audio(path("missing.wav"), path("out/x.wav"), "wav"); }),
            "file_not_found");
  // Refused calls must not even create the target's folder; the same holds below for a cancel set
  // before the start.
  EXPECT_FALSE(QFileInfo::exists(path("out")));
  std::atomic<bool> cancel{true};
  EXPECT_THROW(export_history_audio(source, path("out/x.wav"), "wav", &cancel), HistoryAudioExportCancelled);
  EXPECT_FALSE(QFileInfo::exists(path("out")));
  // Spaces and case in the format are ignored. The failure comes from the script's exit code, so
  // the call got as far as the converter.
  EXPECT_EQ(testing::error_code_of(
                [&] { export_history_audio(source, path("out/x.mp3"), " MP3 ", nullptr, fake("exit 1")); }),
            "history_audio_export_failed");  // the format was accepted
}

TEST_F(HistoryExportTest, WavCopyReplacesTheTargetWithTheSourcesTimes) {
  // Access and modification time, set far in the past so that a copy stamped with the current time
  // could not pass.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), old_times, 0);
  const QString target = write_file("out/deep/x.wav", "previous");
  export_history_audio(source, target, "WAV");
  EXPECT_EQ(QFileInfo(target).size(), QFileInfo(source).size());
  EXPECT_EQ(QFileInfo(target).lastModified().toSecsSinceEpoch(), 1000000000);
  EXPECT_TRUE(leftovers(path("out/deep")).isEmpty());
  export_history_audio(source, path("new/folder/y.wav"), "wav");
  EXPECT_TRUE(QFileInfo(path("new/folder/y.wav")).isFile());
}

TEST_F(HistoryExportTest, CancelledCopyLeavesTheTargetAndNoTemporaryFile) {
  const QString big = path("big.wav");
  testing::write_bytes(big, testing::wav_bytes(QByteArray(64, 0)));
  // Grows the small file to 96 MiB, so that the copy takes long enough for the watcher to cancel
  // it midway.
  ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), 96 * 1048576), 0);
  const QString target = write_file("out/x.wav", "previous");
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  // Polls until the temporary file shows up. The stop flag ends the loop when the export returns
  // without the file having been seen; otherwise join would hang.
  std::thread watcher([&] {
    while (!stop && leftovers(path("out")).isEmpty()) QThread::usleep(200);
    cancel = true;
  });
  EXPECT_THROW(export_history_audio(big, target, "wav", &cancel), HistoryAudioExportCancelled);
  stop = true;
  watcher.join();
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "previous");
  EXPECT_TRUE(leftovers(path("out")).isEmpty());
}

TEST_F(HistoryExportTest, ConverterFailures) {
  const QString target = write_file("out/x.mp3", "previous");
  struct Case {
    QString script;
    std::string message;
    int returncode;
  };
  // The converter's trimmed error output becomes the message, and silence gives the general code.
  // Exit code 0 without an output file is still a failure. The last script writes to its last
  // argument, the output path: with 5 arguments the escaped text becomes ${5}, which eval then
  // expands.
  const Case cases[] = {
      {"echo 'Unknown encoder libmp3lame' >&2; exit 1", "Unknown encoder libmp3lame", 1},
      {"exit 1", "history_audio_export_failed", 1},
      {"exit 0", "history_audio_export_failed", 0},  // no output file
      {"echo partial > \"$(eval echo \\${$#})\"; echo '  broken  ' >&2; exit 3", "broken", 3},
  };
  for (const Case& c : cases) {
    try {
      export_history_audio(source, target, "mp3", nullptr, fake(c.script));
      // Reached only when no exception came; without it, an export that wrongly succeeds would go
      // unnoticed.
      ADD_FAILURE() << "expected a failure for " << c.script.toStdString();
    } catch (const HistoryAudioExportError& e) {
      EXPECT_EQ(e.message(), c.message);
      // Comparing the dumped text also fixes the order of the keys, returncode before phase.
      EXPECT_EQ(e.attributes()["parlovance_diagnostics"].dump(),
                R"({"returncode":)" + std::to_string(c.returncode) + R"(,"phase":"convert"})");
    }
    EXPECT_TRUE(leftovers(path("out")).isEmpty()) << c.script.toStdString();
  }
  // Checked once after all four failures, since none of them may touch the target.
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "previous");
  EXPECT_EQ(testing::error_code_of([&] {
              export_history_audio(source, target, "mp3", nullptr, ExportOptions{path("no/converter"), 300});
            }),
            "file_not_found");
}

TEST_F(HistoryExportTest, HangingConverterIsStoppedAtTheDeadline) {
  const QString target = path("out/x.ogg");
  const auto start = std::chrono::steady_clock::now();
  // The script ignores TERM, and so does the sleep it starts, so a polite request cannot end it.
  // The limit is 0.3 seconds; the bound of 5 below leaves slack but stays far under the 30 of the
  // sleep.
  EXPECT_THROW(export_history_audio(source, target, "ogg", nullptr, fake("trap '' TERM; sleep 30", 0.3)),
               HistoryAudioExportTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_TRUE(leftovers(path("out")).isEmpty());
}

TEST_F(HistoryExportTest, CancelDuringConversionStopsTheConverter) {
  const QString target = write_file("out/x.flac", "previous");
  std::atomic<bool> cancel{false};
  // Writes the output first and then sleeps, so the watcher sees the file while the converter is
  // still running.
  const ExportOptions options = fake("out=\"$(eval echo \\${$#})\"; echo data > \"$out\"; sleep 30");
  std::atomic<bool> converting{false};
  std::thread watcher([&] {
    // Cancels even when the output never shows, so a fault fails the test instead of hanging it.
    converting = testing::wait_until([&] { return !leftovers(path("out")).isEmpty(); }, 30000);
    cancel = true;
  });
  EXPECT_THROW(export_history_audio(source, target, "flac", &cancel, options), HistoryAudioExportCancelled);
  watcher.join();
  // Proves that the cancel came after the output had appeared and not from the watcher's own time
  // limit.
  EXPECT_TRUE(converting);
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "previous");
  EXPECT_TRUE(leftovers(path("out")).isEmpty());
}

// Every format through the real converter, checked with the real probe.
TEST_F(HistoryExportTest, EveryFormatOpensInTheProbeWithItsCodecAndDuration) {
  struct Case {
    const char* format;
    const char* codec;
  };
  // The extension does not always name the codec: m4a and mp4 both hold aac, and ogg holds vorbis.
  const Case cases[] = {{"wav", "pcm_s16le"}, {"mp3", "mp3"},   {"m4a", "aac"}, {"flac", "flac"},
                        {"ogg", "vorbis"},    {"opus", "opus"}, {"mp4", "aac"}};
  for (const Case& c : cases) {
    const QString target = path(QString("out/x.") + c.format);
    export_history_audio(source, target, c.format);
    ChildProcess probe;
    probe.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                 "default=noprint_wrappers=1", target});
    ASSERT_EQ(probe.wait_for(30), 0) << c.format << probe.stderr_data().toStdString();
    const QString out = QString::fromUtf8(probe.stdout_data());
    EXPECT_TRUE(out.contains(QString("codec_name=") + c.codec)) << c.format << ": " << out.toStdString();
    // Takes the text after "duration=" up to the end of the line, so "duration=1.000000" gives
    // 1.0. The tolerance allows for the padding that lossy codecs add.
    const double duration = out.section("duration=", 1).section('\n', 0, 0).toDouble();
    EXPECT_NEAR(duration, 1.0, 0.1) << c.format;
  }
  EXPECT_TRUE(leftovers(path("out")).isEmpty());
}

}  // namespace
}  // namespace pv
