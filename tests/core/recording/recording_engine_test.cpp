// The controller driving the real audio engine on scripted audio.
#include <gtest/gtest.h>

#include "core/engine/engine_test_support.h"
#include "core/recording/audio_engine_recording.h"
#include "recording_doubles.h"

namespace pv {
namespace {

using testing::ControllerRig;

// Wires a real AudioEngine to the controller through AudioEngineRecording, while input and overlay
// stay doubles. The engine reports back by signals, so the tests wait for its results instead of
// reading them at once.
class RecordingEngineTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    one_microphone();
    one_speaker();
    // The port refers to *engine and the controller gets the port's address, so they are built in
    // this order.
    port = std::make_unique<AudioEngineRecording>(*engine);
    RecordingControllerOptions o;
    o.settings = [] { return AppSettings{}; };
    o.audio_engine = port.get();
    o.input_manager = &rig.input;
    o.overlay = &rig.overlay;
    // Keys pass through unchanged here, without the "T:" prefix of the rig's own translation.
    o.translate = [](const QString& key) { return key; };
    o.defer = [this](int ms, std::function<void()> cb) { rig.deferred.emplace_back(ms, std::move(cb)); };
    o.play_sound = [this](const QString& cue) {
      rig.cues << cue;
      return true;
    };
    o.watchdog_defer = [this](int ms, std::function<void()> cb) { rig.watchdog = std::pair{ms, std::move(cb)}; };
    o.focused_application_keys = [] { return std::set<QString>{}; };
    o.delete_capture_wav = [](const QString& path) { return history_media::delete_live_capture_wav(path); };
    controller = std::make_unique<RecordingController>(std::move(o));
    auto* c = controller.get();
    // Connected before engine->start(), so no early signal is missed. The controller is the
    // receiver, so Qt drops the connections when it is destroyed.
    QObject::connect(engine.get(), &AudioEngine::capture_ready, c, &RecordingController::on_capture_ready);
    QObject::connect(engine.get(), &AudioEngine::text_recognized, c, &RecordingController::on_text_recognized);
    QObject::connect(engine.get(), &AudioEngine::live_transcription_duration, c,
                     &RecordingController::on_live_transcription_duration);
    engine->start();
  }
  void TearDown() override {
    // The controller goes first, because it holds pointers to the port and the doubles and still
    // receives the engine's signals.
    controller.reset();
    EngineTest::TearDown();
  }

  ControllerRig rig;  // only its doubles are used
  std::unique_ptr<AudioEngineRecording> port;
  std::unique_ptr<RecordingController> controller;
};

TEST_F(RecordingEngineTest, APressToTalkHoldRecordsListensAndWaits) {
  ASSERT_TRUE(controller->on_ptt_started());
  EXPECT_TRUE(engine->recording_active());
  ASSERT_TRUE(testing::wait_until([&] { return rig.overlay.active; }));
  EXPECT_EQ(rig.cues, QStringList{"dictation_enter"});
  ASSERT_TRUE(controller->on_ptt_stopped());
  EXPECT_FALSE(engine->recording_active());
  EXPECT_EQ(controller->pending_session_id(), 1);
  // The captured duration re-arms the watchdog for the waiting session.
  ASSERT_TRUE(testing::wait_until([&] { return sig->lines().join(",").contains("duration:1:"); }));
  // Five minutes is the lower bound: the check takes a longer delay as well, but not a watchdog
  // that is missing or shorter.
  ASSERT_TRUE(testing::wait_until([&] { return rig.watchdog.has_value() && rig.watchdog->first >= 300000; }));
  controller->abort_active_recording_session();
  EXPECT_EQ(controller->pending_session_id(), 0);
  EXPECT_TRUE(controller->is_live_capture_cancelled(1));
}

TEST_F(RecordingEngineTest, SystemAudioTakesOverAHoldAndNothingOfTheHoldIsDelivered) {
  ASSERT_TRUE(controller->on_ptt_started());
  ASSERT_TRUE(testing::wait_until([&] { return sig->count("ready:1") == 1; }));
  ASSERT_TRUE(controller->toggle_system_audio_recording());
  // The hold is stopped at once, but the system audio capture starts only when the deferred call
  // runs below.
  EXPECT_FALSE(engine->recording_active());
  // The engine still emits a text signal for session 1. Waiting for it gives the later checks for
  // an empty input and overlay their meaning: the text came and was dropped.
  ASSERT_TRUE(testing::wait_until([&] { return sig->count("text:1:") == 1; }));
  ASSERT_EQ(rig.deferred.size(), 1u);
  rig.deferred[0].second();
  EXPECT_TRUE(engine->recording_active());
  EXPECT_EQ(controller->record_origin, "system_audio");
  ASSERT_TRUE(testing::wait_until([&] { return sig->count("ready:2") == 1; }));
  EXPECT_TRUE(rig.input.written.isEmpty());
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
  EXPECT_TRUE(controller->toggle_system_audio_recording());
  EXPECT_FALSE(engine->recording_active());
}

}  // namespace
}  // namespace pv
