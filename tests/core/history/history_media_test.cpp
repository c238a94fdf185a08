/*
 * Checks the history's recordings from three sides: the scratch captures with the sweeps that
 * clear them, the measuring of a WAV file into bars and speech frames, and the store that keeps
 * one copy for an item. The tests work on real files in a temporary environment, so names, sizes
 * and modification times are the ones the file system reports. Sweep tests set the ages after the
 * last write, because a later write would date the file or folder anew. Refused WAV files are told
 * apart by error code: a wrong size, a header that cannot be followed and an unsupported layout
 * each have their own.
 */
#include "core/history/history_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <ctime>

#include "core/history/history_errors.h"
#include "core/history/history_media_store.h"
#include "core/media/audio_file_support.h"
#include "platform/file_lock.h"
#include "support/planted_kinds.h"
#include "support/temp_env.h"
#include "wav_fixture.h"

namespace pv {
namespace {

using namespace pv::history_media;

// Sets a file's or folder's modification time to now minus age seconds.
void age(const QString& path, std::int64_t seconds) {
  // Whole seconds with zero nanoseconds: an age of 0 does not lie ahead of the clock, so a sweep
  // that reads the clock later finds the file at least as old as asked.
  const std::time_t when = std::time(nullptr) - seconds;
  // Access and modification time get the same value; utimensat takes them in that order.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Works in the very folder the capture functions use, so the sweeps and the path check meet the
// files where they look for them.
class HistoryMediaTest : public testing::TempEnvTest {
 protected:
  // Asking for the root also makes the folder, so a test can write into it at once.
  QString scratch() { return _live_capture_temp_root(); }
  // The content plays no part here: these tests judge a scratch file by its name, place, kind and
  // age.
  QString scratch_file(const QString& name) { return testing::write_bytes(QDir(scratch()).filePath(name), "x"); }
};

// ---------------------------------------------------------------- live captures

TEST_F(HistoryMediaTest, ScratchFolderIsCreatedInTheLocalDataFolder) {
  const QString root = scratch();
  EXPECT_TRUE(QFileInfo(root).isDir());
  EXPECT_TRUE(root.startsWith(local_dir()));
  EXPECT_EQ(QFileInfo(root).fileName(), "temp_audio");
}

TEST_F(HistoryMediaTest, NewCaptureFilesAreEmptyAndUnique) {
  const QString a = create_live_capture_wav_path();
  const QString b = create_live_capture_wav_path();
  EXPECT_NE(a, b);
  EXPECT_EQ(QFileInfo(a).size(), 0);
  EXPECT_TRUE(QFileInfo(a).fileName().startsWith("parlovance-live-"));
  // A path handed out must pass the managed-path check unchanged, or delete_live_capture_wav would
  // refuse the file it was meant for.
  EXPECT_EQ(managed_live_capture_path(a), a);
}

// The capture files named here are not created, so the answer has to come from the path alone. An
// accepted path comes back trimmed and with its ".." steps resolved, a refused one as an empty
// string. The prefix and the ending are matched without regard to case, while the folder must
// match exactly.
TEST_F(HistoryMediaTest, ManagedPathTest) {
  const QString root = scratch();
  const QString file = root + "/parlovance-live-1.wav";
  // A real folder whose name is the scratch folder's plus one character: a plain text comparison
  // of the beginnings would take files in it for managed ones.
  QDir().mkpath(path("local/Parlovance/temp_audio2"));
  struct Case {
    QString input;
    QString expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {file, file},
      {"  " + file + " ", file},
      {root + "/sub/../parlovance-live-1.wav", file},
      {root + "/PARLOVANCE-LIVE-2.WAV", root + "/PARLOVANCE-LIVE-2.WAV"},
      {root + "/sub/parlovance-live-3.wav", root + "/sub/parlovance-live-3.wav"},
      {root + "/parlovance-live-1.wavx", ""},
      {root + "/x-parlovance-live-1.wav", ""},
      {root, ""},
      {root + "2/parlovance-live-1.wav", ""},           // a sibling whose name merely starts alike
      {root.toUpper() + "/parlovance-live-1.wav", ""},  // names are case-sensitive here
      {path("parlovance-live-1.wav"), ""},
      {root + "/../parlovance-live-1.wav", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(managed_live_capture_path(c.input), c.expected) << c.input.toStdString();
  // A relative name resolves against the working folder, which later tests
  // in this process still need once this test's folder is gone.
  const QString previous = QDir::currentPath();
  QDir::setCurrent(root);
  const QString relative = managed_live_capture_path("parlovance-live-9.wav");
  QDir::setCurrent(previous);
  EXPECT_EQ(relative, root + "/parlovance-live-9.wav");
}

TEST_F(HistoryMediaTest, DeleteTouchesOnlyManagedFiles) {
  const QString managed = scratch_file("parlovance-live-a.wav");
  // True means that nothing is left at a managed name, not that a file was removed, which is why
  // the second call on the same path succeeds too.
  EXPECT_TRUE(delete_live_capture_wav(managed));
  EXPECT_FALSE(QFileInfo::exists(managed));
  EXPECT_TRUE(delete_live_capture_wav(managed));  // already gone
  // The same file name as the managed one, so only the folder can be the reason for the refusal.
  const QString outside = write_file("elsewhere/parlovance-live-a.wav", "x");
  EXPECT_FALSE(delete_live_capture_wav(outside));
  EXPECT_TRUE(QFileInfo::exists(outside));
  // A folder with a capture's name passes the name check but is not a file, and deletion must
  // report failure.
  QDir().mkpath(scratch() + "/parlovance-live-dir.wav");
  EXPECT_FALSE(delete_live_capture_wav(scratch() + "/parlovance-live-dir.wav"));
}

TEST_F(HistoryMediaTest, StaleSweepRemovesOnlyOldCapturesAndScratchFolders) {
  const QString root = scratch();
  const QString old_wav = scratch_file("parlovance-live-old.wav");
  const QString new_wav = scratch_file("parlovance-live-new.wav");
  const QString other = scratch_file("notes.wav");
  const QString segments_file = scratch_file("parlovance-segments-file");
  QDir().mkpath(root + "/parlovance-segments-old/inner");
  QDir().mkpath(root + "/parlovance-audio-old");
  QDir().mkpath(root + "/parlovance-live-folder.wav");
  // The ages are set once everything exists, because making "inner" inside a folder would date
  // that folder anew.
  for (const QString& p : {old_wav, other, segments_file, root + "/parlovance-segments-old",
                           root + "/parlovance-audio-old", root + "/parlovance-live-folder.wav"})
    age(p, STALE_HISTORY_TEMP_SECONDS + 100);
  age(new_wav, 3600);
  // The old capture, the segments folder and the audio folder make three.
  EXPECT_EQ(cleanup_stale_live_capture_wavs(), 3);
  EXPECT_FALSE(QFileInfo::exists(old_wav));
  EXPECT_FALSE(QFileInfo::exists(root + "/parlovance-segments-old"));
  EXPECT_FALSE(QFileInfo::exists(root + "/parlovance-audio-old"));
  for (const QString& p : {new_wav, other, segments_file, root + "/parlovance-live-folder.wav"})
    EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
  // Age 0 or below: everything up to now goes; the cut-off itself included.
  EXPECT_EQ(cleanup_stale_live_capture_wavs(3600), 1);
  scratch_file("parlovance-live-now.wav");
  EXPECT_EQ(cleanup_stale_live_capture_wavs(-5), 1);
  // The three misfits are still there and far past the default age, yet they are not counted at
  // any sweep.
  EXPECT_EQ(cleanup_stale_live_capture_wavs(), 0);
}

// What a killed file job leaves: its conversion and segment folders, whose
// claims the kernel gave back. They go at the next start whatever their age;
// folders a running process holds stay.
TEST_F(HistoryMediaTest, ScratchFoldersGoOnceNoRunningProcessHoldsThem) {
  namespace support = audio_file_support;
  struct Case {
    const char* name;
    const char* claim;  // "held" by another holder, "free" (holder gone), "ours", "none"
    std::int64_t age_seconds;
    bool removed;
  };
  // The claim decides first and the age only when there is none: a free claim goes at age 0, a
  // held one stays even past the stale limit, and an unclaimed folder goes only after
  // UNCLAIMED_SCRATCH_SECONDS.
  const Case cases[] = {
      {"parlovance-audio-killed", "free", 0, true},
      {"parlovance-segments-killed", "free", 0, true},
      {"parlovance-audio-running", "held", STALE_HISTORY_TEMP_SECONDS + 100, false},
      {"parlovance-segments-running", "held", 0, false},
      {"parlovance-audio-this-process", "ours", STALE_HISTORY_TEMP_SECONDS + 100, false},
      {"parlovance-audio-unclaimed-new", "none", 60, false},
      {"parlovance-audio-unclaimed-old", "none", support::UNCLAIMED_SCRATCH_SECONDS + 10, true},
      {"parlovance-segments-unclaimed-old", "none", support::UNCLAIMED_SCRATCH_SECONDS + 10, true},
  };
  // Keeps the locks of the "held" folders alive until the test ends; a holder destroyed inside the
  // loop would turn them into "free" ones.
  std::vector<std::unique_ptr<FileLock>> holders;
  for (const Case& c : cases) {
    const QString dir = QDir(scratch()).filePath(c.name);
    ASSERT_TRUE(QDir().mkpath(dir));
    testing::write_bytes(dir + "/prepared.wav", "x");
    const QString claim = QDir(dir).filePath(support::SCRATCH_CLAIM_NAME);
    // This process claims the folder through the same function a file job uses, so the sweep must
    // recognise a claim of its own process, not just a foreign lock.
    if (std::string_view(c.claim) == "ours") support::_claim_scratch_folder(dir);
    if (std::string_view(c.claim) == "held" || std::string_view(c.claim) == "free") {
      auto holder = std::make_unique<FileLock>(claim);
      ASSERT_TRUE(holder->try_lock());
      // A "free" holder is not moved out, so it is destroyed at the end of this block. The claim
      // was taken and given back, as after a killed job.
      if (std::string_view(c.claim) == "held") holders.push_back(std::move(holder));
    }
    // Comes last because writing prepared.wav and the claim changes the folder's own time.
    age(dir, c.age_seconds);
  }
  // Two killed jobs and two old unclaimed folders.
  EXPECT_EQ(cleanup_stale_live_capture_wavs(), 4);
  for (const Case& c : cases)
    EXPECT_EQ(QFileInfo::exists(QDir(scratch()).filePath(c.name)), !c.removed) << c.name;
  // Once this process is done with its folder, it goes as any other.
  const QString ours = QDir(scratch()).filePath("parlovance-audio-this-process");
  support::_remove_folder_quietly(ours);
  EXPECT_FALSE(QFileInfo::exists(ours));
  QDir().mkpath(ours);
  testing::write_bytes(QDir(ours).filePath(support::SCRATCH_CLAIM_NAME), "");
  // The name is used again with an unheld claim file. It would not read as abandoned if removing
  // the folder had left this process's own claim in force.
  EXPECT_TRUE(support::scratch_folder_abandoned(ours));
}

// ---------------------------------------------------------------- waveform

TEST_F(HistoryMediaTest, WaveformSizeAndFormatChecks) {
  // Writes the bytes over the same file each time and hands back only the error code.
  const auto inspect = [&](const QByteArray& bytes) {
    const QString p = testing::write_bytes(path("x.wav"), bytes);
    return testing::error_code_of([&] { inspect_history_wav_path(p); });
  };
  // One byte less than the 44 of a plain WAV header.
  EXPECT_EQ(inspect(QByteArray(43, 'x')), "invalid_history_audio_size");
  EXPECT_EQ(testing::error_code_of([&] { inspect_history_wav_path(path("missing.wav")); }),
            "invalid_history_audio_size");
  EXPECT_EQ(inspect(testing::wav_bytes({})), "unsupported_history_audio_format");  // 44 bytes, no frames
  EXPECT_EQ(inspect(QByteArray(300, 'a')), "invalid_history_audio_format");
  EXPECT_EQ(inspect(testing::wav_bytes(QByteArray(100, 0), 1, 16000, 16, 3)), "invalid_history_audio_format");
  EXPECT_EQ(inspect(testing::wav_bytes(QByteArray(100, 0), 1, 16000, 8)), "unsupported_history_audio_format");
  // 99 bytes are 33 whole samples of 3 bytes, so the refusal is for the sample width and not for a
  // broken last frame.
  EXPECT_EQ(inspect(testing::wav_bytes(QByteArray(99, 0), 1, 16000, 24)), "unsupported_history_audio_format");
  // A header cut short: a chunk runs past the end before any data chunk.
  QByteArray cut = testing::wav_bytes(QByteArray(100, 0)).left(36) + "LIST";
  // The bytes kept are the 12 of the RIFF header and the 24 of the format chunk. The LIST chunk
  // then claims 100 bytes while 10 follow. With 54 bytes in all, the file passes the size check
  // and fails in the walk through the chunks.
  testing::put32(cut, 100);
  EXPECT_EQ(inspect(cut + QByteArray(10, 0)), "invalid_history_audio_format");
}

TEST_F(HistoryMediaTest, WaveformSizeLimitIsInclusive) {
  const QString p = path("big.wav");
  testing::write_bytes(p, testing::wav_bytes(testing::pcm16(testing::tone(16000, 0.5))));
  // Truncating upwards leaves the header and the sound in place and adds a hole, so a file of the
  // greatest size costs hardly any disk space.
  ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), MAX_HISTORY_AUDIO_BYTES), 0);  // sparse
  EXPECT_EQ(inspect_history_wav_path(p).bars.size(), 72u);
  ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), MAX_HISTORY_AUDIO_BYTES + 1), 0);
  EXPECT_EQ(testing::error_code_of([&] { inspect_history_wav_path(p); }), "invalid_history_audio_size");
}

