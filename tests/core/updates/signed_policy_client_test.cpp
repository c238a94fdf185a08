/*
 * Checks the signed policy client against a local fake endpoint and against scripted transports:
 * the body and headers it sends, and how replies and failures become a BackendError. A call goes
 * from get_signed_policy through the transport and comes back as a bundle or as an error with
 * operation, reason, source, status and retry flag. The first test also runs the verifier on the
 * returned bundle. The verifier's key table and the monitoring reporter are process-wide, so the
 * tests that set them clear them again.
 */
#include "core/updates/signed_policy_client.h"

#include <gtest/gtest.h>

#include "core/crash/monitored_operation.h"
#include "core/updates/signed_policy.h"
#include "fakes/fake_signed_policy_endpoint.h"
#include "fakes/test_tls.h"
#include "support/deep_json.h"

namespace pv {
namespace {

using fakes::FakeSignedPolicyEndpoint;
using fakes::ScriptedReply;

class SignedPolicyClientTest : public ::testing::Test {
 protected:
  fakes::ScopedTrustTestCa trust;
  FakeSignedPolicyEndpoint endpoint;

  // Runs the call and hands back the BackendError it must throw. Another exception type passes
  // through and fails the test in the framework.
  static BackendError failing(const std::function<void()>& call) {
    try {
      call();
    } catch (const BackendError& e) {
      return e;
    }
    // Not FAIL, which returns without a value and so cannot be used in this function; the
    // placeholder error lets the caller's checks run on.
    ADD_FAILURE() << "expected a BackendError";
    return BackendError("none", "none");
  }
};

TEST_F(SignedPolicyClientTest, ReturnsTheSignedBundleWhichVerifies) {
  endpoint.set_payload(Json{{"schema_version", "1"}, {"version", "2.0.0"}});
  SignedPolicyClient client(endpoint.settings("publishable"));
  const Json bundle = client.get_signed_policy("update", Json{{"current_version", "1.0.0"}});

  // The key table is shared by the whole process. It is emptied again right after the
  // verification, ahead of the checks.
  signed_policy::set_public_keys_for_testing(endpoint.key_table());
  signed_policy::VerifyOptions options;
  options.allowed_kids = std::set<std::string>{endpoint.kid()};
  const auto result = signed_policy::verify_signed_bundle_detailed(bundle, options);
  signed_policy::set_public_keys_for_testing({});
  EXPECT_EQ(result.reason, "");
  // set_payload gave no current_version, so this value shows that the request's field reached the
  // signed payload.
  EXPECT_EQ((*result.payload)["current_version"], "1.0.0");

  const auto sent = endpoint.requests_to(FakeSignedPolicyEndpoint::PATH);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Comparing text, not values, also pins the member order: kind first, then the caller's fields.
  EXPECT_EQ(json::parse(sent[0].body).dump(), R"({"kind":"update","current_version":"1.0.0"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
}

TEST_F(SignedPolicyClientTest, HeadersFollowTheKindOfClientKey) {
  struct Case {
    QString key;
    std::optional<std::string> apikey;
    std::optional<std::string> authorization;
  };
  // Three paths: an empty key sends neither header, a key starting with sb_publishable_ goes out
  // trimmed in apikey alone, and the legacy key is sent in both, as a Bearer token in
  // Authorization.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"  sb_publishable_abc ", "sb_publishable_abc", std::nullopt},
      {"eyJhbGciOi.legacy", "eyJhbGciOi.legacy", "Bearer eyJhbGciOi.legacy"},
  };
  for (const auto& c : cases) {
    endpoint.clear_requests();
    SignedPolicyClient client(endpoint.settings(c.key));
    client.get_signed_policy("update");
    const auto sent = endpoint.requests_to(FakeSignedPolicyEndpoint::PATH).at(0);
    EXPECT_EQ(sent.header("apikey"), c.apikey) << c.key.toStdString();
    EXPECT_EQ(sent.header("Authorization"), c.authorization) << c.key.toStdString();
  }
}

TEST_F(SignedPolicyClientTest, KindIsTrimmedInTheBodyButNotInTheOperation) {
  endpoint.script("POST", FakeSignedPolicyEndpoint::PATH, {ScriptedReply::json(404, "missing")});
  SignedPolicyClient client(endpoint.settings());
  // The caller's own kind wins over the argument, so the body says other while the operation still
  // names update.
  const auto e = failing([&] { client.get_signed_policy("  update ", Json{{"kind", "other"}, {"x", 1}}); });
  EXPECT_EQ(e.operation(), "signed_policy.  update");  // the error trims it as every field
  EXPECT_EQ(json::parse(endpoint.requests().at(0).body).dump(), R"({"kind":"other","x":1})");
  endpoint.clear_requests();
  // Null fields count as none: the body is just the trimmed kind.
  failing([&] { client.get_signed_policy("  update ", Json()); });
  EXPECT_EQ(json::parse(endpoint.requests().at(0).body).dump(), R"({"kind":"update"})");
}

TEST_F(SignedPolicyClientTest, RepliesMapToReasons) {
  // 1000 characters. With a limit of 280, the cut keeps 277: the 276 a's and one space, which is
  // trimmed before the dots are added.
  const std::string long_body = std::string(276, 'a') + "  " + std::string(722, 'b');
  struct Case {
    ScriptedReply reply;
    std::string reason;
    std::string source;
    std::optional<int> status;
    bool retryable;
    std::string detail;
  };
  // An array passes _post_json and is refused after it, hence source backend and no status; the
  // scalars already fail with source http. Of the error statuses, 429, 500 and 503 are retryable,
  // while 404 and 302 are not, and the redirect is reported as an error. The last body exceeds the
  // limit by the 9 bytes around its x's, and its error carries no status.
  const Case cases[] = {
      {ScriptedReply::json(200, "[]"), "invalid_response_shape", "backend", std::nullopt, false,
       "Unexpected type: array"},
      {ScriptedReply::json(200, R"("text")"), "invalid_response_shape", "http", 200, false, "Unexpected type: string"},
      {ScriptedReply::json(200, "5"), "invalid_response_shape", "http", 200, false, "Unexpected type: number"},
      {ScriptedReply::json(200, "true"), "invalid_response_shape", "http", 200, false, "Unexpected type: boolean"},
      {ScriptedReply::json(200, "null"), "invalid_response_shape", "http", 200, false, "Unexpected type: null"},
      {ScriptedReply::json(204, ""), "invalid_json_response", "http", 204, false, ""},
      {ScriptedReply::json(200, "{oops"), "invalid_json_response", "http", 200, false, ""},
      // Refused while parsing: no signature check, and no canonical form of
      // the payload, is ever attempted on it.
      {ScriptedReply::json(200, testing::nested_arrays(testing::HOSTILE_DEPTH, "payload").toStdString()),
       "invalid_json_response", "http", 200, false, ""},
      {ScriptedReply::text(404, "  not here  "), "http_404", "http", 404, false, "not here"},
      {ScriptedReply::text(429, ""), "http_429", "http", 429, true, ""},
      {ScriptedReply::text(500, "x"), "http_500", "http", 500, true, "x"},
      {ScriptedReply::text(503, "x"), "http_503", "http", 503, true, "x"},
      {ScriptedReply::text(302, "moved"), "http_302", "http", 302, false, "moved"},
      {ScriptedReply::text(500, long_body), "http_500", "http", 500, true, std::string(276, 'a') + "..."},
      {ScriptedReply::json(200, "{\"a\": \"" + std::string(signed_policy_client::REPLY_MAX_BYTES, 'x') + "\"}"),
       "response_too_large", "http", std::nullopt, false, "Reply body larger than 1048576 bytes"},
  };
  SignedPolicyClient client(endpoint.settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 20));
    endpoint.script("POST", FakeSignedPolicyEndpoint::PATH, {c.reply});
    const auto e = failing([&] { client.get_signed_policy("update"); });
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_EQ(e.operation(), "signed_policy.update");
    EXPECT_EQ(e.source(), c.source);
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.retryable(), c.retryable);
    if (c.reason != "invalid_json_response") {
      EXPECT_EQ(e.detail(), c.detail);
    } else {
      EXPECT_FALSE(e.detail().empty());  // the parser's own text
      EXPECT_TRUE(e.cause());
    }
    EXPECT_STREQ(e.what(), ("signed_policy.update: " + c.reason).c_str());
  }
  // _post_json itself hands an array back.
  endpoint.script("POST", FakeSignedPolicyEndpoint::PATH, {ScriptedReply::json(200, "[1]")});
  EXPECT_EQ(client._post_json(client.policy_url(), Json::object(), "op"), Json::array({1}));
}

