#include "fakes/fake_broker.h"

#include "core/common/json.h"

namespace pv::fakes {

runtime_settings::BrokerSettings FakeBroker::settings() const {
  runtime_settings::BrokerSettings s;
  s.base_url = QString::fromStdString(base_url());
  s.transcription_url = QString::fromStdString(url(TRANSCRIBE));
  s.assistant_url = QString::fromStdString(url(ASSISTANT));
  s.meeting_url = QString::fromStdString(url(MEETING));
  s.quota_url = QString::fromStdString(url(QUOTA));
  return s;
}

Headers FakeBroker::quota_headers(long long limit_seconds, long long used_seconds, long long remaining_seconds) {
  return {{"x-parlovance-quota-limit-seconds", std::to_string(limit_seconds)},
          {"x-parlovance-quota-used-seconds", std::to_string(used_seconds)},
          {"x-parlovance-quota-remaining-seconds", std::to_string(remaining_seconds)}};
}

ScriptedReply FakeBroker::transcription(const std::string& text, Headers headers) {
  return ScriptedReply::json(200, Json{{"text", text}}.dump(), std::move(headers));
}

ScriptedReply FakeBroker::assistant(const std::string& text, const std::string& provider, const std::string& model,
                                    Headers headers) {
  return ScriptedReply::json(200, Json{{"provider", provider}, {"model", model}, {"text", text}}.dump(),
                             std::move(headers));
}

ScriptedReply FakeBroker::meeting(const std::string& result_json, Headers headers) {
  Json body = {{"provider", "tolvex"}, {"model", "gemma-4-26b-a4b"}};
  body["result"] = json::parse(result_json);
  return ScriptedReply::json(200, body.dump(), std::move(headers));
}

ScriptedReply FakeBroker::error(int status, const std::string& code, const std::string& message) {
  return ScriptedReply::json(status, Json{{"code", code}, {"error", message}}.dump());
}

}  // namespace pv::fakes