// The counts fit a step of ceil(frames / bar_count) with one bar for each step begun: 145 frames
// over 72 bars give a step of 3 and ceil(145 / 3) = 49 bars. A count of 0 means the default 72,
// and a negative one is raised to 1. Durations are rounded to thousandths, so 10 / 16000 =
// 0.000625 becomes 0.001.
TEST_F(HistoryMediaTest, WaveformBarCounts) {
  struct Case {
    int frames;
    int bar_count;
    size_t bars;
    double duration;
  };
  const Case cases[] = {
      {16000, 72, 72, 1.0}, {145, 72, 49, 0.009}, {10, 72, 10, 0.001},
      {100, 72, 50, 0.006}, {16000, 0, 72, 1.0},  {16000, -3, 1, 1.0},
  };
  for (const Case& c : cases) {
    const QString p = testing::write_wav(path("w.wav"), testing::tone(c.frames, 0.5));
    const WaveformBars bars = inspect_history_wav_path(p, c.bar_count);
    EXPECT_EQ(bars.bars.size(), c.bars) << c.frames << "/" << c.bar_count;
    EXPECT_EQ(bars.duration_seconds, c.duration) << c.frames;
  }
}

TEST_F(HistoryMediaTest, WaveformDurationCountsOnlyTheDataPresent) {
  const QByteArray three_seconds = testing::pcm16(testing::tone(48000, 0.5));
  // The declared size is in bytes: 32000 of them are 16000 samples of two bytes, one second at
  // 16000 a second.
  struct Case {
    std::int64_t declared;
    double duration;
  };
  // An overlong size, the streaming placeholders, and a size shorter than
  // the data (trailing bytes are not audio).
  for (const Case& c : {Case{0xFFFFFFF0, 3.0}, Case{0xFFFFFFFF, 3.0}, Case{0, 3.0}, Case{32000, 1.0}}) {
    const QString p =
        testing::write_bytes(path("long.wav"), testing::wav_bytes(three_seconds, 1, 16000, 16, 1, c.declared));
    const WaveformBars bars = inspect_history_wav_path(p);
    EXPECT_EQ(bars.duration_seconds, c.duration) << c.declared;
    EXPECT_EQ(bars.bars.size(), 72u) << c.declared;
  }
}

