#pragma once
// The transcription broker on loopback HTTPS: POST "/transcribe", GET
// "/quota", and the language-model steps POST "/assistant" (rewrite by an
// instruction) and POST "/meeting" (summary, facts, charts), with scripted
// replies per route (HttpsTestServer::script).
#include <map>

#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "fakes/https_test_server.h"

namespace pv::fakes {

class FakeBroker : public HttpsTestServer {
 public:
  // One request of the meeting road, as serve_meetings() logs it.
  struct MeetingRequest {
    std::string path;
    std::string task;        // the "/meeting" step, "transcribe" for "/transcribe"
    size_t text_length = 0;  // code points of the step's text; 0 for audio
    size_t audio_bytes = 0;  // the uploaded audio of "/transcribe"
  };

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

  // The meeting road's replies. A recognised segment in the verbose form
  // ({"text", "language", "segments"}).
  static ScriptedReply segment(const std::string& language, const Json& segments);
  // 429 "rate_limited", a 5xx "service_unavailable", 429 "quota_exceeded",
  // 503 "provider_busy".
  static ScriptedReply rate_limited();
  static ScriptedReply server_error(int status = 503);
  static ScriptedReply quota_exceeded();
  static ScriptedReply provider_busy();
  // Headers and half the body, then nothing until the server stops.
  static ScriptedReply stall();
  // A 200 "/meeting" reply without "result".
  static ScriptedReply without_result();
  // A facts step whose "facts" is a text instead of a list.
  static ScriptedReply facts_as_text();

  // Serves the meeting road: "/meeting" answers each task ("summary",
  // "summary_detailed", "facts", "charts") from its own list and
  // "/transcribe" from `segments`, each list consumed in order with the last
  // repeating. Failures queued by fail_next() come first. Every request is
  // logged. A new call starts afresh: no queued failure, an empty log.
  void serve_meetings(std::map<std::string, std::vector<ScriptedReply>> steps, std::vector<ScriptedReply> segments);
  // Replies answered before the served ones on path (MEETING or TRANSCRIBE),
  // one per request, in order.
  void fail_next(const std::string& path, std::vector<ScriptedReply> failures);
  std::vector<MeetingRequest> meeting_log() const;
  // The logged "/meeting" tasks in order.
  std::vector<std::string> tasks() const;

  ~FakeBroker() override;

 private:
  struct Served {
    std::vector<ScriptedReply> replies;
    size_t next = 0;
    ScriptedReply take();
  };
  ScriptedReply _answer(const std::string& path, const std::string& task, const RecordedRequest& request);

  mutable std::mutex _road_lock;
  std::map<std::string, Served> _steps;
  Served _segments;
  std::map<std::string, std::vector<ScriptedReply>> _failures;
  std::vector<MeetingRequest> _log;
};

}  // namespace pv::fakes