TEST_F(SignedPolicyClientTest, TransportFailuresAreRetryableNetworkReasons) {
  ScriptedReply drop;
  drop.drop_connection = true;
  endpoint.script("POST", FakeSignedPolicyEndpoint::PATH, {drop});
  SignedPolicyClient client(endpoint.settings());
  auto e = failing([&] { client.get_signed_policy("update"); });
  EXPECT_EQ(e.reason(), "network_error");
  EXPECT_TRUE(e.retryable());
  EXPECT_EQ(e.source(), "http");
  EXPECT_TRUE(e.cause());

  runtime_settings::SignedPolicySettings gone;
  {
    // Destroyed at the end of the block, so the copied address has no listener when the client
    // connects. That gives network_unreachable, as against network_error for the dropped
    // connection above.
    FakeSignedPolicyEndpoint stopped;
    gone = stopped.settings();
  }
  SignedPolicyClient refused(gone);
  e = failing([&] { refused.get_signed_policy("update"); });
  EXPECT_EQ(e.reason(), "network_unreachable");
  EXPECT_TRUE(e.retryable());

  // A body that cannot be written as JSON.
  e = failing([&] {
    client._post_json(client.policy_url(), Json{{"x", std::numeric_limits<double>::quiet_NaN()}}, "op");
  });
  // NaN has no JSON form. The failure shares the reason of a dropped connection although the fault
  // lies in the body.
  EXPECT_EQ(e.reason(), "network_error");
}

