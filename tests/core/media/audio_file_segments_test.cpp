/*
 * Runs the segment planner on small generated WAV files and on one recorded speech fixture, then
 * checks both the returned JSON plan and the files it names. A typical test writes a source,
 * builds a plan, reads the segment files back against the source frames, and cleans the plan up.
 * The fixture class supplies the source files and a listing of leftover segment folders, while
 * expect_plan_invariants holds the rules shared by tests with different lengths and overlaps.
 * Other tests call the planner's own steps directly: inspection, signature, cut search, retry wait
 * and clock text. Plans with a cleanup_dir own a folder on disk, so a test must clean them up
 * before it expects the folder listing to be empty.
 */
#include "core/media/audio_file_segments.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <future>

#include "core/audio/wav_writer.h"
#include "core/media/audio_file_support.h"
#include "core/media/wav_reader.h"
#include "media_fixtures.h"
#include "media_test_env.h"
#include "support/fake_clock.h"

namespace pv {
namespace {

using namespace audio_file_segments;
using testing::media::fixture;
using testing::media::loud_frames;
using testing::media::MediaTest;
using testing::media::probe;
using testing::media::silence_frames;
using testing::media::support_error;
using testing::media::wav_bytes;
using testing::media::WavSpec;

class SegmentsTest : public MediaTest {
 protected:
  // The defaults are the one layout that inspection accepts, so a test passes rate, channels or
  // width only to be refused. The frames go in as raw bytes: silence_frames(200) written as stereo
  // makes 100 stereo frames.
  QString wav(const QString& name, const QByteArray& frames, int rate = 16000, int channels = 1, int width = 2) {
    return write_file(name, wav_bytes(WavSpec().frames(frames).layout(rate, channels, width)));
  }
  // Segment folders carry this text in their names, so an empty list means that no plan or
  // rejected candidate has left one behind.
  QStringList segment_folders() { return scratch_entries().filter("parlovance-segments-"); }
};

// Every plan's owned spans tile the recording, files reach half the overlap
// into their neighbours, and each file holds exactly its source frames.
void expect_plan_invariants(const Json& plan, const QByteArray& source_frames) {
  const Json& segments = plan["segments"];
  const double duration = plan["duration_seconds"].get<double>();
  const double half = plan["overlap_seconds"].get<double>() / 2;
  // front() and back() on an empty array are undefined, so this has to be fatal. It leaves only
  // this helper; the calling test carries on.
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front()["owned_start_seconds"].get<double>(), 0.0);
  EXPECT_EQ(segments.back()["owned_end_seconds"].get<double>(), duration);
  EXPECT_EQ(segments.front()["start_seconds"].get<double>(), 0.0);
  EXPECT_EQ(segments.back()["end_seconds"].get<double>(), duration);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Json& s = segments[i];
    EXPECT_EQ(s["index"].get<int>(), static_cast<int>(i));
    const double start = s["start_seconds"], end = s["end_seconds"];
    const double owned_start = s["owned_start_seconds"], owned_end = s["owned_end_seconds"];
    EXPECT_LE(start, owned_start);
    EXPECT_LT(owned_start, owned_end);
    EXPECT_LE(owned_end, end);
    if (i + 1 < segments.size()) {
      // Exact equality is intended: neighbouring segments must share one cut value, or a word at
      // the boundary could belong to both or to neither.
      EXPECT_EQ(owned_end, segments[i + 1]["owned_start_seconds"].get<double>());  // bit-identical
      EXPECT_EQ(std::fmod(owned_end * 16000, 1.0), 0.0);                           // a frame boundary
      // With a 2 s overlap and a cut at 60 s, one file runs on to 61 s and the next begins at 59
      // s. The clamps matter near the ends of the recording, where half an overlap may reach past
      // the audio. The comparison allows a few units of rounding because half the overlap is added
      // to the cut.
      EXPECT_DOUBLE_EQ(end, std::min(duration, owned_end + half));
    }
    if (i > 0) {
      EXPECT_DOUBLE_EQ(start, std::max(0.0, owned_start - half));
    }
    // A one-segment plan names the source itself, so there is no separate file to compare.
    if (segments.size() > 1) {
      // Seconds multiplied back by the rate can fall a hair below a whole frame, and plain
      // truncation would then lose one. The factor 2 turns frames of 16-bit mono into byte
      // offsets.
      const auto first = static_cast<qsizetype>(std::nearbyint(start * 16000)) * 2;
      const auto last = static_cast<qsizetype>(std::nearbyint(end * 16000)) * 2;
      WavReader reader(QString::fromStdString(s["path"]));
      EXPECT_EQ(reader.read_frames(reader.frame_count()), source_frames.mid(first, last - first)) << "segment " << i;
    }
  }
}

