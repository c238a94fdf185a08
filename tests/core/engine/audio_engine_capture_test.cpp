// Recording control and the engine thread's request loop, on scripted audio.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QtEndian>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/cloud/openai_byok_service.h"
#include "core/common/disk_space.h"
#include "engine_test_support.h"

namespace pv {
namespace {

using namespace audio_engine_capture;
using testing::EngineTest;
using testing::FakeAudioBackend;
using testing::pcm_chunk;

// These tests leave the engine thread unstarted, so a request stays in the queue until the test
// takes it and the state can be read without a race.
class RecordingControlTest : public EngineTest {
 protected:
  std::optional<CaptureRequest> next_request() {
    // Taking the request empties its place, so a second call shows whether another was queued. An
    // empty queue gives nullopt; an entry of another kind makes std::get throw and fails the test.
    auto item = internals(*engine)._capture_requests.try_get();
    if (!item) return std::nullopt;
    return std::get<CaptureRequest>(*item);
  }
};

TEST_F(RecordingControlTest, StartNormalisesSourceAndQueuesOneRequest) {
  struct Case {
    QString source;
    bool translation;
    QString capture_source;
    bool translation_in_request;
    bool meeting;
  };
  // The source is trimmed and lower-cased, and an empty one means the microphone. Translation is
  // asked for with system audio and meetings too, but their requests must come out without it.
  const std::vector<Case> cases = {
      {" MEETING ", true, "system_audio", false, true},
      {"", true, "micro", true, false},
      {"ptt", true, "micro", true, false},
      {"record", false, "micro", false, false},
      {"system_audio", true, "system_audio", false, false},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    traces->clear();
    engine->set_recording(true, id, c.source, c.translation);
    const auto request = next_request();
    ASSERT_TRUE(request) << c.source.toStdString();
    EXPECT_EQ(request->capture_session_id, id);
    EXPECT_EQ(request->capture_source, c.capture_source);
    EXPECT_EQ(request->translation_allowed, c.translation_in_request);
    EXPECT_FALSE(next_request());
    EXPECT_EQ(engine->capture_source, c.capture_source);
    // A meeting and plain system audio share the capture source "system_audio", so this set of ids
    // is what tells them apart.
    EXPECT_EQ(internals(*engine)._meeting_capture_session_ids->contains(id), c.meeting);
    EXPECT_TRUE(internals(*engine)._pending_capture_session_ids.contains(id));
    // The trace keeps the source as the caller gave it: " MEETING " stays with its spaces and
    // capitals, and just the empty one is replaced by "micro".
    EXPECT_EQ(traces->payload("recording.state_changed")["source"],
              (c.source.isEmpty() ? "micro" : c.source.toStdString()));
    ++id;
  }
}

TEST_F(RecordingControlTest, StopAndAbortChangeStateOnly) {
  engine->set_recording(true, 5, "ptt");
  // The start's own request is taken out first, so that the empty queue further down proves the
  // stop queued nothing.
  next_request();
  traces->clear();
  // The id given with a stop goes into the trace and nowhere else: the engine's session stays 5.
  engine->set_recording(false, 99);
  EXPECT_FALSE(engine->is_recording);
  EXPECT_FALSE(next_request());
  EXPECT_EQ(traces->payload("recording.state_changed")["session_id"], 99);
  EXPECT_FALSE(internals(*engine)._capture_request_is_active(5));
  EXPECT_EQ(internals(*engine)._capture_session_id, 5);

  // Still pending: an abort discards it, once.
  engine->abort_recording();
  // Reading the flag clears it, so one abort can't discard a later capture that comes by with the
  // same id.
  EXPECT_TRUE(internals(*engine)._consume_discard_flag(5));
  EXPECT_FALSE(internals(*engine)._consume_discard_flag(5));

  // Finished (not pending, not in progress, not recording): nothing to discard.
  internals(*engine)._finish_capture_request(5);
  engine->abort_recording();
  EXPECT_FALSE(internals(*engine)._consume_discard_flag(5));

  // No session at all.
  auto fresh = std::make_unique<AudioEngine>();
  // A new engine's session id is 0, which an abort must not enter among the discarded sessions.
  fresh->abort_recording();
  EXPECT_TRUE(internals(*fresh)._discarded_capture_session_ids.empty());
  EXPECT_FALSE(fresh->is_recording);
}

TEST_F(RecordingControlTest, FinishingAnotherSessionKeepsTheOneInProgress) {
  engine->set_recording(true, 5);
  // Set by hand, since no engine thread runs here to take session 5 from the queue.
  internals(*engine)._capture_request_in_progress_session_id = 5;
  engine->set_recording(true, 8, "meeting");
  // Finishing 8 may clear the marks of 8 alone. If it cleared the one in progress as well, the
  // engine would look idle while 5 still records.
  internals(*engine)._finish_capture_request(8);
  EXPECT_FALSE(internals(*engine)._pending_capture_session_ids.contains(8));
  EXPECT_EQ(internals(*engine)._capture_request_in_progress_session_id, 5);
  // A finished meeting id cannot turn a later dictation into a meeting.
  EXPECT_FALSE(internals(*engine)._meeting_capture_session_ids->contains(8));
  EXPECT_EQ(sig->count("finished"), 1);
}

TEST_F(RecordingControlTest, ConstructionStartsIdleAndSweepsStaleCaptures) {
  // The application's own helper picks the path, so the file lies where the constructor's sweep
  // looks.
  const QString stale = history_media::create_live_capture_wav_path();
  {
    QFile file(stale);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The age is faked through the modification time; Qt can set it just while the file is open.
    file.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime);
  }
  AudioEngine fresh;
  EXPECT_FALSE(QFile::exists(stale));
  EXPECT_TRUE(fresh.is_running.load());
  EXPECT_FALSE(fresh.is_recording);
  EXPECT_EQ(fresh.capture_source, "micro");
  EXPECT_EQ(internals(fresh)._capture_session_id, 0);
  EXPECT_TRUE(internals(fresh)._pending_capture_session_ids.empty());
  EXPECT_EQ(fresh.model_source(), "local");
  EXPECT_TRUE(internals(fresh).server_request_path.startsWith("/parlovance-"));
  EXPECT_EQ(internals(fresh).server_request_path.size(), QString("/parlovance-").size() + 32);
  EXPECT_TRUE(internals(fresh).server_inference_path.startsWith("/inference-"));
  // The 32 characters after the prefix differ between two engines, so the request path of one is
  // not valid for the other's server.
  EXPECT_NE(internals(fresh).server_request_path, internals(*engine).server_request_path);
  EXPECT_EQ(fresh.server_exe.get(), QDir(fresh.server_dir).filePath("whisper-server"));
}

TEST(AudioEngineLayoutTest, LayoutDefaultsFollowTheChosenServerFolder) {
  AudioEngineConfig config;
  // Setting the folder alone moves both the server program and the voice detection model. The
  // turbo path likewise fills two settings, the turbo model and the model used for transcription.
  config.runtime_layout.server_dir = "/opt/pv/server";
  config.runtime_layout.turbo_model_path = "/models/turbo.bin";
  AudioEngine engine(config);
  EXPECT_EQ(engine.server_exe.get(), "/opt/pv/server/whisper-server");
  EXPECT_EQ(engine.silero_vad_model_path, "/opt/pv/server/ggml-silero-v6.2.0.bin");
  EXPECT_EQ(engine.transcription_model_path.get(), "/models/turbo.bin");
  EXPECT_EQ(engine.turbo_model_path.get(), "/models/turbo.bin");
  // The lock goes to the user's data folder, never beside the program.
  EXPECT_EQ(internals(engine).server_lock_path,
            QDir(runtime_settings::get_user_data_dir(true)).filePath("runtime/whisper_server.lock"));
  // The closing slash keeps a neighbouring folder whose name merely begins like the program's from
  // counting as inside it.
  EXPECT_FALSE(internals(engine).server_lock_path.startsWith(QDir(engine.base_dir).absolutePath() + "/"));
}

// ---------------------------------------------------------------------------

class CaptureLoopTest : public EngineTest {};

// Session 5 is aborted and 6 is overtaken by 7 before the thread starts. Both still get an empty
// text and "finished", so whoever waits on a session is answered.
TEST_F(CaptureLoopTest, RequestsStoppedBeforeTheirTurnAreSkippedInOrder) {
  one_microphone();
  engine->set_recording(true, 5);
  engine->abort_recording();
  engine->set_recording(true, 6);
  engine->set_recording(true, 7);
  // 7 stops after its third chunk.
  std::atomic<int> reads = 0;
  // The reader runs on the engine's thread, hence the atomic counter. Stopping from inside the
  // third read fixes the length: that chunk still counts, which gives 3 * 640 / 16000 = 0.12 s.
  audio->backend->set_reader([&](int, int frames) {
    if (++reads == 3) engine->set_recording(false);
    return InputChunk{pcm_chunk(100, frames), false};
  });
  engine->start();
  ASSERT_TRUE(wait_finished(3));
  EXPECT_EQ(sig->lines(), (QStringList{"text:5:", "finished", "text:6:", "finished", "ready:7",
                                       QStringLiteral("duration:7:%1").arg(3 * 640 / 16000.0), "finished"}));
  EXPECT_EQ(traces->payload("capture.skipped_before_start")["discard"], true);
  EXPECT_EQ(traces->count("capture.skipped_before_start"), 2);
  // A skipped request must not open the device, not even briefly.
  EXPECT_EQ(audio->backend->open_calls(), 1);
  EXPECT_EQ(sig->speech(), 3);
}

// No microphone is set up here, so both sources fail for want of a device. The session id doubles
// as the number of "finished" signals to wait for.
TEST_F(CaptureLoopTest, StartFailuresAnswerTheRequestTextAndErrorBeforeFinished) {
  struct Case {
    QString source;
    QString message;
  };
  const std::vector<Case> cases = {{"micro", MICROPHONE_INACCESSIBLE}, {"system_audio", SYSTEM_AUDIO_UNAVAILABLE}};
  engine->start();
  std::int64_t id = 1;
  for (const Case& c : cases) {
    traces->clear();
    engine->set_recording(true, id, c.source);
    ASSERT_TRUE(wait_finished(static_cast<int>(id)));
    // The empty text settles the session before the error is shown, and "finished" closes it. The
    // last three lines are compared because the log runs on over both cases.
    const QStringList tail = sig->lines().mid(sig->lines().size() - 3);
    EXPECT_EQ(tail, (QStringList{QStringLiteral("text:%1:").arg(id), "error:" + c.message, "finished"}));
    const Json failed = traces->payload("capture.start_failed");
    EXPECT_EQ(failed["reason"], "no_device");
    EXPECT_EQ(failed["code"], "capture_no_device");
    EXPECT_FALSE(engine->is_recording);
    ++id;
  }
  EXPECT_TRUE(capture_files().isEmpty());
}

TEST_F(CaptureLoopTest, ASetUpThatThrowsFailsThatRequestAndTheLoopLivesOn) {
  one_microphone();
  audio->backend->set_initialize_error("library broken");
  engine->start();
  engine->set_recording(true, 1);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(sig->lines(), (QStringList{"text:1:", QString("error:") + MICROPHONE_INACCESSIBLE, "finished"}));
  EXPECT_EQ(traces->payload("capture.start_failed")["reason"], "backend_unavailable");
  EXPECT_TRUE(engine->is_running.load());

  // The second request must try the library again: a remembered failure would leave the engine
  // without sound until a restart.
  audio->backend->set_initialize_error("");
  std::atomic<int> reads = 0;
  audio->backend->set_reader([&](int, int frames) {
    if (++reads == 1) engine->set_recording(false);
    return InputChunk{pcm_chunk(1, frames), false};
  });
  engine->set_recording(true, 2);
  ASSERT_TRUE(wait_finished(2));
  EXPECT_TRUE(sig->lines().contains("ready:2"));
}

// The audio library's start and its device scan go through the sound
// server and wait on a stalled one for good: the server is asked first.
TEST_F(CaptureLoopTest, AStalledSoundServerFailsTheStartBeforeTheAudioLibraryIsTouched) {
  one_microphone();
  // The stall is set on the loopback fake while the microphone backend stays healthy, so the
  // failure can't come from the backend.
  audio->loopback->set_stalled(true);
  engine->start();
  engine->set_recording(true, 1);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(sig->lines(), (QStringList{"text:1:", QString("error:") + SOUND_SYSTEM_UNRESPONSIVE, "finished"}));
  EXPECT_EQ(traces->count("capture.sound_server_unresponsive"), 1);
  // Zero calls, not just a failed start, is the point: even one call to initialize could block the
  // audio thread.
  EXPECT_EQ(audio->backend->initialize_calls(), 0);
  EXPECT_EQ(audio->backend->open_calls(), 0);
  EXPECT_TRUE(engine->is_running.load());
}

TEST_F(CaptureLoopTest, FailingToBecomeTheAudioOwnerStopsTheEngine) {
  // The refusal comes as the thread sets itself up, before it serves a request. The session queued
  // here therefore gets neither a text nor "finished", just the engine's error.
  audio->fail_apartment("apartment refused");
  engine->set_recording(true, 1);
  engine->start();
  ASSERT_TRUE(engine->wait(5000));
  EXPECT_FALSE(engine->is_running.load());
  EXPECT_EQ(sig->lines(), QStringList{QString("error:") + AUDIO_BACKEND_UNAVAILABLE});
  EXPECT_EQ(traces->payload("capture.backend.failed")["code"], "AUDIO_BACKEND_FAILED");
}

TEST_F(CaptureLoopTest, StopWhileTheInputOpensCancelsWithoutReady) {
  one_microphone();
  // The hook runs inside the opening of the stream, so the stop lands after the request was taken
  // and before "ready" could be sent.
  audio->backend->set_open_hook([&](const InputStreamParameters&) { engine->set_recording(false); });
  engine->set_recording(true, 4);
  engine->start();
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(sig->lines(), (QStringList{"text:4:", "finished"}));
  EXPECT_EQ(traces->count("capture.cancelled"), 1);
  EXPECT_TRUE(capture_files().isEmpty());
  // The opening itself succeeds, so the cancelled start has to close the stream again or the
  // microphone would stay in use.
  EXPECT_EQ(audio->backend->open_streams(), 0);
}

TEST_F(CaptureLoopTest, OneSecondOfAudioBecomesAOneSecondWavOnTheLiveQueue) {
  one_microphone();
  std::atomic<int> reads = 0;
  audio->backend->set_reader([&](int, int frames) {
    // Of 29 reads, numbers 5, 10, 15 and 20 are empty, which leaves 25 chunks. 25 * 640 frames is
    // 16000, one second at 16 kHz, or 32000 bytes of 16-bit mono.
    const int n = ++reads;
    if (n == 29) engine->set_recording(false);
    // Reads that deliver nothing count nothing.
    if (n % 5 == 0 && n < 25) return InputChunk{QByteArray(), false};
    // The second read alone raises the status flag, which must show up as one trace and not cost
    // the chunk that came with it.
    return InputChunk{pcm_chunk(1000, frames), n == 2};
  });
  engine->set_recording(true, 3, "ptt", true, LocalModelRequirement{"slow", {"turbo"}});
  engine->start();
  ASSERT_TRUE(wait_finished(1));
  const auto task = internals(*engine)._live_transcription_queue.try_get();
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)->session_id, 3);
  EXPECT_EQ((*task)->capture.chunk_count, 25);
  EXPECT_DOUBLE_EQ((*task)->capture.duration_seconds, 1.0);
  EXPECT_TRUE(sig->lines().contains("duration:3:1"));
  EXPECT_EQ((*task)->capture.source, "micro");
  EXPECT_EQ((*task)->capture.local_model_requirement->first, "slow");
  const testing::WavInfo wav = testing::read_wav_info((*task)->capture.wav_path);
  EXPECT_EQ(wav.format, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.data_bytes, 32000);
  EXPECT_EQ(wav.file_bytes, 44 + 32000);
  EXPECT_EQ(sig->speech(), 25);
  EXPECT_EQ(traces->count("capture.stream.status"), 1);
  EXPECT_EQ(traces->payload("capture.started")["backend"], MICROPHONE_BACKEND);
}

