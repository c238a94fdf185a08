#pragma once
// Turns the signed update policy into the update payload the application
// acts on: online through the signed-policy endpoint, or from the protected
// state (mandatory-update lock, last trusted bundle, 24-hour policy cache).
// Works on its AuthManager's protected state; every record is built whole
// and then stored in one step.
#include <QString>
#include <exception>
#include <optional>

#include "core/common/json.h"

namespace pv {

class AuthManager;

class UpdateService {
 public:
  explicit UpdateService(AuthManager& manager) : _manager(manager) {}

  // One online check with fallback to the stored state; nullopt when a
  // refused bundle leaves nothing worth offering. Raises only what
  // get_cached_update_policy raises.
  std::optional<Json> check_for_updates(const QString& current_version);
  // The answer from the protected state, without the network. May update
  // and save the protected state.
  Json get_cached_update_policy(const QString& current_version = QString());

  Json _build_update_response(const QString& latest, const QString& min_supported,
                              const std::optional<QString>& download_url, const QString& current_version,
                              const QString& installer_sha256 = QString()) const;
  Json _build_update_response_from_signed_payload(const Json& payload, const QString& current_version) const;
  void _cache_mandatory_update_lock(const Json& response, bool save = true);
  Json _mandatory_update_lock_response(const QString& current_version = QString());
  void _cache_update_policy(const Json& response);
  bool _is_update_policy_fresh(const Json& checked_at) const;
  static Json _empty_update_policy();
  static Json _empty_mandatory_update_lock();

 private:
  AuthManager& _manager;
};

namespace update_service {
// The error's "reason" attribute, else fallback, else "error"; trimmed.
QString _error_reason(const std::exception* exc, const QString& fallback = QStringLiteral("error"));
}  // namespace update_service

}  // namespace pv
