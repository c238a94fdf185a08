// Sessions, triggers and toggles, start and stop.
#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/recording/recording_controller.h"
#include "recording_doubles.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using testing::ControllerRig;
using testing::TraceCapture;

// Lets the tests below write mode("email") without the namespace.
Json mode(const char* id, Json applications = Json::array()) { return testing::dictation_mode(id, applications); }

// Session ids start at 1. The mode is copied when the session begins, so changing the prompt of m
// afterwards does not reach session 1, and session 2, begun without a mode, has none.
TEST(RecordingSessions, IdsGrowByOneAndKeepTheirOriginAndAModeCopy) {
  ControllerRig rig;
  rig.c().record_origin = QString();
  Json m = mode("email");
  EXPECT_EQ(rig.c().begin_record_session(m), 1);
  m["prompt"] = "changed later";
  EXPECT_EQ(rig.c().begin_record_session(), 2);
  EXPECT_EQ(rig.c().session_dictation_mode(1)->at("prompt"), "Rewrite.");
  EXPECT_FALSE(rig.c().session_dictation_mode(2).has_value());
  // The origin of an empty record_origin is "ptt": its history says so.
  rig.c().on_live_history_payload_ready(1, {{"_history_audio_path", "/tmp/a.wav"}});
  EXPECT_TRUE(rig.c().has_history_payload(1));
}

TEST(RecordingSessions, ModeChoiceAsksForFocusOnlyWhenAModeNamesApplications) {
  ControllerRig rig;
  // "code" names an application, so choosing needs to know what has the focus, although the active
  // mode "plain" is the one chosen. That costs one query.
  rig.settings.dictation_modes = Json::array({mode("plain"), mode("code", Json::array({{{"id", "ide"}}}))});
  rig.settings.active_dictation_mode_id = "plain";
  EXPECT_EQ(rig.c()._resolve_session_dictation_mode()->at("id"), "plain");
  EXPECT_EQ(rig.focus_queries, 1);

  rig.settings.dictation_modes = Json::array({mode("plain")});
  rig.c()._resolve_session_dictation_mode();
  // With "code" gone no mode names an application; the count staying at 1 shows that the focus was
  // not asked for again.
  EXPECT_EQ(rig.focus_queries, 1);

  // These origins get no mode even though "plain" is still the active one in the settings.
  for (const char* origin : {"system_audio", "meeting"}) {
    rig.c().record_origin = origin;
    EXPECT_FALSE(rig.c()._resolve_session_dictation_mode().has_value()) << origin;
  }
}

// Session 1 waits in the system audio history and session 2 for its transcription. The awaited one
// wins, so the id is 2; once that wait is cleared, it falls back to 1.
TEST(RecordingSessions, PendingCaptureIdPrefersTheAwaitedTranscription) {
  ControllerRig rig;
  rig.c().record_origin = "system_audio";
  const auto first = rig.c().begin_record_session();
  rig.c()._queue_system_audio_history(first, "text");
  const auto second = rig.c().begin_record_session();
  rig.c()._begin_pending_transcription(second);
  EXPECT_EQ(rig.c().pending_capture_session_id(), second);
  rig.c()._clear_live_transcription_pending();
  EXPECT_EQ(rig.c().pending_capture_session_id(), first);
}

TEST(RecordingTriggers, PressToTalkRunsFromPressToPendingAndIgnoresPressesWhileBusy) {
  ControllerRig rig;
  // Created before the trigger it has to observe.
  TraceCapture trace;
  const auto id = rig.start_ptt();
  EXPECT_EQ(id, 1);
  ASSERT_EQ(rig.engine.starts.size(), 1u);
  EXPECT_EQ(rig.engine.starts[0].source, "ptt");
  EXPECT_TRUE(rig.c().on_ptt_stopped());
  EXPECT_EQ(rig.c().pending_session_id(), 1);
  EXPECT_TRUE(rig.overlay.loading);
  ASSERT_TRUE(rig.watchdog.has_value());
  EXPECT_EQ(rig.watchdog->first, 300000);

  // The first session still waits for its text, so a second press opens nothing: it returns false,
  // the engine sees no further request, and the trace names the origin and the session in the way.
  EXPECT_FALSE(rig.c().on_ptt_started());
  auto ignored = trace.named("recording.start_ignored_transcription_pending");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].payload["origin"], "ptt");
  EXPECT_EQ(ignored[0].payload["pending_session_id"], 1);
  EXPECT_EQ(rig.engine.starts.size(), 1u);
}