TEST_F(HistoryMediaTest, WaveformLevels) {
  const auto bars_of = [&](const std::vector<std::int16_t>& samples, int channels = 1) {
    return inspect_history_wav_path(testing::write_wav(path("l.wav"), samples, channels)).bars;
  };
  // Silence has no spread either, but it must read empty and not full like the steady level that
  // follows.
  for (double b : bars_of(std::vector<std::int16_t>(16000, 0))) EXPECT_EQ(b, 0.0);
  // A steady level: spread below 0.005, so every bar reads full.
  for (double b : bars_of(std::vector<std::int16_t>(16000, 3000))) EXPECT_EQ(b, 1.0);
  // Quiet first half, loud second half.
  std::vector<std::int16_t> steps(16000, 100);
  // Bars are scaled between the quietest and the loudest part, so the level of 100 reads 0.0
  // although it is not silent.
  std::fill(steps.begin() + 8000, steps.end(), 20000);
  const auto levels = bars_of(steps);
  EXPECT_EQ(levels.front(), 0.0);
  EXPECT_EQ(levels.back(), 1.0);
  // A data chunk shorter than its header says: only the frames present count.
  const QString p = testing::write_bytes(
      path("short.wav"),
      testing::wav_bytes(testing::pcm16(std::vector<std::int16_t>(800, 20000)), 1, 16000, 16, 1, 3200));
  // The header declares 3200 bytes, or 1600 samples, but 800 are there: 800 / 16000 = 0.05
  // seconds, and the step is ceil(800 / 72) = 12.
  const WaveformBars short_bars = inspect_history_wav_path(p);
  EXPECT_EQ(short_bars.duration_seconds, 0.05);
  EXPECT_EQ(short_bars.bars.size(), 67u);  // ceil(800 / 12)
  EXPECT_EQ(short_bars.bars.front(), 1.0);
  EXPECT_EQ(short_bars.bars.back(), 1.0);
  // Stereo is not mixed down: an even stride picks the first channel only.
  std::vector<std::int16_t> stereo;
  // The two channels swap at the middle. Mixed together they would be equally loud throughout and
  // read as one steady level; the second channel alone would give the bars in reverse.
  for (int i = 0; i < 200000; ++i) {  // long enough for a stride of 2
    stereo.push_back(i < 100000 ? 0 : 20000);
    stereo.push_back(i < 100000 ? 20000 : 0);
  }
  const auto st = bars_of(stereo, 2);
  EXPECT_EQ(st.front(), 0.0);
  EXPECT_EQ(st.back(), 1.0);
}

