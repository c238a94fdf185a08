/*
 * Checks how a signed JSON bundle is verified, from the canonical bytes that get signed to the
 * reason string a refusal carries. The fixture makes its own P-256 keys, publishes them as the
 * process-wide key table for the length of one test, and signs payloads with them. A test then
 * changes a member, an option or the clock and compares the reason. The expected reasons also pin
 * the order of the checks: shape, signature text, key lookup, signature, then times.
 */
#include "core/updates/signed_policy.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <cmath>
#include <limits>

#include "core/common/cache_registry.h"
#include "fakes/test_tls.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace signed_policy;
using namespace std::chrono;

constexpr const char* KID = "test-prod-20250101-es256-v1";

UtcTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return UtcTime{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss};
}

QString b64url(const QByteArray& der, bool padded = false) {
  QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
  if (!padded) options |= QByteArray::OmitTrailingEquals;
  return QString::fromLatin1(der.toBase64(options));
}

// The key table belongs to the process, not to the fixture, so TearDown has to undo what SetUp
// installs or later tests in the same program would see these keys.
class SignedPolicyTest : public testing::TempEnvTest {
 protected:
  fakes::EvpKeyPtr key = fakes::make_p256_key();
  fakes::EvpKeyPtr other = fakes::make_p256_key();

  void SetUp() override {
    TempEnvTest::SetUp();
    set_public_keys_for_testing({{KID, fakes::public_key_pem(key.get()).toStdString()},
                                 {"test-other", fakes::public_key_pem(other.get()).toStdString()}});
  }
  void TearDown() override {
    // An empty list brings back the built-in table rather than leaving no keys;
    // KidSetsFollowTheEnvironment uses the same call for that.
    set_public_keys_for_testing({});
    TempEnvTest::TearDown();
  }

  // Issued exactly at the instant at_noon() gives and valid for 24 hours, with UTC written once as
  // Z and once as +00:00.
  Json payload() const {
    return Json{{"kind", "update"},
                {"version", "2.0.0"},
                {"issued_at", "2025-06-01T12:00:00Z"},
                {"expires_at", "2025-06-02T12:00:00+00:00"}};
  }

  // The signature covers the canonical bytes of the payload alone, so algorithm and kid can be
  // altered afterwards without spoiling it. A null signer means the fixture's key, whatever kid
  // the bundle claims.
  Json bundle(const Json& p, const std::string& kid = KID, EVP_PKEY* signer = nullptr) const {
    const QByteArray der = fakes::es256_sign_der(signer ? signer : key.get(), canonical_json_bytes(p));
    return Json{{"algorithm", "ES256"}, {"kid", kid}, {"payload", p}, {"signature", b64url(der).toStdString()}};
  }

  static VerifyOptions at_noon() {
    VerifyOptions o;
    o.now_utc = at(2025, 6, 1, 12);
    return o;
  }
};

TEST_F(SignedPolicyTest, CanonicalFormIsSortedCompactAsciiWithPythonNumbers) {
  // The member a appears twice and the later one wins, so the array with 3, 2.5 and 5.0 is gone
  // from the result. The integers too long for 64 bits must keep each digit.
  const auto parsed = json::try_parse_exact(
      R"({"z": 1, "a": {"y": [3, 2.5, 5.0], "b": null}, "big": 123456789012345678901234567890,
          "neg": -98765432109876543210, "e": 1e16, "small": 0.00001, "mz": -0.0, "i": 100000000000000000,
          "s": "caf\u00e9 \ud83d\ude00 \u007f\u0001/\"\\\n\t", "t": true, "a": {"y": [], "b": false}})");
  ASSERT_TRUE(parsed.has_value());
  // These are the bytes that get signed, so a difference here breaks signatures. 1e16 becomes
  // 1e+16 and 0.00001 becomes 1e-05, while 100000000000000000 was written as an integer and stays
  // one. Non-ASCII characters and the control character 7f are escaped, the emoji as a surrogate
  // pair; the slash is not.
  EXPECT_EQ(canonical_json_bytes(*parsed).toStdString(),
            R"({"a":{"b":false,"y":[]},"big":123456789012345678901234567890,"e":1e+16,"i":100000000000000000,)"
            R"("mz":-0.0,"neg":-98765432109876543210,"s":"caf\u00e9 \ud83d\ude00 \u007f\u0001/\"\\\n\t",)"
            R"("small":1e-05,"t":true,"z":1})");
  // NaN and Infinity are bare words outside strict JSON. 0.0001 still prints in plain decimals,
  // one step above the 0.00001 that switched to an exponent.
  Json special = Json::object();
  special["n"] = std::numeric_limits<double>::quiet_NaN();
  special["p"] = std::numeric_limits<double>::infinity();
  special["q"] = 0.0001;
  special["r"] = 5;
  special["s"] = 5.0;
  EXPECT_EQ(canonical_json_bytes(special).toStdString(), R"({"n":NaN,"p":Infinity,"q":0.0001,"r":5,"s":5.0})");
}