// Records what the monitoring of each request is told.
class RecordingReporter : public monitored_operation::Reporter {
 public:
  std::unique_ptr<monitored_operation::CallScope> begin(std::string_view name, std::string_view op,
                                                        const Json& context) override {
    // The whole context goes into the record, so an unexpected field would break the exact
    // comparison in the test.
    events.push_back("begin " + std::string(name) + " " + std::string(op) + " " + context.dump());
    return std::make_unique<Scope>(events);
  }
  std::vector<std::string> events;

 private:
  struct Scope : monitored_operation::CallScope {
    explicit Scope(std::vector<std::string>& events) : events(events) {}
    void completed(std::int64_t) override { events.push_back("completed"); }
    void failed(const std::exception_ptr&, std::int64_t) override { events.push_back("failed"); }
    // Refers to the reporter's own list, so begin and end lines share one order; the reporter must
    // outlive its scopes.
    std::vector<std::string>& events;
  };
};

TEST_F(SignedPolicyClientTest, EachRequestIsAMonitoredOperationThatCarriesNoSecret) {
  auto reporter = std::make_shared<RecordingReporter>();
  // Process-wide, and reset below so that later tests are not recorded. EXPECT_THROW does not stop
  // the test, so the reset is still reached when such a check fails.
  monitored_operation::set_reporter(reporter);
  SignedPolicyClient client(endpoint.settings("legacy-client-key"));
  client.get_signed_policy("update", Json{{"current_version", "1.0.0"}});
  endpoint.script("POST", FakeSignedPolicyEndpoint::PATH, {ScriptedReply::text(500, "down")});
  EXPECT_THROW(client.get_signed_policy("update"), BackendError);
  SignedPolicyClient unconfigured(runtime_settings::SignedPolicySettings{});
  EXPECT_THROW(unconfigured.get_signed_policy("update"), BackendError);  // before any request: not monitored
  monitored_operation::set_reporter(nullptr);

  const std::string begin =
      R"(begin desktop.policy_update_request signed_policy_client {"operation":"signed_policy.update"})";
  EXPECT_EQ(reporter->events, (std::vector<std::string>{begin, "completed", begin, "failed"}));
}

// A transport whose failures are scripted: time-outs take no real time.
struct ThrowingClient : HttpClient {
  explicit ThrowingClient(std::exception_ptr error) : error(std::move(error)) {}
  // With no session factory, requests come through send() and the null session below goes unused.
  bool has_session_factory() const override { return false; }
  std::shared_ptr<HttpSession> create_session() override { return nullptr; }
  HttpResponse send(const HttpRequest& request) override {
    timeouts.push_back({request.connect_timeout, request.read_timeout});
    std::rethrow_exception(error);
  }
  std::exception_ptr error;
  std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> timeouts;
};

