#pragma once
// What the broker clients need of the account layer. AuthManager implements
// it; every operation must be safe to call from any thread.
#include <QString>

#include "core/common/json.h"

namespace pv {

class CloudAccount {
 public:
  virtual ~CloudAccount() = default;

  // The current account's key; empty when there is none.
  virtual QString current_account_key() const = 0;
  // The digest that tags quota snapshots of that account.
  virtual QString account_key_hash(const QString& account_key) const = 0;
  // The broker's bearer token for the account; with force_refresh a newly
  // issued one. Throws CloudTranscriptionError when none can be supplied.
  virtual QString cloud_transcription_access_token(bool force_refresh, const QString& account_key) = 0;
  // Records that the broker refused work for lack of quota.
  virtual void mark_cloud_transcription_quota_exhausted(const Json& quota) = 0;
};

}  // namespace pv
