/*
 * Checks how an audio or video file is made ready for Whisper: path checks, the choice between
 * using a WAV in place and converting it, the runner for child processes, and the removal of
 * conversion folders. Most tests write an input into the temporary root or take a generated
 * fixture, call prepare_audio_file_for_whisper, and look at the returned PreparedAudio or at the
 * error text. Many then check that the scratch folder is empty again. Conversions run with the
 * system's ffmpeg or with shell scripts planted under the converter's and probe's names. A test
 * that hides the system tools must fetch its fixtures first, since generating them needs those
 * tools.
 */
#include "core/media/audio_file_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "core/common/posix_file.h"
#include "core/media/wav_reader.h"
#include "media_fixtures.h"
#include "media_test_env.h"
#include "support/planted_kinds.h"

namespace pv {
namespace {

using namespace audio_file_support;
using testing::media::fixture;
using testing::media::MediaTest;
using testing::media::probe;
using testing::media::silence_frames;
using testing::media::support_error;
using testing::media::wav_bytes;
using testing::media::WavSpec;

// clean_wav writes 16 kHz mono 16-bit silence with true header sizes, the form that the
// preparation uses without converting. With frames 0 the header is still complete and the data
// part is empty.
class AudioFileSupportTest : public MediaTest {
 protected:
  QString wav(const QString& name, const WavSpec& spec) { return write_file(name, wav_bytes(spec)); }
  QString clean_wav(const QString& name, std::int64_t frames) {
    return wav(name, WavSpec().frames(silence_frames(frames)));
  }
};

// Absent, empty and blank input share one message. A folder counts as not found even when its name
// ends in .wav, so existence as a file is judged before the extension. A name that is nothing but
// ".wav", or that ends in a dot, has no extension to accept. The last check shows that a refused
// source leaves no conversion folder behind.
TEST_F(AudioFileSupportTest, SourceCheckRefusesWithFixedMessages) {
  QDir().mkpath(path("folder.wav"));
  write_file("notes.txt", "x");
  write_file(".wav", "x");
  write_file("ends-in-dot.", "x");
  struct Case {
    std::optional<QString> input;
    std::string message;
  } cases[] = {
      {std::nullopt, "No audio file selected."},
      {"", "No audio file selected."},
      {" \t ", "No audio file selected."},
      {path("folder.wav"), "Audio file not found."},
      {path("missing.wav"), "Audio file not found."},
      {path("notes.txt"), "Unsupported media format."},
      {path(".wav"), "Unsupported media format."},
      {path("ends-in-dot."), "Unsupported media format."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(c.input); }), c.message)
        << c.input.value_or("<absent>").toStdString();
  }
  EXPECT_TRUE(scratch_entries().isEmpty());
}

// Whatever takes the scratch folder's name, before the start or during a
// run, is moved aside for the user's notice and the folder made again.
TEST_F(AudioFileSupportTest, TheScratchFolderIsMadeAgainWhereSomethingElseTookItsName) {
  using testing::Planted;
  // Asking for the root also creates it, so the path is fetched once here and the folder is then
  // removed and replaced in each round.
  const QString root = _temp_audio_root();
  for (const Planted kind : {Planted::FIFO, Planted::ZERO_LINK, Planted::MODE_000}) {
    SCOPED_TRACE(testing::planted_name(kind));
    // What lies at the ".planted" name may be a folder or a single file, and each of these two
    // calls removes just one of those.
    QDir(root + ".planted").removeRecursively();
    QFile::remove(root + ".planted");
    posix_file::take_set_aside();
    QDir(root).removeRecursively();
    ASSERT_TRUE(testing::plant(root, kind));
    QString made;
    ASSERT_NO_THROW(made = _temp_audio_root());
    EXPECT_EQ(made, root);
    // isDir() follows links, so a link to a folder would pass the first half alone; the second
    // half insists on a real folder.
    EXPECT_TRUE(QFileInfo(root).isDir() && !QFileInfo(root).isSymLink());
    testing::expect_set_aside_as_planted(root, kind);
  }
}