// The press of a dictation that the local server will recognise has the
// server checked while the user speaks; any other capture leaves it alone.
TEST_F(CaptureLoopTest, OnlyALocalDictationsPressHasTheServerChecked) {
  struct Case {
    const char* what;
    QString source;
    std::optional<LocalModelRequirement> requirement;
    QString model_source;
    bool checked;
  };
  const Case cases[] = {
      {"a local dictation", "ptt", std::nullopt, "local", true},
      {"a capture kept until local models are there", "ptt", LocalModelRequirement{"slow", {"turbo"}}, "local", false},
      {"a meeting", "meeting", std::nullopt, "local", false},
      {"a dictation for a remote recogniser", "ptt", std::nullopt, "byok_openai", false},
  };
  one_microphone();
  engine->openai_byok_service = std::make_shared<OpenAIByokService>([] { return AppSettings{}; });
  // The first chunk ends the capture, so each case is a whole short dictation.
  audio->backend->set_reader([&](int, int frames) {
    engine->set_recording(false);
    return InputChunk{pcm_chunk(100, frames), false};
  });
  engine->start();
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->set_model_source(c.model_source);
    engine->set_recording(true, ++id, c.source, true, c.requirement);
    ASSERT_TRUE(wait_finished(static_cast<int>(id)));
    // The check runs beside the capture and may outlast it, so its end is awaited before the
    // result is read under its lock.
    internals(*engine)._wait_for_press_check(id);
    std::lock_guard guard(internals(*engine)._server_confirmation_lock);
    // Session ids keep rising, so the mark left by an earlier case can't match: after case one it
    // holds 1, and cases two to four ask for 2, 3 and 4.
    EXPECT_EQ(internals(*engine)._server_confirmation.session_id == id, c.checked);
  }
}

