/*
 * Sends a policy request as a JSON POST and returns the parsed reply, turning transport, status
 * and parse failures into BackendError. get_signed_policy builds the body and narrows the result
 * to an object, while _post_json runs the exchange as a monitored operation on a session from the
 * pool. Key and address are trimmed at construction and not changed afterwards, so requests share
 * only the pool as changing state.
 */
#include "core/updates/signed_policy_client.h"

#include "core/common/json_writer.h"
#include "core/common/text_utils.h"
#include "core/crash/monitored_operation.h"

namespace pv {
namespace {

using namespace signed_policy_client;

// Big integers are named "number" outright, so the error text does not depend on how Json stores
// them.
std::string json_kind(const Json& value) {
  return json::is_big_integer(value) ? std::string("number") : std::string(value.type_name());
}

// The parser's message for a text that does not parse.
std::string parser_error_text(std::string_view text) {
  // Runs after try_parse_exact has refused the text, so the parse is repeated only for its
  // message. The fallback covers a text that this parser accepts all the same.
  try {
    json::parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "invalid JSON";
}

// The monitored operation each request runs as.
constexpr const char* REQUEST_OPERATION_NAME = "desktop.policy_update_request";
constexpr const char* REQUEST_OPERATION_KIND = "signed_policy_client";

}  // namespace

SignedPolicyClient::SignedPolicyClient(const runtime_settings::SignedPolicySettings& settings,
                                       RequestsProvider requests)
    : _public_key(text_utils::trimmed(settings.public_key)),
      _policy_url(text_utils::trimmed(settings.policy_url)),
      _http_sessions(std::move(requests)) {}

SignedPolicyClient::~SignedPolicyClient() { close(); }

void SignedPolicyClient::close() { _http_sessions.close(); }

Json SignedPolicyClient::get_signed_policy(const QString& kind, const Json& payload) {
  const std::string operation = "signed_policy." + kind.toStdString();
  // Checked before the monitored operation starts, so a missing address fails without one;
  // _post_json checks again for direct callers.
  _raise_if_url_missing(operation, _policy_url);
  Json body = Json::object();
  body["kind"] = text_utils::trimmed(kind).toStdString();
  // Fields are assigned by key, so a payload with its own "kind" replaces the one set above. Null
  // or any other non-object adds nothing.
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) body[it.key()] = it.value();
  const Json result = _post_json(_policy_url, body, operation);
  // _post_json lets arrays through as well, but a bundle has to be an object: a reply of [] passes
  // there and fails here.
  if (!result.is_object())
    throw BackendError(operation, "invalid_response_shape", {}, "backend", std::nullopt,
                       "Unexpected type: " + json_kind(result));
  return result;
}

Json SignedPolicyClient::_post_json(const QString& url, const Json& payload, std::string_view raw_operation,
                                    const HttpHeaders& headers) {
  // The monitoring sees the operation name only: never the address, the
  // client key or the request fields.
  const Json context{{"operation", std::string(raw_operation)}};
  return monitored_operation::run(REQUEST_OPERATION_NAME, REQUEST_OPERATION_KIND, context, [&]() -> Json {
    std::string operation = text_utils::trimmed(raw_operation);
    if (operation.empty()) operation = "post_json";
    _raise_if_url_missing(operation, url);
    // Taken outside the try block so that the pool's closed error reaches the caller as it is, not
    // reclassified.
    const std::shared_ptr<HttpSession> session = _http_sessions.client();

    HttpResponse response;
    try {
      HttpRequest request;
      request.method = "POST";
      request.url = text_utils::trimmed(url).toStdString();
      request.headers = _default_headers();
      // Appended, not merged: a header whose name matches a default is added beside it and does
      // not replace it.
      for (const auto& h : headers) request.headers.push_back(h);
      json_writer::Options o = json_writer::python_default();
      // NaN and infinity have no JSON form; with this off the dump fails here and no such body is
      // sent.
      o.allow_nan = false;
      request.body = json_writer::dump_bytes(payload, o);
      request.connect_timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
      request.read_timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
      request.max_body_bytes = REPLY_MAX_BYTES;
      response = session->send(request);
    } catch (...) {
      throw _classify_requests_exception(operation, std::current_exception());
    }

    const int status = response.status;
    if (status < 200 || status >= 300) {
      // The reason carries the status, and only 429 and 5xx are marked retryable: 503 gives
      // "http_503" with a retry allowed, 404 gives "http_404" without.
      throw BackendError(operation, "http_" + std::to_string(status), {}, "http", status,
                         _truncate_detail(response.text()), status == 429 || status >= 500);
    }
    const std::string_view text(response.body.constData(), static_cast<size_t>(response.body.size()));
    const auto parsed = json::try_parse_exact(text);
    if (!parsed) {
      const std::string error = parser_error_text(text);
      throw BackendError(operation, "invalid_json_response", {}, "http", status, _truncate_detail(error), false,
                         std::make_exception_ptr(Error("invalid_json", error)));
    }
    if (!parsed->is_object() && !parsed->is_array())
      throw BackendError(operation, "invalid_response_shape", {}, "http", status,
                         "Unexpected type: " + json_kind(*parsed));
    return *parsed;
  });
}

HttpHeaders SignedPolicyClient::_default_headers() const {
  HttpHeaders h = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // An empty key sends neither header. "abc" goes out both as apikey and as a bearer token,
  // "sb_abc" as apikey only.
  if (!_public_key.isEmpty()) {
    h.emplace_back("apikey", _public_key.toStdString());
    if (!_is_supabase_api_key(_public_key)) h.emplace_back("Authorization", "Bearer " + _public_key.toStdString());
  }
  return h;
}

bool SignedPolicyClient::_is_supabase_api_key(const QString& value) {
  return text_utils::trimmed(value).startsWith(QLatin1String(NEW_FORMAT_KEY_PREFIX));
}

std::string SignedPolicyClient::_truncate_detail(std::string_view value, size_t limit) {
  const QString text = text_utils::trimmed(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
  // Counted in code points, not UTF-16 units, so a cut cannot split a surrogate pair. With limit
  // 280, a text of 300 keeps 277 and gains "...", which makes 280 at most; a limit below 3 keeps
  // nothing and still returns the three dots.
  const auto ucs4 = text.toUcs4();
  if (static_cast<size_t>(ucs4.size()) <= limit) return text.toStdString();
  const size_t keep = limit >= 3 ? limit - 3 : 0;
  QString head = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), static_cast<qsizetype>(keep));
  qsizetype end = head.size();
  while (end > 0 && text_utils::is_trim_space(head.at(end - 1).unicode())) --end;
  return head.left(end).toStdString() + "...";
}