// The takeover keeps the running capture: the engine gets no second start and the session keeps
// its id, so what was said during the hold belongs to the same recording.
TEST(RecordingTriggers, ToggleTakesOverAPressToTalkCaptureAndTheNextToggleStopsIt) {
  ControllerRig rig;
  const auto id = rig.start_ptt();
  EXPECT_TRUE(rig.c().toggle_recording());
  EXPECT_EQ(rig.c().record_origin, "record");
  EXPECT_TRUE(rig.c().toggle_mode_active);
  // Press-to-talk is switched off for the length of the toggle, so letting go of the held key
  // cannot end the capture. It comes back on with the stop below.
  EXPECT_FALSE(rig.input.ptt);
  EXPECT_FALSE(rig.c().on_ptt_stopped());  // the release changes nothing
  EXPECT_FALSE(rig.c().on_ptt_started());
  EXPECT_TRUE(rig.engine.recording);
  EXPECT_EQ(rig.engine.starts.size(), 1u);
  EXPECT_TRUE(rig.c().toggle_recording());
  EXPECT_FALSE(rig.engine.recording);
  EXPECT_EQ(rig.c().pending_session_id(), id);
  EXPECT_TRUE(rig.input.ptt);
}

TEST(RecordingTriggers, ToggleStopsSystemAudioAndIsRefusedDuringAMeeting) {
  ControllerRig rig;
  EXPECT_TRUE(rig.c().toggle_system_audio_recording());
  // While system audio runs, this toggle acts as its stop and returns true; it does not start a
  // dictation.
  EXPECT_TRUE(rig.c().toggle_recording());
  EXPECT_FALSE(rig.engine.recording);

  ControllerRig meeting;
  EXPECT_TRUE(meeting.c().toggle_meeting_recording());
  meeting.updates.is_required = true;  // the direct call skips the update lock
  EXPECT_FALSE(meeting.c().toggle_recording());
  EXPECT_EQ(meeting.updates.notified, 0);
  meeting.updates.is_required = false;
  // Refused with the update lock lifted again, so the running meeting alone is the reason.
  EXPECT_FALSE(meeting.c().toggle_system_audio_recording());
  EXPECT_TRUE(meeting.c().toggle_meeting_recording());  // stop
  EXPECT_FALSE(meeting.engine.recording);
  EXPECT_EQ(meeting.c().pending_session_id(), 0);  // no wait for a meeting
  EXPECT_FALSE(meeting.c().toggle_recording());    // file not handed over yet
}

// Aborting discards session 1, and the new capture starts only when the 140 ms delay has run. A
// text that still arrives for the discarded session must reach neither the input nor the overlay.
TEST(RecordingTriggers, SystemAudioTakesOverPressToTalkAfterAbortAndDelay) {
  ControllerRig rig;
  const auto ptt = rig.start_ptt();
  EXPECT_TRUE(rig.c().toggle_system_audio_recording());
  EXPECT_TRUE(rig.log.has("engine.abort"));
  EXPECT_TRUE(rig.c().discarded_session_ids().contains(ptt));
  ASSERT_EQ(rig.deferred.size(), 1u);
  EXPECT_EQ(rig.deferred[0].first, 140);
  rig.deferred[0].second();
  ASSERT_EQ(rig.engine.starts.size(), 2u);
  EXPECT_EQ(rig.engine.starts[1].source, "system_audio");
  // The press-to-talk text never arrives anywhere.
  rig.c().on_text_recognized(ptt, "hello");
  EXPECT_TRUE(rig.input.written.isEmpty());
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
}

