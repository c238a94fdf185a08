/*
 * Answers account queries from a settable key and logs token requests and quota marks in call
 * order. The methods that touch this state hold _m, so they can be called from several threads.
 */
#pragma once
// A test double of the account layer's broker operations: hands out tokens
// "token-1", "token-2", ... and records every call.
#include <mutex>
#include <vector>

#include "core/cloud/cloud_account.h"

namespace pv::fakes {

class FakeCloudAccount : public CloudAccount {
 public:
  QString account_key = QStringLiteral("account-1");

  QString current_account_key() const override {
    std::lock_guard lock(_m);
    return account_key;
  }
  QString account_key_hash(const QString& key) const override { return QStringLiteral("hash:") + key; }
  QString cloud_transcription_access_token(bool force_refresh, const QString& key) override {
    std::lock_guard lock(_m);
    token_requests.push_back({force_refresh, key});
    // The number is the log's size after the push, so the first call gives token-1 and each later
    // one a different token, forced refresh or not.
    return QStringLiteral("token-%1").arg(token_requests.size());
  }
  void mark_cloud_transcription_quota_exhausted(const Json& quota) override {
    std::lock_guard lock(_m);
    exhausted_marks.push_back(quota);
  }

  struct TokenRequest {
    bool force_refresh;
    QString account_key;
  };
  std::vector<TokenRequest> token_requests;
  std::vector<Json> exhausted_marks;

 private:
  mutable std::mutex _m;
};

}  // namespace pv::fakes