// The merged list starts with the audio extensions and takes on those video extensions it does not
// hold yet. An extension in both lists therefore keeps its place among the audio ones and appears
// once.
TEST_F(AudioFileSupportTest, ExtensionTables) {
  EXPECT_EQ(SUPPORTED_MEDIA_EXTENSIONS.size(), 15);
  EXPECT_EQ(SUPPORTED_MEDIA_EXTENSIONS.indexOf(".webm"), 7);
  EXPECT_EQ(SUPPORTED_MEDIA_EXTENSIONS.count(".webm"), 1);
  // Compares addresses, not contents: both names must refer to the same list object, so they
  // cannot drift apart.
  EXPECT_EQ(&WHISPER_NATIVE_EXTENSIONS, &SUPPORTED_MEDIA_EXTENSIONS);
  QStringList merged = SUPPORTED_AUDIO_EXTENSIONS;
  for (const QString& e : SUPPORTED_VIDEO_EXTENSIONS)
    if (!merged.contains(e)) merged << e;
  EXPECT_EQ(merged, SUPPORTED_MEDIA_EXTENSIONS);
  // The surrounding blanks and newline are trimmed from the path, whose own spelling "clip.WeBm"
  // stays. The extension is returned in lower case.
  const auto [source, extension] = _validate_source_path("  " + write_file("clip.WeBm", "x") + "\n");
  EXPECT_EQ(source, path("clip.WeBm"));
  EXPECT_EQ(extension, ".webm");
}

TEST_F(AudioFileSupportTest, CleanWavIsUsedInPlace) {
  // A WAV with zero frames is accepted when its header is in order. This differs from a converted
  // file with zero frames, which is refused as having no audio track.
  for (std::int64_t frames : {16000, 0}) {
    const QString source = clean_wav(QString("clean-%1.WAV").arg(frames), frames);
    const PreparedAudio prepared = prepare_audio_file_for_whisper(" " + source + " ");
    EXPECT_EQ(prepared.source_path, source);
    EXPECT_EQ(prepared.prepared_path, source);
    // An empty cleanup_dir tells the caller there is nothing to delete. That matters here because
    // prepared_path is the user's own file.
    EXPECT_EQ(prepared.cleanup_dir, "");
    EXPECT_EQ(prepared.source_extension, ".wav");
    EXPECT_FALSE(prepared.used_ffmpeg);
    EXPECT_TRUE(prepared.ffmpeg_available);  // the system's ffmpeg
  }
  EXPECT_TRUE(scratch_entries().isEmpty());

  // ffmpeg_available says whether a converter can be found, not whether it was used. It turns
  // false once PATH is empty and true again when a script is planted; the script's body does not
  // matter because this WAV needs no conversion.
  hide_system_tools();
  EXPECT_FALSE(prepare_audio_file_for_whisper(clean_wav("again.wav", 100)).ffmpeg_available);
  install_tool(CONVERTER_EXE_NAME, "exit 0\n");
  EXPECT_TRUE(prepare_audio_file_for_whisper(clean_wav("again.wav", 100)).ffmpeg_available);
}