// ---------------------------------------------------------------- speech frames

TEST_F(HistoryMediaTest, PercentileAndRunFilling) {
  // An empty list gives 0. Between two values the result is interpolated: sorted, 1 2 3 4 at 0.5
  // falls halfway between 2 and 3. A fraction above 1 is held at the largest value.
  EXPECT_EQ(_percentile({}, 0.5), 0.0);
  EXPECT_EQ(_percentile({4.0}, 0.3), 4.0);
  EXPECT_EQ(_percentile({4, 1, 3, 2}, 0.5), 2.5);
  EXPECT_EQ(_percentile({1, 2, 3, 4}, 7.0), 4.0);
  struct Case {
    std::vector<bool> mask;
    bool value;
    int max_frames;
    std::vector<bool> expected;
  };
  // A run is filled only if it is shorter than max_frames and has the other value on both sides.
  // Two frames are filled at a limit of 3 but not at 2, and the run that opens the third mask
  // stays although it is short.
  const Case cases[] = {
      {{true, false, false, true}, false, 3, {true, true, true, true}},
      {{true, false, false, true}, false, 2, {true, false, false, true}},
      {{false, true, true}, false, 9, {false, true, true}},
      {{true, false, true}, false, 1, {true, false, true}},
  };
  // Taken by value because _fill_short_runs changes the mask in place.
  for (Case c : cases) {
    _fill_short_runs(c.mask, c.value, c.max_frames);
    EXPECT_EQ(c.mask, c.expected);
  }
}

