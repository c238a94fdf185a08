#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <climits>
#include <limits>
#include <thread>

#include "inference_test_support.h"

namespace pv {
namespace {

using testing::CaptureJobs;

// An encoder that counts its closes.
class CountingEncoder : public LiveCaptureEncoder {
 public:
  void feed(const QByteArray&) override {}
  void end_input() override {}
  void close() override { ++closes; }
  // Atomic, so that a close from another thread can be counted.
  std::atomic<int> closes{0};
};

class LiveWorkerTest : public testing::InferenceEngineTest {
 protected:
  void SetUp() override {
    InferenceEngineTest::SetUp();
    engine->vad_enabled = false;
  }
  // One entry per state change, such as "transcribing:1"; the + binds tighter than <<, so state
  // and session id form a single string.
  QStringList states() const {
    QStringList out;
    for (const Json& e : events("live_transcription.state_changed"))
      out << QString::fromStdString(e["state"].get<std::string>()) + ":" + QString::number(e["session_id"].get<int>());
    return out;
  }
  // Covers captures that wait and the one being worked on. It is read under the engine's own lock,
  // because the worker lowers it from its thread.
  int priority_count() {
    std::lock_guard guard(internals(*engine)._live_inference_priority_lock);
    return internals(*engine)._live_inference_priority_count;
  }
};

TEST_F(LiveWorkerTest, RefusedCapturesLeaveThePriorityAlone) {
  EXPECT_FALSE(engine->live_inference_priority_active());
  // No managed WAV: refused with an empty result.
  LiveCapture outside;
  outside.wav_path = write_file("elsewhere.wav", "x");
  EXPECT_FALSE(engine->enqueue_live_transcription(outside, 3));
  // The refusal still emits a text for session 3, an empty one, so whoever waits for that session
  // gets an answer.
  EXPECT_EQ(emitted->lines(), QStringList{"text:3:"});
  EXPECT_EQ(events("live_transcription.skipped.empty_buffer").at(0), Json({{"session_id", 3}}));
  EXPECT_TRUE(QFile::exists(outside.wav_path));

  // During stop: discarded silently, its files removed.
  emitted->clear();
  traces->clear();
  // Set by hand, so the engine counts as stopping although no worker was started.
  internals(*engine)._live_transcription_stop_event = true;
  LiveCapture late = capture(1);
  auto encoder = std::make_shared<CountingEncoder>();
  late.cloud_encoder = encoder;
  EXPECT_FALSE(engine->enqueue_live_transcription(late, 4));
  EXPECT_TRUE(emitted->lines().isEmpty());
  EXPECT_TRUE(traces->events().empty());
  EXPECT_FALSE(QFile::exists(late.wav_path));
  // Discarding a capture also closes its encoder, exactly once.
  EXPECT_EQ(encoder->closes.load(), 1);
  EXPECT_EQ(priority_count(), 0);
  internals(*engine)._live_transcription_stop_event = false;
}

TEST_F(LiveWorkerTest, CapturesAreTranscribedInOrderWithTheGlossaryOfTheirQueueing) {
  ready_server();
  // Holds the first answer for 400 ms, so that the second capture is still waiting when the
  // glossary changes below.
  script({{{"delay_ms", 400}}});
  engine->set_active_glossary_snapshot(GlossarySnapshot("a", "A", 1, {}, "first prompt"));
  ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 1));
  ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 2));
  EXPECT_TRUE(engine->live_inference_priority_active());
  engine->set_active_glossary_snapshot(GlossarySnapshot("b", "B", 1, {}, "second prompt"));
  ASSERT_TRUE(testing::wait_until([&] { return emitted->lines().size() == 4; }, 10000));
  EXPECT_EQ(emitted->lines(), (QStringList{"history:1", "text:1:hello world", "history:2", "text:2:hello world"}));
  // Both requests carry the first prompt, although the second was sent after the change: the
  // snapshot is taken when a capture is queued, not when it is sent.
  for (const Json& request : requests()) EXPECT_EQ(request["fields"].back(), Json::array({"prompt", "first prompt"}));
  // The text can arrive before the worker has lowered the priority, hence a wait instead of a
  // direct check.
  ASSERT_TRUE(testing::wait_until([&] { return !engine->live_inference_priority_active(); }));
  // (The worker may take the first capture before the second is queued.)
  QStringList order = states();
  order.removeAll("queued:1");
  order.removeAll("queued:2");
  EXPECT_EQ(order, (QStringList{"transcribing:1", "queued:0", "transcribing:2", "idle:0"}));
}

