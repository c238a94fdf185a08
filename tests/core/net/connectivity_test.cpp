/*
 * Checks how a reason string, a status number and an exception are sorted into "offline",
 * "service_unavailable" or an empty string, and how ConnectivityController turns that answer into
 * its state. The classifier tests call connectivity_issue directly and compare the returned word.
 * The longer controller test runs a sequence on one object, so each expected snapshot builds on
 * the calls before it. The trace test listens to diag_trace through a hook that lives exactly as
 * long as one test.
 */
#include "core/net/connectivity.h"

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/backend_errors.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using connectivity::connectivity_issue;

Error error_with(std::string code, std::string message, Json attributes = Json::object(),
                 std::exception_ptr cause = nullptr) {
  return Error(std::move(code), std::move(message), std::move(attributes), std::move(cause));
}

TEST(ConnectivityIssueTest, ReasonAndStatusRulesApplyInOrder) {
  struct Case {
    const char* reason;
    int status;
    const char* expected;
  };
  // Reasons are compared after cleaning: " Network-Timeout " is trimmed, lowercased and its dash
  // becomes an underscore, giving network_timeout. Rows with an empty reason isolate the status
  // rule, where 429 and 500 count and 404 does not.
  const Case cases[] = {
      {"Quota-Exceeded", 503, ""},  // the quota word beats the status
      {"", 429, "service_unavailable"},
      {"", 500, "service_unavailable"},
      {"", 404, ""},
      {"HTTP 502", 0, "service_unavailable"},  // cleaned to http_502
      {"http_error_429", 0, "service_unavailable"},
      {"http_404", 0, ""},
      {"network_dns", 0, "offline"},
      {" Network-Timeout ", 0, "offline"},
      {"network_error", 503, "service_unavailable"},  // the status before reason words
      {"rate_limited", 0, "service_unavailable"},
      {"cloud_transcription_failed", 0, "service_unavailable"},
      {"offline", 0, "offline"},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectivity_issue(c.reason, nullptr, c.status), c.expected) << c.reason << " " << c.status;
}

TEST(ConnectivityIssueTest, ErrorPropertiesFeedTheRules) {
  // The status argument is left out here, so the 503 can only come from the exception itself.
  const BackendError unavailable("op", "backend_error", "", "", 503);
  EXPECT_EQ(connectivity_issue("", &unavailable), "service_unavailable");
  const BackendError rate("op", "backend_error", "", "", 429);
  EXPECT_EQ(connectivity_issue("", &rate), "service_unavailable");
  const BackendError not_found("op", "backend_error", "", "", 404);
  EXPECT_EQ(connectivity_issue("", &not_found), "");
  const Error coded = error_with("network_timeout", "plain");
  EXPECT_EQ(connectivity_issue("", &coded), "offline");
  // A status given as text is parsed as a number, and the fraction of 503.7 below does not keep it
  // from counting as a server failure.
  const Error text_status = error_with("x", "y", {{"status_code", "503"}});
  EXPECT_EQ(connectivity_issue("", &text_status), "service_unavailable");
  const Error float_status = error_with("x", "y", {{"status_code", 503.7}});
  EXPECT_EQ(connectivity_issue("", &float_status), "service_unavailable");
  const Error huge_status = error_with("x", "y", {{"status_code", 1e300}});  // no status, not a wrapped int
  EXPECT_EQ(connectivity_issue("", &huge_status), "");
  // The message alone would match the HTTP 503 rule, so the empty result shows that a quota code
  // on the error also wins over its text.
  const Error quota = error_with("quota_exceeded", "http 503 connection refused");
  EXPECT_EQ(connectivity_issue("", &quota), "");
}

TEST(ConnectivityIssueTest, ErrorTextIsSearchedForStatusesAndOfflinePhrases) {
  struct Case {
    const char* message;
    const char* expected;
  };
  // Matching ignores case. Between "http" and the number there may be nothing, a space, a colon,
  // an underscore, a dash or the word "error". The match needs a boundary on both sides: "xhttp
  // 503" fails at the front, and "http 5030" fails because 503 is only part of a longer number.
  const Case cases[] = {
      {"Failed to Establish a New Connection: refused", "offline"},
      {"socket readtimeouterror", "offline"},
      {"WinError 10061 refused", "offline"},
      {"upstream said HTTP 503", "service_unavailable"},
      {"http:503", "service_unavailable"},
      {"http_503", "service_unavailable"},
      {"http-503", "service_unavailable"},
      {"http503", "service_unavailable"},
      {"HTTP Error 429 Too Many", "service_unavailable"},
      {"https 503", ""},
      {"HTTP/1.1 503", ""},
      {"http 5030", ""},
      {"xhttp 503", ""},
      {"all good", ""},
  };
  for (const auto& c : cases) {
    const std::runtime_error plain(c.message);
    EXPECT_EQ(connectivity_issue("", &plain), c.expected) << c.message;
  }
}