TEST_F(HistoryMediaTest, SpeechFramesFollowLoudStretches) {
  const auto frames_of = [&](const std::vector<std::int16_t>& samples, double frame = 0.01) {
    return history_speech_frames(testing::write_wav(path("s.wav"), samples), frame);
  };
  EXPECT_TRUE(frames_of({}).empty());
  EXPECT_TRUE(frames_of(std::vector<std::int16_t>(159, 1000)).empty());  // less than one 160-sample frame
  for (bool f : frames_of(std::vector<std::int16_t>(16000, 0))) EXPECT_FALSE(f);
  for (bool f : frames_of(std::vector<std::int16_t>(16000, 3000))) EXPECT_FALSE(f);  // steady: not above itself

  // silence 40, speech 30, pause 14, speech 30, pause 15, speech 30, silence 40 (frames of 10 ms)
  const auto build = [](std::initializer_list<std::pair<int, bool>> runs) {
    std::vector<std::int16_t> s;
    for (auto [n, loud] : runs) {
      const auto t = testing::tone(n * 160, loud ? 0.5 : 0.0);
      s.insert(s.end(), t.begin(), t.end());
    }
    return s;
  };
  const auto flags =
      frames_of(build({{40, false}, {30, true}, {14, false}, {30, true}, {15, false}, {30, true}, {40, false}}));
  // 40 + 30 + 14 + 30 + 15 + 30 + 40 frames.
  ASSERT_EQ(flags.size(), 199u);
  EXPECT_FALSE(flags[39]);
  EXPECT_TRUE(flags[40 + 30 + 5]);             // the 14-frame pause is filled
  EXPECT_FALSE(flags[40 + 30 + 14 + 30 + 5]);  // the 15-frame pause stays
  const auto bursts = frames_of(build({{40, false}, {5, true}, {40, false}, {6, true}, {40, false}, {30, true}}));
  // The short burst covers frames 40 to 44 and the longer one frames 85 to 90, so both checks look
  // inside a burst.
  EXPECT_FALSE(bursts[42]);              // a 5-frame burst is dropped
  EXPECT_TRUE(bursts[40 + 5 + 40 + 2]);  // a 6-frame burst stays

  EXPECT_EQ(
      testing::error_code_of([&] {
        history_speech_frames(testing::write_bytes(path("8.wav"), testing::wav_bytes(QByteArray(100, 0), 1, 16000, 8)));
      }),
      "unsupported_history_audio_format");
  EXPECT_THROW(history_speech_frames(path("missing.wav")), std::exception);
}

