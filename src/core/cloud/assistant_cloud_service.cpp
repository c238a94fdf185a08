#include "core/cloud/assistant_cloud_service.h"

#include <QUuid>
#include <algorithm>
#include <cmath>

#include "core/catalog/dictation_modes.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

using namespace assistant_cloud_service;
using cloud_transcription_service::CLOUD_LLM_MODEL;
using cloud_transcription_service::CLOUD_PROVIDER;

constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

QString stripped_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? QString() : text_utils::trimmed(loose_value::text_form(*it));
}

int whole_seconds(double timeout) {
  const double t = (timeout == 0.0 || !std::isfinite(timeout)) ? DEFAULT_ASSISTANT_TIMEOUT_SECONDS : timeout;
  return static_cast<int>(std::clamp<double>(std::trunc(t), 30, 86400));
}

long long remaining_seconds(const Json& quota) { return quota.value("seconds_remaining", 0LL); }

}  // namespace

AssistantCloudError::AssistantCloudError(std::string_view code, int status_code, const QString& detail,
                                         std::exception_ptr cause, std::source_location where)
    : BrokerError("assistant_cloud_failed", code, status_code, detail, std::move(cause), where) {}

AssistantCloudService::AssistantCloudService(CloudAccount& auth_manager,
                                             const runtime_settings::BrokerSettings& settings,
                                             RequestsProvider requests)
    : _auth_manager(auth_manager),
      _assistant_url(settings.assistant_url),
      _meeting_url(settings.meeting_url),
      _http_sessions(std::move(requests)) {}

AssistantCloudService::~AssistantCloudService() { close(); }

void AssistantCloudService::close() { _http_sessions.close(); }

AssistantCloudError AssistantCloudService::_response_error(const HttpResponse& response,
                                                           const QString& account_key_hash) {
  const CloudTranscriptionError read = CloudTranscriptionService::_response_error(response, account_key_hash);
  AssistantCloudError error(read.code() == "cloud_transcription_failed" ? "assistant_cloud_failed" : read.code(),
                            read.status_code(), read.detail());
  if (read.quota_snapshot()) error.set_quota_snapshot(*read.quota_snapshot());
  return error;
}

AssistantCloudService::Posted AssistantCloudService::_post(const QString& url, const Json& body, int timeout_seconds,
                                                           const char* trace, const Json& trace_fields) {
  const std::string request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  const QString account_key = text_utils::trimmed(_auth_manager.current_account_key());
  const QString account_key_hash = _auth_manager.account_key_hash(account_key);
  const std::shared_ptr<HttpSession> session = _http_sessions.client();

  Json started = Json{{"request_id", request_id}};
  for (const auto& [key, value] : trace_fields.items()) started[key] = value;
  diag_trace::trace_event(trace, "request_started", started);

  HttpRequest request;
  request.method = "POST";
  request.url = url.toStdString();
  request.body = json_writer::dump_bytes(body);
  request.connect_timeout = CONNECT_TIMEOUT;
  request.read_timeout = std::chrono::seconds(timeout_seconds);
  const HttpResponse response = cloud_transcription_service::_send_authorised(
      *session, _auth_manager, account_key, std::move(request),
      [&](const std::string& token) {
        return HttpHeaders{{"Authorization", "Bearer " + token},
                           {"Accept", "application/json"},
                           {"Content-Type", "application/json"},
                           {"X-Parlovance-Request-Id", request_id}};
      },
      [](std::string_view code, const QString& detail) {
        throw AssistantCloudError(code, 0, detail, std::current_exception());
      });

  if (response.status != 200) {
    const AssistantCloudError error = _response_error(response, account_key_hash);
    cloud_transcription_service::_mark_quota_if_exceeded(_auth_manager, error);
    throw error;
  }
  Json reply;
  try {
    reply = json::parse(response.body);
  } catch (const std::exception&) {
    throw AssistantCloudError("invalid_broker_response", 0, {}, std::current_exception());
  }
  // A reply that does not name the broker's own provider and model did not
  // come from the service the user's quota pays for.
  if (!reply.is_object() || stripped_text(reply, "provider") != CLOUD_PROVIDER ||
      stripped_text(reply, "model") != CLOUD_LLM_MODEL)
    throw AssistantCloudError("invalid_broker_response");
  Json quota = CloudTranscriptionService::_quota_from_response(response, Json(), account_key_hash);
  return Posted{std::move(reply), std::move(quota), request_id};
}

Json AssistantCloudService::transform(const Json& prompt, const Json& selected_text, double timeout) {
  // The prompt and text are the user's words: only the time-out is context.
  return monitored_operation::run("desktop.cloud_assistant", "parlovance.assistant", Json{{"timeout", timeout}},
                                  [&] { return _transform(prompt, selected_text, timeout); });
}

Json AssistantCloudService::_transform(const Json& prompt, const Json& selected_text, double timeout) {
  QString clean_prompt;
  QString clean_text;
  try {
    std::tie(clean_prompt, clean_text) = dictation_modes::validate_dictation_mode_input(
        prompt, selected_text, CLOUD_ASSISTANT_MAX_INPUT_CHARS, CLOUD_ASSISTANT_MAX_INPUT_BYTES);
  } catch (const DictationModeError& e) {
    throw AssistantCloudError(e.code(), 0, {}, std::current_exception());
  }
  Json body = Json::object();
  body["prompt"] = clean_prompt;
  body["text"] = clean_text;
  Posted posted = _post(_assistant_url, body, whole_seconds(timeout), "cloud_assistant",
                        Json{{"prompt_length", text_utils::code_point_count(clean_prompt)},
                             {"selection_length", text_utils::code_point_count(clean_text)}});

  const QString result = stripped_text(posted.reply, "text");
  const qsizetype length = text_utils::code_point_count(result);
  if (length == 0 || length > CLOUD_ASSISTANT_MAX_OUTPUT_CHARS) throw AssistantCloudError("invalid_broker_response");
  posted.reply["text"] = result;
  posted.reply["_quota"] = posted.quota;
  diag_trace::trace_event("cloud_assistant", "request_completed",
                          Json{{"request_id", posted.request_id},
                               {"result_length", length},
                               {"remaining_seconds", remaining_seconds(posted.quota)}});
  return std::move(posted.reply);
}

Json AssistantCloudService::run_meeting_step(const QString& task, const QString& text) {
  const bool known =
      std::any_of(MEETING_TASKS.begin(), MEETING_TASKS.end(), [&](const char* t) { return task == QLatin1String(t); });
  if (!known || text_utils::trimmed(text).isEmpty()) throw AssistantCloudError("meeting_input_invalid");
  Json body = Json::object();
  body["task"] = task;
  body["text"] = text;
  Posted posted = _post(_meeting_url, body, MEETING_STEP_TIMEOUT_SECONDS, "cloud_meeting",
                        Json{{"task", task}, {"text_length", text_utils::code_point_count(text)}});
  const auto result = posted.reply.find("result");
  if (result == posted.reply.end() || !result->is_object()) throw AssistantCloudError("invalid_broker_response");
  diag_trace::trace_event(
      "cloud_meeting", "request_completed",
      Json{{"request_id", posted.request_id}, {"task", task}, {"remaining_seconds", remaining_seconds(posted.quota)}});
  return *result;
}

}  // namespace pv
