// The event filter, critical capture, forwarding, follow-ups and monitored
// operations against a recording client and a driven monotonic clock.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/error.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/loopback_http.h"
#include "support/crash_recorder.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace obs = pv::desktop_observability;
using pv::Json;

namespace {

PV_DECLARE_ERROR(ProbeError);

class CrashFilterTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    // The base environment is set up before the recorder starts, and TearDown() goes the other way
    // round. The clock is installed last, so the time-based tests advance it by hand instead of
    // waiting.
    TempEnvTest::SetUp();
    recorder = std::make_unique<pv::testing::CrashRecorder>();
    ASSERT_TRUE(recorder->started());
    obs::set_clock(&clock);
  }
  void TearDown() override {
    recorder.reset();
    TempEnvTest::TearDown();
  }
  // One handled error event through the client, as a capture would send it.
  std::optional<std::string> report(const pv::Error& error) { return recorder->client()->capture_exception(error); }

  // Observability is handed this object's address, so it must stay alive while events are being
  // reported.
  pv::testing::FakeClock clock;
  std::unique_ptr<pv::testing::CrashRecorder> recorder;
};

TEST_F(CrashFilterTest, DefaultsScrubbingAndAddedContexts) {
  // Null is the filter's answer for "do not send". Anything that is not an object is dropped this
  // way.
  EXPECT_TRUE(obs::_before_send(Json::array(), nullptr).is_null());
  EXPECT_TRUE(obs::_before_send(Json(), nullptr).is_null());

  Json event = {{"event_id", "0123456789abcdef0123456789abcdef"},
                {"user", {{"id", "me"}}},
                {"server_name", "my-pc"},
                {"extra", {{"a", 1}}},
                {"logentry", {{"message", "x"}}},
                {"request", {{"method", "GETGETGETGETGETGETGET"}, {"url", "https://me:pw@h.example/p?q=1#f"}}},
                {"tags", {{"other", "x"}, {"parlovance.list", Json::array()}, {"parlovance.flag", true}}},
                {"contexts", {{"device", {{"x", 1}}}}},
                {"message", "user said something private"}};
  const Json out = obs::_before_send(event, nullptr);
  for (const char* gone : {"user", "server_name", "extra", "logentry"}) EXPECT_FALSE(out.contains(gone)) << gone;
  // The method is cut to 16 characters, here from 21. The address loses its user name, password,
  // query and fragment, leaving scheme, host and path.
  EXPECT_EQ(out["request"], (Json{{"method", "GETGETGETGETGETG"}, {"url", "https://h.example/p"}}));
  // Free text may be private, so the message is replaced by the event's code, which here is the
  // default one.
  EXPECT_EQ(out["message"], "unexpected_error");
  const Json& tags = out["tags"];
  // A tag without the parlovance prefix is removed, and so is a prefixed tag whose value is a
  // list; the boolean one passes unchanged.
  EXPECT_FALSE(tags.contains("other"));
  EXPECT_FALSE(tags.contains("parlovance.list"));
  EXPECT_EQ(tags["parlovance.flag"], true);
  EXPECT_EQ(tags["parlovance.component"], "desktop");
  EXPECT_EQ(tags["parlovance.operation"], "unhandled_exception");
  EXPECT_EQ(tags["parlovance.code"], "unexpected_error");
  EXPECT_EQ(tags["parlovance.service"], "desktop");
  EXPECT_EQ(tags["parlovance.impact"], "failed");
  EXPECT_EQ(tags["parlovance.diagnostic_version"], "3");
  // Contexts supplied by the caller are filtered as well: device goes, and the filter adds the
  // four named below.
  EXPECT_FALSE(out["contexts"].contains("device"));
  for (const char* ctx : {"parlovance_runtime", "parlovance_recent", "parlovance_incident", "parlovance_journey"})
    EXPECT_TRUE(out["contexts"].contains(ctx)) << ctx;
  EXPECT_EQ(out["contexts"]["parlovance_runtime"]["compiled"], true);
}