// ---------------------------------------------------------------- media store

class HistoryMediaStoreTest : public testing::TempEnvTest {
 protected:
  // Not made by the fixture: creating the folder is the store's own task.
  QString folder() const { return path("db/history-media"); }
  // Sources lie outside the store's folder, so what is found there was put there by the store.
  QString wav(const QString& name, int frames, double amplitude = 0.5) {
    return testing::write_wav(path(name), testing::tone(frames, amplitude));
  }
};

TEST_F(HistoryMediaStoreTest, NamesAndPaths) {
  // Only the last suffix gives way to "-media", and a leading dot does not begin a suffix.
  EXPECT_EQ(HistoryMediaStore::default_root(path("db/history.db")), path("db/history-media"));
  EXPECT_EQ(HistoryMediaStore::default_root(path("db/history.dev.db")), path("db/history.dev-media"));
  EXPECT_EQ(HistoryMediaStore::default_root(path("db/.hidden")), path("db/.hidden-media"));

  struct Case {
    QString name;
    QString expected;
  };
  // A name is trimmed and must end in .wav in either case. Both slashes and the colon are refused
  // on this platform too, so a stored name cannot lead out of the folder.
  const Case names[] = {{"  a.wav ", "a.wav"}, {"A.WAV", "A.WAV"}, {".wav", ".wav"}, {"a.mp3", ""}, {"a.wav.tmp-1", ""},
                        {"sub\\a.wav", ""},    {"sub/a.wav", ""},  {"C:a.wav", ""},  {"", ""},      {"   ", ""},
                        {"../x.wav", ""}};
  for (const Case& c : names) EXPECT_EQ(HistoryMediaStore::_safe_filename(c.name), c.expected) << c.name.toStdString();

  const QString hex = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(HistoryMediaStore::_safe_identifier(hex), hex);
  EXPECT_EQ(HistoryMediaStore::_safe_identifier(QString::fromUtf8("café")), QString::fromUtf8("café"));
  const QString punctuation = HistoryMediaStore::_safe_identifier("!!-");
  // With no letter or digit to keep, the identifier is replaced by 32 characters, so the item
  // still gets a file name.
  EXPECT_EQ(punctuation.size(), 32);
  EXPECT_NE(punctuation, HistoryMediaStore::_safe_identifier(""));
  // Ids that lose characters keep distinct names.
  const QString dashed = HistoryMediaStore::_safe_identifier("3f2a9c-x_Y!");
  EXPECT_TRUE(dashed.startsWith("3f2a9cxY-"));
  // If characters were merely dropped, both ids would become "ab", and saving one item would
  // replace the other's recording.
  EXPECT_NE(HistoryMediaStore::_safe_identifier("a-b"), HistoryMediaStore::_safe_identifier("ab"));
  EXPECT_NE(HistoryMediaStore::_safe_identifier("a-b"), HistoryMediaStore::_safe_identifier("a_b"));

  HistoryMediaStore store(folder());
  EXPECT_TRUE(QFileInfo(folder()).isDir());
  // Resolving does not ask whether the file exists; an unusable name gives an empty path.
  EXPECT_EQ(store.resolve("a.wav"), folder() + "/a.wav");
  EXPECT_EQ(store.resolve("..\\x.wav"), "");
}

