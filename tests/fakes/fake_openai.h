#pragma once
// The OpenAI API (version 1) on loopback HTTPS, as the own-key service uses
// it: GET "/v1/models", POST "/v1/audio/transcriptions" (multipart form) and
// POST "/v1/responses" (JSON). Requests without the accepted bearer key get
// 401; malformed requests get 400. Otherwise each route answers from its
// queue of scripted replies (consumed in order) and then with a plain
// success. Every reply carries an "x-request-id".
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "fakes/https_test_server.h"

namespace pv::fakes {

class FakeOpenAI : public HttpsTestServer {
 public:
  static constexpr const char* MODELS = "/v1/models";
  static constexpr const char* TRANSCRIPTIONS = "/v1/audio/transcriptions";
  static constexpr const char* RESPONSES = "/v1/responses";
  static constexpr const char* ACCEPTED_KEY = "sk-test-accepted";

  FakeOpenAI();

  // "https://127.0.0.1:<port>/v1"
  std::string api_base() const { return base_url() + "/v1"; }

  // Queues replies for one of the three paths, served after the key check.
  void queue(const std::string& path, std::vector<ScriptedReply> replies);

  // The plain successes.
  static ScriptedReply model_list();
  static ScriptedReply transcription(const Json& body);
  // A completed Responses reply whose message holds these output_text pieces.
  static ScriptedReply completed_text(const std::vector<std::string>& pieces);
  // {"error": {"message", "type", "code"}} with that status; an empty code
  // is sent as null.
  static ScriptedReply api_error(int status, const std::string& type, const std::string& code);
  static ScriptedReply invalid_key() { return api_error(401, "invalid_request_error", "invalid_api_key"); }
  static ScriptedReply rate_limited() { return api_error(429, "requests", "rate_limit_exceeded"); }
  static ScriptedReply insufficient_credits() { return api_error(429, "insufficient_quota", "insufficient_quota"); }
  static ScriptedReply server_error(int status = 503) { return api_error(status, "server_error", ""); }
  static ScriptedReply malformed() { return ScriptedReply::json(200, "{\"object\": \"list\", "); }

 private:
  ScriptedReply answer(const std::string& path, const RecordedRequest& request);

  std::mutex _queue_lock;  // guards _queues and _served
  std::map<std::string, std::deque<ScriptedReply>> _queues;
  int _served = 0;
};

}  // namespace pv::fakes
