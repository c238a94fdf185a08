/*
 * Checks how CloudLiveEncoder cuts PCM into overlapping segments while a recording runs, and how
 * it gives up when a converter or the queue fails. Most tests put a small shell script in the
 * converter's place, so the content of a segment file tells what the encoder piped into it; the
 * last test runs the real converter. The usual path is feed for the chunks, finish with the total
 * frame count, which gives a plan or nothing, and close, which removes the folder. A worker
 * failure shows in three places: no plan, no folder and a trace record.
 */
#include "core/cloud/cloud_live_encoder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "platform/process.h"
#include "support/temp_env.h"
#include "support/trace_log.h"

namespace pv {
namespace {

using cloud_live_encoder::SAMPLE_RATE;

// Headerless 16-bit mono PCM: a 440 Hz tone, so the real encoder has audio.
QByteArray pcm(std::int64_t frames, std::int64_t offset = 0) {
  // Two bytes for each 16-bit frame.
  QByteArray out(static_cast<qsizetype>(frames * 2), '\0');
  auto* samples = reinterpret_cast<qint16*>(out.data());
  // The offset carries the phase over from one chunk to the next: pcm(1600, 1600) goes on exactly
  // where pcm(1600) stopped, so a tone fed in pieces has no jumps.
  for (std::int64_t i = 0; i < frames; ++i)
    samples[i] = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i + offset) / SAMPLE_RATE));
  return out;
}

class LiveEncoderTest : public testing::TempEnvTest {
 protected:
  // A stand-in converter: a shell script given the converter's argument list,
  // whose last argument is the segment file.
  QString converter(const QString& name, const QString& body) {
    const QString script = path("bin/" + name);
    QDir().mkpath(path("bin"));
    QFile f(script);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // The empty loop walks through the arguments and leaves the last one in $out, which the script
    // body then uses as the segment file.
    f.write(("#!/bin/sh\nfor out; do :; done\n" + body + "\n").toUtf8());
    // The file must be closed before it is run: this flushes the text, and Linux refuses to
    // execute a file that is open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return script;
  }
  // Writes the number of bytes it received into the segment file, so the
  // tests can see exactly which frames went into which file.
  QString counting_converter() { return converter("count", "wc -c | tr -d ' \\n' > \"$out\""); }

  // An empty program leaves converter_path alone, so the encoder looks up the real converter. The
  // default geometry gives 16000 frames per segment and 2000 frames of lead on either side of a
  // boundary.
  std::unique_ptr<CloudLiveEncoder> encoder(const QString& program, double segment_seconds = 1,
                                            double overlap_seconds = 0.25, CloudLiveEncoder::Options options = {}) {
    // The lambda copies program, because the encoder may call it after this function has returned.
    if (!program.isEmpty()) options.converter_path = [program] { return program; };
    return std::make_unique<CloudLiveEncoder>(path("capture.wav"), segment_seconds, overlap_seconds, options);
  }

  // Works on files of the counting converter, which hold a byte count in decimal text; halving it
  // gives frames. A file that can't be opened gives -1, which can't be taken for a segment of 0
  // frames.
  static std::int64_t frames_in(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    return f.readAll().toLongLong() / 2;
  }

  // Paths depend on the test's temporary folder, so they are dropped before records are compared.
  // The loop copies each record and leaves the plan as it was.
  static std::vector<Json> without_paths(const Json& segments) {
    std::vector<Json> out;
    for (Json s : segments) {
      s.erase("path");
      out.push_back(s);
    }
    return out;
  }

  // The start and end say what the file contains, lead-in and tail included; the owned pair says
  // which part of the recording the segment answers for. Owned spans meet without gap or overlap.
  static Json record(int index, double start, double end, double owned_start, double owned_end) {
    return Json{{"index", index},
                {"start_seconds", start},
                {"end_seconds", end},
                {"owned_start_seconds", owned_start},
                {"owned_end_seconds", owned_end}};
  }

  std::vector<Json> fallback_events() {
    return testing::trace_records("cloud_transcription", "live_encoding_fallback");
  }
};

