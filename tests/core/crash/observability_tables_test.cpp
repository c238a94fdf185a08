// The pure functions of crash reporting: codes, DSN and release naming,
// sanitizers, the sampler and the transaction filter.
#include <gtest/gtest.h>

#include "core/crash/desktop_observability.h"
#include "support/temp_env.h"

namespace obs = pv::desktop_observability;
using pv::Json;

namespace {

class ObservabilityTablesTest : public pv::testing::TempEnvTest {};

TEST_F(ObservabilityTablesTest, NormalizedCodeAndExpectedFailure) {
  struct Case {
    Json value;
    std::string fallback;
    std::string expected;
  };
  const std::string code96 = "a" + std::string(95, 'b');
  const Case cases[] = {
      {" Network_Timeout ", "unexpected_error", "network_timeout"},
      {"network timeout", "unexpected_error", "unexpected_error"},
      {"", "desktop", "desktop"},
      {Json(), "desktop", "desktop"},
      {0, "desktop", "desktop"},
      {false, "desktop", "desktop"},
      {code96, "x", code96},
      {code96 + "c", "x", "x"},
      {"-leading", "x", "x"},
      {"caf\u00e9", "x", "x"},
      {42, "x", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(obs::_normalized_code(c.value, c.fallback), c.expected) << c.value.dump();

  EXPECT_TRUE(obs::_expected_failure("unexpected_error", std::string("quota_exceeded")));
  EXPECT_FALSE(obs::_expected_failure("QUOTA_EXCEEDED"));
  EXPECT_TRUE(obs::_expected_failure("quota_exceeded"));
  EXPECT_FALSE(obs::_expected_failure("unexpected_error", std::nullopt));
}

TEST_F(ObservabilityTablesTest, DsnEnvironmentAndRelease) {
  struct DsnCase {
    std::string dsn;
    bool valid;
  };
  const DsnCase dsns[] = {
      {"https://key@o123.ingest.crash.parlovance.app/42", true},
      {"HTTPS://key@O123.INGEST.CRASH.PARLOVANCE.APP/42/", true},
      {"https://key@o123.ingest.crash.parlovance.app:8443/42", true},
      {"  https://key@o1.ingest.crash.parlovance.app/7  ", true},
      {"http://key@o1.ingest.crash.parlovance.app/7", false},
      {"https://o1.ingest.crash.parlovance.app/7", false},
      {"https://key:secret@o1.ingest.crash.parlovance.app/7", false},
      {"https://key@evil.example/7", false},
      {"https://key@x1.ingest.crash.parlovance.app/7", false},
      {"https://key@o1.ingest.crash.parlovance.app/abc", false},
      {"https://key@o1.ingest.crash.parlovance.app/", false},
      {"https://key@o1.ingest.crash.parlovance.app/1/2", false},
      {"https://key@o1.ingest.crash.parlovance.app/7?x=1", false},
      {"https://key@o1.ingest.crash.parlovance.app/7#f", false},
      {"https://key@[::1/7", false},
      {"", false},
  };
  for (const auto& c : dsns) EXPECT_EQ(obs::_valid_sentry_dsn(Json(c.dsn)), c.valid) << c.dsn;

  const std::pair<Json, std::string> environments[] = {
      {"PROD", "production"}, {" Dev ", "development"}, {"staging 2", "staging-2"},
      {"!!!", "production"},  {"", "production"},       {Json(), "production"},
      {"qa_1", "qa_1"}};
  for (const auto& [in, out] : environments) EXPECT_EQ(obs::_normalized_environment(in), out) << in.dump();

  struct ReleaseCase {
    std::string version, commit, expected;
  };
  const ReleaseCase releases[] = {
      {"1.21", "ABCDEF1234567890", "parlovance-desktop@1.21+abcdef123456"},
      {"1.21", "abcdef", "parlovance-desktop@1.21"},
      {"1.21", "abcdefg123", "parlovance-desktop@1.21"},
      {"", "", "parlovance-desktop@unknown"},
      {"1.2 beta/3", "", "parlovance-desktop@1.2-beta-3"},
  };
  for (const auto& c : releases) EXPECT_EQ(obs::_release_name(Json(c.version), Json(c.commit)), c.expected);
}

TEST_F(ObservabilityTablesTest, SafeDiagnosticDataKeepsListedScalarsOnly) {
  Json chain = Json::array();
  for (int i = 0; i < 10; ++i) chain.push_back(Json{{"error_type", "E" + std::to_string(i)}, {"secret_field", 1}});
  chain[1] = "not a map";
  chain[0]["cause_chain"] = Json::array({Json{{"error_type", "nested"}}});
  const Json safe = obs::_safe_diagnostic_data(Json{{"unlisted", 1},
                                                    {"phase", Json::array({1})},
                                                    {"stage", std::string(500, 's')},
                                                    {"code", std::string(500, 'c')},
                                                    {"reason", "   "},
                                                    {"state", "Ready"},
                                                    {"status", "bad status"},
                                                    {"model_id", Json()},
                                                    {"ok", true},
                                                    {"duration_ms", 12},
                                                    {"cause_chain", chain}});
  EXPECT_FALSE(safe.contains("unlisted"));
  EXPECT_FALSE(safe.contains("phase"));
  EXPECT_FALSE(safe.contains("model_id"));
  EXPECT_FALSE(safe.contains("reason"));
  EXPECT_EQ(safe["stage"].get<std::string>().size(), 120u);
  EXPECT_EQ(safe["code"], "unexpected_error");
  EXPECT_EQ(safe["state"], "ready");
  EXPECT_EQ(safe["status"], "unexpected_error");
  EXPECT_EQ(safe["ok"], true);
  EXPECT_EQ(safe["duration_ms"], 12);
  ASSERT_EQ(safe["cause_chain"].size(), 7u);  // first 8, one of them not a map
  EXPECT_EQ(safe["cause_chain"][0], (Json{{"error_type", "E0"}}));
  EXPECT_EQ(obs::_safe_diagnostic_data(Json()), Json::object());
}

TEST_F(ObservabilityTablesTest, UrlWithoutPrivateParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@API.Example.COM:8443/v1/x?q=secret#frag", "https://api.example.com:8443/v1/x"},
      {"https://api.example.com:0/v1", "https://api.example.com/v1"},
      {"http://api.example.com:notaport/v1", ""},
      {"http://api.example.com:70000/v1", ""},
      {"ftp://files.example.com/x", ""},
      {"mailto:someone@example.com", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(obs::_url_without_private_parts(Json(in)), out) << in;
  EXPECT_EQ(obs::_url_without_private_parts(Json()), "");
}

TEST_F(ObservabilityTablesTest, BreadcrumbsAndFramesAreReduced) {
  Json crumbs = Json::array();
  crumbs.push_back(Json{{"category", "http"}, {"message", "GET /private"}});
  for (int i = 0; i < 70; ++i)
    crumbs.push_back(Json{{"category", "parlovance.audio"},
                          {"message", "free text " + std::to_string(i)},
                          {"data", {{"ok", true}, {"text", "hello"}}}});
  Json event = {{"breadcrumbs", crumbs}};
  obs::_sanitize_breadcrumbs(event);
  const Json& values = event["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 50u);
  EXPECT_EQ(values[0]["message"], "diagnostic_event");
  EXPECT_EQ(values[0]["level"], "info");
  EXPECT_EQ(values[0]["data"], (Json{{"ok", true}}));
  EXPECT_TRUE(values[0]["timestamp"].is_null());
  Json empty = Json::object();
  obs::_sanitize_breadcrumbs(empty);
  EXPECT_EQ(empty["breadcrumbs"], (Json{{"values", Json::array()}}));

  Json with_stacks = {
      {"exception",
       {{"values", Json::array({Json{{"type", "E"},
                                     {"stacktrace",
                                      {{"frames", Json::array({Json{{"filename", "C:\\Users\\me\\app\\engine.py"},
                                                                    {"abs_path", "C:\\Users\\me\\app\\engine.py"},
                                                                    {"vars", {{"secret", 1}}},
                                                                    {"context_line", "x = secret"},
                                                                    {"function", "run"}},
                                                               Json{{"filename", "dir\\"}}})}}}}})}}},
      {"threads",
       {{"values",
         Json::array({Json{{"stacktrace", {{"frames", Json::array({Json{{"filename", "/home/me/a.cpp"}}})}}}}})}}}};
  obs::_sanitize_stacktraces(with_stacks, "the_code");
  const Json& value = with_stacks["exception"]["values"][0];
  EXPECT_EQ(value["value"], "the_code");
  EXPECT_EQ(value["stacktrace"]["frames"][0], (Json{{"filename", "engine.py"}, {"function", "run"}}));
  EXPECT_EQ(value["stacktrace"]["frames"][1]["filename"], "dir\\");
  EXPECT_EQ(with_stacks["threads"]["values"][0]["stacktrace"]["frames"][0]["filename"], "a.cpp");
  EXPECT_FALSE(with_stacks["threads"]["values"][0].contains("value"));
}

TEST_F(ObservabilityTablesTest, SamplerAndTransactionFilter) {
  auto ctx = [](const Json& name, const Json& parent = Json()) {
    Json c = {{"transaction_context", {{"name", name}}}};
    if (!parent.is_null()) c["parent_sampled"] = parent;
    return c;
  };
  const std::pair<Json, double> cases[] = {
      {Json(), 0.001},
      {Json::object(), 0.001},
      {ctx("desktop.byok_transcription", false), 0.0},
      {ctx("desktop.history_list", true), 0.001},
      {ctx("desktop.cloud_transcription"), 0.01},
      {ctx("DESKTOP.CLOUD_QUOTA"), 0.005},
      {ctx("desktop.update_install"), 0.05},
      {ctx("desktop.policy_update_request"), 0.05},
      {ctx("desktop.byok_key_verify"), 0.05},
  };
  for (const auto& [c, rate] : cases) EXPECT_DOUBLE_EQ(obs::_traces_sampler(c), rate) << c.dump();

  EXPECT_TRUE(obs::_before_send_transaction(Json::array()).is_null());
  EXPECT_TRUE(obs::_before_send_transaction(Json("text")).is_null());
  Json tx = {
      {"user", {{"id", 1}}},
      {"extra", {{"a", 1}}},
      {"contexts", {{"device", {{"x", 1}}}, {"trace", {{"op", "x"}}}, {"parlovance", "not a map"}}},
      {"request", {{"method", "POSTPOSTPOSTPOSTPOST"}, {"url", "https://u:p@h.example/x?q#f"}, {"headers", {}}}},
      {"spans",
       Json::array({Json{{"op", "subprocess.communicate"}, {"description", "ffmpeg -i /home/me/secret.wav"}},
                    Json{{"op", "http.client"},
                         {"description", "get https://u@api.example/v1?key=1#x"},
                         {"data", {{"http.status_code", 200}, {"url", "https://x?y"}, {"http.method", Json::array()}}}},
                    Json{{"description", "desktop.cloud_transcription"}}, 7})}};
  const Json out = obs::_before_send_transaction(tx);
  EXPECT_FALSE(out.contains("user"));
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_EQ(out["contexts"], (Json{{"trace", {{"op", "x"}}}, {"parlovance", "not a map"}}));
  EXPECT_EQ(out["request"], (Json{{"method", "POSTPOSTPOSTPOST"}, {"url", "https://h.example/x"}}));
  EXPECT_EQ(out["spans"][0]["description"], "subprocess.communicate");
  EXPECT_EQ(out["spans"][1]["description"], "GET https://api.example/v1");
  EXPECT_EQ(out["spans"][1]["data"], (Json{{"http.status_code", 200}}));
  EXPECT_EQ(out["spans"][2]["description"], "desktop.cloud_transcription");
  EXPECT_EQ(out["spans"][3], 7);
}

}  // namespace
