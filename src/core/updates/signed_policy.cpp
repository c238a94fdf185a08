/*
 * Decides whether a signed bundle is authentic and current, and returns its payload or a reason
 * code. The bundle's form, algorithm and key identifier are checked first, then the signature over
 * the payload's canonical JSON, and last the issue and expiry times. The key table and the parsed
 * keys are shared between threads under one mutex. Failures of the cryptographic library travel as
 * exceptions up to the verifying function, which turns them into a code of their own.
 */
#include "core/updates/signed_policy.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/common/cache_registry.h"
#include "core/common/json_writer.h"
#include "core/common/openssl_library.h"
#include "core/common/text_utils.h"
#include "core/settings/auth_storage.h"

namespace pv::signed_policy {
namespace {

constexpr const char* DEVELOPMENT_KID = "parlovance-dev-20250601-es256-v1";

// The operator's public keys; the private halves never leave the signing
// service.
const PublicKeyTable BUILT_IN_KEYS = {
    {SIGNED_POLICY_LEGACY_KID,
     "-----BEGIN PUBLIC KEY-----\n"
     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE1qPrIWtXlC641znhtHdiBXhZy3RU\n"
     "hXMoAMGL0CYgPe6UahgMXtsrBjHAoMDnrYxNDaV1rq8fowaKdIsFlx/Qvw==\n"
     "-----END PUBLIC KEY-----"},
    {SIGNED_POLICY_CURRENT_KID,
     "-----BEGIN PUBLIC KEY-----\n"
     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBFOf+q9/a9XOi7WyJbnUERPoYfi2\n"
     "BuS9DfpSEyxUXABycS2Wzvl1JIRfFX6Z6gCzcIJnXLRb7t/+6fAljTaxdQ==\n"
     "-----END PUBLIC KEY-----"},
    {DEVELOPMENT_KID,
     "-----BEGIN PUBLIC KEY-----\n"
     "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAdG6hdbAZe/e7EiENyRd3r2br3IL\n"
     "Mj1aYA8nrFi3VIp3bjb2MDu2ssgXGxes8m4TOou6o2vBZFwrs7BUzJiBtQ==\n"
     "-----END PUBLIC KEY-----"},
};

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { openssl_library::crypto().EVP_PKEY_free(k); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The key table in force and the parsed keys (by their PEM text), shared by
// every thread.
std::mutex g_keys_mutex;
std::optional<PublicKeyTable> g_test_table;
// Shared pointers let a check go on with its key after another thread has cleared this map.
std::map<std::string, KeyPtr> g_public_keys;  // _PUBLIC_KEYS

// Runs during static initialisation. The registered reset passes an empty table, which restores
// the built-in keys and drops the parsed ones.
const bool g_reset_registered = [] {
  cache_registry::register_reset([] { set_public_keys_for_testing({}); });
  return true;
}();

struct VerificationFailure {};  // a failure of the cryptographic facility itself

// The PEM of a kid in the table in force; nullopt when it has no such kid.
std::optional<std::string> _public_key_pem(const std::string& raw_kid) {
  // Surrounding blanks do not count in the lookup. The PEM is returned as a copy, because the
  // table may be replaced once the lock is released.
  const std::string kid = text_utils::trimmed(raw_kid);
  std::lock_guard lock(g_keys_mutex);
  const PublicKeyTable& table = g_test_table ? *g_test_table : BUILT_IN_KEYS;
  for (const auto& [name, pem] : table)
    if (name == kid) return pem;
  return std::nullopt;
}

// The parsed key of a PEM. A PEM that does not parse, like a missing
// libcrypto, is a failure of the facility.
KeyPtr _load_public_key(const std::string& pem) {
  // Held through the parsing, so threads asking for the same PEM parse it once. A failure throws
  // before anything is stored, and the next call tries again.
  std::lock_guard lock(g_keys_mutex);
  if (auto it = g_public_keys.find(pem); it != g_public_keys.end()) return it->second;
  const openssl_library::Crypto& crypto = openssl_library::crypto();
  BIO* bio = crypto.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw VerificationFailure{};
  EVP_PKEY* key = crypto.PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // Freed before the key is tested, so the failing path releases it too.
  crypto.BIO_free(bio);
  if (key == nullptr) throw VerificationFailure{};
  KeyPtr parsed(key, KeyDeleter{});
  g_public_keys[pem] = parsed;
  return parsed;
}

// 1 verifies, 0 does not (malformed DER included); throws for a failure of
// the facility.
bool es256_verify(EVP_PKEY* key, const QByteArray& data, const QByteArray& der) {
  const openssl_library::Crypto& crypto = openssl_library::crypto();
  // The context is freed on every way out, the throw below included.
  std::unique_ptr<EVP_MD_CTX, decltype(crypto.EVP_MD_CTX_free)> ctx(crypto.EVP_MD_CTX_new(), crypto.EVP_MD_CTX_free);
  if (!ctx || crypto.EVP_DigestVerifyInit(ctx.get(), nullptr, crypto.EVP_sha256(), nullptr, key) != 1)
    throw VerificationFailure{};
  const int rc = crypto.EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(der.constData()), static_cast<size_t>(der.size()),
      reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()));
  return rc == 1;
}

// A member read as text: absent and empty or false values give "", other
// non-text values their JSON text (which never matches anything).
std::string member_text(const Json& object, const char* key) {
  // For example 0, false, null and [] all read as "", while 12 reads as "12".
  const auto it = object.find(key);
  if (it == object.end()) return {};
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return {};
  if (v.is_number() && v.get<double>() == 0.0) return {};
  if ((v.is_array() || v.is_object()) && v.empty()) return {};
  return json_writer::dump(v, json_writer::compact());
}

// Takes both the standard and the URL-safe alphabet, even mixed in one text; -1 marks a character
// to skip.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool es256_verify_in_process(const std::string& pem, const QByteArray& data, const QByteArray& der) {
  const KeyPtr key = _load_public_key(pem);
  return es256_verify(key.get(), data, der);
}