// Whatever lies at the folder's name (a FIFO, a link, a file, a file of
// random bytes or of mode 000) is moved aside, unchanged, for the user's
// notice, and recordings are kept in a folder of ours again.
TEST_F(HistoryMediaStoreTest, WhatIsPlantedAtTheFolderIsSetAsideAndRecordingsAreKept) {
  using testing::Planted;
  struct Case {
    std::optional<Planted> kind;  // none: a file of random bytes
  };
  std::vector<Case> cases{{std::nullopt}};
  for (const Planted kind : {Planted::FIFO, Planted::ZERO_LINK, Planted::MODE_000}) cases.push_back({kind});
  // Made outside "db", which each round removes.
  const QString recording = wav("one.wav", 1600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind ? testing::planted_name(*c.kind) : "random bytes");
    QDir(path("db")).removeRecursively();
    // Empties the list of notices, so those found later belong to this round.
    posix_file::take_set_aside();
    const QByteArray noise(4096, '\x3c');
    if (c.kind)
      ASSERT_TRUE(testing::plant(folder(), *c.kind));
    else
      write_file("db/history-media", noise);
    std::optional<HistoryMediaStore> store;
    ASSERT_NO_THROW(store.emplace(folder()));
    EXPECT_EQ(store->save_path("item1", recording).filename, "item1.wav");
    EXPECT_TRUE(QFileInfo(folder() + "/item1.wav").isFile());
    if (c.kind) {
      testing::expect_set_aside_as_planted(folder(), *c.kind);
    } else {
      QFile kept(folder() + ".planted");
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), noise);
      // Setting one thing aside gives exactly one notice.
      EXPECT_EQ(posix_file::take_set_aside().size(), 1u);
    }
  }
}

