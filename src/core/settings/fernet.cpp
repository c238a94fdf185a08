/*
 * Seals and opens authenticated tokens laid out as version byte, 8-byte time, IV, ciphertext and
 * MAC. Both directions split the key first. encrypt appends the fields in that order and signs
 * what it has built; decrypt checks length, version, block size and MAC before it runs the cipher.
 * Failures detected here are thrown as InvalidToken, whose code tells a bad key from a bad token.
 */
#include "core/settings/fernet.h"

#include <chrono>

#include "core/common/aes_cipher.h"
#include "core/common/digest.h"

namespace pv::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr int KEY_BYTES = 32;
constexpr int HALF_KEY = 16;
constexpr int IV_BYTES = 16;
constexpr int MAC_BYTES = 32;
constexpr int HEADER_BYTES = 1 + 8 + IV_BYTES;

[[noreturn]] void invalid(const char* why) { throw InvalidToken("invalid_token", why); }

QByteArray b64url_decode(const QByteArray& text) {
  auto result = QByteArray::fromBase64Encoding(text.trimmed(),
                                               QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result) invalid("not URL-safe base64");
  return *result;
}

struct KeyParts {
  QByteArray signing;
  QByteArray encryption;
};

// The first 16 bytes sign and the last 16 encrypt; swapping the halves would make existing tokens
// fail verification.
KeyParts split_key(const QByteArray& key) {
  auto raw = QByteArray::fromBase64Encoding(key.trimmed(),
                                            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!raw || raw.decoded.size() != KEY_BYTES)
    throw InvalidToken("invalid_key", "Fernet key must be 32 url-safe base64-encoded bytes.");
  return {raw.decoded.left(HALF_KEY), raw.decoded.mid(HALF_KEY)};
}

// Compares every byte, so the time taken tells nothing of where they differ.
bool same_bytes(const char* a, const char* b, int n) {
  unsigned char diff = 0;
  for (int i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

QByteArray generate_key() { return digest::random_bytes(KEY_BYTES).toBase64(QByteArray::Base64UrlEncoding); }

QByteArray encrypt(const QByteArray& key, const QByteArray& plaintext, std::optional<std::uint64_t> unix_time,
                   std::optional<QByteArray> iv) {
  const KeyParts parts = split_key(key);
  const QByteArray nonce = iv ? *iv : digest::random_bytes(IV_BYTES);
  if (nonce.size() != IV_BYTES) throw InvalidToken("invalid_iv", "The IV must be 16 bytes.");
  const std::uint64_t when = unix_time
                                 ? *unix_time
                                 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                  .count());
  QByteArray body;
  body.reserve(HEADER_BYTES + plaintext.size() + IV_BYTES + MAC_BYTES);
  body.append(static_cast<char>(VERSION));
  // Big-endian, highest byte first: a time of 258 is written as six zero bytes, then 0x01 0x02.
  for (int shift = 56; shift >= 0; shift -= 8) body.append(static_cast<char>((when >> shift) & 0xff));
  body.append(nonce);
  body.append(aes_cipher::cbc_encrypt(parts.encryption, nonce, plaintext));
  // Must come last: the MAC covers the version, time, IV and ciphertext already in body.
  body.append(digest::hmac_sha256(parts.signing, body));
  return body.toBase64(QByteArray::Base64UrlEncoding);
}

QByteArray decrypt(const QByteArray& key, const QByteArray& token) {
  const KeyParts parts = split_key(key);
  const QByteArray data = b64url_decode(token);
  // The minimum is 25 + 16 + 32 = 73 bytes, as padding gives even an empty plaintext one block.
  // This also keeps the offsets and signed_len below in range.
  if (data.size() < HEADER_BYTES + IV_BYTES + MAC_BYTES) invalid("token too short");
  if (static_cast<unsigned char>(data.at(0)) != VERSION) invalid("unknown token version");
  const qsizetype signed_len = data.size() - MAC_BYTES;
  if ((signed_len - HEADER_BYTES) % IV_BYTES != 0) invalid("ciphertext is not whole blocks");
  const QByteArray expected = digest::hmac_sha256(parts.signing, data.left(signed_len));
  // Checked before decryption, so an altered token or a wrong signing half ends here and never
  // reaches the padding check.
  if (!same_bytes(expected.constData(), data.constData() + signed_len, MAC_BYTES)) invalid("signature did not match");
  std::optional<QByteArray> plain = aes_cipher::cbc_decrypt(parts.encryption, data.mid(1 + 8, IV_BYTES),
                                                            data.mid(HEADER_BYTES, signed_len - HEADER_BYTES));
  if (!plain) invalid("bad padding");
  return *plain;
}

}  // namespace pv::fernet