// A bundle signed by the openssl tool over a canonical payload written out
// by hand verifies; one changed byte in any bound member is refused.
TEST_F(SignedPolicyTest, BundleSignedByOpensslVerifiesAndEveryFlipIsRefused) {
  // Written without canonical_json_bytes, so an error shared by signing and verifying would show
  // up here as a refused signature.
  const QByteArray canonical =
      R"({"expires_at":"2025-06-02T00:00:00Z","issued_at":"2025-06-01T00:00:00Z","kind":"update","n":5.0,)"
      R"("url":"https://dl.example/x.exe","v":"\u00e9"})";
  const QString key_file = write_file("key.pem", fakes::private_key_pem(key.get()));
  const QString data_file = write_file("payload.json", canonical);
  QProcess openssl;
  openssl.start("openssl", {"dgst", "-sha256", "-sign", key_file, data_file});
  ASSERT_TRUE(openssl.waitForFinished(30000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  const QByteArray der = openssl.readAllStandardOutput();

  // Received in another order and spacing than the canonical form.
  const auto received = json::try_parse_exact(
      R"({"v": "é", "url": "https://dl.example/x.exe", "n": 5.0, "kind": "update",
          "issued_at": "2025-06-01T00:00:00Z", "expires_at": "2025-06-02T00:00:00Z"})");
  ASSERT_TRUE(received.has_value());
  const Json good{
      {"algorithm", "ES256"}, {"kid", KID}, {"payload", *received}, {"signature", b64url(der).toStdString()}};
  VerifyOptions o;
  o.allowed_kids = std::set<std::string>{KID};
  o.now_utc = at(2025, 6, 1, 6);
  const auto ok = verify_signed_bundle_detailed(good, o);
  EXPECT_EQ(ok.reason, "");
  ASSERT_TRUE(ok.payload.has_value());
  EXPECT_EQ(*ok.payload, *received);

  // Flips the lowest bit of one character in a copy: at index 20 of the url the dot (0x2e) becomes
  // a slash (0x2f), giving x/exe.
  auto flipped = [](std::string s, size_t i) {
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  struct Case {
    Json bundle;
    const char* reason;
  };
  Json payload_flip = good;
  payload_flip["payload"]["url"] = flipped("https://dl.example/x.exe", 20);
  Json number_flip = good;
  number_flip["payload"]["n"] = 5;  // 5 and 5.0 are different payloads
  Json member_added = good;
  member_added["payload"]["extra"] = "";
  Json sig_flip = good;
  // The bit is flipped in the decoded bytes, third from the end, which lies inside the value of s.
  // The DER frame stays well formed, so the refusal comes from checking the signature, not from
  // parsing it.
  const QByteArray der_flipped = [&] {
    QByteArray d = der;
    d[d.size() - 3] = static_cast<char>(d[d.size() - 3] ^ 0x01);
    return d;
  }();
  sig_flip["signature"] = b64url(der_flipped).toStdString();
  Json kid_flip = good;
  kid_flip["kid"] = flipped(KID, 3);
  Json alg_flip = good;
  alg_flip["algorithm"] = "ES257";
  const Case cases[] = {
      {payload_flip, "signature_invalid"}, {number_flip, "signature_invalid"}, {member_added, "signature_invalid"},
      {sig_flip, "signature_invalid"},     {kid_flip, "kid_not_allowed"},      {alg_flip, "algorithm_mismatch"},
  };
  for (const auto& c : cases) {
    const auto r = verify_signed_bundle_detailed(c.bundle, o);
    EXPECT_EQ(r.reason, c.reason) << c.bundle.dump();
    EXPECT_FALSE(r.payload.has_value());
  }
  // Without a kid restriction a changed kid is simply unknown.
  EXPECT_EQ(verify_signed_bundle_detailed(kid_flip, VerifyOptions{}).reason, "kid_unknown");
}

TEST_F(SignedPolicyTest, ShapeChecksComeFirstInTableOrder) {
  Json expired_wrong_alg = bundle(payload());
  expired_wrong_alg["algorithm"] = "es256";
  struct Case {
    Json bundle;
    const char* reason;
  };
  Json no_alg = bundle(payload());
  no_alg.erase("algorithm");
  Json payload_text = bundle(payload());
  payload_text["payload"] = "{}";
  Json unknown_empty_sig = bundle(payload(), "nobody");
  unknown_empty_sig["signature"] = "";
  Json unknown_bad_sig = bundle(payload(), "nobody");
  unknown_bad_sig["signature"] = "A";
  const Case cases[] = {
      {Json::array({1}), "bundle_not_dict"},    {Json("text"), "bundle_not_dict"},
      {no_alg, "algorithm_mismatch"},           {expired_wrong_alg, "algorithm_mismatch"},
      {payload_text, "payload_not_dict"},       {bundle(payload(), "nobody"), "kid_unknown"},
      {unknown_empty_sig, "signature_invalid"},  // the signature is decoded before the key is looked up
      {unknown_bad_sig, "signature_invalid"},   {bundle(payload(), KID, other.get()), "signature_invalid"},
  };
  VerifyOptions o = at_noon();
  // The payload ran out in 2025, yet no case may report that: times are looked at only after the
  // signature has passed.
  o.now_utc = at(2030, 1, 1);  // everything has expired too
  for (const auto& c : cases) EXPECT_EQ(verify_signed_bundle_detailed(c.bundle, o).reason, c.reason);
}

TEST_F(SignedPolicyTest, KidSetsFollowTheEnvironment) {
  // Environment names match exactly; an unknown one, or prod with a capital, yields an empty set
  // instead of an error.
  EXPECT_EQ(signed_policy_kids_for_environment("prod"),
            (std::set<std::string>{SIGNED_POLICY_CURRENT_KID, SIGNED_POLICY_LEGACY_KID}));
  EXPECT_EQ(signed_policy_kids_for_environment("dev").size(), 1u);
  EXPECT_TRUE(signed_policy_kids_for_environment("staging").empty());
  EXPECT_TRUE(signed_policy_kids_for_environment("Prod").empty());

  // The built-in table: three P-256 keys in their roles.
  set_public_keys_for_testing({});
  const auto& table = SIGNED_POLICY_PUBLIC_KEYS_PEM();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].first, SIGNED_POLICY_LEGACY_KID);
  EXPECT_EQ(table[1].first, SIGNED_POLICY_CURRENT_KID);
  EXPECT_EQ(std::string(SIGNED_POLICY_CURRENT_KID).size(), 33u);
  EXPECT_EQ(std::string(SIGNED_POLICY_LEGACY_KID).size(), 23u);
  EXPECT_EQ(table[2].first.size(), 32u);
  EXPECT_EQ(*signed_policy_kids_for_environment("dev").begin(), table[2].first);
  // A P-256 public key is 91 bytes of DER, thus 124 base64 characters on lines of 64 and 60. With
  // the 26-character header, the 24-character footer and three newlines that makes 177, with no
  // newline at the end.
  for (const auto& [kid, pem] : table) EXPECT_EQ(pem.size(), 177u) << kid;

  // With the production kids signed by test keys: legacy and current pass in
  // prod, the development kid does not; and the other way round in dev.
  const std::string dev_kid = table[2].first;
  // The three kids share one key, so each signature below is valid and the allowed set alone
  // decides.
  set_public_keys_for_testing({{SIGNED_POLICY_LEGACY_KID, fakes::public_key_pem(key.get()).toStdString()},
                               {SIGNED_POLICY_CURRENT_KID, fakes::public_key_pem(key.get()).toStdString()},
                               {dev_kid, fakes::public_key_pem(key.get()).toStdString()}});
  VerifyOptions prod = at_noon();
  prod.allowed_kids = signed_policy_kids_for_environment("prod");
  VerifyOptions dev = at_noon();
  dev.allowed_kids = signed_policy_kids_for_environment("dev");
  // An empty set is not the same as no set: it refuses even a kid that is in the key table,
  // whereas unset allowed_kids leaves the choice to that table.
  VerifyOptions staging = at_noon();
  staging.allowed_kids = signed_policy_kids_for_environment("staging");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), SIGNED_POLICY_LEGACY_KID), prod).reason, "");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), std::string("  ") + SIGNED_POLICY_CURRENT_KID + " "), prod)
                .reason,
            "");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), dev_kid), prod).reason, "kid_not_allowed");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), SIGNED_POLICY_CURRENT_KID), dev).reason, "kid_not_allowed");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), dev_kid), dev).reason, "");
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), dev_kid), staging).reason, "kid_not_allowed");
  std::string upper = SIGNED_POLICY_CURRENT_KID;
  upper[0] = 'P';
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), upper), prod).reason, "kid_not_allowed");
}

