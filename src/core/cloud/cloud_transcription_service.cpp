#include "core/cloud/cloud_transcription_service.h"

#include <QUuid>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/common/json_writer.h"
#include "core/common/text_utils.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/url_safety.h"

namespace pv {
namespace {

using namespace cloud_transcription_service;

constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
constexpr std::chrono::seconds QUOTA_READ_TIMEOUT{20};

// Python's str() of a JSON value, the way reply members are read as text.
std::string python_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json_writer::python_float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return json_writer::dump(v);
}

// Present and not empty (null, false, 0, "" and empty containers are empty).
bool is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  return true;
}

Json member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Integer reading of a quota value: a decimal text (sign and surrounding
// white space allowed), a number truncated toward zero, a boolean as 1 or 0.
std::optional<long long> to_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)) return LLONG_MAX;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (std::abs(d) >= 9.2e18) return d > 0 ? LLONG_MAX : LLONG_MIN;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = text_utils::trimmed(v.get<std::string>());
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    long long out = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

Json header_value(const HttpResponse& response, const char* name) {
  const auto h = response.header(name);
  return (h && !h->empty()) ? Json(*h) : Json(nullptr);
}

// Header first, then the fallback; an unreadable value counts as 0; never
// below 0.
long long quota_int(const HttpResponse& response, const char* header, const Json& fallback) {
  const Json h = header_value(response, header);
  std::optional<long long> v = to_integer(h.is_null() ? fallback : h);
  if (!v) v = to_integer(fallback);
  return std::max<long long>(0, v.value_or(0));
}

std::string string_field(const Json& first, const Json& second, const char* otherwise) {
  if (is_set(first)) return python_str(first);
  if (is_set(second)) return python_str(second);
  return otherwise;
}

std::string lower_trimmed(const Json& v) {
  return is_set(v) ? QString::fromStdString(text_utils::trimmed(python_str(v))).toLower().toStdString() : "";
}

long long whole_seconds(double timeout) {
  const double t = (timeout == 0.0 || !std::isfinite(timeout)) ? DEFAULT_REQUEST_TIMEOUT_SECONDS : timeout;
  return std::max<long long>(30, static_cast<long long>(std::trunc(t)));
}

}  // namespace

CloudTranscriptionService::CloudTranscriptionService(CloudAccount& auth_manager,
                                                     const runtime_settings::BrokerSettings& settings,
                                                     RequestsProvider requests)
    : _auth_manager(auth_manager),
      _transcription_url(settings.transcription_url),
      _quota_url(settings.quota_url),
      _http_sessions(std::move(requests)) {}

CloudTranscriptionService::~CloudTranscriptionService() { close(); }

void CloudTranscriptionService::close() { _http_sessions.close(); }

std::pair<HttpResponse, Json> CloudTranscriptionService::_request(const std::string& method, const QString& url,
                                                                  const QString& account_key, HttpHeaders headers,
                                                                  const QByteArray& body,
                                                                  std::chrono::seconds connect_timeout,
                                                                  std::chrono::seconds read_timeout,
                                                                  std::function<bool()> is_cancelled) {
  const std::shared_ptr<HttpSession> session = _http_sessions.client();
  HttpRequest request;
  request.method = method;
  request.url = url.toStdString();
  request.body = body;
  request.connect_timeout = connect_timeout;
  request.read_timeout = read_timeout;
  request.is_cancelled = std::move(is_cancelled);
  HttpResponse response = _send_authorised(
      *session, _auth_manager, account_key, std::move(request),
      [&](const std::string& token) {
        HttpHeaders with_token = headers;
        with_token.emplace_back("Authorization", "Bearer " + token);
        return with_token;
      },
      [](std::string_view code, const QString& detail) { throw CloudTranscriptionError(code, 0, detail); });

  if (response.status != 200) {
    CloudTranscriptionError error = _response_error(response, _auth_manager.account_key_hash(account_key));
    _mark_quota_if_exceeded(_auth_manager, error);
    throw error;
  }
  auto parsed = json::try_parse(std::string_view(response.body.constData(), static_cast<size_t>(response.body.size())));
  if (!parsed || !parsed->is_object()) throw CloudTranscriptionError("invalid_broker_response");
  return {std::move(response), std::move(*parsed)};
}