const PublicKeyTable& SIGNED_POLICY_PUBLIC_KEYS_PEM() {
  std::lock_guard lock(g_keys_mutex);
  return g_test_table ? *g_test_table : BUILT_IN_KEYS;
}

void set_public_keys_for_testing(const PublicKeyTable& table) {
  std::lock_guard lock(g_keys_mutex);
  if (table.empty()) {
    g_test_table.reset();
  } else {
    g_test_table = table;
  }
  // Dropped under the same lock as the table change, so parsed keys do not outlast the table they
  // came from.
  g_public_keys.clear();
}

std::set<std::string> signed_policy_kids_for_environment(const QString& app_env) {
  if (app_env == QLatin1String("prod")) return {SIGNED_POLICY_CURRENT_KID, SIGNED_POLICY_LEGACY_KID};
  if (app_env == QLatin1String("dev")) return {DEVELOPMENT_KID};
  return {};
}

// The signature covers these exact bytes, so changing any option here makes existing signatures
// fail. {"b": 1, "a": 2} becomes {"a":2,"b":1}.
QByteArray canonical_json_bytes(const Json& payload) {
  json_writer::Options o = json_writer::compact();
  o.sort_keys = true;
  o.ensure_ascii = true;
  o.allow_nan = true;
  return json_writer::dump_bytes(payload, o);
}

