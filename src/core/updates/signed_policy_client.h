#pragma once
// The client of the signed-policy endpoint: POSTs a JSON request and returns
// the signed bundle as received (verification is the caller's). Every
// transport, HTTP and JSON failure becomes a BackendError with a reason, a
// source, a status, a retryable flag and a detail of at most 280 characters.
#include <QString>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/net/backend_errors.h"
#include "core/net/http_sessions.h"

namespace pv {

namespace signed_policy_client {
// Bounds connecting and each wait for response data, not the whole exchange.
inline constexpr int REQUEST_TIMEOUT_SECONDS = 15;
inline constexpr size_t DETAIL_LIMIT = 280;
// Far above any signed bundle, which the protected state must hold: a longer
// reply fails as "response_too_large".
inline constexpr qsizetype REPLY_MAX_BYTES = 1 << 20;
// The hosted backend's newer API keys begin with this tag; such a key goes
// in "apikey" only, never as a bearer token.
inline constexpr const char* NEW_FORMAT_KEY_PREFIX = "sb_";
}  // namespace signed_policy_client

class SignedPolicyClient {
 public:
  // Reads the client key and endpoint address once; makes no request.
  explicit SignedPolicyClient(const runtime_settings::SignedPolicySettings& settings,
                              RequestsProvider requests = http_sessions::default_requests_provider());
  ~SignedPolicyClient();
  SignedPolicyClient(const SignedPolicyClient&) = delete;
  SignedPolicyClient& operator=(const SignedPolicyClient&) = delete;

  // One request for the policy of this kind; payload (an object, or null)
  // adds request fields after "kind". Returns the bundle, not yet verified.
  // Throws BackendError; after close() the pool's own closed error.
  Json get_signed_policy(const QString& kind, const Json& payload = Json());
  // Closes every thread's HTTP session.
  void close();

  const QString& public_key() const { return _public_key; }
  const QString& policy_url() const { return _policy_url; }

  // The request: an object or array from a 2xx reply, else BackendError.
  Json _post_json(const QString& url, const Json& payload, std::string_view operation, const HttpHeaders& headers = {});
  HttpHeaders _default_headers() const;
  static bool _is_supabase_api_key(const QString& value);
  // Trimmed; longer than limit characters: the first limit - 3, right
  // trimmed, then "...".
  static std::string _truncate_detail(std::string_view value, size_t limit = signed_policy_client::DETAIL_LIMIT);
  static BackendError _classify_requests_exception(std::string_view operation, std::exception_ptr error);
  static void _raise_if_url_missing(std::string_view operation, const QString& url);

 private:
  QString _public_key;
  QString _policy_url;
  ThreadLocalRequestsSessionPool _http_sessions;
};

std::unique_ptr<SignedPolicyClient> create_signed_policy_client(
    const runtime_settings::SignedPolicySettings& settings,
    RequestsProvider requests = http_sessions::default_requests_provider());

}  // namespace pv