// The controller sets its toggle state around the engine request, and the engine may stay idle.
// After such a refusal the origin is "ptt" again, no toggle is active and press-to-talk is usable;
// otherwise the keys would act on a capture that does not exist.
TEST(RecordingTriggers, RefusedStartsLeaveNoToggleState) {
  ControllerRig rig;
  rig.engine.start_refused = true;
  EXPECT_FALSE(rig.c().toggle_meeting_recording());
  EXPECT_EQ(rig.c().record_origin, "ptt");
  EXPECT_FALSE(rig.c().toggle_mode_active);
  EXPECT_TRUE(rig.input.ptt);
  EXPECT_FALSE(rig.c().toggle_recording());
  EXPECT_FALSE(rig.c().toggle_mode_active);
  EXPECT_TRUE(rig.input.ptt);
}

TEST(RecordingTriggers, UpdateLockRefusesEveryTriggerButTheRelease) {
  ControllerRig rig;
  const auto id = rig.start_ptt();
  rig.updates.is_required = true;
  EXPECT_FALSE(rig.c().on_toggle_requested());
  EXPECT_FALSE(rig.c().on_system_audio_requested());
  EXPECT_FALSE(rig.c().toggle_meeting_recording());
  // One notification for each of the three refused triggers above.
  EXPECT_EQ(rig.updates.notified, 3);
  EXPECT_TRUE(rig.c().on_ptt_stopped());
  EXPECT_EQ(rig.c().pending_session_id(), id);
  // A waiting transcription refuses a press by itself. Clearing it first makes the update lock the
  // only reason left for the refusal below.
  rig.c()._clear_live_transcription_pending();
  EXPECT_FALSE(rig.c().on_ptt_started());
}

// The result panel gates starts only: a released key always ends its capture.
TEST(RecordingTriggers, StopsAreNeverRefusedByALockedResultPanel) {
  // Pairs the trigger that starts a capture with the one that ends it. Apart from the key release,
  // the stop is the same toggle called a second time.
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> start;
    std::function<bool(ControllerRig&)> stop;
  };
  const std::vector<Case> cases = {
      {"release", [](ControllerRig& r) { r.start_ptt(); }, [](ControllerRig& r) { return r.c().on_ptt_stopped(); }},
      {"record", [](ControllerRig& r) { r.c().toggle_recording(); },
       [](ControllerRig& r) { return r.c().toggle_recording(); }},
      {"system audio", [](ControllerRig& r) { r.c().toggle_system_audio_recording(); },
       [](ControllerRig& r) { return r.c().toggle_system_audio_recording(); }},
      {"meeting", [](ControllerRig& r) { r.c().toggle_meeting_recording(); },
       [](ControllerRig& r) { return r.c().toggle_meeting_recording(); }},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    c.start(rig);
    ASSERT_TRUE(rig.engine.recording) << c.name;
    // Locked only after the start, since a locked panel that does not give way would hold the
    // start back.
    rig.overlay.locked = true;
    EXPECT_TRUE(c.stop(rig)) << c.name;
    EXPECT_FALSE(rig.engine.recording) << c.name;
    EXPECT_FALSE(rig.c().on_ptt_started()) << c.name;  // starts stay gated
  }
}