// A stop ends the read that waits for its chunk at once, not when the
// read's wait runs out, and keeps every frame that had come by then: the
// part chunk the read waited to fill and a period that arrived while the
// stop ended the wait, more than one chunk together.
TEST_F(CaptureLoopTest, AStopEndsTheWaitingReadAndKeepsEveryFrameThatHadCome) {
  one_microphone();
  engine->capture_read_wait = std::chrono::seconds(30);
  struct Source {
    std::mutex lock;
    std::condition_variable_any arrived;
    long buffered = 1000;  // one chunk and part of the next
    bool waiting = false;
    bool late_period = false;
  } source;
  audio->backend->set_waiting_reader([&](int, int frames, std::chrono::milliseconds wait, std::stop_token stop) {
    std::unique_lock guard(source.lock);
    if (source.buffered < frames) source.waiting = true;
    // Nothing notifies this condition, so the wait ends by the stop token or after the full 30
    // seconds.
    source.arrived.wait_for(guard, stop, wait, [&] { return source.buffered >= frames; });
    if (source.buffered < frames) {
      // The first read takes 640 of the 1000 frames and leaves 360. The stop then adds one late
      // period of 640, once thanks to the exchange, so 1000 frames wait to be drained.
      if (stop.stop_requested() && !std::exchange(source.late_period, true)) source.buffered += 640;
      return InputChunk{};
    }
    source.buffered -= frames;
    return InputChunk{pcm_chunk(500, frames), false};
  });
  // A read for more than is buffered returns nothing, so the last 360 frames can be had only by
  // asking how many there are and reading just that many.
  audio->backend->set_available([&](int) {
    std::lock_guard guard(source.lock);
    return source.buffered;
  });
  engine->set_recording(true, 8);
  engine->start();
  // The stop must meet a read that is already waiting; an earlier one would pass without testing
  // the wake-up.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard guard(source.lock);
    return source.waiting;
  }));
  engine->set_recording(false);
  // Ten seconds is well below the read's 30, so passing shows that the stop ended the wait.
  ASSERT_TRUE(wait_finished(1, 10000)) << "the stop waited for the read";
  const auto task = internals(*engine)._live_transcription_queue.try_get();
  ASSERT_TRUE(task && *task);
  const testing::WavInfo wav = testing::read_wav_info((*task)->capture.wav_path);
  // 1000 frames at first and 640 late make 1640, at two bytes each 3280.
  EXPECT_EQ(wav.data_bytes, 2 * 1640);
  EXPECT_DOUBLE_EQ((*task)->capture.duration_seconds, 1640 / 16000.0);
  EXPECT_EQ(source.buffered, 0);
}