TEST_F(LiveEncoderTest, SegmentsOverlapAroundEveryBoundaryWhateverTheChunking) {
  // With 16000 frames per segment and a half overlap of 2000, segment 1 runs from (16000 - 2000) /
  // 16000 = 0.875 to (32000 + 2000) / 16000 = 2.125. The first segment has no lead-in, and the
  // last stops where the recording does, at 40000 / 16000 = 2.5.
  const std::vector<Json> expected = {record(0, 0.0, 1.125, 0.0, 1.0), record(1, 0.875, 2.125, 1.0, 2.0),
                                      record(2, 1.875, 2.5, 2.0, 2.5)};
  const QString program = counting_converter();
  // One chunk spans several boundaries at once, 20 chunks of 2000 frames meet them exactly, and 7
  // chunks of 5714, the last one 5716, fall across them.
  for (const int chunks : {1, 20, 7}) {
    SCOPED_TRACE(chunks);
    auto e = encoder(program);
    const std::int64_t total = 40000;
    std::int64_t fed = 0;
    for (int c = 0; c < chunks; ++c) {
      const std::int64_t n = (c == chunks - 1) ? total - fed : total / chunks;
      e->feed(pcm(n, fed));
      fed += n;
    }
    const auto plan = e->finish(total);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ((*plan)["cleanup_dir"], e->directory().toStdString());
    EXPECT_EQ((*plan)["duration_seconds"], 2.5);
    EXPECT_EQ(without_paths((*plan)["segments"]), expected);
    // Each file received exactly the frames of its span.
    for (size_t i = 0; i < 3; ++i) {
      const QString file = QString::fromStdString((*plan)["segments"][i]["path"].get<std::string>());
      EXPECT_EQ(QFileInfo(file).fileName(), QStringLiteral("cloud-000%1.ogg").arg(i));
      // 1.125, 1.25 and 0.625 seconds at 16000 frames each. The sum is 48000: the 40000 recorded
      // frames plus 4000 sent twice at each of the two boundaries.
      EXPECT_EQ(frames_in(file), std::vector<std::int64_t>({18000, 20000, 10000})[i]);
    }
    e->close();
    // Producing a plan doesn't remove the folder; close does.
    EXPECT_FALSE(QFileInfo::exists(e->directory()));
  }
}

TEST_F(LiveEncoderTest, ALeadInThatNeverReachesItsOwnSpanIsNoSegment) {
  auto e = encoder(counting_converter());
  // Segment 2 starts to receive at frame 30000, 2000 before its own span opens at 32000. The
  // recording ends right there, so the file holds lead-in only and is left out of the plan.
  e->feed(pcm(32000));
  const auto plan = e->finish(32000);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(without_paths((*plan)["segments"]),
            (std::vector<Json>{record(0, 0.0, 1.125, 0.0, 1.0), record(1, 0.875, 2.0, 1.0, 2.0)}));
  EXPECT_EQ(frames_in(QDir(e->directory()).filePath("cloud-0002.ogg")), 2000) << "the lead-in was encoded";
}