TEST(SegmentValues, FormatClock) {
  // Fractions are dropped, not rounded (59.9 gives 0:59), and a numeric string counts as its
  // number. Null, negative, non-finite and non-numeric values all give 0:00. A finite value too
  // large for 64 bits is held at the largest signed one instead: 9223372036854775807 s is
  // 2562047788015215 full hours with 1807 s left, hence 30:07.
  struct ClockCase {
    Json value;
    const char* text;
  } clock_cases[] = {{0, "0:00"},
                     {Json(), "0:00"},
                     {-5, "0:00"},
                     {std::nan(""), "0:00"},
                     {HUGE_VAL, "0:00"},
                     {"x", "0:00"},
                     {5, "0:05"},
                     {59.9, "0:59"},
                     {61, "1:01"},
                     {3599, "59:59"},
                     {3600, "1:00:00"},
                     {3725.5, "1:02:05"},
                     {36000, "10:00:00"},
                     {"75", "1:15"},
                     {1e30, "2562047788015215:30:07"}};
  for (const auto& c : clock_cases) EXPECT_EQ(format_clock(c.value), c.text) << c.value.dump();
}

TEST(SegmentValues, RetryWaitPollsCancellationEveryTenthOfASecond) {
  testing::FakeClock clock;
  int sleeps = 0;
  // Sleeping only moves the fake clock forward, so the ten-second waits end at once in real time
  // and the number of polls can be counted.
  auto sleep = [&](double s) {
    ++sleeps;
    clock.advance(s);
  };
  // Cancellation is looked at before the first sleep, so a job that is already cancelled returns
  // false without any delay.
  EXPECT_FALSE(_wait_before_retry([] { return true; }, clock, sleep));
  EXPECT_EQ(sleeps, 0);

  const double start = clock.monotonic_seconds();
  EXPECT_TRUE(_wait_before_retry([] { return false; }, clock, sleep));
  // The wait may overrun 10 s by at most one 0.1 s poll; the further 0.01 s leaves room for the
  // rounding that builds up when 0.1 is added many times.
  EXPECT_GE(clock.monotonic_seconds() - start, 10.0);
  EXPECT_LE(clock.monotonic_seconds() - start, 10.11);

  // Cancelled after the last test of the loop: the final look still sees it.
  const double deadline = clock.monotonic_seconds() + 10.0;
  EXPECT_FALSE(_wait_before_retry([&] { return clock.monotonic_seconds() >= deadline; }, clock, sleep));
}