// Headers that lie about their data go through the converter, which reads
// what is really there; the prepared WAV then holds every real frame.
// The scratch folder holds the user's voice: it is theirs alone, one an
// earlier version left open included.
TEST_F(AudioFileSupportTest, TheScratchFolderIsTheUsersAlone) {
  // The mask keeps the permission bits and drops the file type. A failed stat gives 0, which
  // cannot equal 0700, so a missing folder fails the check too.
  const auto mode_of = [](const QString& p) {
    struct stat st {};
    return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const QString root = _temp_audio_root();
  EXPECT_EQ(mode_of(root), 0700u);
  // Opens the existing folder to group and others. The next call must tighten it in place and
  // return the same path, not merely set the mode when it creates the folder.
  ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
  EXPECT_EQ(_temp_audio_root(), root);
  EXPECT_EQ(mode_of(root), 0700u);
}

// The three fixtures differ from the wanted format in rate and channels or in sample width. The
// three written WAVs have the right format, but their headers declare sizes that do not match the
// data, so the format alone is not enough to use a file in place.
TEST_F(AudioFileSupportTest, ConvertsWavsThatAreNotCleanOrWhoseSizeDisagrees) {
  // 32000 frames at 16 kHz are 2 s, or 64000 bytes. The truncated case declares 192000 bytes,
  // three times what is there, and must still come out as 2 s.
  const QByteArray two_seconds = testing::media::loud_frames(32000);
  struct Case {
    QString source;
    double seconds;
  } cases[] = {
      {fixture("tones_44k_stereo.wav"), 3.0},
      {fixture("tones_u8.wav"), 3.0},
      {fixture("tones_s24.wav"), 3.0},
      {wav("placeholder-ff.wav", WavSpec().frames(two_seconds).sizes(0xFFFFFFFF, 0xFFFFFFFF)), 2.0},
      {wav("placeholder-0.wav", WavSpec().frames(two_seconds).sizes(0, 0)), 2.0},
      {wav("truncated.wav", WavSpec().frames(two_seconds).declared_data(64000 * 3)), 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.toStdString());
    const PreparedAudio prepared = prepare_audio_file_for_whisper(c.source);
    EXPECT_TRUE(prepared.used_ffmpeg);
    EXPECT_TRUE(QFileInfo(prepared.cleanup_dir).fileName().startsWith("parlovance-audio-"));
    EXPECT_EQ(QFileInfo(prepared.cleanup_dir).absolutePath(), _temp_audio_root());
    EXPECT_EQ(prepared.prepared_path, QDir(prepared.cleanup_dir).filePath("prepared.wav"));
    const auto info = probe(prepared.prepared_path);
    EXPECT_EQ(info.codec, "pcm_s16le");
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(info.duration, c.seconds, 0.01);
    // The count must match exactly, with no tolerance: 3.0 s gives 48000 frames and 2.0 s gives
    // 32000. A header size taken at its word would show up here.
    EXPECT_EQ(WavReader(prepared.prepared_path).frame_count(), static_cast<std::int64_t>(c.seconds * 16000));
    cleanup_prepared_audio(prepared);
    EXPECT_FALSE(QFileInfo::exists(prepared.cleanup_dir));
    // Cleanup removes the conversion folder with the prepared file in it and must leave the source
    // alone.
    EXPECT_TRUE(QFileInfo::exists(c.source));
  }
}

// The durations get a tolerance of 0.1 s, ten times that of the WAV cases, because lossy codecs
// add delay and padding around the sound. TONES.MP3 also shows that the extension is reported in
// lower case.
TEST_F(AudioFileSupportTest, ConvertsCompressedAudioAndVideo) {
  struct Case {
    QString name;
    QString extension;
    double seconds;
  } cases[] = {{"tones.ogg", ".ogg", 3.0}, {"TONES.MP3", ".mp3", 3.0}, {"video.mp4", ".mp4", 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const PreparedAudio prepared = prepare_audio_file_for_whisper(fixture(c.name));
    EXPECT_EQ(prepared.source_extension, c.extension);
    EXPECT_TRUE(prepared.ffmpeg_available);
    const auto info = probe(prepared.prepared_path);
    EXPECT_EQ(info.codec, "pcm_s16le");
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(info.duration, c.seconds, 0.1);
    cleanup_prepared_audio(prepared);
  }
  EXPECT_TRUE(scratch_entries().isEmpty());
}

// The cut MP4 has lost its index, which ffmpeg reports as a missing moov atom;
// ConverterErrorTextMapping covers how such text becomes "Invalid media file."
TEST_F(AudioFileSupportTest, MediaWithoutAudioOrDamagedIsRefusedAndLeavesNoFolder) {
  EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(fixture("video_only.mp4")); }),
            "Media file has no audio track.");
  EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(fixture("truncated.mp4")); }), "Invalid media file.");
  EXPECT_TRUE(scratch_entries().isEmpty());
}