// An abort drops what the dictation recorded, unless the run ends under it
// without anyone's choice (its display went away): then the recording so
// far is offered to the recovery path, whole, and the session still ends.
TEST_F(CaptureLoopTest, AnAbortAtTheRunsEndKeepsTheRecordingSoFar) {
  one_microphone();
  std::vector<std::pair<std::int64_t, qint64>> offered;  // session, WAV bytes then
  // The size is taken inside the handler, as the recovery path would find the file: data still
  // held in the writer at that moment would show as missing bytes.
  engine->failed_live_capture_handler = [&](FailedLiveCapture& capture, std::int64_t session) -> std::optional<bool> {
    offered.emplace_back(session, QFileInfo(capture.wav_path).size());
    capture.recovery_job_id = QStringLiteral("job-kept");
    return true;
  };
  std::atomic<bool> keep = false;
  std::atomic<int> reads = 0;
  audio->backend->set_reader([&](int, int frames) {
    if (++reads == 4) {
      // The order matters: the engine must know that the run is ending before the abort arrives,
      // or it treats it as a plain abort and drops the recording.
      if (keep) engine->keep_captures_at_exit();
      engine->abort_recording();
    }
    return InputChunk{pcm_chunk(1000, frames), false};
  });
  engine->start();
  engine->set_recording(true, 5);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_TRUE(offered.empty()) << "a plain abort kept the recording";
  keep = true;
  reads = 0;
  engine->set_recording(true, 6);
  ASSERT_TRUE(wait_finished(2));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].first, 6);
  // The 44-byte header and four chunks of 640 two-byte frames make 5164 bytes, so the chunk
  // returned by the aborting read is included.
  EXPECT_EQ(offered[0].second, 44 + 4 * 640 * 2) << "the recording was not whole when offered";
  EXPECT_EQ(traces->payload("capture.kept_at_exit")["kept"], true);
  EXPECT_TRUE(sig->lines().contains("text:6:"));
  EXPECT_FALSE(internals(*engine)._live_transcription_queue.try_get()) << "a kept recording was sent on as well";
}