TEST_F(SegmentsTest, InspectionRefusesAnythingButMono16kPcm) {
  // Each row but the last two is a readable WAV with one property wrong: rate, channel count,
  // sample width, or no frames at all. The last row is not a WAV, and its message carries the
  // reader's own reason after a fixed prefix.
  struct Case {
    QString path;
    std::string message;
  } cases[] = {
      {wav("8k.wav", silence_frames(100), 8000), "Prepared audio does not match the required 16 kHz mono PCM format."},
      {wav("stereo.wav", silence_frames(200), 16000, 2),
       "Prepared audio does not match the required 16 kHz mono PCM format."},
      {wav("24bit.wav", QByteArray(300, '\0'), 16000, 1, 3),
       "Prepared audio does not match the required 16 kHz mono PCM format."},
      {wav("empty.wav", {}), "The prepared audio track is empty."},
      {write_file("text.wav", "hello, just some text"), "Invalid prepared WAV file: file does not start with RIFF id"},
  };
  for (const Case& c : cases) EXPECT_EQ(support_error([&] { _inspect_prepared_wav(c.path); }), c.message);
  // rfind with position 0 tests for a prefix. Only the prefix is fixed here, as the rest of the
  // text depends on why the file could not be opened.
  EXPECT_EQ(support_error([&] { _inspect_prepared_wav(path("missing.wav")); }).rfind("Invalid prepared WAV file: ", 0),
            0u);
  // Three bytes cannot hold even the four-byte RIFF id. This case surfaces as the reader's
  // end-of-file error, not as a support message, so callers have to expect both kinds.
  EXPECT_THROW(_inspect_prepared_wav(write_file("short.wav", "RIF")), WavEndOfFileError);

  const WavInspection one = _inspect_prepared_wav(wav("one.wav", silence_frames(16000)));
  EXPECT_EQ(one.frame_count, 16000);
  EXPECT_EQ(one.duration_seconds, 1.0);
  // A placeholder data size counts the frames really there.
  const QString streamed =
      write_file("streamed.wav", wav_bytes(WavSpec().frames(silence_frames(8000)).sizes(0xFFFFFFFF, 0xFFFFFFFF)));
  // 8000 frames at 16 kHz last 0.5 s. Taken at face value, the size field would claim about
  // 134,217 s.
  EXPECT_EQ(_inspect_prepared_wav(streamed).duration_seconds, 0.5);
}