// Stop while the worker is busy with one capture and three wait: the three
// become jobs and lose their files; the busy one becomes a job exactly once.
TEST_F(LiveWorkerTest, StopSetsQueuedCapturesAsideAndHandsTheBusyOneOverOnce) {
  ready_server();
  // The answer is held for 3 s, longer than the 2 s the stop waits, so the worker is still busy
  // with capture 1 when the stop returns.
  script({{{"delay_ms", 3000}}});
  std::vector<LiveCapture> captures;
  for (int id = 1; id <= 4; ++id) {
    captures.push_back(capture(1));
    ASSERT_TRUE(engine->enqueue_live_transcription(captures.back(), id));
  }
  // Once the request has arrived, capture 1 is the busy one and 2 to 4 are in the queue; stopping
  // earlier would leave that open.
  ASSERT_TRUE(testing::wait_until([&] { return requests().size() == 1; }));
  engine->stop_live_transcription_worker(2.0);

  const auto hand_offs = jobs.hand_offs();
  ASSERT_EQ(hand_offs.size(), 4u);
  for (const auto& hand_off : hand_offs) EXPECT_TRUE(hand_off.wav_present);
  EXPECT_EQ(jobs.jobs_made(), 4);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(QFile::exists(captures[static_cast<std::size_t>(i)].wav_path));
  // The request still runs, so its WAV and its share of the priority remain until the worker is
  // done with it.
  EXPECT_TRUE(QFile::exists(captures[0].wav_path));
  EXPECT_EQ(priority_count(), 1);
  EXPECT_EQ(states().last(), "stopping:0");

  // The busy capture ends silently: no second job, its WAV removed.
  ASSERT_TRUE(testing::wait_until([&] { return priority_count() == 0; }, 10000));
  ASSERT_TRUE(testing::wait_until([&] { return !internals(*engine)._live_transcription_worker->isRunning(); }));
  EXPECT_EQ(jobs.jobs_made(), 4);
  EXPECT_FALSE(QFile::exists(captures[0].wav_path));
  EXPECT_TRUE(emitted->lines().isEmpty());
  EXPECT_EQ(states().last(), "stopping:1");
  // Captures 2 to 4 never reached the server.
  EXPECT_EQ(requests().size(), 1u);
}

