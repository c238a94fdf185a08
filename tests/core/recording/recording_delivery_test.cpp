// The transcription wait, delivery roads, cues, live history, recovery and
// abort, and the hotkey restore rule.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "core/recording/recording_controller.h"
#include "recording_doubles.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using testing::ControllerRig;
using testing::TraceCapture;

TEST(RecordingWatchdog, TimeoutGrowsWithTheCapturedDuration) {
  struct Case {
    double seconds;
    int remote;
    int local;
  };
  const Case cases[] = {{0, 300000, 300000},    {10, 300000, 300000},   {30, 300000, 376000},
                        {60, 300000, 556000},   {61, 300000, 1004000},  {90, 300000, 1112000},
                        {100, 320000, 1112000}, {121, 362000, 1608000}, {-5, 300000, 300000}};
  for (const auto& c : cases) {
    EXPECT_EQ(recording_controller::watchdog_timeout_ms(c.seconds, true), c.remote) << c.seconds;
    EXPECT_EQ(recording_controller::watchdog_timeout_ms(c.seconds, false), c.local) << c.seconds;
  }
}

TEST(RecordingWatchdog, RearmsOnlyForThePendingSessionAndClearsOnlyItsOwnWait) {
  ControllerRig rig;
  rig.c()._begin_pending_transcription(0);
  EXPECT_TRUE(rig.overlay.loading);
  EXPECT_FALSE(rig.watchdog.has_value());

  const auto id = rig.pending_ptt();
  rig.c().on_live_transcription_duration(id + 1, 61);
  EXPECT_EQ(rig.watchdog->first, 300000);
  rig.c().on_live_transcription_duration(id, 61);
  EXPECT_EQ(rig.watchdog->first, 1004000);
  rig.c()._clear_live_transcription_pending(id + 1);
  EXPECT_EQ(rig.c().pending_session_id(), id);
  EXPECT_TRUE(rig.watchdog.has_value());
  rig.c()._clear_live_transcription_pending();
  EXPECT_EQ(rig.c().pending_session_id(), 0);
  EXPECT_FALSE(rig.watchdog.has_value());
}

// A recognition its server still works at is waited for again, and the
// bubble says so: the watchdog counts from that word, not from the release.
TEST(RecordingWatchdog, StillWorkingRearmsThePendingSessionsWatchdogAndIsShown) {
  ControllerRig rig;
  const auto id = rig.pending_ptt();
  rig.c().on_live_transcription_duration(id, 61);
  rig.watchdog.reset();
  rig.overlay.shown.clear();
  rig.c().on_live_transcription_still_working(id + 1);
  EXPECT_FALSE(rig.watchdog.has_value());
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
  rig.c().on_live_transcription_still_working(id);
  ASSERT_TRUE(rig.watchdog.has_value());
  EXPECT_EQ(rig.watchdog->first, 1004000);
  EXPECT_EQ(rig.overlay.shown, "T:local_recognition_still_working");
}

TEST(RecordingWatchdog, FiringDuringTheRewriteDeliversTheTextWithATimeoutLine) {
  ControllerRig rig;
  rig.settings.dictation_modes = Json::array({testing::dictation_mode("m")});
  rig.settings.active_dictation_mode_id = "m";
  rig.input.editable = false;
  const auto id = rig.pending_ptt();
  rig.c().on_text_recognized(id, " spoken ");
  EXPECT_EQ(rig.c().pending_dictation_text(), "spoken");
  rig.fire_watchdog();
  EXPECT_EQ(rig.overlay.shown, "spoken");
  EXPECT_EQ(rig.overlay.untyped_note, "T:dictation_mode_timeout\n\nT:dictation_not_typed_no_field");
  EXPECT_EQ(rig.c().pending_session_id(), 0);
  // The late rewrite changes nothing.
  rig.overlay.shown.clear();
  rig.c().on_dictation_mode_processed({{"session_id", id}, {"ok", true}, {"text", "Rewritten"}});
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
  EXPECT_FALSE(rig.c().discarded_session_ids().contains(id));
}

TEST(RecordingWatchdog, FiringDuringRecognitionEndsTheDictationSilently) {
  ControllerRig rig;
  const auto id = rig.pending_ptt();
  rig.cues.clear();
  rig.fire_watchdog();
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
  EXPECT_TRUE(rig.cues.isEmpty());
  EXPECT_FALSE(rig.overlay.loading);
  EXPECT_FALSE(rig.c().dictation_sound_pending());
  rig.c().on_text_recognized(id, "late");
  EXPECT_TRUE(rig.input.written.isEmpty());
}

// A history write that never reports back does not keep the controller busy.
TEST(RecordingWatchdog, StaysArmedUntilASystemAudioHistoryWriteEnds) {
  ControllerRig rig;
  rig.c().toggle_system_audio_recording();
  const auto id = rig.c().current_session_id();
  rig.c().toggle_system_audio_recording();
  rig.c().on_text_recognized(id, "meeting words");
  EXPECT_EQ(rig.c().pending_capture_session_id(), id);
  ASSERT_TRUE(rig.watchdog.has_value());
  rig.fire_watchdog();
  EXPECT_EQ(rig.c().pending_capture_session_id(), 0);
  EXPECT_EQ(rig.overlay.shown, "meeting words");
  EXPECT_FALSE(rig.overlay.shown_auto_close);
  EXPECT_EQ(rig.c().record_origin, "ptt");
  EXPECT_TRUE(rig.c().on_ptt_started());
  // The write's late completion is ignored.
  rig.c().on_system_audio_history_completed(id, true);
  EXPECT_EQ(rig.overlay.shown, "meeting words");
}

struct Road {
  const char* name;
  QString text;
  bool editable;
  bool paste_ok;
  QString error_line;
  QString shown;  // "" for no panel
  bool auto_close;
  bool error_style;
  bool pasted;
};

