#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../settings/store_fixture.h"
#include "core/common/cache_registry.h"
#include "core/updates/signed_policy.h"
#include "core/updates/update_service.h"

namespace pv {
namespace {

using namespace std::chrono;

// Signs update bundles with a key made for the test, installed as the
// current production key.
class TestSigner {
 public:
  TestSigner() : _key(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), _key.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    QByteArray pem(data, static_cast<qsizetype>(len));
    signed_policy::set_public_keys_for_testing(
        {{signed_policy::SIGNED_POLICY_CURRENT_KID, pem.trimmed().toStdString()}});
  }
  ~TestSigner() { signed_policy::set_public_keys_for_testing({}); }

  Json bundle(const Json& payload) const {
    const QByteArray message = signed_policy::canonical_json_bytes(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, _key.get());
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.constData()),
                   static_cast<size_t>(message.size()));
    QByteArray signature(static_cast<qsizetype>(len), Qt::Uninitialized);
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()));
    signature.truncate(static_cast<qsizetype>(len));
    return Json{{"algorithm", "ES256"},
                {"kid", signed_policy::SIGNED_POLICY_CURRENT_KID},
                {"payload", payload},
                {"signature",
                 signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString()}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
};

class OnlineUpdateTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    signer = std::make_unique<TestSigner>();
    store = open_store(seams());
  }
  void TearDown() override {
    store.reset();
    signer.reset();
    StoreTest::TearDown();
  }
  AuthManagerOptions seams() {
    AuthManagerOptions options;
    options.signed_policy_call = [this](const QString&, const Json&) { return answer; };
    return options;
  }
  std::string at(double offset_seconds) {
    return auth_storage::format_datetime(
               auth_storage::to_utc_time(clock.wall_now() +
                                         duration_cast<system_clock::duration>(duration<double>(offset_seconds))))
        .toStdString();
  }
  Json payload(const char* running, Json fields = Json::object()) {
    Json p{{"kind", "update"},
           {"schema_version", "1"},
           {"current_version", running},
           {"version", "1.22"},
           {"min_supported_version", "1.0"},
           {"url", "https://downloads.invalid/Parlovance-1.22.exe"},
           {"installer_sha256", std::string(64, 'C')},
           {"issued_at", at(-60)},
           {"expires_at", at(3600)}};
    for (const auto& [k, v] : fields.items()) {
      if (v.is_null())
        p.erase(k);
      else
        p[k] = v;
    }
    return p;
  }

  std::unique_ptr<TestSigner> signer;
  std::unique_ptr<AuthManager> store;
  Json answer;
};

TEST_F(OnlineUpdateTest, OnlineAnswerIsCachedAndServedOffline) {
  const Json sent = payload("1.21", {{"issued_at", "2025-01-30T23:59:00Z"}});
  answer = signer->bundle(sent);
  const auto online = store->check_for_updates("1.21");
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ((*online)["source"], "online");
  EXPECT_EQ((*online)["has_update"], true);
  EXPECT_EQ((*online)["is_mandatory"], false);
  EXPECT_EQ((*online)["installer_sha256"], std::string(64, 'c'));
  EXPECT_FALSE(online->contains("checked_at"));
  EXPECT_EQ(store->secure_state_value("signed_update_bundle"), answer);
  EXPECT_EQ(store->secure_state_value("update_policy")["checked_at"], at(0));
  EXPECT_EQ(store->secure_state_value("mandatory_update_lock"), UpdateService::_empty_mandatory_update_lock());

  // Offline, the stored bundle answers with its issue time as sent.
  store.reset();
  store = open_store();
  const Json cached = store->get_cached_update_policy("1.21");
  EXPECT_EQ(cached["checked_at"], "2025-01-30T23:59:00Z");
  EXPECT_EQ(cached["current_version"], "1.21");
  EXPECT_EQ(cached["version"], "1.22");
}

TEST_F(OnlineUpdateTest, BelowTheFloorLocksAcrossRestarts) {
  answer = signer->bundle(payload(
      "1.21", {{"version", nullptr}, {"min_supported_version", "1.22"}, {"url", "http://downloads.invalid/x.exe"}}));
  const auto online = store->check_for_updates("1.21");
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ((*online)["version"], "1.22");
  EXPECT_EQ((*online)["is_mandatory"], true);
  EXPECT_EQ((*online)["has_update"], true);
  EXPECT_EQ((*online)["url"], "") << "only https installer addresses pass";
  EXPECT_EQ(store->secure_state_value("mandatory_update_lock")["current_version"], "1.21");
  store.reset();
  store = open_store();
  const Json locked = store->get_cached_update_policy("1.21");
  EXPECT_EQ(locked["is_mandatory"], true);
  EXPECT_EQ(locked["min_supported_version"], "1.22");
}

TEST_F(OnlineUpdateTest, AcceptanceOfBundles) {
  struct Case {
    const char* name;
    Json fields;
    const char* running;
    bool accepted;
  } cases[] = {
      {"plain", Json::object(), "1.21", true},
      {"kind in capitals", {{"kind", "Update"}}, "1.21", false},
      {"kind with a blank", {{"kind", " update"}}, "1.21", false},
      {"schema with blanks", {{"schema_version", " 1 "}}, "1.21", true},
      {"schema as a number", {{"schema_version", 1}}, "1.21", true},
      {"schema 1.0", {{"schema_version", "1.0"}}, "1.21", false},
      {"answered for another version", {{"current_version", "1.20"}}, "1.21", false},
      {"issued 300 s ahead", {{"issued_at", at(300)}}, "1.21", true},
      {"issued 301 s ahead", {{"issued_at", at(301)}}, "1.21", false},
      {"issued exactly a day ago", {{"issued_at", at(-86400)}}, "1.21", true},
      {"issued longer ago", {{"issued_at", at(-86401)}}, "1.21", false},
      {"expires now", {{"expires_at", at(0)}}, "1.21", true},
      {"no expiry", {{"expires_at", nullptr}}, "1.21", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json bundle = signer->bundle(payload(c.running, c.fields));
    EXPECT_EQ(store->_verified_update_payload(bundle, c.running).has_value(), c.accepted);
  }
  // A refused bundle leaves the stored one and writes nothing.
  const Json good = signer->bundle(payload("1.21"));
  ASSERT_TRUE(store->_cache_signed_update_bundle(good, "1.21"));
  const QByteArray state_before = read(state_file());
  EXPECT_FALSE(store->_cache_signed_update_bundle(signer->bundle(payload("1.20")), "1.21"));
  EXPECT_EQ(store->secure_state_value("signed_update_bundle"), good);
  EXPECT_EQ(read(state_file()), state_before);
  EXPECT_FALSE(store->_get_signed_update_payload("1.20").has_value()) << "the cache checks the running version too";
}

TEST_F(OnlineUpdateTest, NoKeyIsTrustedOutsideKnownEnvironments) {
  store.reset();
  signer.reset();
  env.set("PARLOVANCE_APP_ENV", "staging");
  cache_registry::reset_all();
  runtime_settings::RuntimeOverrides overrides;
  overrides.project_root = program_dir();
  runtime_settings::set_overrides_for_testing(overrides);
  signer = std::make_unique<TestSigner>();
  auto staging = open_store(seams());
  answer = signer->bundle(payload("1.21"));
  EXPECT_FALSE(staging->check_for_updates("1.21").has_value());
}

}  // namespace
}  // namespace pv