std::optional<QByteArray> _decode_signature(const std::string& signature) {
  std::string text = text_utils::trimmed(signature);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  // Restores padding that was left off: 86 characters get two "=", 88 get none. Characters skipped
  // later are counted here too.
  text.append((4 - text.size() % 4) % 4, '=');
  // Lenient base64: other characters are skipped; the padding that
  // completes a group of four ends the data.
  QByteArray out;
  // `quad` counts the characters of the current group, `pads` the padding since the last valid
  // one, and `left` holds bits not yet written. "QUJD" has the values 16, 20, 9 and 3: 16 and 20
  // give 65 with 4 left, 9 gives 66 with 1 left, and 3 gives 67, so the result is "ABC".
  int quad = 0;
  int pads = 0;
  unsigned left = 0;
  for (char c : text) {
    if (c == '=') {
      // "QQ==" ends at its second "=", as 2 + 2 makes four, and gives "A". Padding before a group
      // has two characters is ignored.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        out.append(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = v & 0x0F;
        quad = 2;
        break;
      case 2:
        out.append(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = v & 0x03;
        quad = 3;
        break;
      default:
        out.append(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad = 0;
        break;
    }
  }
  // Text made only of skipped characters gets past this and gives empty bytes, not nullopt.
  if (quad != 0) return std::nullopt;  // one character left over, or a group without its padding
  return out;
}

std::optional<UtcTime> _parse_issued_at(const Json& value) { return auth_storage::parse_datetime(value); }

VerificationResult verify_signed_bundle_detailed(const Json& bundle, const VerifyOptions& options) {
  (void)g_reset_registered;
  auto fail = [](const char* reason) { return VerificationResult{std::nullopt, reason}; };
  if (!bundle.is_object()) return fail("bundle_not_dict");
  // The algorithm is only compared with the one supported; it never selects how the signature is
  // checked.
  if (member_text(bundle, "algorithm") != SIGNED_POLICY_ALGORITHM) return fail("algorithm_mismatch");
  const std::string kid = text_utils::trimmed(member_text(bundle, "kid"));
  // An empty set refuses every kid, which is what an environment other than "prod" or "dev" gets
  // from `signed_policy_kids_for_environment`.
  if (options.allowed_kids && !options.allowed_kids->contains(kid)) return fail("kid_not_allowed");
  const auto payload_it = bundle.find("payload");
  if (payload_it == bundle.end() || !payload_it->is_object()) return fail("payload_not_dict");
  const Json& payload = *payload_it;

  try {
    const auto signature = _decode_signature(member_text(bundle, "signature"));
    // Undecodable text gets the same code as a signature that does not verify.
    if (!signature) return fail("signature_invalid");
    const std::optional<std::string> pem = _public_key_pem(kid);
    if (!pem) return fail("kid_unknown");
    const SignatureCheck& check = options.check_signature ? options.check_signature : es256_verify_in_process;
    if (!check(*pem, canonical_json_bytes(payload), *signature)) return fail("signature_invalid");
  } catch (...) {
    // Has to catch everything, since `VerificationFailure` is not a std::exception. The separate
    // code tells a check that could not be made from one that said no.
    return fail("signature_verification_error");
  }

  // Read after the signature check, so a time code is given only for a payload that verified. A
  // time without a value is refused only if its option requires it; otherwise its checks are
  // skipped.
  const auto issued_at = _parse_issued_at(payload.value("issued_at", Json()));
  const auto expires_at = _parse_issued_at(payload.value("expires_at", Json()));
  if (options.require_issued_at && !issued_at) return fail("missing_issued_at");
  if (options.require_expires_at && !expires_at) return fail("missing_expires_at");

  // Taken once, so all limits are measured from the same moment.
  const UtcTime now = options.now_utc.value_or(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // With the default of 300, a bundle issued exactly five minutes ahead passes and one a
  // microsecond later does not.
  const auto skew = std::chrono::seconds(std::max<long long>(0, options.max_future_skew_seconds.value_or(0)));
  if (issued_at && *issued_at > now + skew) return fail("issued_at_in_future");
  // The skew is not applied here. With a limit of 3600, an age of exactly one hour passes; a
  // negative limit counts as 0.
  if (issued_at && options.max_age_seconds &&
      *issued_at < now - std::chrono::seconds(std::max<long long>(0, *options.max_age_seconds)))
    return fail("issued_at_expired");
  // A bundle is still accepted at the very moment it expires.
  if (expires_at && *expires_at < now) return fail("expires_at_expired");
  return VerificationResult{std::optional<Json>(payload), ""};
}

}  // namespace pv::signed_policy