// Every untyped text is traced with its reason, and its card says that
// reason above the text, the case of no focused field included.
TEST(RecordingDelivery, AnUntypedTextIsTracedWithItsReasonAndNeverAsTyped) {
  struct Case {
    bool editable;
    bool paste_ok;
    QString failure;
    std::string reason;  // "" when typed
    QString note;        // what the card says above the text
  };
  for (const Case& c : {Case{true, true, "", "", ""},
                        Case{true, false, "no_keyboard_road", "no_keyboard_road", "T:dictation_not_typed"},
                        Case{true, false, "", "paste_failed", "T:dictation_not_typed"},
                        Case{false, true, "", "no_field", "T:dictation_not_typed_no_field"}}) {
    testing::TraceCapture traces;
    ControllerRig rig;
    rig.input.editable = c.editable;
    rig.input.paste_ok = c.paste_ok;
    rig.input.failure = c.failure;
    const auto id = rig.pending_ptt();
    rig.c().on_text_recognized(id, "Hello");
    EXPECT_EQ(rig.overlay.untyped_note, c.note) << c.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(rig.overlay.shown, "Hello") << c.reason;
    }
    const auto not_typed = traces.named("transcription.not_typed");
    const auto delivered = traces.named("transcription.delivered");
    ASSERT_EQ(delivered.size(), 1u) << c.reason;
    EXPECT_EQ(delivered[0].payload["typed"], c.reason.empty()) << c.reason;
    if (c.reason.empty()) {
      EXPECT_TRUE(not_typed.empty());
    } else {
      ASSERT_EQ(not_typed.size(), 1u) << c.reason;
      EXPECT_EQ(not_typed[0].payload["reason"], c.reason);
      EXPECT_EQ(not_typed[0].payload["session_id"], id);
    }
  }
}

// The input's own words (a desktop that refused the keyboard, or whose
// question nobody answered) replace the plain "not typed" below the text,
// and the outcome stays untyped; the command says why, also where the note
// was told before.
TEST(RecordingDelivery, AnUntypedTextCarriesTheInputsOwnWordsWhenItGivesThem) {
  struct Case {
    const char* failure;
    const char* note;
    const char* why;
  };
  const Case cases[] = {
      {"portal_consent_refused", "dictation_not_typed_portal_refused", "dictation_not_typed_keyboard_refused"},
      {"portal_consent_refused", "", "dictation_not_typed_keyboard_refused"},
      {"portal_consent_timed_out", "dictation_not_typed_portal_unanswered", "dictation_not_typed_consent_unanswered"},
      {"portal_consent_timed_out", "", "dictation_not_typed_consent_unanswered"},
      {"portal_key_failed", "", "dictation_not_typed_paste_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + " " + c.note);
    ControllerRig rig;
    rig.input.paste_ok = false;
    rig.input.failure = c.failure;
    rig.input.note = c.note;
    std::vector<DictationOutcome> outcomes;
    rig.c().dictation_finished = [&](std::int64_t, const DictationOutcome& outcome) { outcomes.push_back(outcome); };
    const auto id = rig.pending_ptt();
    rig.c().on_text_recognized(id, "Hello");
    EXPECT_EQ(rig.overlay.shown, "Hello");
    EXPECT_EQ(rig.overlay.untyped_note, QStringLiteral("T:%1").arg(*c.note ? c.note : "dictation_not_typed"));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].typed);
    EXPECT_EQ(outcomes[0].why, QStringLiteral("T:%1").arg(c.why));
  }
}

// The window that had the focus when the dictation started closed before
// its text came: nothing is written to whichever window has the focus now,
// also where none has it; the text is on the card with why, and History
// stores it as not typed for that reason. A writer that found the window
// gone just before its chord is told the same way.
TEST(RecordingDelivery, AWindowClosedBeforeTheTextCameGetsNothingAndTheTextIsKept) {
  const struct Case {
    const char* name;
    bool closed;        // found closed at the delivery
    bool editable;      // what has the focus now
    const char* failure;  // the writer's, when it was asked
  } cases[] = {
      {"another field has the focus now", true, true, ""},
      {"nothing has the focus now", true, false, ""},
      {"closed just before the chord", false, true, "window_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TraceCapture traces;
    ControllerRig rig;
    rig.input.editable = c.editable;
    rig.input.paste_ok = !*c.failure;
    rig.input.failure = c.failure;
    std::vector<DictationOutcome> outcomes;
    rig.c().dictation_finished = [&](std::int64_t, const DictationOutcome& outcome) { outcomes.push_back(outcome); };
    const auto id = rig.start_ptt();
    EXPECT_EQ(rig.input.dictations_started, 1);
    rig.c().on_capture_ready(id);
    rig.c().on_ptt_stopped();
    rig.input.window_closed = c.closed;
    rig.c().on_text_recognized(id, "Hello");
    EXPECT_EQ(rig.input.written.size(), c.closed ? 0u : 1u);
    EXPECT_EQ(rig.overlay.shown, "Hello");
    EXPECT_EQ(rig.overlay.untyped_note, "T:dictation_not_typed_window_closed");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].typed);
    EXPECT_FALSE(outcomes[0].sent);
    EXPECT_EQ(outcomes[0].reason, "window_closed");
    EXPECT_EQ(outcomes[0].why, "T:dictation_not_typed_window_gone");
    ASSERT_EQ(rig.history.records.size(), 1u);
    ASSERT_EQ(rig.history.deliveries.size(), 1u);
    EXPECT_FALSE(rig.history.deliveries[0].typed);
    EXPECT_EQ(rig.history.deliveries[0].reason, "window_closed");
  }
}

