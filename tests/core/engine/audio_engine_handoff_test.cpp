// The end of an accepted capture: hand-off, recovery of a failed capture and
// clean-up, with the WAV and the live encoder's ownership.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "engine_test_support.h"
#include "support/full_disk.h"

namespace pv {
namespace {

using namespace audio_engine_capture;
using testing::EngineTest;
using testing::pcm_chunk;

// Stands where a real encoder would and just counts calls. The counters are atomic because the
// engine thread can bump them while the test thread reads them.
class FakeEncoder : public LiveCaptureEncoder {
 public:
  void feed(const QByteArray&) override { ++feeds; }
  void end_input() override { ++ends; }
  void close() override { ++closes; }
  std::atomic<int> feeds = 0;
  std::atomic<int> ends = 0;
  std::atomic<int> closes = 0;
};

// How the read after the last chunk ends a capture: stop calls set_recording(false), abort calls
// abort_recording(), fail throws from the reader.
enum class End { stop, abort, fail };

// Runs whole captures against scripted devices and then checks the emitted lines, the traces and
// the scratch files. Recovery is answered from the recovery member, so a test picks the outcome
// before it starts the capture.
class HandOffTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the handler below is installed on the engine it
    // leaves ready.
    EngineTest::SetUp();
    one_microphone();
    // The three answers lead to different ends: true means a job was made, false means recovery
    // was declined, and an unset value means the session was cancelled meanwhile. The job id is
    // filled in for true alone, so in the other cases the unprocessed line ends in a bare colon.
    engine->failed_live_capture_handler = [this](FailedLiveCapture& capture, std::int64_t) -> std::optional<bool> {
      ++recovery_calls;
      if (recovery == std::optional<bool>(true)) capture.recovery_job_id = "job-7";
      return recovery;
    };
  }

  // Captures `chunks` chunks of session id, then ends it the given way on the
  // next read. Returns the WAV path the capture wrote (from the trace).
  void capture(std::int64_t id, const QString& source, int chunks, End end) {
    // Both readers count in this one variable and hold it by reference, so the function has to
    // stay in its frame until the capture has finished, which the wait at the end does.
    std::atomic<int> reads = 0;
    // With chunks = 2, reads 1 and 2 deliver sound and read 3 ends the capture. With chunks = 0
    // the very first read ends it, so no audio is ever written.
    audio->backend->set_reader([&, chunks, end](int, int frames) {
      if (++reads <= chunks) return InputChunk{pcm_chunk(500, frames), false};
      if (end == End::fail) throw AudioBackendError("read", "device unplugged");
      if (end == End::abort)
        engine->abort_recording();
      else
        engine->set_recording(false);
      return InputChunk{};
    });
    // The same script for the loopback path that meetings take, with float blocks in place of PCM
    // bytes. The closing block has zero frames, so it adds no sound.
    audio->loopback->set_recorder([&, chunks, end](int frames, int channels) {
      if (++reads <= chunks)
        return FloatBlock{frames, channels, std::vector<float>(static_cast<std::size_t>(frames) * channels, 0.1f)};
      if (end == End::fail) throw std::runtime_error("loopback lost");
      if (end == End::abort)
        engine->abort_recording();
      else
        engine->set_recording(false);
      return FloatBlock{0, channels, {}};
    });
    // Taken before the start, so that a second or third capture on the same engine waits for its
    // own finished signal and not for an earlier one.
    const int finished = sig->count("finished");
    engine->set_recording(true, id, source);
    // The engine thread outlives a single capture. A later call finds it running and just flips
    // the recording state.
    if (!engine->isRunning()) engine->start();
    ASSERT_TRUE(wait_finished(finished + 1));
  }

  // A new engine and an empty scratch folder for the next case of a table.
  void fresh_engine() {
    // The old engine is torn down before its files are removed, and the new one is set up last.
    // The googletest calls around the test body stay paired, since each extra TearDown here is
    // followed by a SetUp.
    TearDown();
    for (const QString& name : capture_files())
      QFile::remove(QDir(history_media::_live_capture_temp_root()).filePath(name));
    // The recovery answer is not reset here, so a table that varies it has to set it after this
    // call for each case.
    recovery_calls = 0;
    SetUp();
  }

  // Left unset, a failed capture is treated as one whose session was cancelled. Tests that fail a
  // capture and expect another end set it first or replace the handler.
  std::optional<bool> recovery;
  std::atomic<int> recovery_calls = 0;
};