// A press while a card shows: a card that gives way is closed and the
// dictation starts; a question to answer first holds the start back (the
// card says why) and the key stays the user's to press again.
TEST(RecordingTriggers, APressWhileACardShowsStartsOrIsHeldBackByTheCard) {
  struct Case {
    const char* name;
    bool gives_way;
  };
  // Both cases expect the result to follow gives_way: true starts the engine without a trace,
  // false leaves it idle with one "recording.start_held_back".
  for (const Case& c : {Case{"a card that gives way", true}, Case{"a question to answer first", false}}) {
    SCOPED_TRACE(c.name);
    TraceCapture traces;
    ControllerRig rig;
    rig.overlay.locked = true;
    rig.overlay.gives_way = c.gives_way;
    EXPECT_EQ(rig.c().on_ptt_started(), c.gives_way);
    EXPECT_EQ(rig.engine.recording, c.gives_way);
    // The overlay is asked exactly once per press, whether or not it gives way.
    EXPECT_EQ(rig.overlay.press_asked, 1);
    EXPECT_EQ(traces.named("recording.start_held_back").size(), c.gives_way ? 0u : 1u);
    // Unset and true both pass; only switching the hotkeys off would fail, because the user then
    // could not press again.
    EXPECT_NE(rig.input.hotkeys, std::optional<bool>(false));
  }
}

TEST(RecordingMeeting, HandOffShowsTheNoticeAndAFailureKeepsTheRecording) {
  {
    ControllerRig rig;
    QString handed;
    // The handler takes the path and returns the id of the stored meeting, here "m1".
    rig.c().meeting_capture_handler = [&](const QString& path) {
      handed = path;
      return QStringLiteral("m1");
    };
    // Session 3 was never opened in this rig; the hand-off works from the id and path it is given.
    rig.c().on_meeting_capture_finished(3, "/tmp/meeting.wav");
    EXPECT_EQ(handed, "/tmp/meeting.wav");
    EXPECT_EQ(rig.overlay.shown, "T:meeting_processing_started");
    EXPECT_TRUE(rig.overlay.shown_auto_close);
  }
  {
    // No handler: the capture becomes an audio-file job the user can open.
    ControllerRig rig;
    TraceCapture trace;
    // Plays the fallback that turns the capture into a job and returns the job's id, which the
    // accepted choice then has to open.
    rig.c().preserve_live_capture = [](const QString&) { return QStringLiteral("job-7"); };
    rig.c().on_meeting_capture_finished(3, "/tmp/meeting.wav");
    EXPECT_EQ(trace.named("meeting.queue_failed").size(), 1u);
    EXPECT_TRUE(rig.deleted.isEmpty());
    // Calling an empty std::function throws, so the test stops here if no choice was shown.
    ASSERT_TRUE(rig.overlay.answer);
    rig.overlay.answer(true);
    EXPECT_EQ(rig.opened_jobs, QStringList{"job-7"});
  }
  {
    // The store fails and so does the job: the file stays where it is.
    ControllerRig rig;
    TraceCapture trace;
    // Both ways of keeping the capture throw. The exceptions must not escape the call, and the
    // file must not be deleted, because it is the only copy left.
    rig.c().meeting_capture_handler = [](const QString&) -> QString { throw std::runtime_error("disk full"); };
    rig.c().preserve_live_capture = [](const QString&) -> QString { throw std::runtime_error("no jobs"); };
    rig.c().on_meeting_capture_finished(3, "/tmp/meeting.wav");
    EXPECT_TRUE(rig.deleted.isEmpty());
    EXPECT_EQ(trace.named("meeting.capture_kept").size(), 1u);
    EXPECT_EQ(rig.overlay.shown, "T:generic_error");
    EXPECT_TRUE(rig.overlay.shown_error);
    EXPECT_EQ(rig.c().record_origin, "ptt");
  }
}

