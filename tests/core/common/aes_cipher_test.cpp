/*
 * Checks the AES helpers against fixed vectors, then checks that altered or malformed input is
 * refused. The GCM test seals each vector, compares the bytes, opens the result again and retries
 * with one bit or the associated data changed. The CBC test does the same for one block, then
 * forges bad padding. Bad ciphertext makes the open and decrypt calls return a false result, while
 * a wrong key or nonce size makes the seal and encrypt calls throw.
 */
#include "core/common/aes_cipher.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// fromHex skips characters that are not hex digits, so a typo in a vector gives shorter bytes, not
// an error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Published AES-256-GCM test vectors: an empty message, one block, and one with associated data.
TEST(AesCipher, GcmMatchesThePublishedVectorsAndRefusesAnyChange) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    // Ciphertext followed by the 16-byte tag, in lowercase because toHex() writes it so; an empty
    // message leaves the tag alone.
    const char* sealed;
  };
  const char* key0 = "0000000000000000000000000000000000000000000000000000000000000000";
  const char* key1 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char* plain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39";
  const Case cases[] = {
      {key0, "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {key0, "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {key1, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", plain,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const QByteArray sealed = aes_cipher::gcm_seal(hex(c.key), hex(c.nonce), hex(c.aad), hex(c.plain));
    EXPECT_EQ(sealed.toHex(), QByteArray(c.sealed)) << c.sealed;
    EXPECT_EQ(aes_cipher::gcm_open(hex(c.key), hex(c.nonce), hex(c.aad), sealed), hex(c.plain));
    // The first byte is ciphertext, or tag when the message is empty; the last is always tag.
    for (qsizetype at : {qsizetype(0), sealed.size() - 1}) {
      QByteArray damaged = sealed;
      damaged[at] = static_cast<char>(damaged[at] ^ 1);
      EXPECT_FALSE(aes_cipher::gcm_open(hex(c.key), hex(c.nonce), hex(c.aad), damaged)) << c.sealed << " at " << at;
    }
    EXPECT_FALSE(aes_cipher::gcm_open(hex(c.key), hex(c.nonce), hex(c.aad) + "x", sealed)) << c.sealed;
  }
  // 15 bytes cannot even hold the tag.
  EXPECT_FALSE(aes_cipher::gcm_open(hex(key0), hex("000000000000000000000000"), {}, QByteArray(15, '\0')));
}

// SP 800-38A F.2.1 for the first block; the padding block follows.
TEST(AesCipher, CbcMatchesThePublishedVectorAndChecksItsPadding) {
  const QByteArray key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
  const QByteArray plain = hex("6bc1bee22e409f96e93d7e117393172a");
  const QByteArray sealed = aes_cipher::cbc_encrypt(key, iv, plain);
  // A full block still gains a whole block of padding: 16 + 16 = 32.
  ASSERT_EQ(sealed.size(), 32);
  EXPECT_EQ(sealed.left(16).toHex(), QByteArray("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(aes_cipher::cbc_decrypt(key, iv, sealed), plain);
  for (int size : {0, 1, 15, 17, 5000})
    EXPECT_EQ(aes_cipher::cbc_decrypt(key, iv, aes_cipher::cbc_encrypt(key, iv, QByteArray(size, 'a'))),
              QByteArray(size, 'a'))
        << size;

  // A byte flipped in the block ahead of the last flips the same byte of
  // the last plaintext block, its padding.
  struct Bad {
    const char* why;
    QByteArray cipher;
  };
  // pad_xor is the mask, not the resulting byte: the padding ends in 0x10, so a mask of 0x10 ^
  // 0x11 leaves 0x11, which is 17 and longer than a block.
  auto with_last_byte_flipped_to = [&](unsigned char pad_xor) {
    QByteArray c = aes_cipher::cbc_encrypt(key, iv, QByteArray(16, 'a'));  // padding block of 0x10
    c[15] = static_cast<char>(c[15] ^ pad_xor);
    return c;
  };
  const Bad bad[] = {
      {"empty", {}},
      {"not whole blocks", sealed.left(31)},
      {"padding byte 0", with_last_byte_flipped_to(0x10)},
      {"padding byte 17", with_last_byte_flipped_to(0x10 ^ 0x11)},
      {"last byte 2 after a 0x10", with_last_byte_flipped_to(0x10 ^ 0x02)},
  };
  for (const Bad& b : bad) EXPECT_FALSE(aes_cipher::cbc_decrypt(key, iv, b.cipher)) << b.why;
}

TEST(AesCipher, KeysAndNoncesOfTheWrongSizeAreRefused) {
  // The 12-byte nonce is the size used above, so only the 16-byte key can cause the throw.
  EXPECT_THROW(aes_cipher::gcm_seal(QByteArray(16, 'k'), QByteArray(12, 'n'), {}, "x"), CipherUnavailable);
  // Here the 16-byte key is fine, and the 12-byte IV is at fault.
  EXPECT_THROW(aes_cipher::cbc_encrypt(QByteArray(16, 'k'), QByteArray(12, 'n'), "x"), CipherUnavailable);
}

}  // namespace
}  // namespace pv