TEST_F(CaptureLoopTest, TheByteCapStopsTheSessionAndHandsItOn) {
  one_microphone();
  // A chunk of 640 frames is 1280 bytes, so the third one reaches the cap. Nobody calls stop here:
  // the engine must end the session itself.
  engine->max_live_capture_pcm_bytes = 3 * 1280;
  engine->set_recording(true, 9);
  engine->start();
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(sig->lines(),
            (QStringList{"ready:9", "limit:9", QStringLiteral("duration:9:%1").arg(3 * 640 / 16000.0), "finished"}));
  EXPECT_FALSE(engine->is_recording);
  // The real cap: the 838,810th chunk of 640 frames crosses it.
  EXPECT_EQ(MAX_LIVE_CAPTURE_PCM_BYTES, 1073676288);
  // Rounds up: 1073676288 / 1280 is 838809.6, so the cap falls inside chunk 838810. At 16 kHz
  // those frames last about 9.3 hours.
  const std::int64_t chunks = (MAX_LIVE_CAPTURE_PCM_BYTES + 1279) / 1280;
  EXPECT_EQ(chunks, 838810);
  EXPECT_EQ(chunks * 640, 536838400);
}

TEST_F(CaptureLoopTest, DeviceQueriesRunOnTheOwnerThreadBeforeLaterCaptures) {
  one_microphone();
  engine->start();
  // The promise keeps the query on the audio thread for as long as the test likes, so the capture
  // asked for next has to queue behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> query_was_owner = false;
  std::atomic<bool> query_done = false;
  ASSERT_TRUE(engine->request_audio_device_query([&, released] {
    query_was_owner = audio_backend_runtime::is_audio_owner();
    released.wait();
    query_done = true;
  }));
  engine->set_recording(true, 2);
  // Refused while a capture is pending or recording.
  EXPECT_FALSE(engine->request_audio_device_query([] {}));
  // A short pause gives a capture that wrongly overtook the query time to report "ready".
  QThread::msleep(50);
  EXPECT_FALSE(sig->lines().contains("ready:2"));
  release.set_value();
  ASSERT_TRUE(testing::wait_until([&] { return sig->lines().contains("ready:2"); }));
  // Set as the query's last step, so finding it true once "ready" has come proves the order.
  EXPECT_TRUE(query_done.load());
  EXPECT_TRUE(query_was_owner.load());
  engine->set_recording(false);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_FALSE(engine->is_capture_backend_busy());
  engine->stop_engine();
  // Nothing is pending or recording by now, so this refusal comes from the stopped engine, which
  // has no thread left to run a query.
  EXPECT_FALSE(engine->request_audio_device_query([] {}));
}