// A refused start must leave the session id at 0, meaning that no session was opened.
TEST(RecordingStart, RefusalsOpenNoSessionAndSayWhy) {
  {
    ControllerRig rig;
    TraceCapture trace;
    rig.model_busy = true;
    EXPECT_FALSE(rig.c().start_recording());
    // The reason in the trace tells this refusal apart from other causes of a busy runtime.
    EXPECT_EQ(trace.named("recording.start_ignored_runtime_busy")[0].payload["reason"], "model_activation");
    EXPECT_EQ(rig.c().current_session_id(), 0);
  }
  {
    ControllerRig rig;
    rig.c().local_transcription_preflight = [] { return false; };
    // Set by hand to play a toggle already under way. The refused start has to clear it and leave
    // press-to-talk on, with no start cue pending.
    rig.c().toggle_mode_active = true;
    EXPECT_FALSE(rig.c().start_recording());
    EXPECT_FALSE(rig.c().toggle_mode_active);
    EXPECT_TRUE(rig.input.ptt);
    EXPECT_FALSE(rig.c().dictation_sound_pending());
    EXPECT_EQ(rig.c().current_session_id(), 0);
  }
  {
    // Installing cannot help: the message shows with the result cue, and
    // the keys stay on (a press while it shows closes it).
    ControllerRig rig;
    rig.overlay.lock_on_auto_close = true;
    // The pair holds a message and the list of missing models. A message with an empty list
    // refuses the start, since there is nothing to install.
    rig.local_check = {"Migration running", {}};
    EXPECT_FALSE(rig.c().start_recording());
    EXPECT_EQ(rig.overlay.shown, "Migration running");
    EXPECT_EQ(rig.input.hotkeys, true);
    EXPECT_EQ(rig.cues, QStringList{"dictation_result"});
    EXPECT_EQ(rig.c().current_session_id(), 0);
  }
}

// A message with a non-empty list does not refuse: the check travels to the engine as the
// requirement of the capture. A runtime error does refuse, before any engine request is made.
TEST(RecordingStart, MissingModelsTravelWithTheCaptureAndAnUnusableRuntimeIsReported) {
  {
    ControllerRig rig;
    rig.model_source = "local";
    rig.local_check = {"Install the model", {"transcription_model"}};
    EXPECT_TRUE(rig.c().start_recording());
    ASSERT_TRUE(rig.engine.starts[0].requirement.has_value());
    EXPECT_EQ(rig.engine.starts[0].requirement->second, QStringList{"transcription_model"});
  }
  // Both kinds of exception block the start. An Error passes its own code into the trace, here
  // "gpu_runtime_missing"; another exception has no code and is traced as "runtime_unavailable".
  for (bool pv_error : {true, false}) {
    ControllerRig rig;
    TraceCapture trace;
    rig.model_source = "local";
    rig.engine.runtime_error = pv_error ? std::make_exception_ptr(Error("gpu_runtime_missing", "gone"))
                                        : std::make_exception_ptr(std::runtime_error("gone"));
    EXPECT_FALSE(rig.c().start_recording());
    // The engine receives the bare key, without the "T:" that the rig's translation would add.
    EXPECT_EQ(rig.engine.errors, QStringList{"transcription_engine_unavailable"});
    EXPECT_EQ(trace.named("recording.blocked_local_runtime_unavailable")[0].payload["reason"],
              pv_error ? "gpu_runtime_missing" : "runtime_unavailable");
    EXPECT_TRUE(rig.engine.starts.empty());
  }
}

// What would refuse a start is found without starting one: nothing is shown,
// captured or played.
TEST(RecordingStart, WhatWouldRefuseAStartIsToldWithoutStartingOne) {
  ControllerRig rig;
  // Missing models count as a refusal here, although start_recording() lets such a capture begin
  // and hands the check to the engine.
  rig.local_check = {"The local transcription model is not installed.", {"transcription_model"}};
  EXPECT_EQ(rig.c().start_refused_by(), "The local transcription model is not installed.");
  EXPECT_TRUE(rig.engine.starts.empty());
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
  EXPECT_TRUE(rig.cues.isEmpty());
  EXPECT_EQ(rig.c().current_session_id(), 0);
  // An empty check gives an empty string, which stands for "nothing would refuse".
  rig.local_check = {};
  EXPECT_EQ(rig.c().start_refused_by(), "");
}