TEST_F(SignedPolicyTest, SignatureTextIsDecodedLeniently) {
  const Json p = payload();
  const QByteArray der = fakes::es256_sign_der(key.get(), canonical_json_bytes(p));
  // One signature in five spellings: unpadded, padded, the standard alphabet with + and /, blanks
  // around it, and foreign characters in the middle that are skipped.
  for (const QString& text : {b64url(der), b64url(der, true), QString::fromLatin1(der.toBase64()),
                              "  " + b64url(der) + "\n", b64url(der).insert(10, "!*.~")}) {
    Json b = bundle(p);
    b["signature"] = text.toStdString();
    EXPECT_EQ(verify_signed_bundle_detailed(b, at_noon()).reason, "") << text.toStdString();
  }
  // r and s side by side (not DER) are no signature here.
  Json raw = bundle(p);
  // As long as r and s at 32 bytes each, but starting with 0x11 where a DER sequence starts with
  // 0x30.
  raw["signature"] = b64url(QByteArray(64, '\x11')).toStdString();
  EXPECT_EQ(verify_signed_bundle_detailed(raw, at_noon()).reason, "signature_invalid");

  struct Case {
    const char* text;
    std::optional<QByteArray> bytes;
  };
  // Decoding ends at the first complete padding, so YWI=ZZZZ gives ab and the rest is dropped. In
  // ab=c the two characters would need two = signs, and YWJjZ leaves one character over. A
  // non-ASCII letter is refused, although ASCII characters outside the alphabet were skipped
  // above.
  const Case cases[] = {
      {"YWJj", QByteArray("abc")},    {"YWI", QByteArray("ab")}, {"YWI=ZZZZ", QByteArray("ab")},
      {"YQ", QByteArray("a")},        {"Y", std::nullopt},       {"YWJjZ", std::nullopt},
      {"ab=c", std::nullopt},         {"", std::nullopt},        {"  ", std::nullopt},
      {"YW\xc3\xa9Jj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_decode_signature(c.text), c.bytes) << c.text;
}

TEST_F(SignedPolicyTest, TimeWindowsAreClosedAtTheMicrosecond) {
  // A null pointer removes the member, anything else replaces it, and the payload is signed anew,
  // so only the times can cause a refusal.
  auto verify = [&](const char* issued, const char* expires, VerifyOptions o) {
    Json p = payload();
    if (issued)
      p["issued_at"] = issued;
    else
      p.erase("issued_at");
    if (expires)
      p["expires_at"] = expires;
    else
      p.erase("expires_at");
    return verify_signed_bundle_detailed(bundle(p), o).reason;
  };
  VerifyOptions o = at_noon();
  // At noon these allow issued_at from 11:00:00 to 12:05:00, both ends included; the cases sit on
  // each end and one microsecond beyond.
  o.max_age_seconds = 3600;
  o.max_future_skew_seconds = 300;
  EXPECT_EQ(verify("2025-06-01T12:05:00Z", nullptr, o), "");
  EXPECT_EQ(verify("2025-06-01T12:05:00.000001Z", nullptr, o), "issued_at_in_future");
  EXPECT_EQ(verify("2025-06-01T11:00:00", nullptr, o), "");
  EXPECT_EQ(verify("2025-06-01T10:59:59.999999+00:00", nullptr, o), "issued_at_expired");
  EXPECT_EQ(verify("2025-06-01T12:00:00+01:00", nullptr, o), "");  // 11:00 UTC
  EXPECT_EQ(verify(nullptr, "2025-06-01T12:00:00Z", o), "");
  EXPECT_EQ(verify(nullptr, "2025-06-01T11:59:59.999999Z", o), "expires_at_expired");
  EXPECT_EQ(verify(nullptr, "2025-06-01T13:00+01:00", o), "");
  EXPECT_EQ(verify("not a time", nullptr, o), "");  // ignored when not required, age check included

  VerifyOptions required = at_noon();
  required.require_issued_at = true;
  required.require_expires_at = true;
  // A time that cannot be parsed counts as missing once it is required.
  EXPECT_EQ(verify("yesterday", "2025-06-02", required), "missing_issued_at");
  EXPECT_EQ(verify("2025-06-01T12:00:00Z", nullptr, required), "missing_expires_at");
  EXPECT_EQ(verify("2025-06-01", "2025-06-02T00:00:00+00:00", required), "");

  // An unset or negative allowance acts as zero, so issued_at may equal now but not exceed it by a
  // microsecond.
  for (const std::optional<long long> skew : {std::optional<long long>(), std::optional<long long>(-10)}) {
    VerifyOptions no_skew = at_noon();
    no_skew.max_future_skew_seconds = skew;
    EXPECT_EQ(verify("2025-06-01T12:00:00Z", nullptr, no_skew), "");
    EXPECT_EQ(verify("2025-06-01T12:00:00.000001Z", nullptr, no_skew), "issued_at_in_future");
  }

  // Midnight written three ways and one o'clock at +01:00 are one instant.
  for (const char* text : {"2025-06-01T00:00:00Z", "2025-06-01T00:00:00+00:00", "2025-06-01T00:00:00",
                           "2025-06-01T01:00:00+01:00", "2025-06-01"}) {
    EXPECT_EQ(_parse_issued_at(Json(text)), at(2025, 6, 1)) << text;
  }
  // The seventh digit is cut off; rounding would give 123457.
  EXPECT_EQ(_parse_issued_at(Json("2025-06-01T00:00:00.1234567Z")), at(2025, 6, 1) + microseconds{123456});
  EXPECT_EQ(_parse_issued_at(Json(nullptr)), std::nullopt);
}

TEST_F(SignedPolicyTest, SuccessReturnsACopyOfThePayload) {
  const Json b = bundle(payload());
  auto r = verify_signed_bundle_detailed(b, at_noon());
  ASSERT_TRUE(r.payload.has_value());
  (*r.payload)["version"] = "changed";
  EXPECT_EQ(b["payload"]["version"], "2.0.0");
}

TEST_F(SignedPolicyTest, AKeyThatCannotBeLoadedIsAVerificationError) {
  // The PEM frame is right but its content is no key. The signature decodes and the kid is found,
  // so the failure lies in the table entry and gets a reason apart from signature_invalid.
  set_public_keys_for_testing({{"broken", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----"}});
  EXPECT_EQ(verify_signed_bundle_detailed(bundle(payload(), "broken"), at_noon()).reason,
            "signature_verification_error");
}

TEST_F(SignedPolicyTest, CacheResetRestoresTheBuiltInKeys) {
  EXPECT_EQ(SIGNED_POLICY_PUBLIC_KEYS_PEM().size(), 2u);
  cache_registry::reset_all();
  EXPECT_EQ(SIGNED_POLICY_PUBLIC_KEYS_PEM().size(), 3u);
}

}  // namespace
}  // namespace pv