TEST_F(CrashFilterTest, CodeOperationLevelAndImpact) {
  struct Case {
    Json tags;
    Json context;
    Json exception;  // the exception values
    std::string level;
    std::string code, operation, out_level, impact;
  };
  // An exception marked as unhandled; it raises the event's level from "warning" to "error" in the
  // case that uses it.
  const Json unhandled = Json::array({Json{{"type", "KeyError"}, {"mechanism", {{"handled", false}}}}});
  // The cases show where each value comes from. A code tag is trimmed and lowercased; without one,
  // root_code is used ahead of the general "operation_failed", and then the exception type, as in
  // errkind_keyerror. A type with a space is not usable and gives "unexpected_error". The
  // operation can be built from module and function. An audio failure becomes a mere warning only
  // if audio_preserved is the boolean true, not the text "true", and a fatal event is not lowered.
  const Case cases[] = {
      {{{"parlovance.code", "  Disk_Full "}},
       Json::object(),
       Json(),
       "error",
       "disk_full",
       "unhandled_exception",
       "error",
       "failed"},
      {Json::object(),
       {{"code", "operation_failed"}, {"root_code", "port_busy"}},
       Json(),
       "error",
       "port_busy",
       "unhandled_exception",
       "error",
       "failed"},
      {Json::object(),
       {{"error_module", "core.audio.engine"}, {"error_function", "Start"}},
       Json(),
       "error",
       "unexpected_error",
       "core.audio.engine.start",
       "error",
       "failed"},
      {Json::object(), Json::object(), Json::array({Json{{"type", "KeyError"}}}), "error", "errkind_keyerror",
       "unhandled_exception", "error", "failed"},
      {Json::object(), Json::object(), Json::array({Json{{"type", "Key Error"}}}), "error", "unexpected_error",
       "unhandled_exception", "error", "failed"},
      {Json::object(), Json::object(), unhandled, "warning", "errkind_keyerror", "unhandled_exception", "error",
       "failed"},
      {{{"parlovance.component", "audio_engine"}, {"parlovance.operation", "capture.runtime_failed"}},
       {{"audio_preserved", true}},
       Json(),
       "error",
       "unexpected_error",
       "capture.runtime_failed",
       "warning",
       "degraded"},
      {{{"parlovance.component", "audio_engine"}, {"parlovance.operation", "capture.runtime_failed"}},
       {{"audio_preserved", "true"}},
       Json(),
       "error",
       "unexpected_error",
       "capture.runtime_failed",
       "error",
       "failed"},
      {{{"parlovance.component", "main"}, {"parlovance.operation", "runtime.local_degraded"}},
       Json::object(),
       Json(),
       "fatal",
       "unexpected_error",
       "runtime.local_degraded",
       "fatal",
       "failed"},
      {{{"parlovance.component", "main"}, {"parlovance.operation", "runtime.local_degraded"}},
       Json::object(),
       Json(),
       "error",
       "unexpected_error",
       "runtime.local_degraded",
       "warning",
       "degraded"},
  };
  for (const auto& c : cases) {
    // Several cases share component, operation and code, so without this a later one could be
    // suppressed as a repeat of an earlier one.
    obs::_reset_error_keys();
    Json event = {{"level", c.level}, {"tags", c.tags}, {"contexts", {{"parlovance", c.context}}}};
    // A null in the table means the event has no exception entry at all.
    if (!c.exception.is_null()) event["exception"] = Json{{"values", c.exception}};
    const Json out = obs::_before_send(event, nullptr);
    ASSERT_TRUE(out.is_object()) << event.dump();
    EXPECT_EQ(out["tags"]["parlovance.code"], c.code) << event.dump();
    EXPECT_EQ(out["tags"]["parlovance.operation"], c.operation) << event.dump();
    EXPECT_EQ(out["level"], c.out_level) << event.dump();
    EXPECT_EQ(out["tags"]["parlovance.impact"], c.impact) << event.dump();
  }
}