TEST(SignedPolicyClientTransportTest, TimeoutsAndOtherFailuresAreClassified) {
  runtime_settings::SignedPolicySettings settings;
  settings.policy_url = "https://policy.example/functions/v1/signed-policy";
  struct Case {
    std::exception_ptr error;
    const char* reason;
    bool retryable;
  };
  // Both time-outs, in connecting and in reading, give one reason. An exception of no known kind
  // becomes unexpected_error and is not retryable, while a BackendError keeps the reason it
  // already has.
  const Case cases[] = {
      {std::make_exception_ptr(HttpTransportError(HttpTransportError::Kind::Timeout, "Connection timed out", true)),
       "network_timeout", true},
      {std::make_exception_ptr(HttpTransportError(HttpTransportError::Kind::Timeout, "Read timed out")),
       "network_timeout", true},
      {std::make_exception_ptr(HttpTransportError(HttpTransportError::Kind::ConnectionFailed, "refused")),
       "network_unreachable", true},
      {std::make_exception_ptr(HttpTransportError(HttpTransportError::Kind::InvalidRequest, "bad url")),
       "network_error", true},
      {std::make_exception_ptr(std::runtime_error("boom")), "unexpected_error", false},
      {std::make_exception_ptr(BackendError("inner.op", "already_classified")), "already_classified", false},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<ThrowingClient>(c.error);
    SignedPolicyClient client(settings, [&] { return transport; });
    try {
      client.get_signed_policy("update");
      ADD_FAILURE();
    } catch (const BackendError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.retryable(), c.retryable);
      EXPECT_EQ(e.status_code(), std::nullopt);
    }
    // One send even for retryable errors: the flag is advice to the caller, and the client does
    // not retry by itself.
    ASSERT_EQ(transport->timeouts.size(), 1u);
    EXPECT_EQ(transport->timeouts[0].first, std::chrono::seconds(15));
    EXPECT_EQ(transport->timeouts[0].second, std::chrono::seconds(15));
  }
}

TEST(SignedPolicyClientTransportTest, BlankAddressFailsBeforeAnythingIsSent) {
  auto transport = std::make_shared<ThrowingClient>(std::make_exception_ptr(std::runtime_error("sent")));
  int provider_calls = 0;
  runtime_settings::SignedPolicySettings settings;
  // Spaces alone already count as a missing address.
  settings.policy_url = "   ";
  SignedPolicyClient client(settings, [&] {
    ++provider_calls;
    return transport;
  });
  try {
    client.get_signed_policy("update");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.reason(), "backend_url_missing");
    EXPECT_EQ(e.operation(), "signed_policy.update");
    EXPECT_EQ(e.source(), "config");
    EXPECT_EQ(e.detail(), "Backend URL is not configured");
    EXPECT_FALSE(e.retryable());
  }
  // The address is checked before the transport is even asked for.
  EXPECT_EQ(provider_calls, 0);
  EXPECT_TRUE(transport->timeouts.empty());
}

TEST(SignedPolicyClientTransportTest, RequestsAfterCloseFailWithThePoolsError) {
  runtime_settings::SignedPolicySettings settings;
  settings.policy_url = "https://policy.example/";
  // No provider is passed, so this client uses the default session pool, which close() shuts.
  SignedPolicyClient client(settings);
  client.close();
  try {
    client.get_signed_policy("update");
    FAIL();
  } catch (const BackendError&) {
    // This handler comes first because a handler for Error would also catch a BackendError derived
    // from it.
    FAIL() << "not a BackendError";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "HTTP session pool is closed");
  }
}

TEST(TruncateDetailTest, KeepsAtMostTheLimit) {
  struct Case {
    std::string input;
    size_t limit;
    std::string expected;
  };
  // The limit covers the three dots. The fourth input has 11 characters against a limit of 10: the
  // first 7 are kept, their trailing spaces trimmed and the dots added, giving 7 characters in
  // all. The six accented letters take 12 bytes in UTF-8 but count as 6, so a limit of 5 keeps 2
  // of them.
  const Case cases[] = {
      {"  short  ", 280, "short"},
      {std::string(280, 'x'), 280, std::string(280, 'x')},
      {std::string(1000, 'x'), 280, std::string(277, 'x') + "..."},
      {"abcd   efgh", 10, "abcd..."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9..."},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(SignedPolicyClient::_truncate_detail(c.input, c.limit), c.expected);
}

}  // namespace
}  // namespace pv