// A header that the WAV reader rejects ends the preparation, even for float samples that ffmpeg
// could decode. Conversion is kept for WAVs whose header can be read but whose format or sizes do
// not fit.
TEST_F(AudioFileSupportTest, WavsTheHeaderReaderRejectsAreNotConverted) {
  const QByteArray pcm_guid = QByteArray::fromHex("16001000040000000100000000001000800000aa00389b71");
  // 40 zero bytes at 4 bytes a sample make 10 mono frames. The format tag is set by hand because
  // layout() leaves it at PCM.
  WavSpec float_spec = WavSpec().frames(QByteArray(40, '\0')).layout(16000, 1, 4);
  float_spec.format = 3;
  EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(wav("float.wav", float_spec)); }),
            "Invalid WAV file: unknown format: 3");
  // Float in the extensible layout, as Debian 12's ffmpeg writes it.
  const QByteArray float_guid = QByteArray::fromHex("16002000040000000300000000001000800000aa00389b71");
  const QString extensible_float =
      wav("ext-float.wav", WavSpec().frames(QByteArray(40, '\0')).layout(16000, 1, 4).extensible(float_guid));
  EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(extensible_float); }),
            "Invalid WAV file: unknown extended format: 00000003-0000-0010-8000-00aa00389b71");
  EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(write_file("text.wav", "plain text, no RIFF")); }),
            "Invalid WAV file: file does not start with RIFF id");
  // An empty file ends before the RIFF id can be read, and is checked by exception type instead of
  // message.
  EXPECT_THROW(prepare_audio_file_for_whisper(write_file("empty.wav", "")), WavEndOfFileError);
  EXPECT_TRUE(scratch_entries().isEmpty());

  // Extensible PCM is plain PCM.
  const QString extensible = wav("ext-pcm.wav", WavSpec().frames(silence_frames(10)).extensible(pcm_guid));
  EXPECT_FALSE(prepare_audio_file_for_whisper(extensible).used_ffmpeg);
}