TEST_F(CrashFilterTest, HandledRepeatsAreSuppressedForThreeHundredSeconds) {
  // One throw site: the same error each time.
  auto make = [] { return ProbeError("disk_full", "private text"); };
  ASSERT_TRUE(report(make()));
  const std::string first_id = recorder->events().back()["event_id"];
  clock.advance(10);
  // Kept in a variable because the filter's marker is read from this very object after the report.
  const ProbeError repeat = make();
  EXPECT_FALSE(report(repeat));
  // A suppressed error still gets the id of the event that was sent first, so later reports can
  // point to something that exists.
  EXPECT_EQ(repeat.attributes()["_parlovance_event_id"], first_id);
  EXPECT_EQ(recorder->metrics("report_suppressed").size(), 1u);
  EXPECT_EQ(recorder->metrics("failure").size(), 2u);  // the repeat was still counted
  // The session counters move once, however many failures follow; only the failure counter above
  // counts both reports.
  EXPECT_EQ(recorder->metrics("failed_session").size(), 1u);
  EXPECT_EQ(recorder->metrics("affected_session").size(), 1u);

  clock.advance(290);  // exactly 300 s after the first report: outside the window
  // The window is measured from the first report, and its end is open: at 10 + 290 = 300 seconds
  // the same error is sent again.
  EXPECT_TRUE(report(make()));
  EXPECT_EQ(recorder->events().size(), 2u);
  const std::string events = Json(recorder->events()).dump();
  // The whole dump is searched, so the error's text must not survive in any field of any event.
  EXPECT_EQ(events.find("private text"), std::string::npos);

  // A follow-up record is never suppressed nor counted.
  Json followup = {
      {"level", "info"}, {"message", "incident_followup"}, {"tags", {{"parlovance.record_type", "followup"}}}};
  EXPECT_TRUE(obs::_before_send(followup, nullptr).is_object());
  EXPECT_TRUE(obs::_before_send(followup, nullptr).is_object());
}

TEST_F(CrashFilterTest, TheOldestOfTwoHundredFiftySixKeysIsEvicted) {
  // Each round uses a new code and so fills one more of the 256 places.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(
        obs::_before_send(
            Json{{"event_id", std::to_string(i)}, {"tags", {{"parlovance.code", "c" + std::to_string(i)}}}}, nullptr)
            .is_object());
    // Gives each key its own time, so that "oldest" is well defined. The total of 0.256 seconds is
    // far inside the 300-second window, so none expires meanwhile.
    clock.advance(0.001);
  }
  EXPECT_EQ(obs::_sent_error_key_count(), 256u);
  // The 257th key is sent and takes the place of the oldest one, which is why the count below does
  // not grow.
  ASSERT_TRUE(obs::_before_send(Json{{"tags", {{"parlovance.code", "c256"}}}}, nullptr).is_object());
  EXPECT_EQ(obs::_sent_error_key_count(), 256u);
  // c0 was the oldest: sent again; c1 is still remembered.
  EXPECT_TRUE(obs::_before_send(Json{{"tags", {{"parlovance.code", "c0"}}}}, nullptr).is_object());
  // Sending c0 again needed a place too and pushed out the next oldest key, so the check for a
  // remembered key uses c2.
  EXPECT_TRUE(obs::_before_send(Json{{"tags", {{"parlovance.code", "c2"}}}}, nullptr).is_null());
}