// A request that does not give way to the stop outlives its wait bound: the
// stop hands the busy capture over, and neither a second stop (the engine's
// destruction after stop_engine) nor the worker ending its request later
// hands it over again, whatever the handler answered.
TEST_F(LiveWorkerTest, ABusyCaptureOutlivingTheStopIsHandedOverOnce) {
  struct Case {
    const char* name;
    CaptureJobs::Answer answer;
    int stops;
    int jobs_made;
  };
  const std::vector<Case> cases = {
      {"job made, stopped once", CaptureJobs::Answer::saved, 1, 1},
      {"job made, stopped twice", CaptureJobs::Answer::saved, 2, 1},
      {"no job store, stopped once", CaptureJobs::Answer::no_store, 1, 0},
      {"no job store, stopped twice", CaptureJobs::Answer::no_store, 2, 0},
      {"cancelled, stopped once", CaptureJobs::Answer::cancelled, 1, 0},
      {"handler fails, stopped once", CaptureJobs::Answer::fails, 1, 0},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row uses the engine from SetUp. Later rows need a new one, because a stopped
    // worker and a handed-over capture would carry over, and a new engine needs VAD turned off
    // again.
    if (!first) {
      make_engine();
      attach();
      engine->vad_enabled = false;
    }
    first = false;
    CaptureJobs handler;
    handler.answer = c.answer;
    // Takes the place of the fixture's own handler, so this row's answers and counts stand alone.
    handler.install(*engine);
    ready_server();
    script({{{"delay_ms", 1000}}});
    // Requests are compared with the count before this row, as those of earlier rows may still be
    // in the log.
    const std::size_t sent = requests().size();
    const LiveCapture busy = capture(1);
    ASSERT_TRUE(engine->enqueue_live_transcription(busy, 1));
    ASSERT_TRUE(testing::wait_until([&] { return requests().size() > sent; }));
    // Each stop waits at most 0.1 s against an answer held for 1 s, so even two stops return while
    // the request is still running.
    for (int i = 0; i < c.stops; ++i) engine->stop_live_transcription_worker(0.1);
    EXPECT_EQ(handler.hand_offs().size(), 1u);

    ASSERT_TRUE(
        testing::wait_until([&] { return !internals(*engine)._live_transcription_worker->isRunning(); }, 10000));
    const auto hand_offs = handler.hand_offs();
    // Counted a second time now that the worker has ended: finishing the request must not add a
    // hand-over.
    EXPECT_EQ(hand_offs.size(), 1u);
    // The check above does not end the test, and reading the first element of an empty list would
    // be undefined.
    if (hand_offs.empty()) continue;
    EXPECT_EQ(hand_offs[0].wav_path, busy.wav_path);
    EXPECT_TRUE(hand_offs[0].wav_present);
    EXPECT_EQ(handler.jobs_made(), c.jobs_made);
    // The file is expected gone in each row, including those where no job was made.
    EXPECT_FALSE(QFile::exists(busy.wav_path));
    EXPECT_TRUE(emitted->lines().isEmpty());
  }
}

// No thread before the first capture; an idle one stops at once.
TEST_F(LiveWorkerTest, TheWorkerStartsWithTheFirstCaptureAndAnIdleOneStopsAtOnce) {
  LiveCapture outside;
  outside.wav_path = write_file("elsewhere.wav", "x");
  EXPECT_FALSE(engine->enqueue_live_transcription(outside, 3));
  // A refused capture does not bring up the thread.
  EXPECT_FALSE(internals(*engine)._live_transcription_worker);
  ready_server();
  ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 1));
  ASSERT_TRUE(internals(*engine)._live_transcription_worker);
  // Waits for idle rather than for the text, which is emitted earlier; a stop in between would
  // meet a busy worker.
  ASSERT_TRUE(testing::wait_until([&] { return states().endsWith("idle:0"); }, 10000));
  EXPECT_EQ(emitted->lines().last(), "text:1:hello world");

  // From here the traces hold what the stop and the restart write, so the state list below is
  // exact.
  traces->clear();
  engine->stop_live_transcription_worker(2.0);
  EXPECT_FALSE(internals(*engine)._live_transcription_worker->isRunning());
  EXPECT_EQ(states(), (QStringList{"stopping:0", "idle:0"}));
  engine->start_live_transcription_worker();
  // The second start finds the worker running and changes nothing, so one start is traced.
  // Starting also clears the stop flag set by the stop.
  engine->start_live_transcription_worker();
  EXPECT_EQ(events("live_transcription.worker_started").size(), 1u);
  EXPECT_FALSE(internals(*engine)._live_transcription_stop_event.load());
}