TEST(ConnectivityIssueTest, DetailAndCauseAreReadToo) {
  const Error with_detail = error_with("x", "plain", {{"detail", "Name or service not known"}});
  EXPECT_EQ(connectivity_issue("", &with_detail), "offline");

  const auto cause = std::make_exception_ptr(std::runtime_error("getaddrinfo failed"));
  const Error with_cause = error_with("x", "plain", Json::object(), cause);
  EXPECT_EQ(connectivity_issue("", &with_cause), "offline");

  // Both steps combine here: the phrase sits in the detail of the cause, while the outer error and
  // the cause's own message say only "plain".
  const auto detailed_cause = std::make_exception_ptr(error_with("y", "plain", {{"detail", "no route to host"}}));
  const Error with_detailed_cause = error_with("x", "plain", Json::object(), detailed_cause);
  EXPECT_EQ(connectivity_issue("", &with_detailed_cause), "offline");
}

TEST(ConnectivityControllerTest, StartsUnknownWithFullAccess) {
  const ConnectivityController c;
  // The braces fill state, access, reason, retryable and source in that order. The trace payload
  // further down lists source before retryable, so the two are easy to mix up.
  EXPECT_EQ(c.snapshot(), (ConnectivitySnapshot{"unknown", "full", "", false, ""}));
}

TEST(ConnectivityControllerTest, FailuresChangeStateOnlyWhenTheyAreConnectivityProblems) {
  ConnectivityController c;
  EXPECT_EQ(c.mark_failure("Network-Timeout", nullptr, 0, "update_check"),
            (ConnectivitySnapshot{"offline", "local_only", "network_timeout", true, "update_check"}));

  // Not a connectivity problem: everything stays, the given source is dropped.
  EXPECT_EQ(c.mark_failure("quota_exceeded", nullptr, 0, "cloud"),
            (ConnectivitySnapshot{"offline", "local_only", "network_timeout", true, "update_check"}));

  // Classified by the error's status alone: the reason stays empty.
  const BackendError busy("op", "", "", "", 503);
  EXPECT_EQ(c.mark_failure("", &busy, 0, "download"),
            (ConnectivitySnapshot{"service_unavailable", "local_only", "backend_error", true, "download"}));

  // A code is never copied into the reason.
  const Error coded("network_timeout", "plain");
  // No source is passed, so the "download" left by the previous failure is replaced by an empty
  // string instead of being kept.
  EXPECT_EQ(c.mark_failure("", &coded), (ConnectivitySnapshot{"offline", "local_only", "", true, ""}));

  // Going online clears the reason and the retryable flag, but records the source of the call that
  // reported it.
  EXPECT_EQ(c.mark_online("update_check"), (ConnectivitySnapshot{"online", "full", "", false, "update_check"}));
}

class ConnectivityTraceTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The hook captures this fixture, so it must not outlive it. Events of other components are
    // filtered out, which keeps the counts in the test exact.
    diag_trace::set_forward_hook(
        [this](std::string_view component, std::string_view event, const Json& payload, const std::exception*) {
          if (component == "connectivity") events.push_back({std::string(event), payload});
        });
  }
  void TearDown() override {
    // Removed before the base class tears down, so nothing traced from then on can reach the
    // events vector.
    diag_trace::set_forward_hook(nullptr);
    TempEnvTest::TearDown();
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ConnectivityTraceTest, EveryRequestWritesOneEventEvenWithoutAChange) {
  ConnectivityController c;
  // A quota failure is not a connectivity problem, so it leaves the state at "unknown", yet it
  // must still be traced. The first payload shows that unchanged state without the "cloud" source.
  c.mark_failure("quota_exceeded", nullptr, 0, "cloud");
  c.mark_failure("network_error", nullptr, 0, "update_check");
  c.mark_online();
  c.mark_online();
  // A fatal check, because the lines below index up to events[3].
  ASSERT_EQ(events.size(), 4u);
  for (const auto& [event, payload] : events) EXPECT_EQ(event, "state.updated");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(events[0].second.dump(),
            R"({"state":"unknown","access":"full","reason":"","source":"","retryable":false})");
  EXPECT_EQ(
      events[1].second.dump(),
      R"({"state":"offline","access":"local_only","reason":"network_error","source":"update_check","retryable":true})");
  EXPECT_EQ(events[2].second, events[3].second);
}

}  // namespace
}  // namespace pv
