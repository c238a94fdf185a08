// A request line from the relay, through the controller's channel, answered
// from the controller's real services.
#include "main/app_controller_mcp.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <future>

#include "app_controller_rig.h"
#include "core/mcp/app_relay.h"
#include "core/recording/recording_controller.h"
#include "support/fake_audio.h"

namespace pv::testing {
namespace {

// A dictate request asked from another thread: the channel is served on
// this one.
std::future<Json> ask_dictate(AppRelay& relay) {
  return std::async(std::launch::async, [&relay] { return relay.ask("dictate", Json::object()); });
}
bool ready(std::future<Json>& answer) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST_F(AppControllerTest, RelayedRequestsAreAnsweredFromTheControllersServices) {
  ControllerServices s = services();
  s.handle_mcp_request = app_controller_mcp::handle_mcp_request;
  controller = std::make_unique<AppController>(std::move(s));
  EXPECT_TRUE(finish_start(*controller));
  AppController& c = *controller;
  ASSERT_TRUE(c._startup_complete);
  c.history_service->record_transcription(
      Json{{"ok", true}, {"text", "Relayed hello"}, {"source_type", "record"}, {"duration_seconds", 2.0}});

  AppRelay relay(path("run/instance.sock"), {});
  // The channel is served on this thread: ask from another one.
  const auto ask = [&](const char* action, const Json& arguments) {
    auto answer = std::async(std::launch::async, [&] { return relay.ask(action, arguments); });
    EXPECT_TRUE(
        wait_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    return answer.get();
  };
  const Json found = ask("search_dictations", {{"query", "hello"}, {"limit", 5}});
  ASSERT_EQ(found["dictations"].size(), 1u);
  EXPECT_EQ(found["dictations"][0]["source_type"], "record");
  EXPECT_EQ(ask("list_meetings", Json::object()), (Json{{"meetings", Json::array()}}));
  try {
    ask("get_transcription", {{"job_id", "nope"}});
    ADD_FAILURE() << "no refusal";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "No transcription has this id.");
  }
}

// The command line's dictate is answered once the program knows: a capture
// that could not start is a failure in words, never "listening".
TEST_F(AppControllerTest, ADictateRequestIsAnsweredOnlyOnceTheCaptureRunsOrFailed) {
  AppController& c = build_for_relayed_dictation(0, Recognition::held);

  AppRelay relay(path("run/instance.sock"), {});
  const auto dictate = [&] {
    auto answer = std::async(std::launch::async, [&] { return relay.ask("dictate", Json::object()); });
    EXPECT_TRUE(
        wait_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
    return answer.get();
  };
  // No microphone at all.
  const Json failed = dictate();
  EXPECT_EQ(failed.value("state", ""), "failed") << failed.dump();
  EXPECT_EQ(failed.value("why", ""), c._t("microphone_unavailable_error").toStdString());
  EXPECT_FALSE(c.audio_engine->recording_active());

  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  const Json started = dictate();
  EXPECT_EQ(started, (Json{{"state", "listening"}}));
  EXPECT_TRUE(c.audio_engine->recording_active());
  // The stop's reply waits for the dictation's end: here the transcription
  // is given up on, and nothing was typed.
  auto stop = std::async(std::launch::async, [&] { return relay.ask("dictate", Json::object()); });
  ASSERT_TRUE(wait_until([&] { return c.recording_controller->pending_session_id() != 0; }, 20000));
  EXPECT_NE(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  c.recording_controller->_recover_stalled_live_transcription(c.recording_controller->pending_session_id());
  ASSERT_TRUE(wait_until([&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
  const Json stopped = stop.get();
  EXPECT_EQ(stopped, (Json{{"state", "stopped"},
                           {"delivery", {{"typed", false}, {"why", c._t("audio_file_transcription_timeout")}}}}));
}

// The rig's local set-up has no usable runtime, so the transcription fails
// as soon as the capture ends: the stop's reply says so then, in the words
// the overlay's offer uses, not after its bound.
TEST_F(AppControllerTest, AStopWhoseLocalTranscriptionFailsIsAnsweredAtOnceWithTheFailure) {
  AppController& c = build_for_relayed_dictation();
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppRelay relay(path("run/instance.sock"), {});
  auto start = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return ready(start); }, 20000));
  ASSERT_EQ(start.get(), (Json{{"state", "listening"}}));
  auto stop = ask_dictate(relay);
  // Far inside the reply's own two-minute bound.
  ASSERT_TRUE(wait_until([&] { return ready(stop); }, 30000));
  EXPECT_EQ(stop.get(), (Json{{"state", "stopped"},
                              {"delivery", {{"typed", false}, {"why", c._t("local_components_missing")}}}}));
  EXPECT_EQ(c.recording_controller->pending_session_id(), 0);
}

// While a dictation waits on a recognition server that is being restarted,
// the bubble says so; a restart during no one's dictation says nothing.
TEST_F(AppControllerTest, ARecognitionServerRestartDuringADictationIsSaidInTheBubble) {
  AppController& c = build_for_relayed_dictation(0, Recognition::held);
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppRelay relay(path("run/instance.sock"), {});
  auto start = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return ready(start); }, 20000));
  ASSERT_EQ(start.get(), (Json{{"state", "listening"}}));
  auto stop = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return c.recording_controller->pending_session_id() != 0; }, 20000));
  const qint64 session = c.recording_controller->pending_session_id();
  const QString said = QStringLiteral("overlay.result error ") + c._t("local_server_restarting");
  emit c.audio_engine->recognition_server_restarting(session + 1);
  EXPECT_EQ(ui.log.count_prefix(said), 0);
  emit c.audio_engine->recognition_server_restarting(session);
  EXPECT_EQ(ui.log.count_prefix(said), 1);
  release_recognition();
  ASSERT_TRUE(wait_until([&] { return ready(stop); }, 30000));
}

