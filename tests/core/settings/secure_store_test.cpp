#include "core/settings/secure_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <vector>

#include "support/temp_env.h"

namespace pv {
namespace {

class SecureStoreTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    env.set("XDG_STATE_HOME", path("state"));
  }
};

mode_t mode_of(const QString& p) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0) << p.toStdString();
  return st.st_mode & 0777;
}

TEST_F(SecureStoreTest, RoundTripsAnySizeUnderAPrivateKeyFile) {
  for (const QByteArray& data : {QByteArray(), QByteArray("x"), QByteArray(3 * 1024 * 1024, '\x7f')}) {
    const QByteArray sealed = secure_store::protect_bytes(data);
    if (data.size() >= 64) {
      EXPECT_FALSE(sealed.contains(data.left(64))) << "the plaintext shows through";
    }
    EXPECT_EQ(secure_store::unprotect_bytes(sealed), data);
  }
  const QString dir = secure_store::key_dir();
  EXPECT_TRUE(dir.startsWith(path("state")));
  EXPECT_FALSE(dir.startsWith(roaming_dir()));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(QDir(dir).filePath("user.key")), 0600u);
}

// The code of the ProtectionError that unprotecting data throws.
std::string refusal(const QByteArray& data, const QByteArray& entropy = secure_store::ENTROPY) {
  try {
    secure_store::unprotect_bytes(data, entropy);
  } catch (const ProtectionError& e) {
    return e.code();
  }
  return "opened";
}

TEST_F(SecureStoreTest, RefusesOtherEntropyOtherUsersKeyAndDamage) {
  const QByteArray sealed = secure_store::protect_bytes("secret");
  QByteArray damaged = sealed;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  EXPECT_EQ(refusal(sealed, "AnotherEntropy0000"), secure_store::REFUSED);
  EXPECT_EQ(refusal(damaged), secure_store::REFUSED);
  EXPECT_EQ(refusal("plain text, never protected"), secure_store::REFUSED);
  EXPECT_EQ(refusal(QByteArray()), secure_store::REFUSED);

  // No key where the key should be is not the same as a key that refuses:
  // the caller must not take it for lost data.
  env.set("XDG_STATE_HOME", path("other-user-state"));
  EXPECT_EQ(refusal(sealed), secure_store::KEY_MISSING);
  secure_store::protect_bytes("their own");
  EXPECT_EQ(refusal(sealed), secure_store::REFUSED);
  QFile key(secure_store::key_file());
  ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
  key.write("short");
  key.close();
  // A key of the wrong length opens nothing: it is kept aside, unchanged,
  // and a new key refuses what the old one sealed.
  EXPECT_EQ(refusal(sealed), secure_store::REFUSED);
  EXPECT_TRUE(secure_store::take_damaged_key_set_aside());
  const QStringList aside =
      QDir(secure_store::key_dir()).entryList({QFileInfo(secure_store::key_file()).fileName() + ".damaged-*"});
  ASSERT_EQ(aside.size(), 1);
  QFile kept(QDir(secure_store::key_dir()).filePath(aside[0]));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "short");
}

// Whatever lies at the key's name that cannot be read as a key goes aside
// as a key of the wrong length does, and the start goes on with a new key;
// a key of ours whose mode shuts us out is opened up and kept.
TEST_F(SecureStoreTest, AKeyFileOfAnotherKindIsSetAsideAndTheStartGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const QByteArray& key)> plant;
    bool kept;  // the old key still opens what it sealed
  };
  const std::vector<Case> cases = {
      {"fifo", [](const QByteArray& key) { ASSERT_EQ(::mkfifo(key.constData(), 0600), 0); }, false},
      {"link",
       [&](const QByteArray& key) {
         const QByteArray target = QFile::encodeName(path("elsewhere.key"));
         ASSERT_TRUE(QFile::copy(QFile::decodeName(key) + ".old", QFile::decodeName(target)));
         ASSERT_EQ(::symlink(target.constData(), key.constData()), 0);
       },
       false},
      {"folder", [](const QByteArray& key) { ASSERT_EQ(::mkdir(key.constData(), 0700), 0); }, false},
      {"mode 000",
       [](const QByteArray& key) {
         ASSERT_EQ(::rename((key + ".old").constData(), key.constData()), 0);
         ASSERT_EQ(::chmod(key.constData(), 0), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("state")).removeRecursively();
    const QByteArray sealed = secure_store::protect_bytes("secret");
    const QByteArray key = QFile::encodeName(secure_store::key_file());
    ASSERT_EQ(::rename(key.constData(), (key + ".old").constData()), 0);
    c.plant(key);
    secure_store::take_damaged_key_set_aside();
    EXPECT_EQ(refusal(sealed), c.kept ? "opened" : secure_store::REFUSED);
    EXPECT_EQ(secure_store::take_damaged_key_set_aside(), !c.kept);
    EXPECT_EQ(mode_of(QFile::decodeName(key)), 0600u);
    const QStringList aside = QDir(secure_store::key_dir())
                                  .entryList({QFileInfo(secure_store::key_file()).fileName() + ".damaged-*"},
                                             QDir::AllEntries | QDir::System);
    EXPECT_EQ(aside.size(), c.kept ? 0 : 1);
  }
}

TEST_F(SecureStoreTest, SavesCompactAsciiJsonAtomically) {
  const QString target = path("roaming/Parlovance/deep/secure_state.bin");
  Json doc = Json::object();
  doc["zeta"] = "caf\xc3\xa9";
  doc["alpha"] = 1;
  secure_store::save_protected_json(target, doc);
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray plain = secure_store::unprotect_bytes(f.readAll());
  EXPECT_EQ(plain, QByteArray(R"({"zeta":"caf\u00e9","alpha":1})"));
  EXPECT_EQ(mode_of(target), 0600u);

  // A target that cannot be replaced: the error reaches the caller and no
  // temporary file is left in the folder.
  const QString blocked = path("roaming/Parlovance/deep/blocked");
  QDir().mkpath(blocked + "/inside");
  EXPECT_ANY_THROW(secure_store::save_protected_json(blocked, doc));
  const QStringList left = QDir(path("roaming/Parlovance/deep")).entryList(QDir::Files | QDir::Hidden);
  EXPECT_EQ(left, QStringList{"secure_state.bin"});
}

}  // namespace
}  // namespace pv