// Known phrases are looked for first and without regard to case; the first case also holds
// "Invalid data found" and still means no audio track. Otherwise the first line that is not blank
// is trimmed and quoted, and blank text gives the bare message. A full disk gets a short text
// without the scratch path.
TEST_F(AudioFileSupportTest, ConverterErrorTextMapping) {
  // 300 letters of two UTF-8 bytes each, so the cut at 220 must count characters and not bytes.
  const QString long_line = QString(300, QChar(u'é'));
  struct Case {
    QString stderr_text;
    QString message;
  } cases[] = {
      {"Output file does not contain any stream\nInvalid data found", "Media file has no audio track."},
      {"Stream specifier ':a' matches no streams", "Media file has no audio track."},
      {"x.mp4: MOOV ATOM NOT FOUND", "Invalid media file."},
      {"Error while decoding stream #0:0", "Invalid media file."},
      {"\n  \r\n\t" + long_line + "  \nsecond", "Media conversion failed: " + long_line.left(220)},
      {"  boom  \r\nmore", "Media conversion failed: boom"},
      {" \n\t\r\n ", "Media conversion failed."},
      {"", "Media conversion failed."},
      // What the converter prints when the scratch folder's disk is full.
      {"Error writing trailer of /tmp/x/prepared.wav: No space left on device\nError closing file",
       "Media conversion failed: No space left on device."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_conversion_error_message(c.stderr_text), c.message) << c.stderr_text.toStdString();
}

// A second start or the command line sweeping the scratch folder while the
// converter runs must find the conversion folder claimed: the converter
// itself, another process, tries to take the claim.
TEST_F(AudioFileSupportTest, TheConversionFolderIsClaimedWhileTheConverterRuns) {
  // The fixtures are made with the system's tools, before they are hidden.
  const QString speech = fixture("speech_with_pauses.wav");
  const QString source = fixture("tones.ogg");
  hide_system_tools();
  // The loop leaves the last argument, the output path, in $last. flock -n does not wait: if it
  // gets the lock, nobody holds the claim, and the script fails the conversion. Otherwise it
  // copies the speech WAV into place as its result.
  install_tool(CONVERTER_EXE_NAME, "for last; do :; done\n"
                                   "dir=$(dirname \"$last\")\n"
                                   "if flock -n \"$dir/" + QByteArray(SCRATCH_CLAIM_NAME) + "\" true; then\n"
                                   "  echo 'unclaimed folder' >&2; exit 1\n"
                                   "fi\n"
                                   "cp '" + speech.toUtf8() + "' \"$last\"\n");
  const PreparedAudio prepared = prepare_audio_file_for_whisper(source);
  EXPECT_TRUE(prepared.used_ffmpeg);
  // The claim outlasts the call: the folder must not count as abandoned while the caller still
  // uses the prepared file. Cleanup then removes it.
  EXPECT_FALSE(scratch_folder_abandoned(prepared.cleanup_dir, 0));
  cleanup_prepared_audio(prepared);
  EXPECT_TRUE(scratch_entries().isEmpty());
}

// Fake tools: which of them run, in which order, with which command lines,
// and what their results make of the preparation.
TEST_F(AudioFileSupportTest, ProbeAndConverterResultsDecideThePreparation) {
  const QString source = fixture("tones.ogg");
  const QString speech = fixture("speech_with_pauses.wav");
  hide_system_tools();
  const QString log = path("tools.log");
  // Appends one line per run, with the script's own path and its arguments, so the log shows both
  // which tools ran and in which order.
  const QByteArray log_line = "echo \"$0 $*\" >> '" + log.toUtf8() + "'\n";
  const QByteArray convert_ok = log_line + "for last; do :; done\ncp '" + speech.toUtf8() + "' \"$last\"\n";
  const QByteArray empty_wav = wav_bytes(WavSpec());
  write_file("empty-16k.wav", empty_wav);
  // Blank probe output is taken as proof that there is no audio, and the converter is not started.
  // A probe that fails or is absent proves nothing, so the converter still gets its try. An exit
  // code of 0 is not enough either: the output file must exist and hold frames.
  struct Case {
    const char* name;
    std::optional<QByteArray> probe;      // nullopt: no probe installed
    std::optional<QByteArray> converter;  // nullopt: no converter installed
    std::string message;                  // "" for success
    bool converter_runs;
  } cases[] = {
      {"no converter", log_line + "echo 0\n", std::nullopt, "Media converter is missing. Run scripts/setup_ffmpeg.",
       false},
      {"probe finds no stream", log_line + "printf '\\n  \\n'\n", convert_ok, "Media file has no audio track.", false},
      {"probe fails", log_line + "exit 1\n", convert_ok, "", true},
      {"no probe", std::nullopt, convert_ok, "", true},
      {"converter error", log_line + "echo 0\n", log_line + "echo '  boom  ' >&2\nexit 1\n",
       "Media conversion failed: boom", true},
      {"no output file", log_line + "echo 0\n", log_line + "exit 0\n", "Media conversion failed.", true},
      {"no frames", std::nullopt,
       log_line + "for last; do :; done\ncp '" + path("empty-16k.wav").toUtf8() + "' \"$last\"\n",
       "Media file has no audio track.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(log);
    // Removes the scripts of the previous case. Without this, "no probe" would still find the
    // probe planted before it.
    QDir(path("runtime-root/runtime/media")).removeRecursively();
    if (c.probe) install_tool(PROBE_EXE_NAME, *c.probe);
    if (c.converter) install_tool(CONVERTER_EXE_NAME, *c.converter);
    if (c.message.empty()) {
      const PreparedAudio prepared = prepare_audio_file_for_whisper(source);
      // 150 s at 16 kHz is 2,400,000 frames, the length of the speech file the script copied, not
      // of the 3 s source.
      EXPECT_EQ(WavReader(prepared.prepared_path).frame_count(), 150 * 16000);
      cleanup_prepared_audio(prepared);
    } else {
      EXPECT_EQ(support_error([&] { prepare_audio_file_for_whisper(source); }), c.message);
    }
    QFile f(log);
    // The log does not exist if no script ran, and then counts as empty text.
    const QString calls = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    EXPECT_EQ(calls.contains("parlovance-media-converter"), c.converter_runs) << calls.toStdString();
    EXPECT_TRUE(scratch_entries().isEmpty());
  }

  // The exact command lines, probe first.
  QFile::remove(log);
  // The last case of the loop left a converter that yields no frames and no probe at all, so both
  // are planted anew.
  install_tool(PROBE_EXE_NAME, log_line + "echo 0\n");
  install_tool(CONVERTER_EXE_NAME, convert_ok);
  const PreparedAudio prepared = prepare_audio_file_for_whisper(source);
  QFile f(log);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList calls = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0],
            get_media_probe_path() + " -v error -select_streams a -show_entries stream=index -of csv=p=0 " + source);
  EXPECT_EQ(calls[1], get_media_converter_path() + " -y -hide_banner -loglevel error -i " + source +
                          " -vn -ac 1 -ar 16000 -c:a pcm_s16le " + prepared.prepared_path);
  cleanup_prepared_audio(prepared);
}