TEST_F(HistoryMediaStoreTest, SaveCopiesMeasuresAndReplaces) {
  HistoryMediaStore store(folder());
  const auto first = store.save_path("item1", wav("one.wav", 16000));
  EXPECT_EQ(first.filename, "item1.wav");
  EXPECT_EQ(first.duration_seconds, 1.0);
  EXPECT_EQ(first.waveform.size(), 72u);
  const auto second = store.save_path("item1", wav("two.wav", 8000));
  EXPECT_EQ(second.duration_seconds, 0.5);
  EXPECT_EQ(QFileInfo(folder() + "/item1.wav").size(), QFileInfo(path("two.wav")).size());
  // A single file after two saves: the second replaced the first, and no temporary copy was left
  // behind.
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{"item1.wav"});

  testing::write_bytes(path("bad.wav"), QByteArray(300, 'x'));
  EXPECT_THROW(store.save_path("item2", path("bad.wav")), HistoryValueError);
  // The refused source leaves neither an item2.wav nor a partial copy.
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{"item1.wav"});
}

TEST_F(HistoryMediaStoreTest, DeleteAndSetAside) {
  HistoryMediaStore store(folder());
  store.save_path("keep", wav("k.wav", 1600));
  // False for a file that never was, unlike delete_live_capture_wav, which counts a missing file
  // as done.
  EXPECT_FALSE(store.delete_file("never.wav"));
  QDir().mkpath(folder() + "/dir.wav");
  EXPECT_FALSE(store.delete_file("dir.wav"));
  EXPECT_TRUE(QFileInfo(folder() + "/dir.wav").isDir());
  // k.wav does exist one folder up; the name is refused because it leads out of the store.
  EXPECT_FALSE(store.delete_file("../k.wav"));
  // The whole folder is moved under a new name and an empty one takes its place, so the store
  // stays usable.
  const QString aside = store.set_aside();
  EXPECT_TRUE(aside.startsWith(folder() + ".corrupt-"));
  EXPECT_TRUE(QFileInfo::exists(aside + "/keep.wav"));
  EXPECT_TRUE(QDir(folder()).isEmpty());
  const QString again = store.set_aside();  // the same second: a counter instead of a clash
  EXPECT_NE(again, aside);
  EXPECT_TRUE(QFileInfo::exists(aside + "/keep.wav"));
}

TEST_F(HistoryMediaStoreTest, OrphanSweep) {
  HistoryMediaStore store(folder());
  const auto put = [&](const QString& name, std::int64_t seconds) {
    const QString p = write_file("db/history-media/" + name, "x");
    age(p, seconds);
  };
  const std::int64_t day = history_media::STALE_HISTORY_TEMP_SECONDS;
  put("a.wav", day + 3600);
  put("young.wav", 3600);
  put("b.wav", day * 10);
  put("c.wav", day);  // exactly a day old
  put("a.wav.tmp-0123", day + 3600);
  put("b.wav.tmp-0123", 3600);
  put("notes.txt", day * 10);
  QDir().mkpath(folder() + "/old.wav");
  age(folder() + "/old.wav", day * 10);
  // Removed are a.wav, c.wav and the old temporary copy of a.wav. The name to keep is trimmed
  // before it is compared, so " b.wav " protects b.wav, and "sub/x.wav" protects nothing. The text
  // file and the folder stay whatever their age.
  EXPECT_EQ(store.cleanup_orphans({" b.wav ", "sub/x.wav"}), 3);
  EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList{"b.wav", "b.wav.tmp-0123", "notes.txt", "old.wav", "young.wav"}));
  EXPECT_EQ(store.cleanup_orphans({}), 1);  // b.wav is no longer protected
}

}  // namespace
}  // namespace pv