// What the paste could not keep of the user's clipboard is told on the
// card, typed or not; a paste that kept it all shows no card of its own.
TEST(RecordingDelivery, AClipboardThePasteCouldNotKeepIsToldOnTheCard) {
  const QString unseen = QStringLiteral("T:dictation_clipboard_unseen");
  const QString both = QStringLiteral("T:dictation_both_unseen");
  const QString left = QStringLiteral("T:dictation_clipboard_formats_left");
  const struct Case {
    const char* name;
    bool paste_ok;
    ClipboardLoss loss;
    QString card;  // the notice of a typed text, or what follows the note of an untyped one
  } cases[] = {
      {"typed, all kept", true, {}, {}},
      {"typed, clipboard unseen", true, {true, false, {}}, unseen},
      {"typed, neither selection seen", true, {true, true, {}}, both},
      {"typed, formats left behind", true, {false, false, {"image/bmp", "PIXMAP"}}, left},
      {"typed, selection unseen", true, {false, true, {}}, QStringLiteral("T:dictation_primary_unseen")},
      {"not typed, clipboard unseen", false, {true, false, {}}, unseen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.input.paste_ok = c.paste_ok;
    rig.input.failure = QStringLiteral("chord_failed");
    rig.input.loss = c.loss;
    const auto id = rig.pending_ptt();
    rig.c().on_text_recognized(id, "Hello");
    if (!c.paste_ok) {
      EXPECT_EQ(rig.overlay.shown, "Hello");
      EXPECT_EQ(rig.overlay.untyped_note, QStringLiteral("T:dictation_not_typed\n\n") + c.card);
    } else if (c.card.isEmpty()) {
      EXPECT_FALSE(rig.overlay.shown_notice);
    } else {
      EXPECT_TRUE(rig.overlay.shown_notice);
      EXPECT_EQ(rig.overlay.shown, c.card);
    }
  }
}

TEST(RecordingDelivery, RoadsOfAPressToTalkResult) {
  const Road roads[] = {
      {"pasted", "Hello", true, true, "", "", false, false, true},
      {"pasted with error line", "Hello", true, true, "Partial", "Partial", true, true, true},
      {"no editable focus", "Hello", false, true, "", "Hello", false, false, false},
      // The text alone on the card's first line; the note below it.
      {"paste failed", "Hello", true, false, "", "Hello", false, false, true},
      {"paste failed with error line", "Hello", true, false, "Partial", "Hello", false, false, true},
      {"empty", "  \n", true, true, "", "T:dictation_no_result_message", true, false, false},
      {"empty with error line", "", true, true, "Partial", "Partial", true, true, false},
  };
  for (const auto& r : roads) {
    ControllerRig rig;
    std::vector<std::pair<std::int64_t, QString>> retries;
    rig.c().local_retry_finished = [&](std::int64_t id, const QString& text) {
      retries.emplace_back(id, text);
      EXPECT_TRUE(rig.input.written.isEmpty());  // told before the paste
    };
    rig.input.editable = r.editable;
    rig.input.paste_ok = r.paste_ok;
    const auto id = rig.pending_ptt();
    rig.cues.clear();
    if (!r.error_line.isEmpty()) {
      rig.c().on_live_history_payload_ready(id, {{"partial_until_seconds", 75}, {"_history_audio_path", "/tmp/x.wav"}});
    }
    rig.c().on_text_recognized(id, r.text);
    EXPECT_EQ(rig.input.written.size(), r.pasted ? 1 : 0) << r.name;
    EXPECT_EQ(rig.overlay.shown, QString(r.shown).replace("Partial", "T:transcription_partial_saved")) << r.name;
    if (!r.shown.isEmpty()) {
      EXPECT_EQ(rig.overlay.shown_auto_close, r.auto_close) << r.name;
      EXPECT_EQ(rig.overlay.shown_error, r.error_style) << r.name;
    }
    EXPECT_EQ(rig.cues, QStringList{"dictation_result"}) << r.name;
    EXPECT_FALSE(rig.overlay.loading) << r.name;
    ASSERT_EQ(retries.size(), 1u) << r.name;
    EXPECT_EQ(retries[0].first, id);
    EXPECT_EQ(rig.c().pending_session_id(), 0) << r.name;
  }
}

// The one outcome a waiting caller gets: typed only on the paste road's word.
TEST(RecordingDelivery, EveryDictationEndsWithOneOutcomeSaidInWords) {
  struct Case {
    const char* name;
    const char* text;
    bool editable;
    bool paste_ok;
    const char* recovery;  // a capture kept unprocessed with this code
    bool typed;
    const char* why;
  };
  const Case cases[] = {
      {"pasted", "Hello", true, true, "", true, ""},
      {"no text field", "Hello", false, true, "", false, "T:dictation_not_typed_no_field"},
      {"paste refused", "Hello", true, false, "", false, "T:dictation_not_typed_paste_failed"},
      {"no speech", " ", true, true, "", false, "T:dictation_no_result_message"},
      {"transcription failed", "", true, true, "transcription_failed", false, "T:live_capture_failed"},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    std::vector<std::pair<std::int64_t, DictationOutcome>> outcomes;
    rig.c().dictation_finished = [&](std::int64_t id, const DictationOutcome& o) { outcomes.emplace_back(id, o); };
    rig.input.editable = c.editable;
    rig.input.paste_ok = c.paste_ok;
    const auto id = rig.pending_ptt();
    if (*c.recovery) rig.c().on_live_capture_unprocessed(id, c.recovery, "");
    rig.c().on_text_recognized(id, c.text);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].first, id) << c.name;
    EXPECT_EQ(outcomes[0].second.typed, c.typed) << c.name;
    EXPECT_EQ(outcomes[0].second.why, c.why) << c.name;
  }
  {
    // A transcription given up on is not told as silence.
    ControllerRig rig;
    std::vector<DictationOutcome> outcomes;
    rig.c().dictation_finished = [&](std::int64_t, const DictationOutcome& o) { outcomes.push_back(o); };
    rig.pending_ptt();
    rig.fire_watchdog();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].typed);
    EXPECT_EQ(outcomes[0].why, "T:audio_file_transcription_timeout");
  }
}

// What typing keeps open between dictations is let go once one has settled,
// and opened again while the next is spoken, not after its release.
TEST(RecordingDelivery, TheTypingRoadIsLetGoBetweenDictationsAndOpenedWhileTheNextIsSpoken) {
  ControllerRig rig;
  const auto run_deferred = [&](int ms) {
    int ran = 0;
    for (auto& [delay, callback] : std::exchange(rig.deferred, {})) {
      if (delay != ms) continue;
      callback();
      ++ran;
    }
    return ran;
  };
  const auto id = rig.start_ptt();
  rig.c().on_capture_ready(id);
  ASSERT_EQ(run_deferred(recording_controller::TYPING_PREPARE_AFTER_CAPTURE_MS), 1);
  EXPECT_EQ(rig.input.typing_prepared, 1);
  rig.c().on_ptt_stopped();
  rig.c().on_text_recognized(id, "Hello");
  ASSERT_EQ(rig.input.written, QStringList{"Hello"});
  EXPECT_EQ(rig.input.typing_released, 0);
  ASSERT_EQ(run_deferred(recording_controller::HEAP_RELEASE_AFTER_DICTATION_MS), 1);
  EXPECT_EQ(rig.input.typing_released, 1);

  // A capture stopped before its turn came opens nothing.
  const auto short_one = rig.start_ptt();
  rig.c().on_capture_ready(short_one);
  rig.c().on_ptt_stopped();
  run_deferred(recording_controller::TYPING_PREPARE_AFTER_CAPTURE_MS);
  EXPECT_EQ(rig.input.typing_prepared, 1);
}