CloudTranscriptionError CloudTranscriptionService::_response_error(const HttpResponse& response,
                                                                   const QString& account_key_hash) {
  std::string code = "cloud_transcription_failed";
  QString detail;
  const int status = response.status;
  const auto parsed =
      json::try_parse(std::string_view(response.body.constData(), static_cast<size_t>(response.body.size())));
  if (parsed && parsed->is_object()) {
    if (const Json c = member(*parsed, "code"); is_set(c)) code = python_str(c);
    if (const Json e = member(*parsed, "error"); is_set(e)) detail = QString::fromStdString(python_str(e));
  } else if (!parsed) {
    detail = QString::fromUtf8(response.body);
  }
  if (code == "cloud_transcription_failed") {
    if (status == 429) {
      code = "rate_limited";
    } else if (status >= 500) {
      code = "service_unavailable";
    }
  }
  CloudTranscriptionError error(code, status, detail);
  error.set_quota_snapshot(_quota_from_response(response, Json(), account_key_hash));
  return error;
}

Json CloudTranscriptionService::_quota_from_response(const HttpResponse& response, const Json& payload,
                                                     const QString& account_key_hash) {
  const Json body = (payload.is_object() && !payload.empty()) ? payload : Json::object();
  auto body_value = [&](const char* key, const Json& otherwise) {
    const auto it = body.find(key);
    return it == body.end() ? otherwise : *it;
  };
  const long long limit_seconds =
      quota_int(response, "x-parlovance-quota-limit-seconds", body_value("limit_seconds", 0));
  const long long seconds_used = quota_int(response, "x-parlovance-quota-used-seconds", body_value("seconds_used", 0));
  const long long seconds_remaining =
      quota_int(response, "x-parlovance-quota-remaining-seconds",
                body_value("seconds_remaining", std::max<long long>(0, limit_seconds - seconds_used)));
  const long long quota_micro_usd =
      quota_int(response, "x-parlovance-quota-limit-micro-usd", body_value("quota_micro_usd", 0));
  const long long used_micro_usd =
      quota_int(response, "x-parlovance-quota-used-micro-usd", body_value("used_micro_usd", 0));
  const long long remaining_micro_usd =
      quota_int(response, "x-parlovance-quota-remaining-micro-usd",
                body_value("remaining_micro_usd", std::max<long long>(0, quota_micro_usd - used_micro_usd)));

  Json snapshot = Json::object();
  snapshot["_account_key_hash"] = account_key_hash.toStdString();
  snapshot["available"] = seconds_remaining > 0;
  snapshot["seconds_used"] = seconds_used;
  snapshot["seconds_remaining"] = seconds_remaining;
  snapshot["limit_seconds"] = limit_seconds;
  snapshot["quota_micro_usd"] = quota_micro_usd;
  snapshot["used_micro_usd"] = used_micro_usd;
  snapshot["remaining_micro_usd"] = remaining_micro_usd;
  snapshot["period"] =
      string_field(member(body, "usage_date"), header_value(response, "x-parlovance-quota-period"), "");
  snapshot["quota_type"] = string_field(member(body, "quota_type"), nullptr, "monthly");
  snapshot["resets_at"] =
      string_field(member(body, "resets_at"), header_value(response, "x-parlovance-quota-resets-at"), "");
  snapshot["reason"] = string_field(member(body, "reason"), nullptr, "ok");
  return snapshot;
}