TEST_F(LiveEncoderTest, DefaultGeometryStartsTheNextConverterThreeQuartersOfASecondEarly) {
  const QString program = counting_converter();
  auto e = encoder(program, cloud_live_encoder::LIVE_CAPTURE_SEGMENT_SECONDS,
                   cloud_live_encoder::LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS);
  EXPECT_EQ(e->segment_frames(), 4'800'000);
  EXPECT_EQ(e->half_overlap(), 12'000);
  // The number of frames that can be fed before segment 1 opens: 4,788,000.
  const std::int64_t lead = 4'800'000 - 12'000;
  // 49 full chunks and a last one of 84,000 frames. The min keeps the total from passing the point
  // where a second converter would start.
  for (std::int64_t fed = 0; fed < lead; fed += 96'000)
    e->feed(QByteArray(2 * std::min<std::int64_t>(96'000, lead - fed), '\0'));
  const auto plan = e->finish(lead);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["segments"].size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(QDir(e->directory()).filePath("cloud-0001.ogg"))) << "no second converter";

  auto next = encoder(program, 300, 1.5);
  // One frame more, this time in a single chunk, opens segment 1, and its file receives just that
  // frame.
  next->feed(QByteArray(2 * (lead + 1), '\0'));
  const auto two = next->finish(lead + 1);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(frames_in(QDir(next->directory()).filePath("cloud-0001.ogg")), 1);
  EXPECT_EQ((*two)["segments"].size(), 1u) << "segment 1 holds lead-in only";
}

TEST_F(LiveEncoderTest, SizesFromTheArguments) {
  struct Case {
    double segment_seconds;
    double overlap_seconds;
    std::int64_t f;
    std::int64_t h;
  };
  // A segment has at least one frame: 0.00001 s would be 0.16. The half overlap is capped at half
  // the segment, so 5 s of overlap gives 8000 instead of 40000, and a one-frame segment gets 0.
  for (const Case& c : std::vector<Case>{{1, 0.25, 16000, 2000},
                                         {0.00001, 0.25, 1, 0},
                                         {1, 5, 16000, 8000},
                                         {1, 0.0000625, 16000, 0},     // half a frame rounds to even: 0
                                         {1, 0.0001875, 16000, 2}}) {  // one and a half: 2
    auto e = encoder(counting_converter(), c.segment_seconds, c.overlap_seconds);
    EXPECT_EQ(e->segment_frames(), c.f);
    EXPECT_EQ(e->half_overlap(), c.h);
  }
}

TEST_F(LiveEncoderTest, SegmentFilesAreNumberedWithAtLeastFourDigits) {
  auto e = encoder(counting_converter(), 0.00001, 0);  // one frame per segment
  // Eight frames make eight segments, each with its own converter run; the last has index 7.
  e->feed(pcm(8));
  const auto plan = e->finish(8);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ((*plan)["segments"].size(), 8u);
  EXPECT_EQ(QFileInfo(QString::fromStdString((*plan)["segments"][7]["path"].get<std::string>())).fileName(),
            "cloud-0007.ogg");
}

TEST_F(LiveEncoderTest, NothingFedGivesAnEmptyPlanAndNoConverter) {
  // This script drops a marker beside the segment file as soon as it starts, so the empty folder
  // checked below shows that no converter ran.
  auto e = encoder(converter("never", "touch \"$out.started\"; cat > /dev/null"));
  e->feed(QByteArray());
  const auto plan = e->finish(0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["duration_seconds"], 0.0);
  EXPECT_EQ((*plan)["segments"], Json::array());
  EXPECT_TRUE(QDir(e->directory()).isEmpty());
  // The keys are cleanup_dir, duration_seconds and segments, present even when there was no audio.
  EXPECT_EQ(plan->size(), 3u);
}

TEST_F(LiveEncoderTest, FrameCountsThatDoNotAddUpGiveNoPlanAndRemoveTheFolder) {
  const QString program = counting_converter();
  auto short_count = encoder(program);
  short_count->feed(pcm(1000));
  // 1000 frames were fed and 999 are claimed. The encoder trusts neither number and gives no plan.
  EXPECT_FALSE(short_count->finish(999).has_value());
  EXPECT_FALSE(QFileInfo::exists(short_count->directory()));

  auto late = encoder(program);
  late->feed(pcm(1000));
  // After end_input the second chunk is dropped, so 1000 frames stand against the claimed 2000.
  late->end_input();
  late->feed(pcm(1000));  // ignored
  EXPECT_FALSE(late->finish(2000).has_value());
  EXPECT_TRUE(fallback_events().empty()) << "a mismatch is not traced";
}

TEST_F(LiveEncoderTest, WorkerFailuresEndLiveEncodingAndAreTracedOnce) {
  struct Case {
    const char* name;
    QString body;  // empty: a converter that does not exist
    QByteArray chunk;
    int count;
    double segment_seconds;
    std::string error_type;
    std::optional<int> returncode;
  };
  // The odd chunk is 3 bytes, which is not a whole number of 16-bit frames. The dying converter
  // reads 100 bytes of the 1,310,720 fed, and with segments of 300 s it fails in the middle of
  // segment 0, with no return code in the record. The oversized file is one byte past 6,000,000.
  const std::vector<Case> cases = {
      {"odd chunk", "cat > /dev/null", QByteArray(3, '\0'), 1, 1, "LiveEncodingError", std::nullopt},
      {"converter exits 1", "cat > /dev/null; echo broken >&2; exit 1", pcm(20000), 1, 1, "LiveEncodingError", 1},
      {"converter leaves an empty file", "cat > /dev/null; : > \"$out\"", pcm(20000), 1, 1, "LiveEncodingError",
       std::nullopt},
      {"converter dies mid-segment", "head -c 100 > /dev/null; exit 3", QByteArray(64 * 1024, '\0'), 20, 300,
       "LiveEncodingError", std::nullopt},
      {"converter missing", "", pcm(100), 1, 1, "system_error", std::nullopt},
      {"segment file over the limit", "cat > /dev/null; head -c 6000001 /dev/zero > \"$out\"", pcm(20000), 1, 1,
       "LiveEncodingError", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace keeps the records of earlier cases, so the check is on growth by one and not on a
    // total.
    const size_t before = fallback_events().size();
    const QString program = c.body.isEmpty() ? path("bin/absent") : converter(QString("c%1").arg(++n), c.body);
    auto e = encoder(program, c.segment_seconds);
    for (int i = 0; i < c.count; ++i) e->feed(c.chunk);
    // The claimed total agrees with the whole frames fed, so a missing plan comes from the failure
    // under test and not from a frame mismatch.
    EXPECT_FALSE(e->finish(c.count * (c.chunk.size() / 2)).has_value());
    EXPECT_FALSE(QFileInfo::exists(e->directory()));

    const auto events = fallback_events();
    ASSERT_EQ(events.size(), before + 1);
    const Json& payload = events.back()["payload"];
    EXPECT_EQ(payload["code"], "live_encoding_failed");
    EXPECT_EQ(payload["error_type"], c.error_type);
    // The return code, phase and backend are checked together: they come with a converter that ran
    // to its end and reported an error.
    if (c.returncode) {
      EXPECT_EQ(payload["returncode"], *c.returncode);
      EXPECT_EQ(payload["phase"], "encode");
      EXPECT_EQ(payload["backend"], "ffmpeg");
    } else {
      EXPECT_FALSE(payload.contains("phase"));
    }
  }
}

TEST_F(LiveEncoderTest, AfterAFailureLaterChunksAreQuietlyIgnored) {
  auto e = encoder(path("bin/absent"));
  e->feed(pcm(100));
  // The worker fails on its own thread some time after feed has returned. Waiting for the record
  // makes sure that the 200 chunks below really come after the failure.
  ASSERT_TRUE(testing::wait_until([&] { return !fallback_events().empty(); }));
  for (int i = 0; i < 200; ++i) e->feed(pcm(100));
  EXPECT_FALSE(e->finish(100).has_value());
  EXPECT_EQ(fallback_events().size(), 1u);
}

TEST_F(LiveEncoderTest, ASegmentFileOfExactlyTheUploadLimitIsAccepted) {
  // 6,000,000 bytes is the largest file that passes; one byte more is refused in the failure table
  // above.
  auto e = encoder(converter("limit", "cat > /dev/null; head -c 6000000 /dev/zero > \"$out\""));
  e->feed(pcm(100));
  const auto plan = e->finish(100);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["segments"].size(), 1u);
}

TEST_F(LiveEncoderTest, SlowConvertersEndLiveEncodingWithinTheBoundedWaits) {
  const QString slow = converter("slow", "cat > /dev/null; sleep 5; echo 1 > \"$out\"");
  CloudLiveEncoder::Options quick_complete;
  // The script takes its input and then sleeps 5 seconds, far beyond this 0.2 second wait.
  quick_complete.complete_wait_seconds = 0.2;
  auto e = encoder(slow, 1, 0.25, quick_complete);
  e->feed(pcm(100));
  EXPECT_FALSE(e->finish(100).has_value());
  ASSERT_EQ(fallback_events().size(), 1u);

  CloudLiveEncoder::Options quick_finish;
  quick_finish.finish_wait_seconds = 0.2;
  auto f = encoder(slow, 1, 0.25, quick_finish);
  f->feed(pcm(100));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(f->finish(100).has_value());
  // The bound lies below the 5 seconds of sleep, so waiting for the script to end by itself would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "close kills the converter";
}

// The exec makes sleep take over the shell's process, so killing the converter ends the sleep
// itself and leaves no child behind.
TEST_F(LiveEncoderTest, AFullQueueAbandonsLiveEncodingWithoutBlockingTheCapture) {
  // The converter never reads, so the worker soon blocks writing to it.
  auto e = encoder(converter("stall", "exec sleep 30"), 300, 1.5);
  const QByteArray chunk(64 * 1024, '\0');
  const auto started = std::chrono::steady_clock::now();
  // 400 chunks of 64 KiB are 25 MiB, more than the pipe and the queue take in. The time bound
  // shows that feed drops audio rather than waiting for room.
  for (int i = 0; i < 400; ++i) e->feed(chunk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const auto backlog = fallback_events();
  ASSERT_GE(backlog.size(), 1u);
  EXPECT_EQ(backlog[0]["payload"]["code"], "encoder_backlog");
  // Another kind of failure may be traced as well when the stalled worker is stopped, so the count
  // is limited to this code.
  EXPECT_EQ(std::count_if(backlog.begin(), backlog.end(),
                          [](const Json& r) { return r["payload"]["code"] == "encoder_backlog"; }),
            1);
  EXPECT_FALSE(e->finish(400 * 32 * 1024).has_value());
  EXPECT_FALSE(QFileInfo::exists(e->directory()));
}

TEST_F(LiveEncoderTest, CloseIsSafeOnEveryPath) {
  const QString program = counting_converter();
  auto never_fed = encoder(program);
  never_fed->close();
  never_fed->close();
  EXPECT_FALSE(QFileInfo::exists(never_fed->directory()));
  // Zero frames would normally give an empty plan, as shown earlier; after close the answer is no
  // plan at all.
  EXPECT_FALSE(never_fed->finish(0).has_value()) << "closed means cancelled";

  auto finished = encoder(program);
  finished->feed(pcm(20000));
  const auto plan = finished->finish(20000);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(QFileInfo::exists(finished->directory())) << "the plan's holder owns the folder now";
  finished->close();
  finished->close();
  EXPECT_FALSE(QFileInfo::exists(finished->directory()));

  // Closed while a converter is open: it is killed, and the folder goes.
  auto open = encoder(converter("open", "touch \"$out\"; cat > /dev/null"));
  // Half a segment, so the converter's input stays open. Its touch creates the file at the start,
  // which tells the wait below that it is running.
  open->feed(pcm(8000));
  ASSERT_TRUE(
      testing::wait_until([&] { return QFileInfo::exists(QDir(open->directory()).filePath("cloud-0000.ogg")); }));
  // Copied now, because the encoder is gone after the reset.
  const QString dir = open->directory();
  open.reset();  // the destructor closes
  EXPECT_FALSE(QFileInfo::exists(dir));
}

TEST_F(LiveEncoderTest, RealConverterWritesOggOpusSegmentsThatAddUpToTheRecording) {
  // Generous converter waits: on a loaded machine a real segment can take
  // longer than the program's short bounds.
  CloudLiveEncoder::Options patient;
  patient.complete_wait_seconds = 60;
  patient.finish_wait_seconds = 60;
  auto e = encoder({}, 1, 0.25, patient);  // the media converter lookup: ffmpeg
  // 44800 frames are 2.8 seconds, fed in 28 chunks of 0.1 second. The third segment owns the last
  // 0.8.
  const std::int64_t total = 44800;
  for (std::int64_t fed = 0; fed < total; fed += 1600) e->feed(pcm(1600, fed));
  const auto plan = e->finish(total);
  ASSERT_TRUE(plan.has_value());
  const Json& segments = (*plan)["segments"];
  ASSERT_EQ(segments.size(), 3u);
  double owned = 0;
  for (const Json& s : segments) {
    const QString file = QString::fromStdString(s["path"].get<std::string>());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // An Ogg page begins with these four bytes.
    EXPECT_TRUE(f.read(4) == "OggS");
    ChildProcess probe;
    probe.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration",
                 "-of", "default=noprint_wrappers=1", file});
    ASSERT_EQ(probe.wait_for(20), 0) << probe.stderr_data().toStdString();
    const QString out = QString::fromUtf8(probe.stdout_data());
    EXPECT_TRUE(out.contains("codec_name=opus")) << out.toStdString();
    EXPECT_TRUE(out.contains("channels=1"));
    // ffprobe prints key=value lines here; this takes what follows "duration=" up to the end of
    // that line.
    const double duration = out.section("duration=", 1).section('\n', 0, 0).toDouble();
    const double expected = s["end_seconds"].get<double>() - s["start_seconds"].get<double>();
    EXPECT_NEAR(duration, expected, 0.02) << "within one Opus frame";
    owned += s["owned_end_seconds"].get<double>() - s["owned_start_seconds"].get<double>();
  }
  // The owned spans are 1, 1 and 0.8 seconds, so the overlap is not counted twice.
  EXPECT_DOUBLE_EQ(owned, 2.8);
  // Segment 1 starts at 0.875 and segment 0 ends at 1.125: neighbours share the whole overlap of
  // 0.25.
  EXPECT_DOUBLE_EQ(segments[1]["start_seconds"].get<double>() + 0.25, segments[0]["end_seconds"].get<double>());
}

}  // namespace
}  // namespace pv