// Where the desktop cannot tell whether the focused window's control takes
// text, a text that went there is said sent to that window: neither typed
// nor "no text field", and History marks it neither way.
TEST(RecordingDelivery, ATextSentWhereNoFieldCanBeToldNamesTheWindowAndIsMarkedNeitherWay) {
  using Field = FocusedWindow::Field;
  struct Case {
    const char* name;
    FocusedWindow focus;
    bool paste_ok;
    bool typed;
    bool sent;
    const char* window;
    const char* why;
    int history_marks;
    bool shown;
  };
  const Case cases[] = {
      {"named window", {Field::unknown, "foot"}, true, false, true, "foot", "T:dictation_sent_to_window", 0, false},
      {"unnamed window", {Field::unknown, ""}, true, false, true, "", "T:dictation_sent_focused_window", 0, false},
      {"the road failed", {Field::unknown, "foot"}, false, false, false, "", "T:dictation_not_typed_paste_failed", 1,
       true},
      {"a known field", {Field::editable, ""}, true, true, false, "", "", 1, false},
      {"nothing focused", {Field::none, ""}, true, false, false, "", "T:dictation_not_typed_no_field", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    std::vector<DictationOutcome> outcomes;
    rig.c().dictation_finished = [&](std::int64_t, const DictationOutcome& o) { outcomes.push_back(o); };
    rig.input.focus = c.focus;
    rig.input.paste_ok = c.paste_ok;
    rig.c().on_text_recognized(rig.pending_ptt(), "Hello");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].typed, c.typed);
    EXPECT_EQ(outcomes[0].sent, c.sent);
    EXPECT_EQ(outcomes[0].window, c.window);
    EXPECT_EQ(outcomes[0].why, c.why);
    EXPECT_EQ(rig.input.written.size(), c.focus.field == Field::none ? 0 : 1);
    EXPECT_EQ(static_cast<int>(rig.history.deliveries.size()), c.history_marks);
    EXPECT_EQ(!rig.overlay.shown.isEmpty(), c.shown);
  }
}

TEST(RecordingDelivery, DiscardedAndStaleResultsAreDroppedOnce) {
  ControllerRig rig;
  TraceCapture trace;
  const auto first = rig.pending_ptt();
  rig.c()._clear_live_transcription_pending();
  const auto second = rig.pending_ptt();
  rig.c().on_live_history_payload_ready(first, {{"_history_audio_path", "/tmp/late.wav"}});
  rig.c().on_text_recognized(first, "old");
  EXPECT_EQ(trace.named("transcription.ignored_stale_session")[0].payload["current_session_id"], second);
  EXPECT_EQ(rig.c().pending_session_id(), second);  // not its wait

  rig.c().abort_active_recording_session();
  EXPECT_TRUE(rig.c().discarded_session_ids().contains(second));
  rig.c().on_text_recognized(second, "dropped");
  EXPECT_FALSE(rig.c().discarded_session_ids().contains(second));
  EXPECT_FALSE(rig.c().is_live_capture_cancelled(second));
  EXPECT_TRUE(rig.input.written.isEmpty());
  EXPECT_TRUE(rig.overlay.shown.isEmpty());
}

TEST(RecordingDelivery, DictationModeRewriteAndItsFallbacks) {
  struct Case {
    Json payload;
    QString pasted;
    QString error_line;
  };
  const Case cases[] = {
      {{{"ok", true}, {"text", " Dear Sir "}, {"original_text", "dear sir"}}, "Dear Sir", ""},
      {{{"ok", true}, {"text", ""}, {"original_text", "dear sir"}}, "dear sir", ""},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "provider_busy"}}, "dear sir", "T:cloud_provider_busy"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "dictation_mode_failed"}, {"processing_mode", "byok_openai"}},
       "dear sir",
       ""},
      // A local failure says why the text was pasted as dictated, so it is
      // not mistaken for the rewrite.
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "llama_start_failed"}, {"processing_mode", "local"}},
       "dear sir",
       "T:assistant_reason_model_not_loaded T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "llama_server_integrity_failed"}},
       "dear sir",
       "T:assistant_reason_server_changed T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "assistant_local_unavailable"}},
       "dear sir",
       "T:assistant_reason_server_stopped T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "assistant_local_response_empty"}},
       "dear sir",
       "T:assistant_reason_no_answer T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "assistant_local_response_incomplete"}},
       "dear sir",
       "T:assistant_reason_too_long T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "llama_not_installed"}},
       "dear sir",
       "T:assistant_reason_not_installed T:assistant_fallback_as_dictated"},
      // An unknown local failure is still told; a cloud one has its own texts.
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "something_new"}},
       "dear sir",
       "T:assistant_reason_failed T:assistant_fallback_as_dictated"},
      {{{"ok", false}, {"original_text", "dear sir"}, {"error", "something_new"}, {"processing_mode", "cloud"}},
       "dear sir",
       ""},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.settings.dictation_modes = Json::array({testing::dictation_mode("letter")});
    rig.settings.active_dictation_mode_id = "letter";
    const auto id = rig.pending_ptt();
    rig.c().on_text_recognized(id, "dear sir");
    ASSERT_EQ(rig.rewrites.size(), 1u);
    EXPECT_EQ(std::get<2>(rig.rewrites[0])["id"], "letter");
    EXPECT_TRUE(rig.input.written.isEmpty());
    Json payload = c.payload;
    payload["session_id"] = id;
    rig.c().on_dictation_mode_processed(payload);
    EXPECT_EQ(rig.input.written, QStringList{c.pasted});
    EXPECT_EQ(rig.overlay.shown, c.error_line);
  }
  // A request that starts nothing delivers at once; an empty text takes no mode.
  ControllerRig rig;
  rig.settings.dictation_modes = Json::array({testing::dictation_mode("letter")});
  rig.settings.active_dictation_mode_id = "letter";
  rig.rewrite_started = false;
  const auto id = rig.pending_ptt();
  rig.c().on_text_recognized(id, "plain");
  EXPECT_EQ(rig.input.written, QStringList{"plain"});
  EXPECT_FALSE(rig.c().session_dictation_mode(id).has_value());
}