TEST_F(CrashFilterTest, TwoThreadsReportingOneErrorSendItOnce) {
  // A fresh code in each round makes each one a new race; repeating it gives the threads more
  // chances to collide.
  for (int round = 0; round < 20; ++round) {
    const std::string code = "race_" + std::to_string(round);
    std::atomic<int> sent{0};
    auto worker = [&] {
      // Looking up the key and storing it must be one step under a lock. If they were separate,
      // both threads could find the key missing and both would send.
      if (obs::_before_send(Json{{"tags", {{"parlovance.code", code}}}}, nullptr).is_object()) ++sent;
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(sent.load(), 1) << code;
  }
}

TEST_F(CrashFilterTest, NativeFaultEventsHaveNoRecentHistory) {
  const Json out = obs::_before_send(
      Json{{"event_id", "0123456789abcdef0123456789abcdef"}, {"tags", {{"parlovance.code", "native_fault_recovered"}}}},
      nullptr);
  // The fault belongs to an earlier run, so the recent history of this process would mislead and
  // is left out; the journey is present but empty.
  EXPECT_FALSE(out["contexts"].contains("parlovance_recent"));
  EXPECT_EQ(out["contexts"]["parlovance_journey"]["events"], Json::array());
  EXPECT_EQ(out["tags"]["parlovance.action"], "native_fault");
  // There is no action of this process to name, so the event's own id serves as the action id.
  EXPECT_EQ(out["tags"]["parlovance.action_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(out["contexts"]["parlovance_incident"]["correlation"], "previous_process");
}

TEST_F(CrashFilterTest, TimeoutsCarryThreadStacks) {
  const Json out = obs::_before_send(Json{{"tags", {{"parlovance.operation", "audio_devices.load_timeout"}}}}, nullptr);
  // The event comes in without threads; the filter adds the stacks because the operation is a
  // timeout.
  ASSERT_TRUE(out["threads"]["values"].is_array());
  EXPECT_FALSE(out["threads"]["values"].empty());
}

TEST_F(CrashFilterTest, CriticalCapture) {
  // Expected codes are only counted.
  EXPECT_FALSE(obs::capture_critical_exception(nullptr, "cloud", "quota.check", "quota_exceeded"));
  // The expected code sits in the cause, not in the wrapper or in the code passed in. The chain
  // has to be searched for it, or this ordinary refusal would be sent as a crash.
  const ProbeError expected_root("wrapper", "", Json::object(), std::make_exception_ptr(ProbeError("quota_exceeded")));
  EXPECT_FALSE(obs::capture_critical_exception(&expected_root, "cloud", "quota.check", "operation_failed"));
  const auto rejected = recorder->metrics("outcome");
  // Both calls must be counted as outcomes although neither sent an event.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["outcome"], "rejected");
  EXPECT_EQ(rejected[0]["parlovance.code"], "quota_exceeded");
  EXPECT_TRUE(recorder->events().empty());

  // A message event: four fingerprint entries and the code as message.
  ASSERT_TRUE(obs::capture_critical_exception(nullptr, "has space", "", "", Json{{"phase", "boot"}, {"text", "x"}}));
  Json e = recorder->events().back();
  // Unusable names are replaced one by one: "has space" becomes "desktop", the empty operation
  // "diagnostic_event" and the empty code "unexpected_error".
  EXPECT_EQ(e["fingerprint"], (Json{"parlovance-desktop", "desktop", "diagnostic_event", "unexpected_error"}));
  EXPECT_EQ(e["message"], "unexpected_error");
  EXPECT_EQ(e["transaction"], "desktop.desktop.diagnostic_event");
  EXPECT_EQ(e["contexts"]["parlovance"]["phase"], "boot");
  // Only known payload keys pass into the context, so free text under "text" is dropped while
  // "phase" stays.
  EXPECT_FALSE(e["contexts"]["parlovance"].contains("text"));

  // An error: five entries, the marker, and the marker read back as a cause.
  const ProbeError failure("disk_full", "private", Json{{"errno", 28}});
  const auto id = obs::capture_critical_exception(&failure, "startup", "desktop_startup_crash", "desktop_startup_crash",
                                                  Json{{"code", "payload_code"}});
  ASSERT_TRUE(id);
  e = recorder->events().back();
  // An event with an exception has one more entry than the message event above.
  EXPECT_EQ(e["fingerprint"].size(), 5u);
  EXPECT_EQ(e["fingerprint"][4], "{{ default }}");
  EXPECT_EQ(e["transaction"], "desktop.startup.desktop_startup_crash");
  // The payload's code wins over the error's own "disk_full", while details the payload does not
  // name, such as errno, are added from the error.
  EXPECT_EQ(e["contexts"]["parlovance"]["code"], "payload_code");
  EXPECT_EQ(e["contexts"]["parlovance"]["errno"], 28);
  // The id is written onto the error object itself, even though the capture receives it as a
  // constant.
  EXPECT_EQ(failure.attributes()["_parlovance_event_id"], *id);
  // The failure is copied into the new exception, so the marker has to travel with the copy to be
  // found as the cause's event id.
  const ProbeError later("later", "", Json::object(), std::make_exception_ptr(failure));
  EXPECT_EQ(obs::exception_diagnostics(&later)["cause_event_id"], *id);
}

TEST_F(CrashFilterTest, ForwardingClassifiesEvents) {
  struct Case {
    std::string component, event;
    Json payload;
    bool with_error;
    int events;              // crash events sent
    Json operation_counter;  // {"outcome", "parlovance.code"} or null
  };
  // An event may be sent, only counted or ignored. Expected reasons such as "recording_active" and
  // cancellations are counted; for a blocked model activation the reason is turned into
  // "local_model_operation_busy". "ok" marks a failure only as the boolean false, so 0 sends
  // nothing. root_code is preferred to code here too, and a name such as "custom.fatal" is enough
  // to send an event without any payload.
  const Case cases[] = {
      {"audio_engine", "capture.stream.open_failed", Json::object(), true, 0, Json()},
      {"main",
       "model_source.change_blocked",
       {{"reason", "recording_active"}},
       false,
       0,
       {{"outcome", "rejected"}, {"parlovance.code", "recording_active"}}},
      {"main", "custom.event", {{"ok", false}, {"code", "custom_code"}}, false, 1, Json()},
      {"main", "custom.other", {{"ok", 0}}, false, 0, Json()},
      {"audio_engine", "capture.runtime_failed", {{"cancelled", true}}, false, 0, {{"outcome", "cancelled"}}},
      {"audio_engine",
       "transcribe.local_failed",
       {{"code", "local_transcription_unavailable"}, {"root_code", "local_gpu_confirmation_required"}},
       false,
       0,
       {{"outcome", "rejected"}, {"parlovance.code", "local_gpu_confirmation_required"}}},
      {"main",
       "transcription_model.activation_finished",
       {{"ok", false}, {"reason", "recording_active"}},
       false,
       0,
       {{"outcome", "rejected"}, {"parlovance.code", "local_model_operation_busy"}}},
      {"input_manager", "hotkey_capture.timed_out", Json::object(), false, 0, Json()},
      {"main", "custom.fatal", Json::object(), false, 1, Json()},
  };
  for (const auto& c : cases) {
    // The recorder keeps everything from the earlier cases, so each case compares the growth and
    // not the totals.
    const std::size_t before_events = recorder->events().size();
    const std::size_t before_ops = recorder->metrics("operation").size();
    const ProbeError error("boom");
    obs::forward_diagnostic_event(c.component, c.event, c.payload, c.with_error ? &error : nullptr);
    EXPECT_EQ(recorder->events().size() - before_events, static_cast<std::size_t>(c.events)) << c.event;
    const auto ops = recorder->metrics("operation");
    if (c.operation_counter.is_null()) {
      EXPECT_EQ(ops.size(), before_ops) << c.event;
    } else {
      // Asserted because back() below must be the counter of this case and not one left by an
      // earlier case.
      ASSERT_EQ(ops.size(), before_ops + 1) << c.event;
      // Only the attributes in the table are compared; the counter may carry others.
      for (auto it = c.operation_counter.begin(); it != c.operation_counter.end(); ++it)
        EXPECT_EQ(ops.back()[it.key()], it.value()) << c.event << " " << it.key();
    }
  }
  // The capture that timed out is found under "outcome", which is why its row in the table expects
  // no "operation" counter.
  EXPECT_EQ(recorder->metrics("outcome").back()["parlovance.operation"], "hotkey_capture.timed_out");

  // Own-key failures were reported by their service; probe time-outs are retried.
  const ProbeError own_key("wrap", "", Json::object(), std::make_exception_ptr(ProbeError("openai_key_invalid")));
  // Same event name, different codes: the read timeout is expected while a server is starting, but
  // a refused connection is a real failure and is sent.
  const pv::LoopbackHttpError timeout("read_timeout");
  const pv::LoopbackHttpError refused("connect_failed");
  const std::size_t before = recorder->events().size();
  obs::forward_diagnostic_event("main", "audio_file.failed", Json::object(), &own_key);
  obs::forward_diagnostic_event("audio_engine", "whisper_server.startup_probe_failed", Json::object(), &timeout);
  EXPECT_EQ(recorder->events().size(), before);
  obs::forward_diagnostic_event("audio_engine", "whisper_server.startup_probe_failed", Json::object(), &refused);
  EXPECT_EQ(recorder->events().size(), before + 1);
}

TEST_F(CrashFilterTest, BreadcrumbsReachTheRingAndLaterEvents) {
  obs::add_diagnostic_breadcrumb("main", "bad event name", Json{{"stage", "boot"}, {"text", "private"}});
  const Json ring = pv::desktop_diagnostics::recent_diagnostics();
  ASSERT_FALSE(ring.empty());
  // The name has spaces and is not usable. The ring replaces it by "unexpected_error", but the
  // breadcrumb of the crash client, checked further down, uses "diagnostic_event".
  EXPECT_EQ(ring.back()["event"], "unexpected_error");
  EXPECT_EQ(ring.back()["data"]["stage"], "boot");
  // Breadcrumbs are not sent alone; an event has to follow to carry them.
  ASSERT_TRUE(obs::capture_critical_exception(nullptr, "main", "x.failed", "x_failed"));
  const Json crumbs = recorder->events().back()["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["message"], "diagnostic_event");
  EXPECT_EQ(crumbs.back()["category"], "parlovance.main");
  EXPECT_FALSE(crumbs.back()["data"].contains("text"));
}

TEST_F(CrashFilterTest, FollowUpsOfARememberedIncident) {
  struct Case {
    std::string component, event;
    Json payload;
    Json fields;  // merged into the incident; null: none
  };
  // has_text counts only as the boolean true, so 1 is read as no text and nothing delivered. A
  // completed transcription gives the outcome "completed" unless the payload states one, as the
  // last row does with "failed". A further failure or a mere request adds nothing to the incident.
  const Case cases[] = {
      {"main",
       "transcription.delivered",
       {{"has_text", true}, {"user_outcome", "saved"}},
       {{"result_delivered", true}, {"user_outcome", "saved"}}},
      {"main", "transcription.finished", {{"has_text", 1}}, {{"result_delivered", false}, {"user_outcome", "no_text"}}},
      {"main", "audio_file.result_drained", {{"ok", true}}, {{"user_outcome", "completed"}}},
      {"audio_engine", "transcribe.local_failed", Json::object(), Json()},
      {"audio_engine", "transcribe.completed", Json::object(), {{"operation_outcome", "completed"}}},
      {"audio_engine", "capture.requested", Json::object(), Json()},
      {"audio_engine", "transcribe.completed", {{"operation_outcome", "failed"}}, {{"operation_outcome", "failed"}}},
  };
  for (const auto& c : cases) {
    // Every round sends the same first failure, which would otherwise be suppressed as a repeat
    // and leave no incident to follow up.
    obs::_reset_error_keys();
    // Must be open before the capture: the scope supplies the action id under which the incident
    // is remembered and later found.
    pv::desktop_incidents::CorrelatedScope scope("transcription", "", Json::object());
    ASSERT_TRUE(obs::capture_critical_exception(nullptr, "audio_engine", "first.failed", "first_failed"));
    // Taken after the capture, so that only the follow-up itself is counted.
    const std::size_t before = recorder->events().size();
    obs::_record_incident_followup(c.component, c.event, c.payload);
    const auto events = recorder->events();
    if (c.fields.is_null()) {
      EXPECT_EQ(events.size(), before) << c.event;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.event;
    const Json& f = events.back();
    EXPECT_EQ(f["level"], "info");
    EXPECT_EQ(f["tags"]["parlovance.record_type"], "followup");
    EXPECT_EQ(f["tags"]["parlovance.impact"], "context");
    // The fingerprint holds the kind of action and not the error's code, so follow-ups are grouped
    // apart from the failure they belong to.
    EXPECT_EQ(f["fingerprint"], (Json{"parlovance-desktop", "incident-followup", "transcription"}));
    // The fields are merged into the remembered incident, so they are read from its state and not
    // from the event.
    const Json state = pv::desktop_incidents::incident_state(scope.context()["action_id"]);
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) EXPECT_EQ(state[it.key()], it.value()) << c.event;
  }
  // Without a remembered incident nothing is sent.
  pv::desktop_incidents::CorrelatedScope fresh("transcription", "", Json::object());
  const std::size_t before = recorder->events().size();
  obs::_record_incident_followup("main", "transcription.delivered", Json{{"has_text", true}});
  EXPECT_EQ(recorder->events().size(), before);
}

TEST_F(CrashFilterTest, MonitoredOperationsCountReportAndRethrow) {
  namespace mo = pv::monitored_operation;
  PV_DECLARE_ERROR(QuotaError);
  EXPECT_THROW(
      mo::run("desktop.cloud_quota", "parlovance.cloud", Json::object(), [] { throw QuotaError("quota_exceeded"); }),
      QuotaError);
  // Cancellation is recognised by this detail, not by the code, which is an ordinary one.
  const ProbeError cancelled("stopped", "", Json{{"cancelled", true}});
  try {
    // The operation's own error must come out unchanged, so the handler checks the code it was
    // thrown with.
    mo::run("desktop.byok_transcription", "openai_byok", Json{{"operation", "transcribe"}}, [&] { throw cancelled; });
  } catch (const ProbeError& e) {
    EXPECT_EQ(e.code(), "stopped");
  }
  try {
    mo::run("desktop.history_list", "history", Json{{"limit", 5}}, [] { throw std::runtime_error("x"); });
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  // The result of the body is passed through, and an unusable operation name does not stop the
  // body from running.
  EXPECT_EQ(mo::run("not a code", "history", Json::object(), [] { return 7; }), 7);

  const auto ops = recorder->metrics("operation");
  std::vector<std::string> outcomes;
  for (const Json& m : ops) outcomes.push_back(m["outcome"]);
  // Each run counts "started" and then exactly one ending, so four runs give eight entries, and
  // the run at position n starts at index 2n, counting from zero.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"started", "rejected", "started", "cancelled", "started", "failed",
                                                "started", "completed"}));
  // Index 2 is the start of the second run, whose "operation" detail is kept under its own name so
  // it does not replace the monitored operation.
  EXPECT_EQ(ops[2]["parlovance.request_operation"], "transcribe");
  EXPECT_EQ(ops[6]["parlovance.operation"], "unexpected_error");
  EXPECT_EQ(ops[6]["parlovance.component"], "history");
  EXPECT_EQ(recorder->metrics("outcome").back()["parlovance.code"], "quota_exceeded");
  const auto events = recorder->events();
  // Only the plain runtime error is sent; the refused quota and the cancelled request are counted
  // and no more.
  ASSERT_EQ(events.size(), 1u);
  // Captured as "operation_failed"; the filter then names it by its type.
  EXPECT_EQ(events[0]["fingerprint"][3], "operation_failed");
  // The fingerprint was fixed at capture, before the filter ran, so the two values differ on
  // purpose and must not be compared with each other.
  EXPECT_EQ(events[0]["tags"]["parlovance.code"], "errkind_runtime_error");
  EXPECT_TRUE(events[0]["contexts"]["parlovance"].contains("duration_ms"));
}

TEST_F(CrashFilterTest, BeforeStartUpNothingIsSentOrCounted) {
  // Ends observability, which SetUp() had started, so the calls below meet the state before
  // start-up.
  recorder.reset();
  EXPECT_FALSE(obs::_initialized());
  EXPECT_FALSE(obs::capture_critical_exception(nullptr, "main", "x.failed", "x"));
  obs::forward_diagnostic_event("main", "x.failed", Json::object());
  // Monitoring must not get in the way of the work: the body still runs and its 3 is returned.
  EXPECT_EQ(pv::monitored_operation::run("desktop.history_list", "history", Json::object(), [] { return 3; }), 3);
  // Shutting down what is not running must be harmless.
  obs::shutdown_desktop_observability();
  // Starts observability again, so the test leaves the fixture as SetUp() made it.
  recorder = std::make_unique<pv::testing::CrashRecorder>();
}

}  // namespace

namespace {

TEST_F(CrashFilterTest, CountersKeepFewAttributesAndStampReleaseAndEnvironment) {
  // Stage and action id would give each counter too many distinct values and are dropped. The
  // release is stamped afterwards, so the one passed in cannot stand.
  obs::_count_metric("operation", Json{{"parlovance.operation", "x"},
                                       {"outcome", "completed"},
                                       {"stage", "boot"},
                                       {"parlovance.action_id", "0123456789abcdef0123456789abcdef"},
                                       {"parlovance.release", "forged"}});
  obs::_count_metric("session", Json::object());
  const auto ops = recorder->metrics("operation");
  ASSERT_EQ(ops.size(), 1u);
  // The whole object is compared, so an additional attribute would fail the test just as a missing
  // one would.
  EXPECT_EQ(ops[0], (Json{{"parlovance.operation", "x"},
                          {"outcome", "completed"},
                          {"parlovance.release", "parlovance-desktop@1.21"},
                          {"parlovance.environment", "test"}}));
  // Initialisation counted one session already.
  EXPECT_EQ(recorder->metrics("session").size(), 2u);
}

}  // namespace
