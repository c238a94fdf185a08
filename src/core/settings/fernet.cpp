#include "core/settings/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>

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

KeyParts split_key(const QByteArray& key) {
  auto raw = QByteArray::fromBase64Encoding(key.trimmed(),
                                            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!raw || raw.decoded.size() != KEY_BYTES)
    throw InvalidToken("invalid_key", "Fernet key must be 32 url-safe base64-encoded bytes.");
  return {raw.decoded.left(HALF_KEY), raw.decoded.mid(HALF_KEY)};
}

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
            static_cast<size_t>(data.size()), out, &len))
    invalid("HMAC failed");
  return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(len));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray aes128_cbc(bool encrypting, const QByteArray& key, const QByteArray& iv, const QByteArray& input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) invalid("cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1) invalid("cipher init");
  QByteArray out(input.size() + IV_BYTES, Qt::Uninitialized);
  int written = 0;
  int final_len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                       static_cast<int>(input.size())) != 1)
    invalid("cipher update");
  if (EVP_CipherFinal_ex(ctx.get(), o + written, &final_len) != 1) invalid("bad padding");
  out.truncate(written + final_len);
  return out;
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
  for (int shift = 56; shift >= 0; shift -= 8) body.append(static_cast<char>((when >> shift) & 0xff));
  body.append(nonce);
  body.append(aes128_cbc(true, parts.encryption, nonce, plaintext));
  body.append(hmac_sha256(parts.signing, body));
  return body.toBase64(QByteArray::Base64UrlEncoding);
}

QByteArray decrypt(const QByteArray& key, const QByteArray& token) {
  const KeyParts parts = split_key(key);
  const QByteArray data = b64url_decode(token);
  if (data.size() < HEADER_BYTES + IV_BYTES + MAC_BYTES) invalid("token too short");
  if (static_cast<unsigned char>(data.at(0)) != VERSION) invalid("unknown token version");
  const qsizetype signed_len = data.size() - MAC_BYTES;
  if ((signed_len - HEADER_BYTES) % IV_BYTES != 0) invalid("ciphertext is not whole blocks");
  const QByteArray expected = hmac_sha256(parts.signing, data.left(signed_len));
  if (CRYPTO_memcmp(expected.constData(), data.constData() + signed_len, MAC_BYTES) != 0)
    invalid("signature did not match");
  return aes128_cbc(false, parts.encryption, data.mid(1 + 8, IV_BYTES),
                    data.mid(HEADER_BYTES, signed_len - HEADER_BYTES));
}

}  // namespace pv::fernet