TEST(RecordingDelivery, AnUntranslatedTextSaysWhyOnceWithTheRewrite) {
  ControllerRig rig;
  rig.settings.dictation_modes = Json::array({testing::dictation_mode("letter")});
  rig.settings.active_dictation_mode_id = "letter";
  const auto id = rig.pending_ptt();
  // A notice of an older session is not this one's.
  rig.c().on_assistant_fallback(id - 1, Json{{"code", "assistant_local_unavailable"}, {"kind", "translation"}});
  rig.c().on_assistant_fallback(id, Json{{"code", "assistant_local_unavailable"}, {"kind", "translation"}});
  rig.c().on_text_recognized(id, "guten tag");
  rig.c().on_dictation_mode_processed(
      Json{{"session_id", id}, {"ok", false}, {"original_text", "guten tag"}, {"error", "assistant_local_unavailable"}});
  EXPECT_EQ(rig.input.written, QStringList{"guten tag"});
  EXPECT_EQ(rig.overlay.shown, "T:assistant_reason_server_stopped T:assistant_fallback_untranslated");
}

TEST(RecordingDelivery, EmptyResultsWithARecoveryOrFromSystemAudio) {
  {
    ControllerRig rig;
    TraceCapture trace;
    const auto id = rig.pending_ptt();
    EXPECT_TRUE(rig.c().on_live_capture_unprocessed(id, "capture_interrupted", "job-1"));
    rig.c().on_live_history_payload_ready(id, {{"translation_error", "x"}});
    rig.c().on_text_recognized(id, "");
    EXPECT_EQ(trace.named("transcription.finished")[0].payload["user_outcome"], "saved");
    EXPECT_EQ(rig.overlay.choice, "T:live_capture_interrupted\nT:local_choice_audio_saved");
    EXPECT_EQ(rig.overlay.choice_accept, "T:live_capture_open_audio");
  }
  {
    ControllerRig rig;
    rig.c().toggle_system_audio_recording();
    const auto id = rig.c().current_session_id();
    rig.c().toggle_system_audio_recording();
    EXPECT_EQ(rig.input.hotkeys, false);
    rig.c().on_text_recognized(id, "");
    EXPECT_TRUE(rig.log.has("overlay.dismiss"));
    EXPECT_TRUE(rig.overlay.shown.isEmpty());
    EXPECT_EQ(rig.input.hotkeys, true);
    EXPECT_EQ(rig.c().record_origin, "ptt");
  }
}

TEST(RecordingCues, FlagsAndTheUserSetting) {
  ControllerRig rig;
  rig.settings.recording_sound_enabled = false;
  const auto id = rig.start_ptt();
  rig.c().on_capture_ready(id);
  EXPECT_TRUE(rig.c().dictation_sound_pending());
  rig.c().finish_dictation_result_sound();
  EXPECT_TRUE(rig.cues.isEmpty());

  rig.settings.recording_sound_enabled = true;
  rig.c().finish_dictation_result_sound();
  EXPECT_TRUE(rig.cues.isEmpty());
  rig.c().finish_dictation_result_sound(true);
  EXPECT_EQ(rig.cues, QStringList{"dictation_result"});

  // System audio never gets a cue, even through the shared result call.
  rig.cues.clear();
  rig.c().record_origin = "system_audio";
  rig.c()._begin_dictation_sound_attempt();
  rig.c()._show_result_and_finish_dictation_sound("x");
  EXPECT_TRUE(rig.cues.isEmpty());
}

TEST(RecordingCues, AFailingPlayerNeverDisturbsTheDictation) {
  ControllerRig rig;
  RecordingControllerOptions o;
  o.audio_engine = &rig.engine;
  o.input_manager = &rig.input;
  o.overlay = &rig.overlay;
  o.play_sound = [](const QString&) -> bool { throw std::runtime_error("no device"); };
  RecordingController c(std::move(o));
  EXPECT_NO_THROW(c.finish_dictation_result_sound(true));
}

TEST(RecordingHistory, PayloadsAreKeptForOpenSessionsOnly) {
  ControllerRig rig;
  rig.c().on_live_history_payload_ready(0, {{"_history_audio_path", "/tmp/zero.wav"}});
  rig.c().on_live_history_payload_ready(9, {{"_history_audio_path", "/tmp/never.wav"}});
  const auto id = rig.pending_ptt();
  rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/one.wav"}});
  rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/one.wav"}});
  rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/two.wav"}});
  EXPECT_EQ(rig.deleted, (QStringList{"/tmp/zero.wav", "/tmp/never.wav", "/tmp/one.wav"}));
  rig.c().abort_active_recording_session();
  rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/late.wav"}});
  EXPECT_EQ(rig.deleted.last(), "/tmp/late.wav");
  EXPECT_TRUE(rig.deleted.contains("/tmp/two.wav"));
}