TEST_F(AudioFileSupportTest, RunnerKillsTheWholeGroupOnTimeoutAndCancel) {
  const QString pid_file = path("grandchild.pid");
  // The shell starts a sleep in the background and waits for it. Killing the shell alone would
  // leave that sleep running for 30 s, which is what the recorded pid lets the test notice.
  const QString script = install_tool(PROBE_EXE_NAME, "sleep 30 &\necho $! > '" + pid_file.toUtf8() + "'\nwait\n");
  QElapsedTimer timer;
  timer.start();
  EXPECT_THROW(_run_hidden_subprocess({script}, 0.5), SubprocessTimeoutError);  // 0.5 s means 1 s
  // The lower bound shows that 0.5 s was raised to 1 s; the upper one, that the runner did not
  // wait for the sleep to end.
  EXPECT_GE(timer.elapsed(), 900);
  EXPECT_LT(timer.elapsed(), 5000);
  const pid_t grandchild = QString::fromUtf8([&] {
                             QFile f(pid_file);
                             EXPECT_TRUE(f.open(QIODevice::ReadOnly));
                             return f.readAll();
                           }())
                               .trimmed()
                               .toInt();
  // An unreadable pid file parses to 0, and kill(0, 0) would address the test's own process group,
  // so the pid is checked first.
  ASSERT_GT(grandchild, 0);
  // Signal 0 just asks whether the process exists. A killed process still exists until its parent
  // collects it, hence the wait.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 3000));

  int polls = 0;
  timer.restart();
  // The callback returns true on its third call. Ending within 3 s, far below the 60 s limit,
  // shows that it is polled during the run.
  EXPECT_THROW(_run_hidden_subprocess({script}, 60, [&] { return ++polls > 2; }), MediaConversionCancelled);
  EXPECT_LT(timer.elapsed(), 3000);
}

TEST_F(AudioFileSupportTest, RunnerReturnsExitCodeAndNormalisedText) {
  // CRLF and a lone CR both become a newline, and the byte 0xFF, never valid in UTF-8, becomes
  // U+FFFD. A non-zero exit is returned to the caller, whereas a program that cannot be started
  // throws.
  const QString script = install_tool(PROBE_EXE_NAME, "printf 'a\\r\\nb\\rc\\377'\nprintf 'err\\r\\n' >&2\nexit 3\n");
  const CompletedProcess done = _run_hidden_subprocess({script});
  EXPECT_EQ(done.returncode, 3);
  EXPECT_EQ(done.stdout_text, QString("a\nb\nc") + QChar(0xFFFD));
  EXPECT_EQ(done.stderr_text, "err\n");
  EXPECT_THROW(_run_hidden_subprocess({path("no-such-tool")}), std::system_error);
}

TEST_F(AudioFileSupportTest, CleanupOnlyRemovesAnExistingConversionFolder) {
  const QString folder = path("conversion");
  write_file("conversion/prepared.wav", "x");
  const QString file = write_file("plain.wav", "x");
  QFile::link(folder, path("link-to-conversion"));
  auto with_dir = [](const QString& dir) {
    PreparedAudio prepared;
    prepared.cleanup_dir = dir;
    return prepared;
  };
  // None of these may delete anything or throw: an empty or blank path, a missing one, a plain
  // file, and a link. The link points at the real folder, so following it would destroy the file
  // checked below.
  for (const QString& dir : {QString(), QString("   "), path("missing"), file, path("link-to-conversion")})
    cleanup_prepared_audio(with_dir(dir));
  cleanup_prepared_audio(std::nullopt);
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_TRUE(QFileInfo::exists(folder + "/prepared.wav"));
  // The same folder goes once it is named directly, and the blanks around the path are trimmed
  // first.
  cleanup_prepared_audio(with_dir(" " + folder + " "));
  EXPECT_FALSE(QFileInfo::exists(folder));
}

}  // namespace
}  // namespace pv