TEST(CaptureChunkTest, WritingAndLevels) {
  QTemporaryDir dir;
  WavWriter writer(dir.filePath("x.wav"), 1, 2, 16000);
  // The result counts frames, not bytes: 1280 bytes of 16-bit mono are 640. Three bytes can't be
  // whole samples and are refused before anything is written, so the total stays at 1280.
  EXPECT_EQ(AudioEngineTestAccess::_write_capture_chunk(writer, QByteArray()), 0);
  EXPECT_EQ(AudioEngineTestAccess::_write_capture_chunk(writer, QByteArray(1280, '\0')), 640);
  EXPECT_THROW(AudioEngineTestAccess::_write_capture_chunk(writer, QByteArray(3, '\0')), std::invalid_argument);
  EXPECT_EQ(writer.data_bytes(), 1280);

  // One byte holds no whole sample and must give 0 rather than a division by zero.
  EXPECT_EQ(AudioEngineTestAccess::_acoustic_rms(QByteArray(1, '\x7f')), 0.0);
  EXPECT_EQ(AudioEngineTestAccess::_acoustic_rms(pcm_chunk(12000)), 0.0);
  QByteArray square(1280, '\0');
  // The wave swings between both ends of the 16-bit range. Divided by 32768 the samples are -1 and
  // 0.99997, so the level is 1 within the tolerance.
  for (int i = 0; i < 640; ++i) qToLittleEndian<qint16>(i % 2 ? -32768 : 32767, square.data() + 2 * i);
  EXPECT_NEAR(AudioEngineTestAccess::_acoustic_rms(square), 1.0, 1e-4);
}

// A full disk is told by the system's error number, which is what the
// disk-full notice reads; a buffered writer's text would lose it.
TEST(CaptureChunkTest, AFullDiskIsToldByItsErrorNumber) {
  try {
    // On Linux a write to /dev/full fails with ENOSPC. The constructor writes the header at once,
    // so the error shows here and not at some later chunk.
    WavWriter writer("/dev/full", 1, 2, 16000);
    ADD_FAILURE() << "the header was taken by a full disk";
  } catch (const WavWriteError& e) {
    // The default 0 makes an error without a number fail the comparison instead of passing by
    // chance.
    EXPECT_EQ(e.attributes().value("errno", 0), ENOSPC) << e.what();
    EXPECT_TRUE(disk_space::is_disk_full(e));
  }
}

}  // namespace
}  // namespace pv
