/*
 * Checks Fernet tokens against the published example, against Python's cryptography package in
 * both directions, and with damaged input that must be refused. A round trip through our own code
 * would not notice a mistake made alike in both halves, hence the outside references. The tests
 * need /usr/bin/python3 with that package installed.
 */
#include "core/settings/fernet.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace pv {
namespace {

const QByteArray SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const QByteArray SPEC_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Built byte by byte because the first byte is zero, where a plain string literal would end.
QByteArray iv_0_to_15() {
  QByteArray iv;
  for (char c = 0; c < 16; ++c) iv.append(c);
  return iv;
}

// Runs Debian's python3-cryptography with the given script and returns stdout.
QByteArray run_python(const QString& script, const QStringList& args = {}) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + args);
  // A failure here is recorded but does not stop the caller, which goes on with whatever output
  // there is.
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput().trimmed();
}

TEST(Fernet, MatchesThePublishedVectorBothWays) {
  // A token holds its time and IV, so both are fixed here to make the result repeatable and
  // comparable as a whole.
  EXPECT_EQ(fernet::encrypt(SPEC_KEY, "hello", 499162800, iv_0_to_15()), SPEC_TOKEN);
  EXPECT_EQ(fernet::decrypt(SPEC_KEY, SPEC_TOKEN), QByteArray("hello"));
}

TEST(Fernet, ReadsTokensOfPythonCryptography) {
  const QByteArray out = run_python(QStringLiteral(
      "from cryptography.fernet import Fernet\n"
      "k = Fernet.generate_key()\n"
      "print(k.decode()); print(Fernet(k).encrypt('{\"ui_lang\": \"fr\", \"x\": \"\\u00e9\"}'.encode()).decode())"));
  // The key is on the first line and the token on the second; the count is asserted before either
  // is indexed.
  const QList<QByteArray> lines = out.split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(fernet::decrypt(lines[0], lines[1]), QByteArray("{\"ui_lang\": \"fr\", \"x\": \"\xc3\xa9\"}"));
}

TEST(Fernet, PythonCryptographyReadsOurTokens) {
  const QByteArray key = fernet::generate_key();
  // 32 bytes make 44 characters in padded base64.
  ASSERT_EQ(key.size(), 44);
  const QByteArray plain(5000, 'a');  // several blocks
  const QByteArray token = fernet::encrypt(key, plain);
  const QByteArray out =
      run_python(QStringLiteral("import sys\nfrom cryptography.fernet import Fernet\n"
                                "print(len(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode())))"),
                 {QString::fromLatin1(key), QString::fromLatin1(token)});
  EXPECT_EQ(out, QByteArray("5000"));
  EXPECT_EQ(fernet::decrypt(key, fernet::encrypt(key, {})), QByteArray());
}

TEST(Fernet, RefusesDamagedOrForeignTokens) {
  const QByteArray other_key = fernet::generate_key();
  QByteArray raw = QByteArray::fromBase64(SPEC_TOKEN, QByteArray::Base64UrlEncoding);
  auto encode = [](QByteArray b) { return b.toBase64(QByteArray::Base64UrlEncoding); };
  QByteArray flipped = raw;
  // Version, time and IV take up 1 + 8 + 16 = 25 bytes, so index 30 lies in the ciphertext.
  flipped[30] = static_cast<char>(flipped[30] ^ 1);
  // The last byte of the MAC: a check of only part of it lets this through.
  QByteArray last_mac_byte = raw;
  last_mac_byte[last_mac_byte.size() - 1] = static_cast<char>(last_mac_byte.back() ^ 1);
  QByteArray bad_version = raw;
  bad_version[0] = static_cast<char>(0x81);
  struct Case {
    const char* name;
    QByteArray key;
    QByteArray token;
  } cases[] = {
      {"wrong key", other_key, SPEC_TOKEN},
      {"flipped ciphertext byte", SPEC_KEY, encode(flipped)},
      {"flipped last MAC byte", SPEC_KEY, encode(last_mac_byte)},
      {"wrong version", SPEC_KEY, encode(bad_version)},
      {"truncated", SPEC_KEY, encode(raw.left(60))},
      {"not base64", SPEC_KEY, "!!!!" + SPEC_TOKEN},
      {"empty", SPEC_KEY, ""},
      {"short key", "c2hvcnQ=", SPEC_TOKEN},
  };
  // A bad key and a bad token raise the same exception, so callers have one type to catch.
  for (const auto& c : cases) EXPECT_THROW(fernet::decrypt(c.key, c.token), InvalidToken) << c.name;
}

}  // namespace
}  // namespace pv
