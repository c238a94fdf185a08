/*
 * Answers the settings store's quota, signed-policy and bundle calls with fixed failures: the two
 * requests throw their own error types, while verification returns a reason instead of throwing.
 */
#include "core/settings/pending_net_services.h"

#include "core/net/backend_errors.h"

namespace pv::pending_net {

// An empty detail makes the code the message, but the "detail" attribute still holds the empty
// string.
CloudTranscriptionError::CloudTranscriptionError(const std::string& code, int status_code, const std::string& detail)
    : Error(code, detail.empty() ? code : detail, Json{{"status_code", status_code}, {"detail", detail}}) {}

Json CloudTranscriptionService::quota() {
  (void)_account;
  throw CloudTranscriptionError("network_unavailable", 0, "The transcription broker client is not available.");
}

Json SignedPolicyClient::get_signed_policy(const QString& kind, const Json&) {
  throw backend_errors::backend_error("signed_policy." + kind.toStdString(), "signed_policy_unavailable", "backend",
                                      std::nullopt, "The signed-policy client is not available.");
}

std::unique_ptr<SignedPolicyClient> create_signed_policy_client(const runtime_settings::SignedPolicySettings& s) {
  return std::make_unique<SignedPolicyClient>(s);
}

std::set<QString> signed_policy_kids_for_environment(const QString&) { return {}; }

std::pair<std::optional<Json>, QString> verify_signed_bundle_detailed(const Json& bundle, const VerifyOptions&) {
  // Shape is tested first, so a non-object gets its own reason; every object is then refused,
  // whatever the options allow.
  if (!bundle.is_object()) return {std::nullopt, QStringLiteral("bundle_not_dict")};
  return {std::nullopt, QStringLiteral("kid_not_allowed")};
}

}  // namespace pv::pending_net
