#pragma once
// Interim stand-ins, until the network layer lands its own: the account
// interface the broker clients call, the broker client's quota request, the
// signed-policy client and signed-bundle verification — only what the
// settings store uses, with the interfaces the broker and update Parts give.
// They make no request: the quota and policy requests fail as unavailable,
// and no bundle verifies. Replaced wholesale by the real services.
#include <QString>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/settings/auth_storage.h"

namespace pv::pending_net {

// What the broker clients ask of the account layer.
class CloudAccount {
 public:
  virtual ~CloudAccount() = default;
  virtual QString current_account_key() const = 0;
  virtual QString account_key_hash(const QString& account_key) const = 0;
  virtual QString cloud_transcription_access_token(bool force_refresh, const QString& account_key) = 0;
  virtual void mark_cloud_transcription_quota_exhausted(const Json& quota) = 0;
};

// code() is the broker error code; attributes carry "status_code" and "detail".
class CloudTranscriptionError : public Error {
 public:
  CloudTranscriptionError(const std::string& code, int status_code = 0, const std::string& detail = {});
  std::string class_name() const override { return "CloudTranscriptionError"; }
};

class CloudTranscriptionService {
 public:
  explicit CloudTranscriptionService(CloudAccount& account) : _account(account) {}
  Json quota();
  void close() {}

 private:
  CloudAccount& _account;
};

class SignedPolicyClient {
 public:
  explicit SignedPolicyClient(const runtime_settings::SignedPolicySettings& settings) : _settings(settings) {}
  Json get_signed_policy(const QString& kind, const Json& payload);
  void close() {}

 private:
  runtime_settings::SignedPolicySettings _settings;
};

std::unique_ptr<SignedPolicyClient> create_signed_policy_client(const runtime_settings::SignedPolicySettings& s);

struct VerifyOptions {
  std::optional<std::set<QString>> allowed_kids;
  bool require_issued_at = false;
  bool require_expires_at = false;
  std::optional<long long> max_age_seconds;
  std::optional<long long> max_future_skew_seconds;
  std::optional<auth_storage::UtcTime> now_utc;
};

std::set<QString> signed_policy_kids_for_environment(const QString& app_env);
// (payload copy, "") when the bundle verifies; (nullopt, reason) otherwise.
std::pair<std::optional<Json>, QString> verify_signed_bundle_detailed(const Json& bundle, const VerifyOptions& options);

}  // namespace pv::pending_net