// A stop that comes once the result went to history, or while the worker is
// deciding to deliver it: the capture is handed over exactly once, to
// history, and no audio-file job is made for it.
TEST_F(LiveWorkerTest, AStopAfterOrDuringDeliveryMakesNoJob) {
  enum class When { after_delivery, while_deciding };
  for (const When when : {When::after_delivery, When::while_deciding}) {
    SCOPED_TRACE(when == When::after_delivery ? "after delivery" : "while deciding");
    if (when != When::after_delivery) {
      make_engine();
      attach();
      engine->vad_enabled = false;
    }
    ready_server();
    std::jthread stopper;
    std::atomic<bool> stopped = false;
    auto stop = [&] {
      stopper = std::jthread([&] {
        // A bound of zero keeps the stop from waiting for the worker, which in the first round is
        // itself blocked in the join below.
        engine->stop_live_transcription_worker(0.0);
        stopped = true;
      });
    };
    if (when == When::after_delivery) {
      // The direct connection runs the stop inside the emission, at the moment history has the
      // result and before the worker goes on.
      QObject::connect(
          engine.get(), &AudioEngine::live_history_payload_ready, engine.get(),
          [&](qint64, const Json&) {
            stop();
            stopper.join();
          },
          Qt::DirectConnection);
    } else {
      // Runs while the worker decides. The stop may not be joined here: it is expected to wait for
      // this decision, and the two would block each other.
      internals(*engine)._live_delivery_deciding = [&](std::int64_t) {
        stop();
        // Room for the stop to hand the capture over now if the decision
        // did not keep it out; it must not finish before the decision.
        EXPECT_FALSE(testing::wait_until([&] { return stopped.load(); }, 500));
      };
    }
    const LiveCapture live = capture(1);
    ASSERT_TRUE(engine->enqueue_live_transcription(live, 1));
    ASSERT_TRUE(testing::wait_until(
        [&] { return stopped.load() && !internals(*engine)._live_transcription_worker->isRunning(); }, 10000));
    // The first round has joined the thread in its handler; in the second it is still to be
    // joined.
    if (stopper.joinable()) stopper.join();

    EXPECT_TRUE(jobs.hand_offs().empty());
    EXPECT_EQ(jobs.jobs_made(), 0);
    EXPECT_EQ(emitted->lines().count("history:1"), 1);
    EXPECT_TRUE(QFile::exists(live.wav_path));  // history's now
  }
}

// ---------------------------------------------------------------- audio files

class AudioFileTest : public LiveWorkerTest {
 protected:
  // Writes to the same path on each call, so a later file replaces an earlier one within a test.
  QString file(double seconds) { return testing::write_wav(path("segment.wav"), testing::tone_pcm(seconds)); }
  // A local file request the stand-in holds for 8 s; preempted turns true
  // when it gives way.
  std::jthread blocked_file_request(std::atomic<bool>& preempted) {
    script({{{"delay_ms", 8000}}});
    const QString wav = file(2);
    // The path is copied into the thread, but the flag is a reference: callers declare it before
    // the returned thread, whose destructor joins, so the flag outlives it.
    return std::jthread([this, wav, &preempted] {
      try {
        engine->transcribe_audio_file(wav);
      } catch (const AudioFileTranscriptionPreempted&) {
        preempted = true;
      }
    });
  }
  static AudioFileRecognitionOptions options(const QString& language, const QString& prompt,
                                             std::optional<double> timeout = std::nullopt) {
    AudioFileRecognitionOptions o;
    o.language = language;
    o.prompt_text = prompt;
    o.timeout = timeout;
    return o;
  }
};

