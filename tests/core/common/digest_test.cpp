/*
 * Checks the SHA-256 and HMAC functions against known answers, then against the sha256sum program
 * for files. Whole-buffer, streamed and file hashing must agree on the same bytes, so a fault in
 * one path shows up as a mismatch with the others or with the expected digest. File failures are
 * expected as std::system_error, with the error number telling a missing file from a cancelled
 * run. The file comparison needs sha256sum on the machine that runs it.
 */
#include "core/common/digest.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cerrno>
#include <system_error>

namespace pv {
namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Published SHA-256 vectors, whole and fed in uneven pieces.
TEST(Digest, Sha256MatchesThePublishedVectorsWholeAndInPieces) {
  struct Case {
    QByteArray data;
    const char* sha256;
  };
  // The 56-byte message matters for padding: SHA-256 adds at least 9 bytes, and 56 + 9 = 65 passes
  // the 64-byte block, so a second block is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {QByteArray(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest::sha256_hex(c.data), QLatin1String(c.sha256)) << c.data.left(16).constData();
    EXPECT_EQ(digest::sha256(c.data), hex(c.sha256));
    digest::Sha256Stream stream;
    qsizetype at = 0;
    // Pieces grow as 1, 4, 13, 40 and so on, so updates end at offsets that don't line up with
    // 64-byte blocks. For the 56-byte message the last piece starts at 18 and mid() clips it from
    // 40 to 38 bytes. Empty data skips the loop, which checks a digest taken with no update at
    // all.
    for (qsizetype piece = 1; at < c.data.size(); piece = piece * 3 + 1) {
      stream.update(c.data.mid(at, piece));
      at += piece;
    }
    EXPECT_EQ(stream.hex_digest(), QLatin1String(c.sha256)) << c.data.left(16).constData();
  }
}

// RFC 4231's HMAC-SHA256 vectors (short, long and oversized keys), and the
// empty key the key derivation uses, which must equal a key of zero bytes.
TEST(Digest, HmacSha256MatchesThePublishedVectorsAndTakesAnEmptyKey) {
  struct Case {
    QByteArray key;
    QByteArray data;
    const char* mac;
  };
  // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC must hash it before use.
  const Case cases[] = {
      {QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {QByteArray(32, '\0'), "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digest::hmac_sha256(c.key, c.data).toHex(), QByteArray(c.mac)) << c.data.constData();
}

// A file's digest is sha256sum's, whatever its size against the read block.
TEST(Digest, FileDigestIsTheSameAsSha256sumAtEverySizeAroundTheReadBlock) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  constexpr qsizetype BLOCK = 1024 * 1024;
  const qsizetype sizes[] = {0, 1, 63, 64, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 17};
  for (const qsizetype size : sizes) {
    // The buffer starts with indeterminate bytes, so the loop below must fill all of it. Random
    // bytes make a block that is skipped or read twice change the digest.
    QByteArray content(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) content[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const QString path = dir.filePath(QStringLiteral("file-%1").arg(size));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), size);
    // Closing flushes QFile's buffer; otherwise the other process could read a file that is still
    // short.
    file.close();

    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), {path});
    ASSERT_TRUE(sum.waitForFinished(60'000));
    // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
    // the digest.
    const QString expected = QString::fromLatin1(sum.readAllStandardOutput().left(64));
    ASSERT_EQ(expected.size(), 64) << "sha256sum gave nothing for " << size;
    EXPECT_EQ(digest::sha256_file_hex(path), expected) << size;
    EXPECT_EQ(digest::sha256_hex(content), expected) << size;
  }
}

TEST(Digest, FileDigestTellsAMissingFileAndACancelByTheirErrorNumbers) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("model.bin"));
  try {
    digest::sha256_file_hex(path);
    FAIL() << "a missing file was hashed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_TRUE(file.resize(8 * 1024 * 1024));
  file.close();
  int asked = 0;
  try {
    // The callback answers false, false, then true. The count of 3 checked below shows that
    // hashing asks repeatedly while it runs and doesn't ask again once told to stop.
    digest::sha256_file_hex(path, [&] { return ++asked > 2; });
    FAIL() << "a cancelled digest ran to its end";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECANCELED);
  }
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace pv
