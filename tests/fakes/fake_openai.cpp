#include "fakes/fake_openai.h"

namespace pv::fakes {
namespace {

bool has_part(const RecordedRequest& r, const std::string& name) { return !r.form_values(name).empty(); }

std::string validation_failure(const std::string& path, const RecordedRequest& r) {
  if (path == FakeOpenAI::TRANSCRIPTIONS) {
    if (!has_part(r, "model") || !has_part(r, "file")) return "model and file are required";
    return {};
  }
  if (path == FakeOpenAI::RESPONSES) {
    const auto body = json::try_parse(r.body);
    if (!body || !body->is_object() || !body->contains("model") || !body->contains("input"))
      return "model and input are required";
  }
  return {};
}

}  // namespace

FakeOpenAI::FakeOpenAI() {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", MODELS}, {"POST", TRANSCRIPTIONS}, {"POST", RESPONSES}}) {
    const std::string p = path;
    route(method, p, [this, p](const RecordedRequest& request) { return answer(p, request); });
  }
}

void FakeOpenAI::queue(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(_queue_lock);
  for (auto& reply : replies) _queues[path].push_back(std::move(reply));
}

ScriptedReply FakeOpenAI::answer(const std::string& path, const RecordedRequest& request) {
  ScriptedReply reply;
  int id = 0;
  {
    std::lock_guard lock(_queue_lock);
    id = ++_served;
    auto& queued = _queues[path];
    if (request.header("Authorization") != std::string("Bearer ") + ACCEPTED_KEY) {
      reply = invalid_key();
    } else if (const std::string failure = validation_failure(path, request); !failure.empty()) {
      reply = api_error(400, "invalid_request_error", "");
    } else if (!queued.empty()) {
      reply = std::move(queued.front());
      queued.pop_front();
    } else if (path == MODELS) {
      reply = model_list();
    } else if (path == TRANSCRIPTIONS) {
      reply = transcription(Json{{"text", "hello"}});
    } else {
      reply = completed_text({"ok"});
    }
  }
  reply.headers.emplace_back("x-request-id", "req_" + std::to_string(id));
  return reply;
}

ScriptedReply FakeOpenAI::model_list() {
  return ScriptedReply::json(200, Json{{"object", "list"}, {"data", Json::array({Json{{"id", "whisper-1"}}})}}.dump());
}

ScriptedReply FakeOpenAI::transcription(const Json& body) { return ScriptedReply::json(200, body.dump()); }

ScriptedReply FakeOpenAI::completed_text(const std::vector<std::string>& pieces) {
  Json content = Json::array();
  for (const auto& piece : pieces) content.push_back(Json{{"type", "output_text"}, {"text", piece}});
  const Json body = {{"id", "resp_1"},
                     {"status", "completed"},
                     {"output", Json::array({Json{{"type", "message"}, {"role", "assistant"}, {"content", content}}})}};
  return ScriptedReply::json(200, body.dump());
}

ScriptedReply FakeOpenAI::api_error(int status, const std::string& type, const std::string& code) {
  const Json body = {
      {"error",
       {{"message", "scripted failure"}, {"type", type}, {"code", code.empty() ? Json(nullptr) : Json(code)}}}};
  return ScriptedReply::json(status, body.dump());
}

}  // namespace pv::fakes
