// Signed update bundles: which ones are trusted for the running version, and
// the last trusted one kept in the protected state.
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "core/updates/signed_policy.h"
#include "core/updates/signed_policy_client.h"

namespace pv {

Json AuthManager::_call_signed_policy(const QString& kind, const Json& payload) {
  if (_options.signed_policy_call) return _options.signed_policy_call(kind, payload);
  return _backend->get_signed_policy(kind, payload);
}

std::optional<Json> AuthManager::_verified_update_payload(const Json& bundle, const QString& current_version) const {
  signed_policy::VerifyOptions options;
  options.allowed_kids = signed_policy::signed_policy_kids_for_environment(_app_env);
  options.require_issued_at = true;
  options.require_expires_at = true;
  options.max_age_seconds = UPDATE_POLICY_TTL_SECONDS;
  options.max_future_skew_seconds = SIGNED_BUNDLE_MAX_FUTURE_SKEW_SECONDS;
  options.now_utc = _utc_now();
  options.check_signature = _options.signature_check;
  signed_policy::VerificationResult verified = signed_policy::verify_signed_bundle_detailed(bundle, options);
  std::optional<Json>& payload = verified.payload;
  if (!payload || !payload->is_object()) {
    // No stored bundle is no news; a bundle turned away is.
    if (bundle.is_object() && !bundle.empty())
      diag_trace::trace_event("update", "signed_bundle_rejected", Json{{"reason", verified.reason}});
    return std::nullopt;
  }
  if (loose_value::member_text(*payload, "kind") != QLatin1String("update")) return std::nullopt;
  if (loose_value::member_text(*payload, "schema_version").trimmed() != QLatin1String("1")) return std::nullopt;
  if (loose_value::member_text(*payload, "current_version").trimmed() != current_version.trimmed()) return std::nullopt;
  return payload;
}

std::optional<Json> AuthManager::_get_signed_update_payload(const QString& current_version) const {
  Json bundle = secure_state_value("signed_update_bundle");
  if (!bundle.is_object()) bundle = Json::object();
  return _verified_update_payload(bundle, current_version);
}

std::optional<Json> AuthManager::_cache_signed_update_bundle(const Json& bundle, const QString& current_version) {
  auto payload = _verified_update_payload(bundle, current_version);
  if (!payload) return std::nullopt;
  set_secure_state_value("signed_update_bundle", bundle);
  _save_secure_state();
  return payload;
}

}  // namespace pv