Json CloudTranscriptionService::transcribe_wav(const CloudTranscriptionRequest& request) {
  return monitored_operation::run(
      "desktop.cloud_transcription", "parlovance.cloud",
      Json{{"response_format", request.response_format.toStdString()}}, [&]() -> Json {
        const QString account_key = text_utils::trimmed(_auth_manager.current_account_key());
        const QString digest = _auth_manager.account_key_hash(account_key);

        const std::string response_format =
            text_utils::trimmed(request.response_format).toLower() == QLatin1String("verbose_json") ? "verbose_json"
                                                                                                    : "json";
        QString language =
            text_utils::trimmed(request.language.isEmpty() ? QStringLiteral("auto") : request.language).toLower();
        if (language.isEmpty()) language = QStringLiteral("auto");
        const QString target = text_utils::trimmed(request.target_language).toLower();

        const long long timeout = whole_seconds(request.timeout);
        const QByteArray payload =
            !request.ogg_opus_path.isEmpty()
                ? read_ogg_opus_payload(request.ogg_opus_path)
                : encode_wav_as_ogg_opus(request.wav_bytes, request.wav_path, static_cast<double>(timeout));

        const std::string request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
        HttpHeaders headers = {
            {"Accept", "application/json"},
            {"Content-Type", "audio/ogg"},
            {"X-Parlovance-Request-Id", request_id},
            {"X-Parlovance-Language", language.toStdString()},
            {"X-Parlovance-Response-Format", response_format},
        };
        if (!target.isEmpty()) headers.emplace_back("X-Parlovance-Translation-Target", target.toStdString());

        diag_trace::trace_event("cloud_transcription", "request_started",
                                Json{{"request_id", request_id},
                                     {"audio_bytes", payload.size()},
                                     {"content_type", "audio/ogg"},
                                     {"response_format", response_format},
                                     {"language", language.toStdString()},
                                     {"target_language", target.toStdString()}});

        auto [response, reply] = _request("post", _transcription_url, account_key, std::move(headers), payload,
                                          CONNECT_TIMEOUT, std::chrono::seconds(timeout), request.is_cancelled);

        const Json text = member(reply, "text");
        if (!text.is_string()) throw CloudTranscriptionError("invalid_broker_response");
        if (!target.isEmpty() && member(reply, "translated_to_target") == Json(true)) {
          const bool language_ok = lower_trimmed(member(reply, "translation_target_language")) == target.toStdString();
          const bool original_ok = member(reply, "original_text").is_string();
          const Json model = member(reply, "translation_model");
          const bool model_ok =
              (is_set(model) ? text_utils::trimmed(python_str(model)) : std::string()) == CLOUD_LLM_MODEL;
          if (!language_ok || !original_ok || !model_ok)
            throw CloudTranscriptionError("invalid_broker_translation_response");
        }

        const Json quota = _quota_from_response(response, Json(), digest);
        reply["_quota"] = quota;
        diag_trace::trace_event("cloud_transcription", "request_completed",
                                Json{{"request_id", request_id},
                                     {"text_length", QString::fromStdString(text.get<std::string>()).toUcs4().size()},
                                     {"remaining_seconds", quota["seconds_remaining"]}});
        return reply;
      });
}

Json CloudTranscriptionService::quota() {
  return monitored_operation::run("desktop.cloud_quota", "parlovance.cloud", Json::object(), [&]() -> Json {
    const QString account_key = text_utils::trimmed(_auth_manager.current_account_key());
    auto [response, payload] = _request("get", _quota_url, account_key, {{"Accept", "application/json"}}, {},
                                        CONNECT_TIMEOUT, QUOTA_READ_TIMEOUT);
    return _quota_from_response(response, payload, _auth_manager.account_key_hash(account_key));
  });
}

namespace cloud_transcription_service {

HttpResponse _send_authorised(HttpSession& session, CloudAccount& account, const QString& account_key,
                              HttpRequest request,
                              const std::function<HttpHeaders(const std::string& token)>& headers_for,
                              const RaiseBrokerFailure& raise) {
  auto raise_and_stop = [&](std::string_view code, const QString& detail) {
    raise(code, detail);
    throw std::logic_error("a broker failure was not raised");
  };
  if (url_safety::normalize_https_url(QString::fromStdString(request.url)).isEmpty())
    raise_and_stop("broker_url_insecure", QStringLiteral("Broker address must be https"));

  request.max_body_bytes = MAX_BROKER_REPLY_BYTES;
  HttpResponse response;
  for (const bool force_refresh : {false, true}) {
    const QString token = account.cloud_transcription_access_token(force_refresh, account_key);
    request.headers = headers_for(token.toStdString());
    try {
      response = session.send(request);
    } catch (const HttpTransportError& e) {
      if (e.kind() == HttpTransportError::Kind::Timeout) raise_and_stop("network_timeout", {});
      if (e.kind() == HttpTransportError::Kind::ResponseTooLarge) raise_and_stop("invalid_broker_response", {});
      raise_and_stop("network_unavailable", QString::fromStdString(e.what()));
    }
    if (response.status != 401) break;
  }
  return response;
}

void _mark_quota_if_exceeded(CloudAccount& account, const BrokerError& error) {
  if (error.code() == "quota_exceeded")
    account.mark_cloud_transcription_quota_exhausted(error.quota_snapshot().value_or(Json::object()));
}

}  // namespace cloud_transcription_service
}  // namespace pv