// Ties together who owns what at the end: a queued capture leaves with its WAV and an open
// encoder, while an empty or aborted one closes the encoder and deletes the WAV.
TEST_F(HandOffTest, StoppedCapturesGoToTheLiveQueueOrEndEmpty) {
  struct Case {
    const char* what;
    int chunks;
    End end;
    QStringList lines;
    bool queued;
  };
  // One scripted chunk counts as 40 ms, so two chunks give the 0.08 in the duration line. The same
  // measure gives 0.12 for three chunks and 0.04 for one in the tests below.
  const std::vector<Case> cases = {
      {"dictation with audio", 2, End::stop, {"ready:1", "duration:1:0.08", "finished"}, true},
      {"stopped before the first chunk", 0, End::stop, {"ready:1", "text:1:", "finished"}, false},
      {"aborted while recording", 2, End::abort, {"ready:1", "text:1:", "finished"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_engine();
    // Shared with the factory so that the counts can still be read after the engine has let go of
    // its reference.
    auto encoder = std::make_shared<FakeEncoder>();
    engine->set_model_source("cloud");
    engine->live_encoder_factory = [encoder](const QString&) { return encoder; };
    capture(1, "ptt", c.chunks, c.end);
    EXPECT_EQ(sig->lines(), c.lines);
    // Taking the task out of the queue hands the capture to the test, which keeps it alive for the
    // checks that follow.
    const auto task = internals(*engine)._live_transcription_queue.try_get();
    EXPECT_EQ(task.has_value(), c.queued);
    // The empty chunk returned by the closing read is not fed, so the feeds equal the scripted
    // chunks exactly, even for an aborted session.
    EXPECT_EQ(encoder->feeds.load(), c.chunks);
    EXPECT_EQ(encoder->ends.load(), 1);
    // Whoever receives the capture owns the WAV and the encoder.
    EXPECT_EQ(encoder->closes.load(), c.queued ? 0 : 1);
    EXPECT_EQ(capture_files().size(), c.queued ? 1 : 0);
    if (task) {
      EXPECT_EQ((*task)->capture.cloud_encoder, encoder);
    }
    EXPECT_EQ(traces->payload("capture.stopped")["discard"], c.end == End::abort);
  }
}

TEST_F(HandOffTest, ARefusingLiveQueueEndsTheCaptureEmpty) {
  // With the stop event set the queue turns the capture away. The duration has been announced by
  // then, so its line still precedes the empty text, and the WAV goes because nobody took it over.
  internals(*engine)._live_transcription_stop_event = true;
  capture(2, "ptt", 3, End::stop);
  EXPECT_EQ(sig->lines(), (QStringList{"ready:2", "duration:2:0.12", "text:2:", "finished"}));
  EXPECT_TRUE(capture_files().isEmpty());
}

TEST_F(HandOffTest, MeetingsAreAnnouncedWithTheirWavAndTheirIdIsForgotten) {
  one_speaker();
  engine->set_model_source("cloud");
  std::atomic<int> encoders = 0;
  engine->live_encoder_factory = [&](const QString&) {
    ++encoders;
    return std::make_shared<FakeEncoder>();
  };
  QString meeting_path;
  // The direct connection stores the path while the signal is being emitted. The finished signal
  // follows it, so the path is set once capture() returns.
  QObject::connect(
      engine.get(), &AudioEngine::meeting_capture_finished, engine.get(),
      [&](qint64, const QString& path) { meeting_path = path; }, Qt::DirectConnection);
  capture(4, "meeting", 2, End::stop);
  EXPECT_EQ(sig->lines(), (QStringList{"ready:4", "meeting:4", "finished"}));
  EXPECT_TRUE(QFileInfo::exists(meeting_path));
  // The model source is cloud and a factory is installed, yet a meeting asks for no live encoder.
  EXPECT_EQ(encoders.load(), 0);
  EXPECT_EQ(traces->payload("capture.started")["backend"], LOOPBACK_BACKEND);

  // A meeting without audio ends empty and leaves no file.
  capture(5, "meeting", 0, End::stop);
  EXPECT_EQ(sig->lines().mid(3), (QStringList{"ready:5", "text:5:", "finished"}));
  EXPECT_EQ(capture_files().size(), 1);

  // Reusing a meeting's id for a dictation makes no meeting of it.
  capture(4, "ptt", 1, End::stop);
  EXPECT_TRUE(sig->lines().mid(6).contains("duration:4:0.04"));
  // The id was entered by the first meeting. Had it stayed in the set, this dictation would have
  // been announced as a meeting.
  EXPECT_FALSE(internals(*engine)._meeting_capture_session_ids->contains(4));
}

// Fails a read after some chunks and compares what the user is told with what the trace records.
// The unprocessed line appears where sound was captured and the session was not cancelled; the
// stream error is shown where there was no sound to offer.
TEST_F(HandOffTest, RuntimeFailuresOfferTheAudioToRecovery) {
  struct Case {
    const char* what;
    int chunks;
    bool aborted;
    std::optional<bool> recovery;
    QStringList lines;
    bool wav_kept;
    bool cancelled;
    bool disk_full = false;  // the read fails as a write to a full disk does
  };
  const QString stream_error = QString("error:") + AUDIO_STREAM_ERROR;
  const std::vector<Case> cases = {
      {"job made",
       2,
       false,
       true,
       {"ready:1", "unprocessed:1:local:capture_interrupted:job-7", "text:1:", "finished"},
       false,
       false},
      {"recovery declined",
       2,
       false,
       false,
       {"ready:1", "unprocessed:1:local:capture_interrupted:", "text:1:", "finished"},
       false,
       false},
      {"session cancelled meanwhile", 2, false, std::nullopt, {"ready:1", "text:1:", "finished"}, false, true},
      {"failure before any audio", 0, false, true, {"ready:1", "text:1:", stream_error, "finished"}, false, false},
      {"failure of an aborted session", 2, true, true, {"ready:1", "text:1:", "finished"}, false, true},
      // The session itself ends on the full disk, so its empty text is not
      // taken for a dictation in which nothing was said.
      {"a full disk",
       2,
       false,
       std::nullopt,
       {"ready:1", "unprocessed:1:local:disk_full:", "text:1:", "finished"},
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_engine();
    recovery = c.recovery;
    std::atomic<int> reads = 0;
    audio->backend->set_reader([&](int, int frames) -> InputChunk {
      if (++reads <= c.chunks) return {pcm_chunk(500, frames), false};
      // The abort comes before the throw, so the failure meets a session that is already
      // cancelled. It is then traced as cancelled and shown to the user as a plain empty end.
      if (c.aborted) engine->abort_recording();
      if (c.disk_full) throw std::system_error(ENOSPC, std::generic_category(), "cannot write WAV data");
      throw AudioBackendError("read", "device unplugged");
    });
    engine->set_recording(true, 1);
    engine->start();
    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ(sig->lines(), c.lines);
    // The first three cases reach the handler once each. Without audio, after an abort or on a
    // full disk it is not asked at all.
    EXPECT_EQ(recovery_calls.load(), c.chunks > 0 && !c.aborted && !c.disk_full ? 1 : 0);
    EXPECT_EQ(capture_files().size(), c.wav_kept ? 1 : 0);
    const Json failed = traces->payload("capture.runtime_failed");
    EXPECT_EQ(failed["cancelled"], c.cancelled);
    // True for the first case alone: the handler also answers true in the case without audio and
    // in the aborted one, but there it is not consulted.
    EXPECT_EQ(failed["audio_preserved"], c.recovery == std::optional<bool>(true) && c.chunks > 0 && !c.aborted);
    EXPECT_EQ(failed["code"], "AUDIO_CAPTURE_RUNTIME_FAILED");
    // The failure ends the session and not the engine, which stays ready for the next press.
    EXPECT_FALSE(engine->is_recording);
    EXPECT_TRUE(engine->is_running.load());
  }
}

// A press on a full disk writes no sound at all: the session ends as one the
// disk kept from starting, not as a recording the disk cut short.
TEST_F(HandOffTest, APressOnAFullDiskIsToldAsADictationThatCouldNotStart) {
  testing::FullDisk disk;
  // Mounting may be impossible on the machine that runs the tests. A non-empty reason then skips
  // the test instead of failing it.
  if (const QString why = disk.mount(history_media::_live_capture_temp_root()); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  disk.fill();
  // This reader neither stops nor fails, so the session can end through the full disk alone.
  audio->backend->set_reader([](int, int frames) { return InputChunk{pcm_chunk(500, frames), false}; });
  engine->set_recording(true, 1);
  engine->start();
  ASSERT_TRUE(wait_finished(1));
  EXPECT_TRUE(sig->lines().contains("unprocessed:1:local:disk_full_at_press:")) << sig->lines().join(" | ").toStdString();
  EXPECT_TRUE(sig->lines().contains("text:1:"));
  EXPECT_EQ(recovery_calls.load(), 0);
  EXPECT_FALSE(engine->is_recording);
}

// Puts two faults in one session. The encoder that cannot start is traced and the capture goes on
// without it; the bad chunk that follows is what ends the session.
TEST_F(HandOffTest, AnOddChunkIsARuntimeFailureAndAFailedEncoderIsTolerated) {
  engine->set_model_source("cloud");
  engine->live_encoder_factory = [](const QString&) -> std::shared_ptr<LiveCaptureEncoder> {
    throw std::runtime_error("ffmpeg missing");
  };
  // PCM16 takes two bytes a sample, so three bytes cannot be a whole number of samples.
  audio->backend->set_reader([](int, int) { return InputChunk{QByteArray(3, '\0'), false}; });
  engine->set_recording(true, 6);
  engine->start();
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(traces->payload("capture.encoder_unavailable")["phase"], "encoder_start");
  EXPECT_EQ(traces->payload("capture.runtime_failed")["error"], "Invalid PCM16 capture chunk.");
  EXPECT_TRUE(sig->lines().contains(QString("error:") + AUDIO_STREAM_ERROR));
}

// An exception from the handler must not escape the capture. It ends like an answer of false, with
// an empty job id, and leaves a trace of its own.
TEST_F(HandOffTest, AFailingRecoveryHandlerCountsAsDeclined) {
  engine->failed_live_capture_handler = [](FailedLiveCapture&, std::int64_t) -> std::optional<bool> {
    throw std::runtime_error("job store full");
  };
  capture(3, "ptt", 1, End::fail);
  EXPECT_EQ(traces->payload("capture.recovery_failed")["code"], "capture_recovery_failed");
  EXPECT_TRUE(sig->lines().contains("unprocessed:3:local:capture_interrupted:"));
  // A capture nobody could keep leaves no scratch file behind.
  EXPECT_EQ(capture_files().size(), 0);
}

}  // namespace
}  // namespace pv
