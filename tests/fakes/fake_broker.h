#pragma once
// The transcription broker on loopback HTTPS: POST "/transcribe", GET
// "/quota", with scripted replies per route (HttpsTestServer::script). More
// broker routes are scripted the same way.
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
  // An error reply with {"code": code, "error": message}.
  static ScriptedReply error(int status, const std::string& code, const std::string& message);
};

}  // namespace pv::fakes