TEST_F(SegmentsTest, SignatureFollowsTheBytes) {
  const QString a = wav("a.wav", loud_frames(1000));
  const QString b = wav("b.wav", loud_frames(1000));
  QByteArray changed = wav_bytes(WavSpec().frames(loud_frames(1000)));
  // One flipped bit among the samples leaves the length and header alone, so a signature made from
  // those could not tell the two files apart. The cast is there because the XOR yields an int.
  changed[500] = static_cast<char>(changed[500] ^ 1);
  const QString c = write_file("c.wav", changed);
  EXPECT_EQ(_prepared_audio_signature(a), _prepared_audio_signature(b));
  EXPECT_NE(_prepared_audio_signature(a), _prepared_audio_signature(c));
  EXPECT_EQ(_prepared_audio_signature(a).size(), 64);
  // An empty file still has a signature; it is not treated as an error.
  EXPECT_EQ(_prepared_audio_signature(write_file("e", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SegmentsTest, QuietestCutFrame) {
  // Loud audio with silent stretches at chosen frames.
  auto audio = [](std::int64_t frames, std::vector<std::pair<std::int64_t, std::int64_t>> silent) {
    // Offsets are in frames and doubled into bytes. Each silent stretch replaces exactly as many
    // bytes as it covers, so the total length and later offsets stay put.
    QByteArray bytes = loud_frames(frames);
    for (auto [from, to] : silent) bytes.replace(from * 2, (to - from) * 2, silence_frames(to - from));
    return bytes;
  };
  // The search compares windows of 3200 frames (0.2 s) and returns the centre of the chosen one,
  // which is why expected values sit 1600 frames inside a silent stretch. Among equally quiet
  // windows the one nearest the nominal frame wins: 228400 is 28400 away and beats 161600, which
  // is 38400 away. At equal distance, 171600 and 228400, the earlier is taken. If nothing in the
  // span is quieter, or the file is no longer than a window, the nominal frame stands.
  struct Case {
    const char* name;
    QByteArray frames;
    std::int64_t nominal;
    std::int64_t expected;
  } cases[] = {
      {"silence throughout", silence_frames(400000), 200000, 200000},
      {"silence ending before the nominal frame", audio(400000, {{150000, 170000}}), 200000, 170000 - 1600},
      {"silence starting after the nominal frame", audio(400000, {{230000, 240000}}), 200000, 230000 + 1600},
      {"equal distance: the earlier", audio(400000, {{170000, 173200}, {226800, 230000}}), 200000, 171600},
      {"nearer beats earlier", audio(400000, {{160000, 163200}, {226800, 230000}}), 200000, 228400},
      {"search starts at the file start", audio(400000, {{0, 3200}}), 50000, 1600},
      {"search stops at the file end", audio(100000, {{96800, 100000}}), 99000, 98400},
      {"one window or less", silence_frames(3000), 1500, 1500},
      {"silence outside the search span is not seen", audio(400000, {{100000, 110000}}), 200000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is made afresh for each case, because cut.wav gets new contents every time round.
    WavReader reader(wav("cut.wav", c.frames));
    EXPECT_EQ(_quietest_cut_frame(reader, 16000, c.nominal), c.expected);
  }
}

TEST_F(SegmentsTest, OneSegmentPlanNamesThePreparedFileItself) {
  // 1,920,000 frames are exactly 120 s, the default segment length; a recording of just that
  // length is not split.
  const QString source = wav("exact.wav", silence_frames(1920000));
  // The spaces around the path must be trimmed, as the plan below is expected to hold the bare
  // path.
  const Json plan = build_audio_segment_plan(" " + source + " ");
  EXPECT_EQ(plan["schema_version"], 4);
  EXPECT_EQ(plan["duration_seconds"].get<double>(), 120.0);
  EXPECT_EQ(plan["source_signature"], _prepared_audio_signature(source).toStdString());
  EXPECT_EQ(plan["segment_seconds"].get<double>(), 120.0);
  EXPECT_EQ(plan["overlap_seconds"].get<double>(), 1.5);
  EXPECT_EQ(plan["cleanup_dir"], "");
  ASSERT_EQ(plan["segments"].size(), 1u);
  EXPECT_EQ(plan["segments"][0], (Json{{"index", 0},
                                       {"path", source.toStdString()},
                                       {"start_seconds", 0.0},
                                       {"end_seconds", 120.0},
                                       {"owned_start_seconds", 0.0},
                                       {"owned_end_seconds", 120.0}}));
  // The keys are compared in iteration order, which is not alphabetical, so the plan's JSON type
  // has to keep insertion order.
  std::vector<std::string> keys;
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "duration_seconds", "source_signature", "segment_seconds",
                                            "overlap_seconds", "cleanup_dir", "segments"}));
  EXPECT_TRUE(segment_folders().isEmpty());
  // The segment path is the caller's own file and cleanup_dir is empty, so cleanup must delete
  // nothing here. Working from the segment paths would destroy the source.
  cleanup_audio_segment_plan(plan);
  EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(SegmentsTest, OneFrameMoreGivesTwoSegmentsCutAtTheNominalFrame) {
  const QByteArray frames = silence_frames(1920001);
  const Json plan = build_audio_segment_plan(wav("plus-one.wav", frames));
  ASSERT_EQ(plan["segments"].size(), 2u);
  // The nominal cut is the last frame; the cut search reads only frames that
  // exist, so the cut lands on the last window centre, 0.1 s before the end.
  EXPECT_EQ(plan["segments"][0]["owned_end_seconds"].get<double>(), 1918401 / 16000.0);
  EXPECT_EQ(plan["segments"][1]["end_seconds"].get<double>(), 1920001 / 16000.0);
  EXPECT_EQ(QFileInfo(QString::fromStdString(plan["segments"][1]["path"])).fileName(), "segment-0002-of-0002.wav");
  // The second file starts half of the 1.5 s overlap before the cut: 1918401 - 12000 = 1906401,
  // which leaves 13600 frames.
  EXPECT_EQ(WavReader(QString::fromStdString(plan["segments"][1]["path"])).frame_count(), 1920001 - 1906401);
  expect_plan_invariants(plan, frames);
  cleanup_audio_segment_plan(plan);
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, LengthAndOverlapLimits) {
  const QByteArray frames = silence_frames(16000 * 200);
  const QString source = wav("long.wav", frames);
  // The source lasts 200 s. A length of 30 is raised to 60, while 0 selects the default 120; an
  // overlap of 10 is lowered to 5, and -1 becomes 0. The count follows from the length in use: 200
  // / 60 needs 4 segments and 200 / 90 needs 3.
  struct Case {
    double segment_seconds, overlap_seconds;
    double used_segment, used_overlap;
    size_t count;
  } cases[] = {
      {30, 1.5, 60.0, 1.5, 4},  {0, 1.5, 120.0, 1.5, 2}, {120, 10, 120.0, 5.0, 2},
      {120, -1, 120.0, 0.0, 2}, {120, 0, 120.0, 0.0, 2}, {90, 2.5, 90.0, 2.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment_seconds);
    const Json plan = build_audio_segment_plan(source, c.segment_seconds, c.overlap_seconds);
    EXPECT_EQ(plan["segment_seconds"].get<double>(), c.used_segment);
    EXPECT_EQ(plan["overlap_seconds"].get<double>(), c.used_overlap);
    ASSERT_EQ(plan["segments"].size(), c.count);
    // Digital silence at every nominal cut: cuts land exactly on k * S.
    for (size_t k = 1; k < c.count; ++k)
      EXPECT_EQ(plan["segments"][k]["owned_start_seconds"].get<double>(), k * c.used_segment);
    if (c.used_overlap == 0.0) {
      // Without overlap a file must hold its owned span and nothing more, so the times have to
      // match exactly.
      for (const Json& s : plan["segments"]) {
        EXPECT_EQ(s["start_seconds"], s["owned_start_seconds"]);
        EXPECT_EQ(s["end_seconds"], s["owned_end_seconds"]);
      }
    }
    expect_plan_invariants(plan, frames);
    // Each case removes its own folder, so the check after the loop covers all of them.
    cleanup_audio_segment_plan(plan);
  }
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, RecordedSpeechIsCutInsideItsPauses) {
  // The real pipeline: a FLAC of speech is prepared, planned with 60 s
  // segments, and every cut falls in the pause near its nominal time.
  const auto prepared = audio_file_support::prepare_audio_file_for_whisper(fixture("speech_with_pauses.flac"));
  ASSERT_TRUE(prepared.used_ffmpeg);
  const Json plan = build_audio_segment_plan(prepared.prepared_path, 60, 1.5);
  ASSERT_EQ(plan["segments"].size(), 3u);
  const double cut1 = plan["segments"][1]["owned_start_seconds"];
  const double cut2 = plan["segments"][2]["owned_start_seconds"];
  using testing::media::SPEECH_PAUSE_1;
  using testing::media::SPEECH_PAUSE_2;
  EXPECT_GT(cut1, SPEECH_PAUSE_1[0]);
  EXPECT_LT(cut1, SPEECH_PAUSE_1[1]);
  EXPECT_GT(cut2, SPEECH_PAUSE_2[0]);
  EXPECT_LT(cut2, SPEECH_PAUSE_2[1]);
  // The quiet window nearest the nominal cut: 0.1 s inside the pause.
  EXPECT_DOUBLE_EQ(cut1, SPEECH_PAUSE_1[1] - 0.1);
  EXPECT_DOUBLE_EQ(cut2, SPEECH_PAUSE_2[0] + 0.1);
  for (const Json& s : plan["segments"]) {
    const auto info = probe(QString::fromStdString(s["path"]));
    EXPECT_EQ(info.codec, "pcm_s16le");
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.channels, 1);
    // The file itself must last as long as the plan says, overlap included; the tolerance of 1 ms
    // is 16 frames.
    EXPECT_NEAR(info.duration, s["end_seconds"].get<double>() - s["start_seconds"].get<double>(), 0.001);
  }
  WavReader reader(prepared.prepared_path);
  // The source frames are read before either cleanup, because cleaning up the preparation removes
  // the file they come from.
  expect_plan_invariants(plan, reader.read_frames(reader.frame_count()));
  cleanup_audio_segment_plan(plan);
  audio_file_support::cleanup_prepared_audio(prepared);
  // The whole scratch folder is checked here, not just segment folders, so leftovers of the
  // preparation step would show as well.
  EXPECT_TRUE(scratch_entries().isEmpty());
}

TEST_F(SegmentsTest, PlanPathsAndFailures) {
  const QString source = wav("clip.wav", silence_frames(16000 * 130));
  const QString short_source = wav("short.wav", silence_frames(16000 * 30));
  const QString previous = QDir::currentPath();
  // The working directory belongs to the whole process, so it is put back right after the call.
  // The plan must hold the absolute path, or it would stop working once the directory changes.
  QDir::setCurrent(root());
  const Json relative = build_audio_segment_plan(QString("  ./short.wav "));
  QDir::setCurrent(previous);
  EXPECT_EQ(relative["segments"][0]["path"], short_source.toStdString());

  // No path, an empty path, a directory and a missing file all end in the same message.
  for (const std::optional<QString>& bad : {std::optional<QString>(), std::optional<QString>(""),
                                            std::optional<QString>(root()), std::optional<QString>(path("none.wav"))})
    EXPECT_EQ(support_error([&] { build_audio_segment_plan(bad); }), "The prepared audio file is unavailable.");

  // Two plans of one file at once: separate folders, one signature.
  auto a = std::async(std::launch::async, [&] { return build_audio_segment_plan(source); });
  // The async policy forces separate threads; the default one may defer both calls and run them
  // one after the other in get(), and the plans would never overlap in time.
  auto b = std::async(std::launch::async, [&] { return build_audio_segment_plan(source); });
  const Json plan_a = a.get(), plan_b = b.get();
  EXPECT_NE(plan_a["cleanup_dir"], plan_b["cleanup_dir"]);
  EXPECT_EQ(plan_a["source_signature"], plan_b["source_signature"]);
  cleanup_audio_segment_plan(plan_a);
  cleanup_audio_segment_plan(plan_b);
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, FailedSegmentWriteRemovesTheFolder) {
  // Three 60 s segments with 2 s overlap: the first file holds 61 s, the
  // second 62 s. A file-size limit between them fails the second write.
  const QString source = wav("three.wav", silence_frames(16000 * 170));
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ ends the process when a write passes the limit. Once ignored, the write
  // fails with an error code, which the writer can report as an exception.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // The limit is 1,968,044 bytes: header, 61 s of samples and half a second to spare. The first
  // file needs 1,952,044 and fits; the second needs 1,984,044 and does not. The source is far
  // larger, so it has to be written before this point. Only the soft limit is lowered, which lets
  // the process raise it again.
  limit.rlim_cur = 44 + 2 * 16000 * 61 + 16000;
  setrlimit(RLIMIT_FSIZE, &limit);
  EXPECT_THROW(build_audio_segment_plan(source, 60, 2), WavWriteError);
  // Limit and handler apply to the whole process and would break later tests that write large
  // files. The check above is a non-fatal EXPECT, so these lines run even when it fails.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, SizeBoundedPlanTriesFewestSegmentsFirst) {
  // 30 minutes (57,600,044 bytes) under a 24,000,000-byte limit, measured
  // by file size: counts 3 to 30 may be tried, and 3 fits.
  const QString source = wav("half-hour.wav", silence_frames(16000 * 1800));
  int measured = 0;
  const auto by_size = [&](const QString& p) {
    ++measured;
    return static_cast<std::int64_t>(QFileInfo(p).size());
  };
  // 57,600,044 / 24,000,000 is 2.4, so counting starts at 3, and the upper end of 30 comes from
  // segments of 60 s. Three parts of 600 s take 19,200,044 bytes each.
  const Json plan = build_size_bounded_audio_segment_plan(source, 24000000, by_size, 0.0);
  ASSERT_EQ(plan["segments"].size(), 3u);
  EXPECT_EQ(measured, 1);  // the whole file only: every segment is within the limit
  EXPECT_NEAR(plan["segment_seconds"].get<double>(), 600.0, 1e-9);
  for (const Json& s : plan["segments"]) EXPECT_LE(QFileInfo(QString::fromStdString(s["path"])).size(), 24000000);
  cleanup_audio_segment_plan(plan);

  // Within the limit as a whole: the one-segment plan, nothing measured.
  const QString small = wav("small.wav", silence_frames(16000 * 90));
  // The file has 2,880,044 bytes, well under the limit. The measuring function throws, so any call
  // to it would fail the test.
  const Json whole = build_size_bounded_audio_segment_plan(
      small, 10000000, [](const QString&) -> std::int64_t { throw std::runtime_error("not to be called"); });
  EXPECT_EQ(whole["segments"].size(), 1u);
  // The segment length is the recording's own 90 s here, not the default 120 s.
  EXPECT_EQ(whole["segment_seconds"].get<double>(), 90.0);
  EXPECT_EQ(whole["cleanup_dir"], "");
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, SizeBoundedPlanRefusalsAndRejectedCandidates) {
  const QString short_file = wav("short.wav", silence_frames(16000 * 50));
  const QString source = wav("long.wav", silence_frames(16000 * 400));
  const auto size_of = [](const QString& p) { return static_cast<std::int64_t>(QFileInfo(p).size()); };

  // 50 s is below the shortest segment length of 60 s, so splitting cannot make this file any
  // smaller.
  EXPECT_EQ(support_error([&] { build_size_bounded_audio_segment_plan(short_file, 1000, size_of); }),
            "The prepared audio cannot be split within the cloud upload limit.");
  // A measured size of zero or less cannot be used to work out a segment count, so it is refused
  // before any candidate is built.
  for (std::int64_t result : {0, -5})
    EXPECT_EQ(support_error(
                  [&] { build_size_bounded_audio_segment_plan(source, 1000, [&](const QString&) { return result; }); }),
              "The prepared audio could not be measured for cloud upload.");
  // A limit of 0 means 1 byte: nothing fits, and the search ends without
  // retrying the same 60 s plan for every count.
  EXPECT_EQ(support_error([&] { build_size_bounded_audio_segment_plan(source, 0, size_of); }),
            "The prepared audio cannot be split within the cloud upload limit.");

  // 400 s measured as 8 MB under a 3 MB limit: counts from 3. The second
  // segment of the first candidate is over the limit: the third is never
  // measured, the candidate's folder goes, and 4 segments follow.
  std::vector<QString> calls;
  const Json plan = build_size_bounded_audio_segment_plan(
      source, 3000000,
      [&](const QString& p) -> std::int64_t {
        // The function goes by file name because each candidate has its own folder. On disk the
        // segments are over the limit too, about 4.27 MB each for three and 3.2 MB each for four,
        // so none is accepted on file size alone and every one reached has to be measured.
        const QString name = QFileInfo(p).fileName();
        calls.push_back(name);
        if (name == "long.wav") return 8000000;
        return name == "segment-0002-of-0003.wav" ? 3500000 : 2000000;
      },
      0.0);
  EXPECT_EQ(calls, (std::vector<QString>{"long.wav", "segment-0001-of-0003.wav", "segment-0002-of-0003.wav",
                                         "segment-0001-of-0004.wav", "segment-0002-of-0004.wav",
                                         "segment-0003-of-0004.wav", "segment-0004-of-0004.wav"}));
  EXPECT_EQ(plan["segments"].size(), 4u);
  // The one remaining folder belongs to the accepted plan; the rejected candidate's folder is
  // already gone before the caller cleans up.
  EXPECT_EQ(segment_folders().size(), 1);
  cleanup_audio_segment_plan(plan);

  // A failing measurement removes the candidate, then propagates.
  EXPECT_THROW(build_size_bounded_audio_segment_plan(source, 3000000,
                                                     [&](const QString& p) -> std::int64_t {
                                                       // The whole file gets a valid answer first, so the
                                                       // failure comes only when a candidate's folder
                                                       // already exists and has to be removed.
                                                       if (p.endsWith("long.wav")) return 9000000;
                                                       throw std::runtime_error("encoder failed");
                                                     }),
               std::runtime_error);
  EXPECT_TRUE(segment_folders().isEmpty());
}

TEST_F(SegmentsTest, PlanCleanupIsQuietAndRepeatable) {
  // 130 s is over the default length, so this plan has a real folder to remove.
  const Json plan = build_audio_segment_plan(wav("two.wav", silence_frames(16000 * 130)));
  const QString dir = QString::fromStdString(plan["cleanup_dir"]);
  ASSERT_TRUE(QFileInfo(dir).isDir());
  // Null, an object without the key, a blank folder name and a folder that does not exist must all
  // do nothing. An exception would fail the test, and the check after the loop shows that the real
  // plan's folder was not touched.
  for (const Json& p :
       {Json(), Json::object(), Json{{"cleanup_dir", "   "}}, Json{{"cleanup_dir", path("gone").toStdString()}}})
    cleanup_audio_segment_plan(p);
  EXPECT_TRUE(QFileInfo(dir).isDir());
  cleanup_audio_segment_plan(plan);
  // The second call finds the folder already gone and must not complain, so callers may clean up
  // on more than one path.
  cleanup_audio_segment_plan(plan);
  EXPECT_FALSE(QFileInfo::exists(dir));
}

}  // namespace
}  // namespace pv
