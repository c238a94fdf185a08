#pragma once
// The transcription broker on loopback HTTPS: POST "/transcribe", GET
// "/quota", and the language-model steps POST "/assistant" (rewrite by an
// instruction) and POST "/meeting" (summary, facts, charts), with scripted
// replies per route (HttpsTestServer::script).
#include "core/config/runtime_settings.h"
#include "fakes/https_test_server.h"

namespace pv::fakes {

class FakeBroker : public HttpsTestServer {
 public:
  static constexpr const char* TRANSCRIBE = "/transcribe";
  static constexpr const char* QUOTA = "/quota";
  static constexpr const char* ASSISTANT = "/assistant";
  static constexpr const char* MEETING = "/meeting";

  // The broker's endpoint record, as the runtime settings build it.
  runtime_settings::BrokerSettings settings() const;

  // Quota reply headers ("x-parlovance-quota-...").
  static Headers quota_headers(long long limit_seconds, long long used_seconds, long long remaining_seconds);
  // 200 with {"text": text} and the quota headers.
  static ScriptedReply transcription(const std::string& text, Headers headers = quota_headers(3600, 600, 3000));
  // 200 from "/assistant": {"provider", "model", "text"} with the quota
  // headers; the provider and model the broker names by default.
  static ScriptedReply assistant(const std::string& text, const std::string& provider = "tolvex",
                                 const std::string& model = "gemma-4-26b-a4b",
                                 Headers headers = quota_headers(3600, 600, 3000));
  // 200 from "/meeting": {"provider", "model", "result"} with the quota headers.
  static ScriptedReply meeting(const std::string& result_json, Headers headers = quota_headers(3600, 600, 3000));
  // An error reply with {"code": code, "error": message}.
  static ScriptedReply error(int status, const std::string& code, const std::string& message);
};

}  // namespace pv::fakes
