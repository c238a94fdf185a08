#include "core/updates/signature_child.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fakes/test_tls.h"

namespace pv {
namespace {

using namespace signed_policy;
using namespace std::chrono;

constexpr const char* KID = "test-prod-20250101-es256-v1";

class SignatureChildTest : public ::testing::Test {
 protected:
  fakes::EvpKeyPtr key = fakes::make_p256_key();
  fakes::EvpKeyPtr other = fakes::make_p256_key();

  void SetUp() override { set_public_keys_for_testing({{KID, fakes::public_key_pem(key.get()).toStdString()}}); }
  void TearDown() override { set_public_keys_for_testing({}); }

  static Json payload() {
    return Json{{"kind", "update"}, {"issued_at", "2025-06-01T12:00:00Z"}, {"expires_at", "2025-06-02T12:00:00Z"}};
  }
  Json bundle(const Json& p, EVP_PKEY* signer) const {
    const QByteArray der = fakes::es256_sign_der(signer, canonical_json_bytes(p));
    return Json{
        {"algorithm", "ES256"},
        {"kid", KID},
        {"payload", p},
        {"signature", der.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString()}};
  }
  static VerifyOptions through(const SignatureCheck& check) {
    VerifyOptions options;
    options.now_utc = sys_days{year{2025} / 6 / 1} + hours{12};
    options.check_signature = check;
    return options;
  }
};

// The program's own child gives the verdict the in-process check gives, for
// a good signature, another key's and a payload changed after signing.
TEST_F(SignatureChildTest, TheProgramsChildGivesTheVerdictOfTheCheckInProcess) {
  const SignatureCheck child = signature_child::checker(QStringLiteral(PV_PARLOVANCE_EXE));
  Json tampered = bundle(payload(), key.get());
  tampered["payload"]["kind"] = "other";
  const struct Case {
    const char* name;
    Json bundle;
    std::string reason;
  } cases[] = {
      {"signed with the key", bundle(payload(), key.get()), ""},
      {"signed with another key", bundle(payload(), other.get()), "signature_invalid"},
      {"changed after signing", tampered, "signature_invalid"},
  };
  for (const Case& c : cases) {
    const VerificationResult in_process = verify_signed_bundle_detailed(c.bundle, through({}));
    const VerificationResult apart = verify_signed_bundle_detailed(c.bundle, through(child));
    EXPECT_EQ(in_process.reason, c.reason) << c.name;
    EXPECT_EQ(apart.reason, c.reason) << c.name;
    EXPECT_EQ(apart.payload.has_value(), c.reason.empty()) << c.name;
  }
}

// A check that cannot be made is a failure of the facility, as a missing
// libcrypto is in process: a key that does not parse, or a helper that
// does not start, gives no answer or fails.
TEST_F(SignatureChildTest, AFailedCheckIsAFailureOfTheFacility) {
  const struct Case {
    const char* name;
    QString program;
    std::string pem;
  } cases[] = {
      {"a key that does not parse", QStringLiteral(PV_PARLOVANCE_EXE),
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"},
      {"a program without the mode", QStringLiteral("/bin/true"), ""},
      {"a program that fails", QStringLiteral("/bin/false"), ""},
      {"no program", QStringLiteral("/nonexistent/parlovance"), ""},
  };
  const std::string good_pem = fakes::public_key_pem(key.get()).toStdString();
  for (const Case& c : cases) {
    set_public_keys_for_testing({{KID, c.pem.empty() ? good_pem : c.pem}});
    const VerificationResult result =
        verify_signed_bundle_detailed(bundle(payload(), key.get()), through(signature_child::checker(c.program)));
    EXPECT_EQ(result.reason, "signature_verification_error") << c.name;
    EXPECT_FALSE(result.payload) << c.name;
  }
}

// A bundle read again (twice at each start, and after every check) is
// answered from the first check: one child, not one per reading.
TEST_F(SignatureChildTest, ABundleCheckedOnceIsNotCheckedAgain) {
  QTemporaryDir dir;
  const QString runs = QDir(dir.path()).filePath(QStringLiteral("runs"));
  const QString program = QDir(dir.path()).filePath(QStringLiteral("counting"));
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(QStringLiteral("#!/bin/sh\necho run >> '%1'\nexec '%2' \"$@\"\n")
                   .arg(runs, QStringLiteral(PV_PARLOVANCE_EXE))
                   .toUtf8());
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const SignatureCheck check = signature_child::checker(program);
  const Json good = bundle(payload(), key.get());
  const Json bad = bundle(payload(), other.get());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verify_signed_bundle_detailed(good, through(check)).reason, "");
    EXPECT_EQ(verify_signed_bundle_detailed(bad, through(check)).reason, "signature_invalid");
  }
  QFile counted(runs);
  ASSERT_TRUE(counted.open(QIODevice::ReadOnly));
  EXPECT_EQ(counted.readAll().count("run"), 2);
}

}  // namespace
}  // namespace pv
