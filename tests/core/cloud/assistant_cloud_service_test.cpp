/*
 * Drives AssistantCloudService against a fake broker and a fake account, and checks what it sends,
 * which replies it accepts, the errors it raises and the trace records it leaves. The fixture's
 * service goes through a recording client, so one call can be seen from both ends: the client
 * keeps the time-outs, the broker the headers and body. A test scripts the replies first, then
 * calls transform or run_meeting_step, then reads the recorded requests. The failing helpers turn
 * the expected exception into a value, so that its code, status, detail and cause can be compared.
 */
#include "core/cloud/assistant_cloud_service.h"

#include <gtest/gtest.h>

#include "fakes/fake_broker.h"
#include "fakes/fake_cloud_account.h"
#include "fakes/recording_http_client.h"
#include "fakes/test_tls.h"
#include "support/temp_env.h"
#include "support/trace_log.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// Members are built in the order they are declared, and service takes account and
// broker.settings(), so it must stay last. It is then also destroyed first, while the account it
// was given still exists.
class AssistantTest : public testing::TempEnvTest {
 protected:
  fakes::ScopedTrustTestCa trust;
  FakeBroker broker;
  fakes::FakeCloudAccount account;
  std::shared_ptr<fakes::RecordingHttpClient> client = std::make_shared<fakes::RecordingHttpClient>();
  // The callback returns the same client at each call, so client->sent() gathers the requests of
  // the whole test and back() is the latest one.
  AssistantCloudService service{account, broker.settings(), [this] { return client; }};

  // Catches AssistantCloudError and nothing else: another exception type leaves the helper and
  // fails the test by itself. If call returns normally, the failure is recorded and an error with
  // code "none" is returned, so the caller's comparisons still have an object to work on.
  template <class F>
  AssistantCloudError failing(F&& call) {
    try {
      call();
    } catch (const AssistantCloudError& e) {
      return e;
    }
    ADD_FAILURE() << "expected an AssistantCloudError";
    return AssistantCloudError("none");
  }
  AssistantCloudError transform_failing() {
    return failing([&] { service.transform("Make it formal", "hi there"); });
  }
};

TEST(AssistantCloudErrorTest, CodeStatusAndDetailAreNormalised) {
  // Three rules in one object: the code is trimmed and lowercased, a negative status becomes 0,
  // and a detail of 300 characters is cut to 240.
  const AssistantCloudError e(" Quota_EXCEEDED ", -5, QString(300, 'd'));
  EXPECT_EQ(e.code(), "quota_exceeded");
  EXPECT_STREQ(e.what(), "quota_exceeded");
  EXPECT_EQ(e.status_code(), 0);
  EXPECT_EQ(e.detail().size(), 240);
  EXPECT_FALSE(e.quota_snapshot().has_value());
  EXPECT_EQ(AssistantCloudError("").code(), "assistant_cloud_failed");
  // A code of blanks is no code at all: the default, not an empty code.
  EXPECT_EQ(AssistantCloudError("  ").code(), "assistant_cloud_failed");
  EXPECT_EQ(AssistantCloudError("x").class_name(), "AssistantCloudError");
}