TEST(RecordingHistory, ErrorLinesAreOnlyPreparedForTheAwaitedSession) {
  struct Case {
    Json payload;
    QString line;
  };
  const Case cases[] = {
      {{{"translation_error", "openai_rate_limited"}}, "T:model_byok_rate_limited"},
      {{{"translation_error", "boom"}}, "T:generic_error"},
      {{{"translation_error", "boom"}, {"partial_until_seconds", 75}}, "T:transcription_partial_saved"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    const auto id = rig.pending_ptt();
    rig.c().on_live_history_payload_ready(id, c.payload);
    EXPECT_EQ(rig.c().pending_live_error_message(), c.line);
  }
  ControllerRig rig;
  const auto id = rig.start_ptt();  // current, not awaited
  rig.c().on_live_history_payload_ready(id, {{"translation_error", "boom"}});
  EXPECT_TRUE(rig.c().pending_live_error_message().isEmpty());
  EXPECT_TRUE(rig.c().has_history_payload(id));
}

TEST(RecordingHistory, RecordTakesTheSegmentsThatSpellTheText) {
  struct Case {
    QString text;
    Json expected;
  };
  const Json payload = {{"_history_audio_path", "/tmp/a.wav"},     {"original_text", "hola"},
                        {"original_segments", Json::array({"o"})}, {"segments_text", "hello"},
                        {"segments", Json::array({"s"})},          {"language", "es"}};
  const Case cases[] = {{"hola", Json::array({"o"})}, {" hello ", Json::array({"s"})}, {"Rewritten", Json::array()}};
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.settings.history_retention_days = 7;
    const auto id = rig.pending_ptt();
    rig.c().on_live_history_payload_ready(id, payload);
    EXPECT_TRUE(rig.c()._record_live_history(id, c.text));
    ASSERT_EQ(rig.history.records.size(), 1u);
    const Json& r = rig.history.records[0];
    EXPECT_EQ(r["segments"], c.expected) << c.text.toStdString();
    EXPECT_EQ(r["source_type"], "ptt");
    EXPECT_EQ(r["source_name"], "T:history_live_ptt_title");
    EXPECT_EQ(r["language"], "es");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(rig.history.retention[0], 7);
    EXPECT_EQ(rig.history.usage.size(), 1u);
    EXPECT_TRUE(rig.deleted.isEmpty());
  }
  // A meeting origin is stored as "ptt"; a title the tables lack is the wizard's English name.
  ControllerRig rig;
  rig.translate = [](const QString& key) { return key; };
  rig.c().record_origin = "meeting";
  const auto id = rig.c().begin_record_session();
  rig.c().record_origin = "ptt";
  rig.c()._record_live_history(id, "x");
  EXPECT_EQ(rig.history.records[0]["source_type"], "ptt");
  EXPECT_EQ(rig.history.records[0]["source_name"], "Hold to talk");
}

TEST(RecordingHistory, NothingStoredStillCountsUsageAndDeletesTheWav) {
  struct Case {
    const char* name;
    bool enabled;
    bool accept;
    bool throws;
    int reported;
  };
  const Case cases[] = {
      {"disabled", false, true, false, 0}, {"closing", true, false, false, 0}, {"failing", true, true, true, 1}};
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.settings.history_enabled = c.enabled;
    rig.history.accept = c.accept;
    rig.history.throw_on_record = c.throws;
    const auto id = rig.pending_ptt();
    rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/a.wav"}});
    EXPECT_FALSE(rig.c()._record_live_history(id, "text")) << c.name;
    EXPECT_EQ(rig.history.usage.size(), 1u) << c.name;
    EXPECT_EQ(rig.deleted, QStringList{"/tmp/a.wav"}) << c.name;
    EXPECT_EQ(static_cast<int>(rig.history_contexts.size()), c.reported) << c.name;
  }
}

