// Stopping the engine with work in flight: every kind of thread it owns ends
// within its bound, and a remote request is broken off instead of waited out.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "inference_test_support.h"
#include "support/fake_audio.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;
using testing::FakeAudioBackend;
using testing::ScopedFakeAudio;
using testing::wait_until;

// A broker answer that arrives only after the engine is long gone.
ScriptedReply late_reply() {
  ScriptedReply reply = FakeBroker::transcription("too late");
  reply.delay = std::chrono::seconds(12);
  return reply;
}

class ShutdownTest : public testing::RemoteEngineTest {
 protected:
  void SetUp() override {
    RemoteEngineTest::SetUp();
    engine->vad_enabled = false;
  }
  // Milliseconds that stop_engine and the destruction of the engine take.
  qint64 stop_and_destroy() {
    QElapsedTimer timer;
    timer.start();
    engine->stop_engine();
    engine.reset();  // before the log its threads may still emit to
    emitted.reset();
    return timer.elapsed();
  }
  bool broker_received(std::size_t n = 1) {
    return wait_until([&] { return broker.requests_to(FakeBroker::TRANSCRIBE).size() >= n; }, 10000);
  }
};

TEST_F(ShutdownTest, StopBreaksOffARemoteLiveRequestAndKeepsItsCapture) {
  use_broker();
  broker.script("POST", FakeBroker::TRANSCRIBE, {late_reply()});
  const LiveCapture dictated = capture(1);
  ASSERT_TRUE(engine->enqueue_live_transcription(dictated, 7));
  ASSERT_TRUE(broker_received());

  EXPECT_LT(stop_and_destroy(), 1500);
  const auto hand_offs = jobs.hand_offs();
  ASSERT_EQ(hand_offs.size(), 1u);
  EXPECT_EQ(hand_offs[0].wav_path, dictated.wav_path);
  EXPECT_TRUE(hand_offs[0].wav_present);
  EXPECT_EQ(jobs.jobs_made(), 1);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 1u);  // cancelled, not retried
}

TEST_F(ShutdownTest, EveryKindOfWorkInFlightEndsWithinItsBound) {
  struct Case {
    const char* work;
    // Starts the work and returns once it is in flight; may leave a thread
    // that the engine's stop must release.
    std::function<void(std::jthread& caller)> begin;
    qint64 bound_ms;
  };
  std::unique_ptr<ScopedFakeAudio> audio;
  std::atomic<int> reads{0};
  std::atomic<bool> file_request_ended{false};
  auto file_request = [&](std::jthread& caller) {
    const QString wav = testing::write_wav(path("file.wav"), testing::tone_pcm(2));
    caller = std::jthread([this, wav, &file_request_ended] {
      try {
        engine->transcribe_audio_file(wav);
      } catch (...) {
      }
      file_request_ended = true;
    });
  };
  const std::vector<Case> cases = {
      {"capture running",
       [&](std::jthread&) {
         audio = std::make_unique<ScopedFakeAudio>();
         audio->backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
         audio->backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
         audio->backend->set_reader([&](int, int frames) {
           ++reads;
           return InputChunk{QByteArray(frames * 2, '\0'), false};
         });
         engine->start();
         engine->set_recording(true, 3, "ptt");
         ASSERT_TRUE(wait_until([&] { return reads.load() > 3; }));
       },
       1500},
      {"live worker busy on a local request",
       [&](std::jthread&) {
         ready_server();
         script({{{"delay_ms", 8000}}});
         ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 4));
         ASSERT_TRUE(wait_until([&] { return internals(*engine)._live_transcription_current_task.get() != nullptr; }));
       },
       4000},
      {"local file request in flight",
       [&](std::jthread& caller) {
         ready_server();
         script({{{"delay_ms", 8000}}});
         file_request(caller);
         ASSERT_TRUE(wait_until([&] {
           std::lock_guard guard(internals(*engine)._live_inference_priority_lock);
           return internals(*engine)._local_audio_file_request != nullptr;
         }));
       },
       4000},
      {"remote file request in flight",
       [&](std::jthread& caller) {
         use_broker();
         broker.script("POST", FakeBroker::TRANSCRIBE, {late_reply()});
         file_request(caller);
         ASSERT_TRUE(broker_received());
       },
       1500},
      {"remote live request in flight",
       [&](std::jthread&) {
         use_broker();
         broker.script("POST", FakeBroker::TRANSCRIBE, {late_reply()});
         ASSERT_TRUE(engine->enqueue_live_transcription(capture(1), 5));
         ASSERT_TRUE(broker_received());
       },
       1500},
      {"translation preload timer pending",
       [&](std::jthread&) { ASSERT_TRUE(engine->preload_translation_model_async("shutdown_test")); }, 1500},
      {"server starting",
       [&](std::jthread&) {
         stand_in("", 8000);
         ASSERT_TRUE(engine->start_voice_engine_async());
         ASSERT_TRUE(wait_until([&] { return internals(*engine)._server_snapshot().process != nullptr; }));
       },
       4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    make_engine();
    attach();
    engine->vad_enabled = false;
    broker.clear_requests();
    file_request_ended = false;
    std::jthread caller;
    c.begin(caller);
    if (::testing::Test::HasFatalFailure()) return;
    QElapsedTimer timer;
    timer.start();
    engine->stop_engine();
    // The caller of a file request is released by the stop, before the
    // engine it calls into goes away.
    const bool file_request_made = caller.joinable();
    if (file_request_made) caller.join();
    engine.reset();
    emitted.reset();
    EXPECT_LT(timer.elapsed(), c.bound_ms);
    EXPECT_EQ(file_request_ended.load(), file_request_made);
    audio.reset();
    stand_in("", 0);
  }
}

// The sound library's start can wait on a stale lock for good. The close
// for exit joins every other thread within the capture's bound and says the
// capture thread is left; should the library come back, the thread ends and
// the engine can go.
TEST_F(ShutdownTest, ACaptureThreadHeldInsideTheSoundLibraryIsLeftWithinItsBound) {
  ScopedFakeAudio audio;
  std::atomic<bool> entered{false};
  std::promise<void> library_returns;
  std::shared_future<void> returned = library_returns.get_future().share();
  audio.backend->set_initialize_hook([&entered, returned] {
    entered = true;
    returned.wait();
  });
  ready_server();
  engine->start();
  // Opened by the capture thread a second after its start.
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));

  // The quit's stop waits its bound once; a later stop only looks.
  QElapsedTimer timer;
  timer.start();
  engine->stop_engine();
  EXPECT_LT(timer.elapsed(), audio_engine_capture::AUDIO_THREAD_STOP_BOUND_MS + 1500);
  EXPECT_FALSE(internals(*engine)._server_snapshot().process);  // the rest is stopped
  timer.restart();
  engine->stop_engine();
  EXPECT_LT(timer.elapsed(), 1000);
  // The close for exit gives it the bound once more.
  timer.restart();
  EXPECT_FALSE(engine->close_for_exit());
  EXPECT_LT(timer.elapsed(), audio_engine_capture::AUDIO_THREAD_STOP_BOUND_MS + 1500);
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(events("shutdown.capture_thread_busy").size(), 1u);

  library_returns.set_value();
  EXPECT_TRUE(wait_until([&] { return engine->isFinished(); }));
  EXPECT_TRUE(engine->close_for_exit());
}

}  // namespace
}  // namespace pv
