#pragma once
// The broker's language-model steps: "/assistant" rewrites a text by a
// dictation-mode instruction, "/meeting" runs one step of meeting processing.
// Same broker, token, error replies and quota headers as the transcription
// client, whose exchange and readers this client shares.
#include <QString>
#include <array>
#include <string>

#include "core/cloud/cloud_account.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"

namespace pv {

// The default code is "assistant_cloud_failed".
class AssistantCloudError : public BrokerError {
 public:
  explicit AssistantCloudError(std::string_view code, int status_code = 0, const QString& detail = {},
                               std::exception_ptr cause = nullptr,
                               std::source_location where = std::source_location::current());
  std::string class_name() const override { return "AssistantCloudError"; }
};

namespace assistant_cloud_service {

inline constexpr int CLOUD_ASSISTANT_MAX_INPUT_CHARS = 50000;
inline constexpr int CLOUD_ASSISTANT_MAX_INPUT_BYTES = 150000;
inline constexpr int CLOUD_ASSISTANT_MAX_OUTPUT_CHARS = 50000;
inline constexpr int DEFAULT_ASSISTANT_TIMEOUT_SECONDS = 300;
inline constexpr std::array<const char*, 4> MEETING_TASKS = {"summary", "summary_detailed", "facts", "charts"};
inline constexpr int MEETING_STEP_TIMEOUT_SECONDS = 600;

}  // namespace assistant_cloud_service

// Shared by every caller and lock-free: each thread uses its own HTTP session.
class AssistantCloudService {
 public:
  // Addresses are read once; nothing is sent.
  explicit AssistantCloudService(
      CloudAccount& auth_manager,
      const runtime_settings::BrokerSettings& settings = runtime_settings::get_transcription_broker_settings(),
      RequestsProvider requests = http_sessions::default_requests_provider());
  ~AssistantCloudService();
  AssistantCloudService(const AssistantCloudService&) = delete;
  AssistantCloudService& operator=(const AssistantCloudService&) = delete;

  // The broker's reply with "text" the accepted rewrite and "_quota" its
  // quota snapshot. timeout: read time-out in seconds, 0 for the default,
  // at least 30.
  Json transform(const Json& prompt, const Json& selected_text,
                 double timeout = assistant_cloud_service::DEFAULT_ASSISTANT_TIMEOUT_SECONDS);
  // The reply's "result" object. task must be one of MEETING_TASKS exactly;
  // text is sent as given.
  Json run_meeting_step(const QString& task, const QString& text);
  // Closes every thread's session; later calls fail with the pool's error.
  void close();

  const QString& assistant_url() const { return _assistant_url; }
  const QString& meeting_url() const { return _meeting_url; }

  struct Posted {
    Json reply;
    Json quota;
    std::string request_id;
  };
  // One accepted exchange: status 200 and a JSON object naming the broker's
  // provider and model. trace_fields go into the "request_started" event.
  Posted _post(const QString& url, const Json& body, int timeout_seconds, const char* trace, const Json& trace_fields);
  // The broker's error reply as this client's error.
  static AssistantCloudError _response_error(const HttpResponse& response, const QString& account_key_hash = {});

 private:
  Json _transform(const Json& prompt, const Json& selected_text, double timeout);

  CloudAccount& _auth_manager;
  const QString _assistant_url;
  const QString _meeting_url;
  ThreadLocalRequestsSessionPool _http_sessions;
};

}  // namespace pv
