#pragma once
// Signed bundles: whether a signed policy document is authentic (ES256 over
// the canonical JSON of its payload, with a key built into the program) and
// current (issue and expiry times). Answers with the payload, or with a
// reason code naming the first check that failed; it never throws for the
// bundle's content.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::signed_policy {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr const char* SIGNED_POLICY_ALGORITHM = "ES256";
inline constexpr const char* SIGNED_POLICY_CURRENT_KID = "parlovance-prod-20250601-es256-v2";
inline constexpr const char* SIGNED_POLICY_LEGACY_KID = "pvpol-20240115-es256-v1";

// Key identifier and public key (SubjectPublicKeyInfo PEM, P-256).
using PublicKeyTable = std::vector<std::pair<std::string, std::string>>;

// The built-in verification keys: legacy production, current production,
// development, in this order.
const PublicKeyTable& SIGNED_POLICY_PUBLIC_KEYS_PEM();
// Tests replace the table (and the parsed-key cache) with keys of their
// own; an empty table restores the built-in one. Also undone by
// pv::cache_registry::reset_all.
void set_public_keys_for_testing(const PublicKeyTable& table);

// "prod": the current and legacy production kids; "dev": the development
// kid; anything else: none.
std::set<std::string> signed_policy_kids_for_environment(const QString& app_env);

// Sorted keys, "," and ":", ASCII with \u escapes, Python float forms.
QByteArray canonical_json_bytes(const Json& payload);

// The ES256 check of data against a DER signature under a public key
// (SubjectPublicKeyInfo PEM): whether it verifies. Throws for a failure of
// the facility itself: no libcrypto, a key that does not parse, a helper
// that gave no answer.
using SignatureCheck = std::function<bool(const std::string& pem, const QByteArray& data, const QByteArray& der)>;

// The check in this process; parsed keys are kept for the next call.
bool es256_verify_in_process(const std::string& pem, const QByteArray& data, const QByteArray& der);

struct VerifyOptions {
  std::optional<std::set<std::string>> allowed_kids;  // nullopt: no restriction
  bool require_issued_at = false;
  bool require_expires_at = false;
  std::optional<long long> max_age_seconds;                // nullopt: no age limit
  std::optional<long long> max_future_skew_seconds = 300;  // nullopt or negative: 0
  std::optional<UtcTime> now_utc;                          // nullopt: the current time
  SignatureCheck check_signature;                          // unset: es256_verify_in_process
};

struct VerificationResult {
  std::optional<Json> payload;  // a copy of the payload on success
  std::string reason;           // "" on success
};

VerificationResult verify_signed_bundle_detailed(const Json& bundle, const VerifyOptions& options = {});

// The steps, for tests.
std::optional<QByteArray> _decode_signature(const std::string& signature);
std::optional<UtcTime> _parse_issued_at(const Json& value);

}  // namespace pv::signed_policy