// A stop whose transcription outlasts the reply's wait is answered as stopped
// with nothing said of typing; the outcome that comes later is nobody's.
TEST_F(AppControllerTest, AStopReplyThatWaitedItsBoundClaimsNoTyping) {
  AppController& c = build_for_relayed_dictation(/*outcome_wait_ms=*/300, Recognition::held);
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppRelay relay(path("run/instance.sock"), {});
  auto start = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return ready(start); }, 20000));
  ASSERT_EQ(start.get(), (Json{{"state", "listening"}}));
  QElapsedTimer waited;
  waited.start();
  auto stop = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return ready(stop); }, 20000));
  EXPECT_GE(waited.elapsed(), 250);  // held to the bound (a coarse timer may end 5 % early), not answered at once
  EXPECT_EQ(stop.get(), (Json{{"state", "stopped"}}));
  // The dictation's own end, when it comes, goes to no reply.
  ASSERT_NE(c.recording_controller->pending_session_id(), 0);
  release_recognition();
  ASSERT_TRUE(wait_until([&] { return c.recording_controller->pending_session_id() == 0; }, 30000));
  // The channel serves the next request at once.
  auto again = ask_dictate(relay);
  ASSERT_TRUE(wait_until([&] { return ready(again); }, 20000));
  EXPECT_EQ(again.get(), (Json{{"state", "listening"}}));
}

// A quit while the stop's reply waits for the dictation's outcome tells the
// command line the program was quit, rather than leaving it a dropped line.
TEST_F(AppControllerTest, AQuitWhileADictateReplyWaitsAnswersThatTheProgramWasQuit) {
  AppController& c = build_for_relayed_dictation(0, Recognition::held);
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));

  AppRelayOptions once;
  once.start_again_once_answered = false;  // as the command line's dictate asks
  AppRelay relay(path("run/instance.sock"), {}, {}, once);
  auto start = std::async(std::launch::async, [&] { return relay.ask("dictate", Json::object()); });
  ASSERT_TRUE(wait_until([&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
  ASSERT_EQ(start.get(), (Json{{"state", "listening"}}));
  auto stop = std::async(std::launch::async, [&] {
    try {
      relay.ask("dictate", Json::object());
      return std::string("answered");
    } catch (const AppError& e) {
      return e.code();
    }
  });
  ASSERT_TRUE(wait_until([&] { return c.recording_controller->pending_session_id() != 0; }, 20000));
  ASSERT_NE(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  c.commands().quit_app(0);
  controller.reset();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stop.get(), "app_quit");
}

// The desktop binding's press and release are answered at once, in words,
// whenever they change nothing; only a real start or stop waits.
TEST_F(AppControllerTest, HoldCommandsThatChangeNothingAreAnsweredAtOnceWithTheirCause) {
  AppController& c = build_for_relayed_dictation(0, Recognition::held);
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppRelayOptions once;
  once.start_again_once_answered = false;
  AppRelay relay(path("run/instance.sock"), {}, {}, once);
  const auto hold = [&](const char* word) {
    auto answer = std::async(std::launch::async, [&relay, word]() -> Json {
      try {
        return relay.ask("dictate", Json{{"hold", word}});
      } catch (const AppError& e) {
        return Json{{"refused", e.message()}};
      }
    });
    // Well inside the start's and the outcome's waits.
    EXPECT_TRUE(
        wait_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000))
        << word;
    return answer.get();
  };
  // A lone release, and the press of the same tap that comes after it.
  EXPECT_EQ(hold("release"), (Json{{"refused", "No dictation was held, so there was nothing to stop."}}));
  EXPECT_EQ(hold("press"), (Json{{"refused", "The key was released before the dictation could start."}}));
  ASSERT_EQ(hold("press"), (Json{{"state", "listening"}}));
  EXPECT_EQ(hold("press"), (Json{{"state", "listening"}}));  // key repeat
  auto stop = std::async(std::launch::async, [&] { return relay.ask("dictate", Json{{"hold", "release"}}); });
  ASSERT_TRUE(wait_until([&] { return c.recording_controller->pending_session_id() != 0; }, 20000));
  // The next tap's press while this dictation is still being finished.
  AppRelay other(path("run/instance.sock"), {}, {}, once);
  auto early = std::async(std::launch::async, [&]() -> std::string {
    try {
      other.ask("dictate", Json{{"hold", "press"}});
      return "answered";
    } catch (const AppError& e) {
      return e.message();
    }
  });
  ASSERT_TRUE(wait_until([&] { return early.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  EXPECT_EQ(early.get(), "The last dictation is still being finished. Press again once it is done.");
  release_recognition();
  ASSERT_TRUE(wait_until([&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000));
  EXPECT_EQ(stop.get().value("state", ""), "stopped");
}

}  // namespace
}  // namespace pv::testing
