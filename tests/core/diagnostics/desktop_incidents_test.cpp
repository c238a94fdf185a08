/*
 * Checks how diagnostic events are tied to the action they belong to, and how an action's first
 * failure stays on record. An event's action comes from the enclosing correlated_action call, a
 * supplied action_id, or a job, session or request value, with the launch as the fallback. Aliases
 * registered by one call are found by later events, and incident state is looked up by action id.
 * This state outlives single calls, so the fixture resets it before each test.
 */
#include "core/diagnostics/desktop_incidents.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace inc = pv::desktop_incidents;
using pv::Json;

namespace {

// Thrown inside a correlated call to see which action context the error carries out in its
// attributes.
PV_DECLARE_ERROR(JobFailed);

// Well-formed identifiers: 32 lowercase hexadecimal digits. Two different ones show which source
// won.
const std::string ID_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string ID_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class IncidentsTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    inc::reset_incidents();
  }
};

TEST_F(IncidentsTest, EventContextOutsideAnyCall) {
  // Malformed supplied identifiers count as absent.
  for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), ID_A + "\n"}) {
    const Json ctx = inc::action_context("audio", "capture.failed", Json{{"action_id", bad}});
    // A valid id would keep the name "audio", as in the next case, so "launch" proves that the bad
    // id was dropped.
    EXPECT_EQ(ctx["action"], "launch") << bad;
  }
  // A supplied correlation is kept even when it is null, instead of being filled in.
  const Json supplied = inc::action_context("audio", "x", Json{{"action_id", ID_A}, {"correlation", nullptr}});
  EXPECT_EQ(supplied,
            (Json{{"action", "audio"}, {"action_id", ID_A}, {"correlation", nullptr}, {"run_id", inc::run_id()}}));

  // The "audio_file." prefix of the event selects the file action, not the component name. The job
  // id decides the identity, so the extra session id makes no difference and both events match.
  const Json a = inc::action_context("jobs", "audio_file.started", Json{{"job_id", "J1"}, {"session_id", "S"}});
  const Json b = inc::action_context("jobs", "audio_file.finished", Json{{"job_id", "J1"}});
  EXPECT_EQ(a["action"], "file");
  EXPECT_EQ(a["action_id"], inc::_identity("file", "J1"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(inc::action_context("engine", "transcription_model.loaded", Json{{"request_id", 7}})["action"],
            "model_activation");
  EXPECT_EQ(inc::action_context("rec", "delivered", Json{{"session_id", "S"}})["action_id"],
            inc::_identity("transcription", "S"));

  // With nothing to tie it to, an event belongs to the launch, and an empty session id counts as
  // none. A reset must give the launch a new identity.
  const Json launch = inc::action_context("shell", "ready", Json::object());
  EXPECT_EQ(launch["correlation"], "launch");
  EXPECT_EQ(launch, inc::action_context("tray", "shown", Json{{"session_id", ""}}));
  inc::reset_incidents();
  EXPECT_NE(inc::action_context("shell", "ready", Json::object())["action_id"], launch["action_id"]);
}

TEST_F(IncidentsTest, NestedCallsInheritAndExceptionsCarryTheInnerContext) {
  // Copied out inside the calls, because the current action is gone by the time the values are
  // compared.
  Json outer_ctx, inner_ctx, event_ctx;
  try {
    inc::correlated_action("transcription", "session_id", Json{{"session_id", "S1"}}, [&] {
      outer_ctx = *inc::current_action();
      inc::correlated_action("transcription", "session_id", Json::object(), [&] {
        inner_ctx = *inc::current_action();
        event_ctx = inc::action_context("jobs", "audio_file.x", Json{{"job_id", "other"}});
      });
      // This call has a request value of its own, so it becomes a separate action instead of
      // inheriting S1. The error then passes through the outer call, which must not replace the
      // context attached here.
      inc::correlated_action("model_activation", "request_id", Json{{"request_id", 3}},
                             [&] { throw JobFailed("load_failed"); });
    });
    FAIL();
  } catch (const JobFailed& e) {
    EXPECT_EQ(e.attributes()["_parlovance_action"]["action"], "model_activation");
    EXPECT_EQ(e.attributes()["_parlovance_action"]["action_id"], inc::_identity("model_activation", 3));
  }
  EXPECT_EQ(outer_ctx["action_id"], inc::_identity("transcription", "S1"));
  EXPECT_EQ(inner_ctx, outer_ctx);  // no value of its own: the parent's action
  EXPECT_EQ(event_ctx, outer_ctx);  // inside a call, events join the current action
  // Leaving by an exception must also restore the state from before the outermost call.
  EXPECT_FALSE(inc::current_action().has_value());

  // Without a parent and without a value: a fresh random action, not registered.
  const int result = inc::correlated_action("transcription", "session_id", Json::object(), [] {
    const Json ctx = *inc::current_action();
    EXPECT_TRUE(inc::is_identifier(ctx["action_id"]));
    return 42;
  });
  // The callable's return value passes through the wrapper.
  EXPECT_EQ(result, 42);
}

TEST_F(IncidentsTest, SuppliedIdentifiersRequestJobsAndAliases) {
  // A preserved capture record continues its action.
  inc::correlated_action("transcription", "capture_session_id",
                         Json{{"capture_session_id", "C1"}, {"capture", Json{{"action_id", ID_A}}}},
                         [] { EXPECT_EQ((*inc::current_action())["action_id"], ID_A); });
  // Outside, the session's events find the registered alias.
  EXPECT_EQ(inc::action_context("rec", "x", Json{{"session_id", "C1"}})["action_id"], ID_A);

  // A record argument: its action_id, its action name, its job_id.
  inc::correlated_action(
      "transcription", "data", Json{{"data", Json{{"action_id", ID_B}, {"action", "file"}, {"job_id", "J9"}}}}, [] {
        EXPECT_EQ(
            *inc::current_action(),
            (Json{{"action", "file"}, {"action_id", ID_B}, {"correlation", "operation"}, {"run_id", inc::run_id()}}));
      });

  // Request 7 of a file job maps to job J through the owner's table.
  const inc::JobLookup jobs = [](const Json& request) { return request == 7 ? Json("J") : Json(); };
  inc::correlated_action(
      "file", "request_id", Json{{"request_id", 7}},
      [] { EXPECT_EQ((*inc::current_action())["action_id"], inc::_identity("file", "J")); }, jobs);
  EXPECT_EQ(inc::action_context("jobs", "audio_file.done", Json{{"job_id", "J"}})["action_id"],
            inc::_identity("file", "J"));

  // 128 newer registrations push C1's alias out; re-registering refreshes it.
  auto register_session = [](const std::string& s, const Json& capture) {
    inc::correlated_action("transcription", "capture_session_id", Json{{"capture_session_id", s}, {"capture", capture}},
                           [] {});
  };
  for (int i = 0; i < 127; ++i) register_session("n" + std::to_string(i), Json());
  // Without this refresh, the 127 sessions above plus "late" would make 128 newer entries and drop
  // C1.
  register_session("C1", Json{{"action_id", ID_A}});  // moves to the newest end
  register_session("late", Json());
  EXPECT_EQ(inc::action_context("rec", "x", Json{{"session_id", "C1"}})["action_id"], ID_A);
  // Now 128 entries are newer than C1. Its alias to ID_A is gone, and the lookup falls back to the
  // identity derived from "C1".
  for (int i = 0; i < 128; ++i) register_session("m" + std::to_string(i), Json());
  EXPECT_EQ(inc::action_context("rec", "x", Json{{"session_id", "C1"}})["action_id"],
            inc::_identity("transcription", "C1"));
}

TEST_F(IncidentsTest, IncidentsRememberTheFirstFailure) {
  const Json ctx = inc::action_context("rec", "x", Json{{"session_id", "S"}});
  const std::string id = ctx["action_id"];
  // A malformed event id stores nothing, so the update below finds no incident to change and the
  // state stays an empty object.
  EXPECT_FALSE(inc::remember_incident(ctx, "not-an-id", "c").has_value());
  EXPECT_FALSE(inc::update_incident(id, Json{{"a", 1}}).has_value());
  EXPECT_EQ(inc::incident_state(id), Json::object());

  Json first = ctx;
  first["audio_preserved"] = true;
  // The first failure fixes related_event_id and initial_code for this action.
  inc::remember_incident(first, ID_A, "server_crashed");
  Json second = ctx;
  // A recovery_ready of 0 counts as false and is stored as the recovery "failed".
  second["recovery_ready"] = 0;
  second["user_outcome"] = "retry_offered";
  // The second failure adds its outcome and recovery, but ID_B and "other" don't displace the
  // first event and code.
  const auto state = inc::remember_incident(second, ID_B, "other");
  EXPECT_EQ(*state, (Json{{"related_event_id", ID_A},
                          {"initial_code", "server_crashed"},
                          {"audio_preserved", true},
                          {"user_outcome", "retry_offered"},
                          {"recovery", "failed"}}));
  // An update merges fields as given, so the unknown "extra" is kept and shows up in the record
  // built below.
  EXPECT_EQ((*inc::update_incident(id, Json{{"recovery", "ready"}, {"extra", 1}}))["recovery"], "ready");

  // Joins the context, the stored state and the payload. The phase turns into the stage, a null
  // result_delivered is kept, and the final true marks the record as a follow-up.
  const Json record = inc::build_incident(
      ctx, Json{{"phase", "delivery"}, {"result_delivered", nullptr}, {"code", "x"}}, "event.name", true);
  const Json expected = {{"action", "transcription"},
                         {"action_id", id},
                         {"correlation", "operation"},
                         {"run_id", inc::run_id()},
                         {"schema_version", 3},
                         {"stage", "delivery"},
                         {"user_outcome", "retry_offered"},
                         {"recovery", "ready"},
                         {"related_event_id", ID_A},
                         {"initial_code", "server_crashed"},
                         {"audio_preserved", true},
                         {"extra", 1},
                         {"result_delivered", nullptr},
                         {"code", "x"},
                         {"record_type", "followup"}};
  // Compared as text so that the order of the fields counts too.
  EXPECT_EQ(record.dump(), expected.dump());

  // No failure was remembered for this launch action. The event name stands in for the missing
  // phase, the outcome is "unknown", and without the last argument the record is a "failure".
  const Json fresh =
      inc::build_incident(inc::action_context("a", "b", Json::object()), Json{{"recovery_ready", false}}, "stage.name");
  EXPECT_EQ(fresh["stage"], "stage.name");
  EXPECT_EQ(fresh["user_outcome"], "unknown");
  EXPECT_EQ(fresh["recovery"], "failed");
  EXPECT_EQ(fresh["record_type"], "failure");
}

}  // namespace