BackendError SignedPolicyClient::_classify_requests_exception(std::string_view operation, std::exception_ptr error) {
  // Rethrowing brings back the concrete type, so the handlers do the sorting and their order
  // matters, specific types first. The result is returned, not thrown; _post_json throws it.
  try {
    std::rethrow_exception(error);
  } catch (const BackendError& e) {
    return e;
  } catch (const HttpTransportError& e) {
    // The service answered, with more than any policy: not a network fault.
    if (e.kind() == HttpTransportError::Kind::ResponseTooLarge)
      return BackendError(operation, "response_too_large", {}, "http", std::nullopt, _truncate_detail(e.what()), false,
                          error);
    // A kind other than a time-out or a failed connection becomes "network_error"; all three
    // reasons are retryable.
    const char* reason = e.kind() == HttpTransportError::Kind::Timeout            ? "network_timeout"
                         : e.kind() == HttpTransportError::Kind::ConnectionFailed ? "network_unreachable"
                                                                                  : "network_error";
    return BackendError(operation, reason, {}, "http", std::nullopt, _truncate_detail(e.what()), true, error);
  } catch (const Error& e) {
    // The body could not be written as JSON.
    if (e.code() == "invalid_json")
      return BackendError(operation, "network_error", {}, "http", std::nullopt, _truncate_detail(e.what()), true,
                          error);
    return BackendError(operation, "unexpected_error", {}, "http", std::nullopt, _truncate_detail(e.what()), false,
                        error);
  } catch (const std::exception& e) {
    return BackendError(operation, "unexpected_error", {}, "http", std::nullopt, _truncate_detail(e.what()), false,
                        error);
  } catch (...) {
    return BackendError(operation, "unexpected_error", {}, "http", std::nullopt, "", false, error);
  }
}

void SignedPolicyClient::_raise_if_url_missing(std::string_view operation, const QString& url) {
  if (text_utils::trimmed(url).isEmpty())
    throw BackendError(operation, "backend_url_missing", {}, "config", std::nullopt, "Backend URL is not configured");
}

std::unique_ptr<SignedPolicyClient> create_signed_policy_client(const runtime_settings::SignedPolicySettings& settings,
                                                                RequestsProvider requests) {
  return std::make_unique<SignedPolicyClient>(settings, std::move(requests));
}

}  // namespace pv