TEST_F(AssistantTest, RewriteSendsTheCleanedRequestAndReturnsTheWholeReplyWithItsQuota) {
  Json reply = json::parse(FakeBroker::assistant("  Dear Sir  ").body);
  reply["usage"] = {{"tokens", 12}};
  // The body carries a "_quota" of its own. The result must hold the snapshot built from the
  // headers instead, with 3000 seconds left.
  reply["_quota"] = "stale";
  broker.script("POST", FakeBroker::ASSISTANT,
                {ScriptedReply::json(200, reply.dump(), FakeBroker::quota_headers(3600, 600, 3000))});
  const Json result = service.transform(" Make it formal\r\n", "hi\r\nthere ");

  EXPECT_EQ(result["text"], "Dear Sir");
  EXPECT_EQ(result["usage"], (Json{{"tokens", 12}}));
  EXPECT_EQ(result["provider"], "tolvex");
  EXPECT_EQ(result["_quota"]["seconds_remaining"], 3000);
  EXPECT_EQ(result["_quota"]["_account_key_hash"], "hash:account-1");

  const auto sent = broker.requests_to(FakeBroker::ASSISTANT);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, so the spacing and the key order count too. Both values are trimmed and
  // the inner CRLF has become a single LF.
  EXPECT_EQ(sent[0].body, R"({"prompt": "Make it formal", "text": "hi\nthere"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // A missing header becomes an empty string, which fails the size check below instead of
  // throwing. 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  const std::string request_id = sent[0].header("X-Parlovance-Request-Id").value_or("");
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(client->sent()[0].connect_timeout, 10s);
  EXPECT_EQ(client->sent()[0].read_timeout, 300s);

  const auto started = testing::trace_records("cloud_assistant", "request_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["payload"]["request_id"], request_id);
  // Lengths are taken after cleaning: "Make it formal" has 14 characters and "hi\nthere" has 2 + 1
  // + 5 = 8. The result length below is that of the trimmed "Dear Sir", also 8.
  EXPECT_EQ(started[0]["payload"]["prompt_length"], 14);
  EXPECT_EQ(started[0]["payload"]["selection_length"], 8);
  const auto completed = testing::trace_records("cloud_assistant", "request_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["payload"]["result_length"], 8);
  EXPECT_EQ(completed[0]["payload"]["remaining_seconds"], 3000);
}

TEST_F(AssistantTest, ReadTimeOutFollowsTheCallersTimeOutWithAFloorOfThirtySeconds) {
  // One scripted reply serves the three calls of the loop; the broker goes on answering with it.
  broker.script("POST", FakeBroker::ASSISTANT, {FakeBroker::assistant("ok")});
  // 10 is raised to the floor of 30. 0 stands for the default of 300 and is not raised to the
  // floor. 45.9 loses its fraction and gives 45.
  for (const auto& [given, expected] :
       std::vector<std::pair<double, std::chrono::seconds>>{{10, 30s}, {0, 300s}, {45.9, 45s}}) {
    service.transform("p", "t", given);
    EXPECT_EQ(client->sent().back().read_timeout, expected) << given;
  }
  broker.script("POST", FakeBroker::MEETING, {FakeBroker::meeting("{}")});
  // Called without a time-out, a meeting step waits 600 seconds, twice the default of transform.
  service.run_meeting_step("summary", "text");
  EXPECT_EQ(client->sent().back().read_timeout, 600s);
}

TEST_F(AssistantTest, A401IsRetriedOnceWithARefreshedTokenAndTheSameRequestId) {
  broker.script("POST", FakeBroker::ASSISTANT, {FakeBroker::error(401, "", "expired"), FakeBroker::assistant("fine")});
  EXPECT_EQ(service.transform("p", "t")["text"], "fine");
  ASSERT_EQ(account.token_requests.size(), 2u);
  EXPECT_FALSE(account.token_requests[0].force_refresh);
  EXPECT_TRUE(account.token_requests[1].force_refresh);
  // The refresh names the account of the first token, so the second attempt stays with the same
  // account.
  EXPECT_EQ(account.token_requests[1].account_key, "account-1");
  const auto sent = broker.requests_to(FakeBroker::ASSISTANT);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-2");
  // The id belongs to the call and not to the attempt, so it must be made before the retry begins.
  EXPECT_EQ(sent[0].header("X-Parlovance-Request-Id"), sent[1].header("X-Parlovance-Request-Id"));

  // Without this the count of 2 further down would include the two requests of the first call.
  broker.clear_requests();
  // With a single 401 scripted, the retry meets a 401 as well. The call then ends with the general
  // code, since the reply names none, and no third request goes out.
  broker.script("POST", FakeBroker::ASSISTANT, {FakeBroker::error(401, "", "expired")});
  const AssistantCloudError twice = transform_failing();
  EXPECT_EQ(twice.code(), "assistant_cloud_failed");
  EXPECT_EQ(twice.status_code(), 401);
  EXPECT_EQ(twice.detail(), "expired");
  EXPECT_EQ(broker.requests_to(FakeBroker::ASSISTANT).size(), 2u);
  // A code in the 401 body is kept even though the retry failed too.
  broker.script("POST", FakeBroker::ASSISTANT, {FakeBroker::error(401, "token_revoked", "")});
  EXPECT_EQ(transform_failing().code(), "token_revoked");
}

TEST_F(AssistantTest, ErrorRepliesMapToCodesAndOnlyAnExceededQuotaIsMarked) {
  struct Case {
    ScriptedReply reply;
    std::string code;
    int status;
    QString detail;
    bool marked;
  };
  // Built apart from the table because its headers must be replaced: limit 3600, used 3600,
  // nothing remaining.
  ScriptedReply quota = FakeBroker::error(402, " QUOTA_Exceeded ", "No minutes left");
  quota.headers = FakeBroker::quota_headers(3600, 3600, 0);
  // A code in the body wins and is lowercased. Without one the status decides: 429 gives
  // rate_limited, 503 service_unavailable, and 201 the general code, for a success status other
  // than 200 is still a failure here. A plain text body becomes the detail, cut from 300 to 240
  // characters.
  const std::vector<Case> cases = {
      {FakeBroker::error(429, "", "Slow down"), "rate_limited", 429, "Slow down", false},
      {quota, "quota_exceeded", 402, "No minutes left", true},
      {ScriptedReply::text(503, std::string(300, 'x')), "service_unavailable", 503, QString(240, 'x'), false},
      {ScriptedReply::json(201, "{}"), "assistant_cloud_failed", 201, "", false},
      {ScriptedReply::json(400, R"({"code":"Prompt_Rejected","error":"no"})"), "prompt_rejected", 400, "no", false},
      {ScriptedReply::json(500, R"({"code":"model_busy"})"), "model_busy", 500, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The account outlives the loop pass, so marks left by the quota case would be counted against
    // the cases after it.
    account.exhausted_marks.clear();
    broker.script("POST", FakeBroker::ASSISTANT, {c.reply});
    const AssistantCloudError e = transform_failing();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.detail(), c.detail);
    // A snapshot comes with these errors whether or not the reply had quota headers, and it is
    // tied to the account by its key hash.
    ASSERT_TRUE(e.quota_snapshot().has_value());
    EXPECT_EQ((*e.quota_snapshot())["_account_key_hash"], "hash:account-1");
    // This has to be an ASSERT, because the lines below read element 0.
    ASSERT_EQ(account.exhausted_marks.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(account.exhausted_marks[0]["limit_seconds"], 3600);
      EXPECT_EQ(account.exhausted_marks[0]["available"], false);
    }
  }
  // Completion is traced for accepted replies, and none of these cases was one.
  EXPECT_TRUE(testing::trace_records("cloud_assistant", "request_completed").empty());
}

TEST_F(AssistantTest, OnlyAReplyFromTheBrokersOwnModelWithUsableTextIsAccepted) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool accepted;
  };
  // Starts from a good reply and adds blanks around provider and model, which are trimmed before
  // they are compared.
  Json spaced = json::parse(FakeBroker::assistant("ok").body);
  spaced["provider"] = " tolvex ";
  spaced["model"] = "gemma-4-26b-a4b\n";
  Json no_text = json::parse(FakeBroker::assistant("ok").body);
  no_text.erase("text");
  // The length limit applies to the trimmed text: 50000 letters with a blank on either side are
  // 50002 characters on the wire and still pass, while 50001 letters do not.
  const std::vector<Case> cases = {
      {"another provider", FakeBroker::assistant("ok", "openai"), false},
      {"another model", FakeBroker::assistant("ok", "tolvex", "gpt-5"), false},
      {"provider and model with blanks", ScriptedReply::json(200, spaced.dump()), true},
      {"not JSON", ScriptedReply::text(200, "ok"), false},
      {"a list", ScriptedReply::json(200, "[]"), false},
      {"no text", ScriptedReply::json(200, no_text.dump()), false},
      {"blank text", FakeBroker::assistant(" \n "), false},
      {"50000 characters", FakeBroker::assistant(" " + std::string(50000, 'a') + " "), true},
      {"50001 characters", FakeBroker::assistant(std::string(50001, 'a')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker.script("POST", FakeBroker::ASSISTANT, {c.reply});
    if (c.accepted) {
      EXPECT_NO_THROW(service.transform("p", "t"));
    } else {
      const AssistantCloudError e = transform_failing();
      EXPECT_EQ(e.code(), "invalid_broker_response");
      // The broker did answer with 200, but a reply that is refused for its content reports status
      // 0.
      EXPECT_EQ(e.status_code(), 0);
    }
  }
}

TEST_F(AssistantTest, RepliesOverTheSizeLimitAreInvalid) {
  // One byte past the limit, the smallest size that must be refused.
  const auto over = static_cast<size_t>(cloud_transcription_service::MAX_BROKER_REPLY_BYTES) + 1;
  // A chunked reply gives no length in advance, so its size shows only while the body arrives.
  // Both ways must end in the same code, with the underlying error kept as the cause.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    broker.script("POST", FakeBroker::ASSISTANT,
                  {ScriptedReply::oversized(FakeBroker::assistant("ok"), over, chunked)});
    const AssistantCloudError e = transform_failing();
    EXPECT_EQ(e.code(), "invalid_broker_response");
    EXPECT_EQ(e.status_code(), 0);
    EXPECT_NE(e.cause(), nullptr);
  }
  broker.script("POST", FakeBroker::MEETING,
                {ScriptedReply::oversized(FakeBroker::meeting(R"({"summary":"s"})"), over, true)});
  EXPECT_EQ(failing([&] { service.run_meeting_step("summary", "text"); }).code(), "invalid_broker_response");
}

TEST_F(AssistantTest, RefusedInputIsNeverSent) {
  struct Case {
    Json prompt;
    Json text;
    std::string code;
  };
  // The lengths sit one past the limits: 2000 characters for the prompt and 50000 for the text.
  // Blank input counts as empty, since it is trimmed first.
  const std::vector<Case> cases = {
      {" ", "text", "dictation_mode_prompt_empty"},
      {std::string(2001, 'p'), "text", "dictation_mode_prompt_too_long"},
      {"p", " \r\n", "dictation_mode_input_empty"},
      {"p", std::string(50001, 't'), "dictation_mode_input_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const AssistantCloudError e = failing([&] { service.transform(c.prompt, c.text); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_NE(e.cause(), nullptr);
  }
  broker.script("POST", FakeBroker::ASSISTANT, {FakeBroker::assistant("ok")});
  EXPECT_NO_THROW(service.transform("p", std::string(50000, 't')));  // the cloud limit, not the local 6000
  // The single request is the accepted one, which proves that the four refused inputs sent
  // nothing.
  EXPECT_EQ(broker.requests_to(FakeBroker::ASSISTANT).size(), 1u);
}

TEST_F(AssistantTest, MeetingStepsSendTheTextUnchangedAndReturnTheResult) {
  broker.script("POST", FakeBroker::MEETING,
                {FakeBroker::meeting(R"({"facts":[{"quantity":"revenue","label":"Q1","value":3}]})")});
  // The blanks must survive: "  a  " reaches the broker as it is and is traced with length 5,
  // whereas transform would have trimmed it.
  const Json result = service.run_meeting_step("facts", "  a  ");
  EXPECT_EQ(result["facts"][0]["value"], 3);
  const auto sent = broker.requests_to(FakeBroker::MEETING);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"task": "facts", "text": "  a  "})");
  const auto started = testing::trace_records("cloud_meeting", "request_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["payload"]["task"], "facts");
  EXPECT_EQ(started[0]["payload"]["text_length"], 5);
  const auto completed = testing::trace_records("cloud_meeting", "request_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["payload"]["remaining_seconds"], 3000);

  // Task names are matched exactly, with no trimming or lowercasing. A text of blanks is refused
  // although accepted text is not trimmed.
  for (const auto& [task, text] : std::vector<std::pair<QString, QString>>{
           {"Summary", "text"}, {" summary", "text"}, {"translate", "text"}, {"charts", " \n"}, {"summary", ""}})
    EXPECT_EQ(failing([&] { service.run_meeting_step(task, text); }).code(), "meeting_input_invalid")
        << task.toStdString();
  EXPECT_EQ(broker.requests_to(FakeBroker::MEETING).size(), 1u);

  // The result must be present and must be an object, and the provider must match. Each body
  // breaks one of these.
  for (const char* body : {R"({"provider":"tolvex","model":"gemma-4-26b-a4b"})",
                           R"({"provider":"tolvex","model":"gemma-4-26b-a4b","result":[1]})",
                           R"({"provider":"other","model":"gemma-4-26b-a4b","result":{}})"}) {
    broker.script("POST", FakeBroker::MEETING, {ScriptedReply::json(200, body)});
    EXPECT_EQ(failing([&] { service.run_meeting_step("charts", "{}"); }).code(), "invalid_broker_response") << body;
  }
}

TEST_F(AssistantTest, TransportFailuresEndTheCallAtOnceWithTheirCause) {
  client->fail_with(HttpTransportError::Kind::Timeout);
  const AssistantCloudError timeout = transform_failing();
  EXPECT_EQ(timeout.code(), "network_timeout");
  EXPECT_EQ(timeout.detail(), "");
  EXPECT_NE(timeout.cause(), nullptr);
  EXPECT_EQ(account.token_requests.size(), 1u) << "no second attempt";

  // Lifts the injected failure, so the next call really tries to connect, to a broker that has
  // been stopped.
  client->fail_with(std::nullopt);
  broker.stop();
  const AssistantCloudError refused = failing([&] { service.run_meeting_step("summary", "text"); });
  EXPECT_EQ(refused.code(), "network_unavailable");
  EXPECT_FALSE(refused.detail().isEmpty());
  EXPECT_EQ(refused.status_code(), 0);
  // The start is traced whatever follows.
  EXPECT_EQ(testing::trace_records("cloud_meeting", "request_started").size(), 1u);
}

TEST_F(AssistantTest, TheTokenTravelsOnlyToAnHttpsBroker) {
  runtime_settings::BrokerSettings plain = broker.settings();
  // Same host and port as the running broker; the scheme is what differs. A request sent by
  // mistake would have a listener to go to.
  plain.assistant_url = QString::fromStdString("http://127.0.0.1:" + std::to_string(broker.port()) + "/assistant");
  AssistantCloudService insecure(account, plain);
  EXPECT_EQ(failing([&] { insecure.transform("p", "t"); }).code(), "broker_url_insecure");
  // The address is checked before a token is asked for, so the account is not even contacted.
  EXPECT_TRUE(account.token_requests.empty());
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(AssistantTest, AfterCloseNothingIsSent) {
  service.close();
  for (const auto& call : std::vector<std::function<void()>>{[&] { service.transform("p", "t"); },
                                                             [&] { service.run_meeting_step("summary", "t"); }}) {
    try {
      call();
      ADD_FAILURE() << "sent after close";
    } catch (const AssistantCloudError&) {
      // Handlers are tried from top to bottom, so the specific type stands first. The pool's error
      // has to arrive as a plain Error and not wrapped in the service's own type.
      ADD_FAILURE() << "the pool's error passes unchanged";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "http_session_pool_closed");
    }
  }
  EXPECT_TRUE(broker.requests().empty());
}

}  // namespace
}  // namespace pv