// What became of a pasted dictation follows its record to the same item, so
// that History can tell an untyped text apart.
TEST(RecordingHistory, TheStoredDictationIsToldWhetherItWasTyped) {
  struct Case {
    const char* name;
    const char* text;
    bool editable;
    bool paste_ok;
    const char* failure;
    bool history_enabled;
    const char* staged_id;  // a recording staged under this id, or ""
    int deliveries;
    bool typed;
    const char* reason;
  };
  const Case cases[] = {
      {"typed", "Hello", true, true, "", true, "", 1, true, ""},
      {"no text field", "Hello", false, true, "", true, "", 1, false, "no_field"},
      {"no keyboard road", "Hello", true, false, "no_keyboard_road", true, "", 1, false, "no_keyboard_road"},
      {"paste refused", "Hello", true, false, "", true, "staged", 1, false, "paste_failed"},
      {"history off", "Hello", true, false, "no_keyboard_road", false, "", 0, false, ""},
      {"no speech", " ", true, true, "", true, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.settings.history_enabled = c.history_enabled;
    rig.input.editable = c.editable;
    rig.input.paste_ok = c.paste_ok;
    rig.input.failure = c.failure;
    const auto id = rig.pending_ptt();
    if (*c.staged_id) rig.c().on_live_history_payload_ready(id, {{"_history_record_id", c.staged_id}});
    rig.c().on_text_recognized(id, c.text);
    ASSERT_EQ(static_cast<int>(rig.history.deliveries.size()), c.deliveries);
    if (c.deliveries == 0) continue;
    ASSERT_EQ(rig.history.records.size(), 1u);
    const QString written_as = QString::fromStdString(rig.history.records[0]["_history_record_id"].get<std::string>());
    EXPECT_FALSE(written_as.isEmpty());
    if (*c.staged_id) {
      EXPECT_EQ(written_as, c.staged_id);
    }
    EXPECT_EQ(rig.history.deliveries[0].item_id, written_as);
    EXPECT_EQ(rig.history.deliveries[0].typed, c.typed);
    EXPECT_EQ(rig.history.deliveries[0].reason, c.reason);
  }
  {
    // Only the dictation that was written is told; the next one is its own.
    ControllerRig rig;
    rig.c().on_text_recognized(rig.pending_ptt(), "First");
    rig.settings.history_enabled = false;
    rig.c().on_text_recognized(rig.pending_ptt(), "Second");
    EXPECT_EQ(rig.history.deliveries.size(), 1u);
  }
}

// The text is written before anything else is queued; its record, then what
// became of it, follow. A write that may wait on the user (a consent asked
// of them) comes after the record: quit or killed meanwhile, the text stays
// in History.
TEST(RecordingHistory, TheTextIsWrittenBeforeItsRecordIsQueued) {
  struct Case {
    const char* name;
    bool editable;
    bool paste_ok;
    bool may_wait;
    QStringList order;
  };
  const Case cases[] = {
      {"typed", true, true, false, {"input.write", "history.record", "history.delivery"}},
      {"paste refused", true, false, false, {"input.write", "history.record", "history.delivery"}},
      {"no text field", false, true, false, {"history.record", "history.delivery"}},
      {"a write that may wait on the user", true, true, true, {"history.record", "input.write", "history.delivery"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.input.editable = c.editable;
    rig.input.paste_ok = c.paste_ok;
    rig.input.may_wait = c.may_wait;
    const auto id = rig.pending_ptt();
    rig.log.clear();
    rig.c().on_text_recognized(id, "Hello");
    QStringList order;
    for (const QString& call : rig.log.calls)
      if (call == "input.write" || call.startsWith("history.")) order << call;
    EXPECT_EQ(order.join(' ').toStdString(), c.order.join(' ').toStdString());
  }
}

TEST(RecordingHistory, SystemAudioEndsWhenItsHistoryWriteEnds) {
  struct Case {
    bool saved;
    QString text;
    QString shown;
    bool auto_close;
    bool error;
  };
  const Case cases[] = {{true, "words", "T:system_audio_capture_saved", true, false},
                        {false, "words", "words", false, false},
                        {false, "", "T:generic_error", true, true}};
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.c().toggle_system_audio_recording();
    const auto id = rig.c().current_session_id();
    rig.c().toggle_system_audio_recording();
    rig.c().on_text_recognized(id, "words");
    ASSERT_EQ(rig.history.callbacks.size(), 1u);
    rig.history.callbacks[0](Json::object(), nullptr);
    EXPECT_EQ(rig.history_contexts.at(0)["system_audio_session_id"], id);
    if (c.text.isEmpty()) rig.c()._queue_system_audio_history(id, "");
    rig.c().on_system_audio_history_completed(id + 1, c.saved);
    EXPECT_NE(rig.c().pending_capture_session_id(), 0);
    rig.c().on_system_audio_history_completed(id, c.saved, "write failed");
    EXPECT_EQ(rig.c().pending_capture_session_id(), 0);
    EXPECT_EQ(rig.overlay.shown, c.shown);
    EXPECT_EQ(rig.overlay.shown_auto_close, c.auto_close);
    EXPECT_EQ(rig.overlay.shown_error, c.error);
    EXPECT_FALSE(rig.watchdog.has_value());
  }
}

TEST(RecordingRecovery, MessagesByCode) {
  struct Case {
    QString code;
    QString job;
    std::optional<bool> saved;
    bool question;
    QString message;
    bool error;
  };
  const Case cases[] = {
      {"no_result", "job", std::nullopt, false, "T:dictation_no_result_message", false},
      {"no_result", "job", false, false, "T:dictation_no_result_message\nT:local_choice_save_failed", true},
      {"capture_interrupted", "", std::nullopt, false, "T:live_capture_interrupted", true},
      {"capture_interrupted", "job", true, true, "T:live_capture_interrupted\nT:local_choice_audio_saved", false},
      {"openai_insufficient_credits", "", std::nullopt, false, "T:model_byok_insufficient_credits", true},
      {"transcription_abandoned", "", std::nullopt, false, "T:live_capture_failed", true},
      // The recognition server's 500 and 400 answers keep their own texts.
      {"local_audio_processing_failed", "", std::nullopt, false, "T:local_audio_processing_failed", true},
      {"local_audio_unreadable", "", false, false, "T:local_audio_unreadable\nT:local_choice_save_failed", true},
      {"disk_full", "", std::nullopt, false, "T:disk_full_running", true},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.overlay.lock_on_auto_close = true;
    rig.c().show_capture_recovery(c.code, c.job, c.saved);
    if (c.question) {
      EXPECT_EQ(rig.overlay.choice, c.message);
      // The recording is kept with its job: a press may leave the offer.
      EXPECT_TRUE(rig.overlay.press_may_close_choice);
      rig.overlay.answer(false);
      EXPECT_TRUE(rig.opened_jobs.isEmpty());
      rig.overlay.answer(true);
      EXPECT_EQ(rig.opened_jobs, QStringList{c.job});
    } else {
      EXPECT_EQ(rig.overlay.shown, c.message) << c.code.toStdString();
      EXPECT_TRUE(rig.overlay.shown_auto_close);
      EXPECT_TRUE(rig.overlay.shown_preserve);
      EXPECT_EQ(rig.overlay.shown_error, c.error) << c.code.toStdString();
      EXPECT_EQ(rig.input.hotkeys, true);  // a press while it shows closes it
    }
  }
}

// A dictation that a full disk ends, held or already released, is told as
// the full disk, never as one in which nothing was said. One the disk ended
// before any sound was written says it could not start, with no recording
// said to be lost.
TEST(RecordingRecovery, ADictationEndedByAFullDiskSaysSo) {
  const std::pair<QString, QString> cards[] = {
      {"disk_full", "T:disk_full_running\nT:local_choice_save_failed"},
      {"disk_full_at_press", "T:disk_full_at_press"},
  };
  for (const auto& [code, card] : cards)
  for (const bool released : {false, true}) {
    SCOPED_TRACE(code.toStdString() + (released ? " released" : " held"));
    ControllerRig rig;
    TraceCapture trace;
    const auto id = released ? rig.pending_ptt() : rig.start_ptt();
    EXPECT_TRUE(rig.c().on_live_capture_unprocessed(id, code, ""));
    rig.c().on_text_recognized(id, "");
    EXPECT_EQ(rig.overlay.shown, card);
    EXPECT_TRUE(rig.overlay.shown_error);
    ASSERT_EQ(trace.named("transcription.finished").size(), 1u);
    EXPECT_EQ(trace.named("transcription.finished")[0].payload["user_outcome"], "failed");
    EXPECT_EQ(rig.c().pending_session_id(), 0);
  }
}

TEST(RecordingRecovery, WhichSessionsAcceptARecovery) {
  ControllerRig rig;
  EXPECT_FALSE(rig.c().on_live_capture_unprocessed(0, "no_result", ""));
  const auto first = rig.start_ptt();
  rig.c().toggle_recording();
  rig.c().stop_recording();
  rig.c()._clear_live_transcription_pending();
  const auto second = rig.start_ptt();
  EXPECT_FALSE(rig.c().on_live_capture_unprocessed(first, "capture_interrupted", "j"));
  rig.c().toggle_mode_active = true;
  EXPECT_TRUE(rig.c().on_live_capture_unprocessed(second, "capture_interrupted", "j"));
  EXPECT_FALSE(rig.c().toggle_mode_active);

  // The awaited session accepts any other code even when discarded.
  rig.c().on_ptt_stopped();
  rig.fire_watchdog();  // discarded by the watchdog, not cancelled
  ASSERT_TRUE(rig.c().is_live_capture_delivery_abandoned(second));
  rig.overlay.locked = true;
  EXPECT_FALSE(rig.c().on_live_capture_unprocessed(second, "no_result", ""));
  rig.overlay.locked = false;
  EXPECT_TRUE(rig.c().on_live_capture_unprocessed(second, "no_result", ""));
  EXPECT_FALSE(rig.c().discarded_session_ids().contains(second));

  // After an abort the session is cancelled, not abandoned: refused.
  const auto third = rig.pending_ptt();
  rig.c().abort_active_recording_session();
  EXPECT_TRUE(rig.c().is_live_capture_cancelled(third));
  EXPECT_FALSE(rig.c().is_live_capture_delivery_abandoned(third));
  EXPECT_FALSE(rig.c().on_live_capture_unprocessed(third, "no_result", ""));
}

TEST(RecordingRecovery, LocalFailureClosesOnlyTheAwaitedSession) {
  ControllerRig rig;
  std::vector<std::pair<std::int64_t, DictationOutcome>> outcomes;
  rig.c().dictation_finished = [&](std::int64_t id, const DictationOutcome& o) { outcomes.emplace_back(id, o); };
  const auto id = rig.pending_ptt();
  rig.c().on_live_history_payload_ready(id, {{"_history_audio_path", "/tmp/a.wav"}});
  rig.cues.clear();
  EXPECT_FALSE(rig.c().finish_local_transcription_failure(id + 1, "out_of_memory"));
  EXPECT_EQ(rig.c().pending_session_id(), id);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(rig.c().finish_local_transcription_failure(id, "out_of_memory"));
  EXPECT_EQ(rig.c().pending_session_id(), 0);
  EXPECT_EQ(rig.deleted, QStringList{"/tmp/a.wav"});
  EXPECT_EQ(rig.cues, QStringList{"dictation_result"});
  EXPECT_FALSE(rig.overlay.loading);
  // A command waiting on the dictation is told at once, in the failure's words.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].first, id);
  EXPECT_FALSE(outcomes[0].second.typed);
  EXPECT_EQ(outcomes[0].second.why, "T:local_model_memory_insufficient");
  EXPECT_FALSE(rig.c().finish_local_transcription_failure(id, "out_of_memory"));
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST(RecordingRecovery, ALocalFailureIsToldInTheWordsThatFitIt) {
  struct Case {
    const char* code;
    const char* why;
    const char* told;
  };
  const Case cases[] = {
      {"local_models_required", "The model is missing.", "The model is missing."},
      {"whisper_server_exited", "", "T:local_server_start_failed"},
      {"local_server_missing", "", "T:local_engine_unavailable"},
      {"local_server_unresponsive", "", "T:local_server_unresponsive"},
      {"something_new", "", "T:live_capture_failed"},
      {"", "", "T:live_capture_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ControllerRig rig;
    std::vector<DictationOutcome> outcomes;
    rig.c().dictation_finished = [&](std::int64_t, const DictationOutcome& o) { outcomes.push_back(o); };
    const auto id = rig.pending_ptt();
    ASSERT_TRUE(rig.c().finish_local_transcription_failure(id, c.code, c.why));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].typed);
    EXPECT_FALSE(outcomes[0].sent);
    EXPECT_EQ(outcomes[0].why, c.told);
  }
}

TEST(RecordingAbort, ReturnsToIdleAndReportsTheAwaitedSession) {
  {
    ControllerRig rig;
    rig.c().abort_active_recording_session();
    EXPECT_TRUE(rig.log.has("engine.abort"));
    EXPECT_EQ(rig.input.hotkeys, true);
    EXPECT_TRUE(rig.c().discarded_session_ids().empty());
  }
  ControllerRig rig;
  std::vector<std::pair<std::int64_t, QString>> retries;
  rig.c().local_retry_finished = [&](std::int64_t id, const QString& text) { retries.emplace_back(id, text); };
  const auto awaited = rig.pending_ptt();
  rig.c().on_ptt_started();  // refused: still pending
  rig.updates.is_required = true;
  rig.c().abort_active_recording_session();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], std::make_pair(awaited, QString()));
  EXPECT_TRUE(rig.c().is_live_capture_cancelled(awaited));
  EXPECT_EQ(rig.c().pending_session_id(), 0);
  EXPECT_EQ(rig.c().record_origin, "ptt");
  EXPECT_FALSE(rig.overlay.loading);
  EXPECT_EQ(rig.input.hotkeys, false);
  EXPECT_FALSE(rig.watchdog.has_value());
}