TEST(RecordingStart, ArgumentsOfTheEngineRequestByOrigin) {
  // The first three members are the setup, the last three what is expected. For "ptt" with
  // translation on, the local check includes translation and the engine may translate; add a
  // dictation mode and both turn false. System audio may be translated although its check is asked
  // without translation. A meeting skips the local check altogether.
  struct Case {
    const char* origin;
    bool translation_enabled;
    bool with_mode;
    bool checks_locally;
    bool check_translation;
    bool translation_allowed;
  };
  const Case cases[] = {
      {"ptt", true, false, true, true, true},       {"ptt", true, true, true, false, false},
      {"record", false, false, true, false, false}, {"system_audio", true, false, true, false, true},
      {"meeting", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.settings.translation_enabled = c.translation_enabled;
    if (c.with_mode) {
      rig.settings.dictation_modes = Json::array({mode("m")});
      rig.settings.active_dictation_mode_id = "m";
    }
    // The message is empty but the list is not, so a check that is made leaves the start alone and
    // still shows up as a requirement.
    rig.local_check = {"", {"x"}};
    rig.c().record_origin = c.origin;
    ASSERT_TRUE(rig.c().start_recording()) << c.origin;
    const auto& start = rig.engine.starts.at(0);
    EXPECT_EQ(start.source, c.origin);
    EXPECT_EQ(start.translation_allowed, c.translation_allowed) << c.origin;
    EXPECT_EQ(rig.local_checks.size(), c.checks_locally ? 1u : 0u) << c.origin;
    if (c.checks_locally) {
      EXPECT_EQ(rig.local_checks[0].second, c.check_translation) << c.origin;
    }
    // A requirement reaches the engine just when the local check was made, so a meeting starts
    // without one.
    EXPECT_EQ(start.requirement.has_value(), c.checks_locally) << c.origin;
    // The start cue belongs to the two dictation origins; system audio and meetings begin without
    // one pending.
    EXPECT_EQ(rig.c().dictation_sound_pending(), QString(c.origin) == "ptt" || QString(c.origin) == "record");
  }
}

TEST(RecordingFeedback, CaptureReadyOnlyForTheCurrentLiveSessionAndLevelsOnlyWhileListening) {
  ControllerRig rig;
  // No capture is listening yet, so the level must not reach the overlay.
  rig.c().on_speech_detected(0.3);
  EXPECT_TRUE(rig.overlay.volumes.empty());
  const auto id = rig.start_ptt();
  // The next id and 0 are not the current session, so neither may light the overlay.
  rig.c().on_capture_ready(id + 1);
  rig.c().on_capture_ready(0);
  EXPECT_FALSE(rig.overlay.active);
  rig.c().on_capture_ready(id);
  // The repeated signal must not play the cue a second time; the list below holds a single entry.
  rig.c().on_capture_ready(id);
  EXPECT_TRUE(rig.overlay.active);
  EXPECT_EQ(rig.cues, QStringList{"dictation_enter"});
  rig.c().on_speech_detected(0.3);
  EXPECT_EQ(rig.overlay.volumes, std::vector<double>{0.3});

  rig.engine.recording = false;
  // Cleared by hand so that a late signal, arriving after the engine stopped, would be seen if it
  // lit the overlay again.
  rig.overlay.active = false;
  rig.c().on_capture_ready(id);
  EXPECT_FALSE(rig.overlay.active);
}

TEST(RecordingFeedback, CaptureLimitStartsTheWaitButEndsAMeetingWithoutOne) {
  ControllerRig rig;
  const auto id = rig.start_ptt();
  // At the limit the engine has stopped by itself, so the controller is told of an end it did not
  // ask for.
  rig.engine.recording = false;
  rig.c().on_capture_limit_reached(id);
  EXPECT_EQ(rig.c().pending_session_id(), id);

  ControllerRig meeting;
  meeting.c().toggle_meeting_recording();
  meeting.c().on_capture_limit_reached(meeting.c().current_session_id());
  EXPECT_EQ(meeting.c().pending_session_id(), 0);
  EXPECT_FALSE(meeting.c().toggle_mode_active);
  // The toggle is over but the origin stays "meeting" at this point; only the end of the toggle is
  // expected here, not a return to "ptt".
  EXPECT_EQ(meeting.c().record_origin, "meeting");
}

// A sound system lost mid-capture starts the wait for what was recorded, and
// a chosen microphone that was missing is told: each in words beside the
// pasted text. An event of another session changes nothing.
TEST(RecordingFeedback, ALostSoundSystemAndAMissingMicrophoneAreToldWithTheText) {
  {
    ControllerRig rig;
    const auto id = rig.start_ptt();
    // The source is gone, so the engine is idle before the controller hears of it.
    rig.engine.recording = false;
    // The wrong session must not start a wait, so the pending id stays 0 until the right one is
    // reported.
    rig.c().on_capture_source_lost(id + 1);
    EXPECT_EQ(rig.c().pending_session_id(), 0);
    rig.c().on_capture_source_lost(id);
    EXPECT_EQ(rig.c().pending_session_id(), id);
    rig.c().on_text_recognized(id, "hello");
    EXPECT_EQ(rig.input.written, QStringList{"hello"});
    EXPECT_EQ(rig.overlay.shown, "T:capture_source_lost");
    EXPECT_TRUE(rig.overlay.shown_notice) << "the notice itself is not offered to copy";
  }
  ControllerRig rig;
  const auto id = rig.pending_ptt();
  // In a fresh rig id is 1, so this reports session 0, and no message may be kept for it.
  rig.c().on_capture_microphone_missing(id - 1, "Old Microphone");
  EXPECT_TRUE(rig.c().pending_live_error_message().isEmpty());
  // Arrives while the session waits for its text. The message is held back until the text has been
  // pasted and is then shown beside it.
  rig.c().on_capture_microphone_missing(id, "Desk Microphone");
  rig.c().on_text_recognized(id, "hello");
  EXPECT_EQ(rig.input.written, QStringList{"hello"});
  EXPECT_EQ(rig.overlay.shown, "T:microphone_missing_default");
}

// The capture has already stopped and only its text is awaited, so a further stop returns false
// and the trace names the session still pending.
TEST(RecordingStop, NothingRecordingIsTracedWithThePendingId) {
  ControllerRig rig;
  TraceCapture trace;
  const auto id = rig.pending_ptt();
  EXPECT_FALSE(rig.c().stop_recording());
  EXPECT_EQ(trace.named("recording.stop_ignored_not_active")[0].payload["pending_session_id"], id);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// Without the optional callables: defer runs at once, no watchdog, nothing
// missing locally.
TEST(RecordingDefaults, OptionalCallablesFallBackToSimpleBehaviour) {
  testing::CallLog log;
  testing::FakeOverlay overlay(&log);
  testing::FakeInput input(&log);
  testing::FakeEngine engine(&log);
  // Settings, translation, defer, watchdog, cue and local check callables are all left unset; only
  // the three neighbours and the focus query are given.
  RecordingControllerOptions o;
  o.audio_engine = &engine;
  o.input_manager = &input;
  o.overlay = &overlay;
  o.focused_application_keys = [] { return std::set<QString>{}; };
  RecordingController c(std::move(o));
  EXPECT_TRUE(c.on_ptt_started());
  EXPECT_FALSE(engine.starts.at(0).requirement.has_value());
  // The takeover's deferred start runs at once.
  EXPECT_TRUE(c.toggle_system_audio_recording());
  // The hold made the first start and the takeover the second. With no defer callable, the second
  // is there as soon as the toggle returns, with no callback to run by hand.
  ASSERT_EQ(engine.starts.size(), 2u);
  EXPECT_EQ(engine.starts[1].source, "system_audio");
  EXPECT_TRUE(c.toggle_system_audio_recording());
  // The hold was session 1, so the system audio capture waits as session 2.
  EXPECT_EQ(c.pending_session_id(), 2);
  c._recover_stalled_live_transcription(2);  // callable by hand; nothing armed it
  EXPECT_EQ(c.pending_session_id(), 0);
}

}  // namespace
}  // namespace pv