TEST_F(AudioFileTest, LocalRequestOnTheWireAndItsAnswer) {
  ready_server();
  // SetUp turned this off; the request below is expected to carry a vad field of true.
  engine->vad_enabled = true;
  const Json result = engine->transcribe_audio_file(file(2), options("de", "Acme"));
  EXPECT_EQ(result["text"], "hello world");
  const Json sent = requests().at(0);
  EXPECT_EQ(sent["version"], "HTTP/1.1");
  std::vector<std::string> headers;
  for (auto it = sent["headers"].begin(); it != sent["headers"].end(); ++it) headers.push_back(it.key());
  // The list is exact, so one more or one fewer header fails the test.
  EXPECT_EQ(headers, (std::vector<std::string>{"Accept-Encoding", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(sent["headers"]["Accept-Encoding"], "identity");
  EXPECT_EQ(sent["fields"][0][1]["filename"], "segment.wav");
  EXPECT_EQ(sent["fields"][0][1]["content_type"], "audio/wav");
  // Form fields are checked by position: the file comes first, the language at index 2, vad at 8
  // and the prompt last. Inserting a field shifts these indexes.
  EXPECT_EQ(sent["fields"][2], Json::array({"language", "de"}));
  EXPECT_EQ(sent["fields"][8], Json::array({"vad", "true"}));
  EXPECT_EQ(sent["fields"].back(), Json::array({"prompt", "Acme"}));
  EXPECT_EQ(engine->active_inference_mode(), "");
  EXPECT_EQ(internals(*engine)._local_audio_file_request, nullptr);
}

TEST_F(AudioFileTest, AnswersThatAreNoTranscriptionFail) {
  ready_server();
  const QString wav = file(1);
  struct Case {
    Json step;
    std::string failure;  // "" for success
  };
  // A valid answer is an object with a string text; segments may be absent, but if present an
  // object is refused. The rows with status 200 show that a successful status alone is not enough.
  const Case cases[] = {
      {{{"status", 200}, {"body", "null"}}, "Invalid transcription returned by Whisper."},
      {{{"status", 200}, {"body", "[]"}}, "Invalid transcription returned by Whisper."},
      {{{"status", 200}, {"body", "{}"}}, "Invalid transcription returned by Whisper."},
      {{{"status", 200}, {"body", R"({"text": 5})"}}, "Invalid transcription returned by Whisper."},
      {{{"status", 200}, {"body", R"({"text": "a", "segments": {}})"}}, "Invalid transcription returned by Whisper."},
      {{{"status", 200}, {"body", R"({"text": "a"})"}}, ""},
      {{{"status", 502}, {"body", "oops"}}, "Whisper HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    traces->clear();
    script({c.step});
    try {
      const Json result = engine->transcribe_audio_file(wav);
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(result["text"], "a");
    } catch (const LocalWhisperInferenceError&) {
      ADD_FAILURE() << "not a resource error";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.failure);
      const Json failed = events("audio_file.request_failed").at(0);
      EXPECT_EQ(failed["code"], "AUDIO_FILE_TRANSCRIPTION_FAILED");
      EXPECT_EQ(failed["phase"], "read");
      EXPECT_EQ(failed["read_timeout_seconds"], 60);
    }
  }

  // A resource error keeps its code and carries no diagnostics: the
  // server's 500 (the model could not work the audio through) and 400 (it
  // could not read the audio) are such errors too.
  const std::pair<Json, const char*> resource_cases[] = {
      {{{"status", 503}, {"body", R"({"error": "gpu_out_of_memory"})"}}, "gpu_out_of_memory"},
      {{{"status", 500}, {"body", "500 Internal Server Error\nbasic_string"}}, "local_audio_processing_failed"},
      {{{"status", 400}, {"body", "Invalid request"}}, "local_audio_unreadable"},
  };
  for (const auto& [step, code] : resource_cases) {
    SCOPED_TRACE(step.dump());
    script({step});
    try {
      engine->transcribe_audio_file(wav);
      ADD_FAILURE() << "no error";
    } catch (const LocalWhisperInferenceError& error) {
      // The phase is inference, not read as for the plain failures above: the server answered and
      // named its trouble.
      EXPECT_EQ(error.code(), code);
      EXPECT_EQ(error.phase(), "inference");
      EXPECT_FALSE(error.attributes().contains("parlovance_diagnostics"));
    }
  }

  // The server goes away mid-request: a connection failure after the
  // connection was made, with a recovery.
  script({{{"exit", true}}});
  try {
    // The caller asks for 5 s, but the diagnostics below show 60: a shorter time-out does not
    // undercut the file's own.
    engine->transcribe_audio_file(wav, options("auto", "", 5));
    FAIL();
  } catch (const LocalWhisperInferenceError& error) {
    EXPECT_EQ(error.code(), "local_transcription_connection_failed");
    EXPECT_EQ(error.phase(), "read");
    const Json diagnostics = error.attributes()["parlovance_diagnostics"];
    EXPECT_EQ(diagnostics["read_timeout_seconds"], 60);
    EXPECT_EQ(diagnostics["recovery_ready"], true);
    EXPECT_TRUE(diagnostics.contains("awake_duration_ms"));
  }

  // A caller's time-out beyond int is held at its largest value, NaN is no
  // time-out (the file's own), and the request still reaches the server.
  const double inf = std::numeric_limits<double>::infinity();
  // The larger of the given value and the file's 60 s is used: 1e12 is capped at INT_MAX, while
  // minus infinity falls back to 60.
  for (const auto& [given, used] : {std::pair{inf, INT_MAX}, std::pair{1e12, INT_MAX}, std::pair{-inf, 60},
                                    std::pair{std::numeric_limits<double>::quiet_NaN(), 60}}) {
    SCOPED_TRACE(given);
    // The server exits again in each round, so reaching it depends on the recovery made after the
    // previous failure.
    script({{{"exit", true}}});
    try {
      engine->transcribe_audio_file(wav, options("auto", "", given));
      FAIL();
    } catch (const LocalWhisperInferenceError& error) {
      EXPECT_EQ(error.code(), "local_transcription_connection_failed");
      EXPECT_EQ(error.attributes()["parlovance_diagnostics"]["read_timeout_seconds"], used);
    }
  }
  EXPECT_THROW(engine->transcribe_audio_file("  "), Error);
  EXPECT_THROW(engine->transcribe_audio_file(root()), Error);
  // None of the failures above leaves the inference slot taken.
  EXPECT_EQ(engine->active_inference_mode(), "");
}

TEST_F(AudioFileTest, LiveDictationPreemptsABlockedFileRequest) {
  ready_server();
  std::atomic<bool> preempted{false};
  std::jthread job = blocked_file_request(preempted);
  // The file request has to be on the wire first; otherwise the capture would stop it before
  // sending, which is a different path.
  ASSERT_TRUE(testing::wait_until([&] { return requests().size() == 1; }));
  EXPECT_EQ(engine->active_inference_mode(), "audio_file");
  ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 7));
  // The limit of 3 s is well below the 8 s the answer is held, so the request must have been
  // broken off, not answered.
  ASSERT_TRUE(testing::wait_until([&] { return preempted.load(); }, 3000));
  job.join();
  ASSERT_TRUE(testing::wait_until([&] { return emitted->lines().contains("text:7:hello world"); }, 5000));
  // Giving way is traced as an interruption and not as a failure.
  EXPECT_EQ(events("audio_file.request_interrupted").size(), 1u);
  EXPECT_TRUE(events("audio_file.request_failed").empty());
  EXPECT_EQ(internals(*engine)._local_audio_file_request, nullptr);
}

TEST_F(AudioFileTest, CancelBreaksOnlyALocalFileRequest) {
  ready_server();
  // A free slot: nothing to cancel.
  EXPECT_FALSE(engine->cancel_file_transcription());
  // Reads the latest such event, because both refused cancels in this test write one.
  const auto skipped = [&] { return events("whisper_server.cancel_file_restart_skipped").back(); };
  EXPECT_EQ(skipped()["reason"], "no_audio_file_inference");
  EXPECT_EQ(skipped()["active_mode"], "");
  // Live dictation holds the slot.
  const double started = internals(*engine)._acquire_inference_slot("live");
  EXPECT_FALSE(engine->cancel_file_transcription());
  EXPECT_EQ(skipped()["reason"], "live_inference_active");
  internals(*engine)._release_inference_slot("live", started);

  std::atomic<bool> preempted{false};
  std::jthread job = blocked_file_request(preempted);
  ASSERT_TRUE(testing::wait_until([&] { return requests().size() == 1; }));
  EXPECT_TRUE(engine->cancel_file_transcription());
  ASSERT_TRUE(testing::wait_until([&] { return preempted.load(); }, 3000));
  job.join();
  EXPECT_EQ(engine->active_inference_mode(), "");
}

TEST_F(AudioFileTest, QueuedLiveWorkStopsAFileRequestBeforeTheServer) {
  ready_server();
  // Raises the priority with no capture behind it, so the file request meets waiting live work but
  // no worker competes for the slot.
  internals(*engine)._queue_live_inference_priority();
  EXPECT_THROW(engine->transcribe_audio_file(file(1)), AudioFileTranscriptionPreempted);
  internals(*engine)._finish_live_inference_priority();
  // The priority is checked before anything is sent.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events("audio_file.request_interrupted").size(), 1u);
  EXPECT_TRUE(events("audio_file.request_failed").empty());
  EXPECT_EQ(internals(*engine)._local_audio_file_request, nullptr);
  // Lowering below zero stays at zero.
  internals(*engine)._finish_live_inference_priority();
  EXPECT_FALSE(engine->live_inference_priority_active());
}

}  // namespace
}  // namespace pv