TEST(RecordingHotkeys, RestoreRule) {
  struct Case {
    bool required;
    bool locked;
    std::optional<bool> hotkeys;
  };
  // A locked panel keeps no key from the user: a press closes it or is told.
  const Case cases[] = {{true, false, false}, {true, true, false}, {false, false, true}, {false, true, true}};
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.updates.is_required = c.required;
    rig.overlay.locked = c.locked;
    rig.c().restore_hotkeys_after_modal_flow();
    EXPECT_EQ(rig.input.hotkeys, c.hotkeys);
  }
  ControllerRig rig;
  rig.c().record_origin = "record";
  rig.c().on_overlay_result_closed();
  EXPECT_EQ(rig.input.hotkeys, true);
  EXPECT_EQ(rig.c().record_origin, "ptt");
}

// Worker threads ask about the id sets while the UI thread changes them.
TEST(RecordingSessionIds, WorkerQueriesRunAlongsideChanges) {
  ControllerRig rig;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      rig.c().is_live_capture_cancelled(1);
      rig.c().is_live_capture_delivery_abandoned(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const auto id = rig.pending_ptt();
    rig.c().abort_active_recording_session();
    rig.c().on_text_recognized(id, "");
  }
  done = true;
  reader.join();
  EXPECT_TRUE(rig.c().discarded_session_ids().empty());
}

}  // namespace
}  // namespace pv
