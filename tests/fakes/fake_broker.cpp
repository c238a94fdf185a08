/*
 * Builds the broker's replies and runs the scripted meeting road on top of the HTTPS test server.
 * Both routes set up by serve_meetings() end in _answer(), which logs the request, then picks a
 * queued failure, or else the next reply served for the task or for audio. The road's lists,
 * failures and log share _road_lock, because requests are handled while the test reads or changes
 * them. Call serve_meetings() before fail_next(), since it clears queued failures.
 */
#include "fakes/fake_broker.h"

#include <QList>
#include <QString>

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
  // The nested braces make a JSON object of two keys. The result text is parsed before it goes in,
  // so the client receives it as nested JSON and not as a quoted string.
  Json body = {{"provider", "tolvex"}, {"model", "gemma-4-26b-a4b"}};
  body["result"] = json::parse(result_json);
  return ScriptedReply::json(200, body.dump(), std::move(headers));
}

ScriptedReply FakeBroker::error(int status, const std::string& code, const std::string& message) {
  return ScriptedReply::json(status, Json{{"code", code}, {"error", message}}.dump());
}

// ---------------------------------------------------------------- the meeting road

ScriptedReply FakeBroker::segment(const std::string& language, const Json& segments) {
  std::string text;
  // Joins the segments' texts with single spaces: "Bonjour" and "merci" give "Bonjour merci". No
  // space is added while the text is still empty, and a segment without "text" counts as an empty
  // one.
  for (const Json& s : segments) text += (text.empty() ? "" : " ") + s.value("text", std::string());
  return ScriptedReply::json(200, Json{{"text", text}, {"language", language}, {"segments", segments}}.dump(),
                             quota_headers(3600, 600, 3000));
}

ScriptedReply FakeBroker::rate_limited() { return error(429, "rate_limited", "Too many requests"); }
ScriptedReply FakeBroker::server_error(int status) { return error(status, "service_unavailable", "Try again later"); }
ScriptedReply FakeBroker::quota_exceeded() {
  ScriptedReply reply = error(429, "quota_exceeded", "Quota exceeded");
  // The status is the same 429 as in rate_limited(); the code and these headers, with 3600 of 3600
  // seconds used and 0 remaining, set the two apart.
  reply.headers = quota_headers(3600, 3600, 0);
  return reply;
}
ScriptedReply FakeBroker::provider_busy() { return error(503, "provider_busy", "The provider is busy"); }

ScriptedReply FakeBroker::stall() {
  ScriptedReply reply = meeting(R"({"title": "never"})");
  reply.stall_after = reply.body.size() / 2;
  return reply;
}

ScriptedReply FakeBroker::without_result() {
  return ScriptedReply::json(200, Json{{"provider", "tolvex"}, {"model", "gemma-4-26b-a4b"}}.dump(),
                             quota_headers(3600, 600, 3000));
}

ScriptedReply FakeBroker::facts_as_text() { return meeting(R"({"facts": "12 commandes"})"); }

// Expects the caller to hold _road_lock, since it advances next. The index is clamped to the last
// reply: two replies A and B are given out as A, B, B and so on. The reply is returned as a copy
// so that the last one can be repeated. An empty list answers 500.
ScriptedReply FakeBroker::Served::take() {
  if (replies.empty()) return ScriptedReply::json(500, R"({"error":"nothing served"})");
  const size_t i = std::min(next, replies.size() - 1);
  ++next;
  return replies[i];
}

void FakeBroker::serve_meetings(std::map<std::string, std::vector<ScriptedReply>> steps,
                                std::vector<ScriptedReply> segments) {
  {
    std::lock_guard guard(_road_lock);
    _steps.clear();
    // Each list starts at index 0, so serving the same steps again replays them from their first
    // reply.
    for (auto& [task, replies] : steps) _steps[task] = Served{std::move(replies), 0};
    _segments = Served{std::move(segments), 0};
    _failures.clear();
    _log.clear();
  }
  route("POST", MEETING, [this](const RecordedRequest& request) {
    const std::optional<Json> body = json::try_parse(request.body);
    // A body that is not a JSON object yields an empty task, which _answer() refuses with 400
    // unless a step is served under the empty name or a failure is queued.
    const std::string task = body && body->is_object() ? body->value("task", std::string()) : std::string();
    return _answer(MEETING, task, request);
  });
  route("POST", TRANSCRIBE,
        [this](const RecordedRequest& request) { return _answer(TRANSCRIBE, "transcribe", request); });
}

ScriptedReply FakeBroker::_answer(const std::string& path, const std::string& task, const RecordedRequest& request) {
  MeetingRequest logged{path, task, 0, 0};
  if (path == MEETING) {
    const std::optional<Json> body = json::try_parse(request.body);
    if (body && body->is_object() && (*body)["text"].is_string())
      logged.text_length = QString::fromStdString((*body)["text"].get<std::string>()).toUcs4().size();
  } else {
    logged.audio_bytes = request.body.size();
  }
  // The lock is held from logging to choosing the reply, so with concurrent requests the log order
  // matches the order in which replies are handed out.
  std::lock_guard guard(_road_lock);
  _log.push_back(logged);
  auto& failures = _failures[path];
  // A queued failure does not use up a served reply: after one queued 503 the first request gets
  // the 503 and a retry gets the reply that was due. Failures are queued by path and not by task,
  // so the next meeting request takes it whatever its step.
  if (!failures.empty()) {
    ScriptedReply reply = std::move(failures.front());
    failures.erase(failures.begin());
    return reply;
  }
  if (path == TRANSCRIBE) return _segments.take();
  const auto it = _steps.find(task);
  // A task nobody served is answered with 400, after it has been logged.
  if (it == _steps.end()) return error(400, "meeting_input_invalid", "unknown task " + task);
  return it->second.take();
}

void FakeBroker::fail_next(const std::string& path, std::vector<ScriptedReply> failures) {
  std::lock_guard guard(_road_lock);
  auto& queued = _failures[path];
  // New failures go behind those still waiting, so several calls add up.
  for (ScriptedReply& reply : failures) queued.push_back(std::move(reply));
}

std::vector<FakeBroker::MeetingRequest> FakeBroker::meeting_log() const {
  std::lock_guard guard(_road_lock);
  return _log;
}

std::vector<std::string> FakeBroker::tasks() const {
  std::vector<std::string> out;
  // meeting_log() takes the lock and returns a copy. Locking here as well would deadlock, as
  // std::mutex is not recursive.
  for (const MeetingRequest& r : meeting_log())
    if (r.path == MEETING) out.push_back(r.task);
  return out;
}

// The handlers read the road's members.
FakeBroker::~FakeBroker() { stop(); }

}  // namespace pv::fakes
