#include "core/common/aes_cipher.h"

#include <memory>

#include "core/common/gcrypt_library.h"

namespace pv::aes_cipher {
namespace {

using Gcrypt = gcrypt_library::Table;

const Gcrypt& gcrypt() {
  try {
    return gcrypt_library::table();
  } catch (const LibraryLoadError& e) {
    throw CipherUnavailable("cipher_unavailable", e.what());
  }
}

[[noreturn]] void failed(const char* step, gcry_error_t error = 0) {
  Json attributes = Json::object();
  if (error) attributes["gcrypt_error"] = static_cast<unsigned>(error);
  throw CipherUnavailable("cipher_failed", std::string("AES failed: ") + step, attributes);
}

struct Handle {
  const Gcrypt& api;
  gcry_cipher_hd_t hd = nullptr;
  Handle(int algorithm, int mode, const QByteArray& key, const QByteArray& iv) : api(gcrypt()) {
    if (const gcry_error_t e = api.gcry_cipher_open(&hd, algorithm, mode, 0)) failed("open", e);
    if (const gcry_error_t e = api.gcry_cipher_setkey(hd, key.constData(), static_cast<size_t>(key.size()))) {
      api.gcry_cipher_close(hd);
      failed("key", e);
    }
    if (const gcry_error_t e = api.gcry_cipher_setiv(hd, iv.constData(), static_cast<size_t>(iv.size()))) {
      api.gcry_cipher_close(hd);
      failed("iv", e);
    }
  }
  ~Handle() { api.gcry_cipher_close(hd); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

void check_sizes(const QByteArray& key, int key_bytes, const QByteArray& iv, int iv_bytes) {
  if (key.size() != key_bytes || iv.size() != iv_bytes) failed("key or nonce of the wrong size");
}

}  // namespace

QByteArray cbc_encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  check_sizes(key, 16, iv, BLOCK_BYTES);
  const int pad = BLOCK_BYTES - static_cast<int>(plain.size() % BLOCK_BYTES);
  QByteArray data = plain + QByteArray(pad, static_cast<char>(pad));
  Handle h(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, key, iv);
  if (const gcry_error_t e = h.api.gcry_cipher_encrypt(h.hd, data.data(), static_cast<size_t>(data.size()), nullptr, 0))
    failed("encrypt", e);
  return data;
}

std::optional<QByteArray> cbc_decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  check_sizes(key, 16, iv, BLOCK_BYTES);
  if (cipher.isEmpty() || cipher.size() % BLOCK_BYTES != 0) return std::nullopt;
  QByteArray data = cipher;
  Handle h(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, key, iv);
  if (const gcry_error_t e = h.api.gcry_cipher_decrypt(h.hd, data.data(), static_cast<size_t>(data.size()), nullptr, 0))
    failed("decrypt", e);
  const int pad = static_cast<unsigned char>(data.back());
  if (pad < 1 || pad > BLOCK_BYTES) return std::nullopt;
  for (qsizetype i = data.size() - pad; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != pad) return std::nullopt;
  data.chop(pad);
  return data;
}

QByteArray gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad, const QByteArray& plain) {
  check_sizes(key, 32, nonce, 12);
  Handle h(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, key, nonce);
  if (!aad.isEmpty())
    if (const gcry_error_t e = h.api.gcry_cipher_authenticate(h.hd, aad.constData(), static_cast<size_t>(aad.size())))
      failed("associated data", e);
  QByteArray out = plain;
  h.api.gcry_cipher_ctl(h.hd, GCRYCTL_FINALIZE, nullptr, 0);
  if (!out.isEmpty())
    if (const gcry_error_t e = h.api.gcry_cipher_encrypt(h.hd, out.data(), static_cast<size_t>(out.size()), nullptr, 0))
      failed("encrypt", e);
  QByteArray tag(GCM_TAG_BYTES, Qt::Uninitialized);
  if (const gcry_error_t e = h.api.gcry_cipher_gettag(h.hd, tag.data(), GCM_TAG_BYTES)) failed("tag", e);
  return out + tag;
}

std::optional<QByteArray> gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                                   const QByteArray& sealed) {
  check_sizes(key, 32, nonce, 12);
  if (sealed.size() < GCM_TAG_BYTES) return std::nullopt;
  Handle h(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, key, nonce);
  if (!aad.isEmpty())
    if (const gcry_error_t e = h.api.gcry_cipher_authenticate(h.hd, aad.constData(), static_cast<size_t>(aad.size())))
      failed("associated data", e);
  QByteArray out = sealed.left(sealed.size() - GCM_TAG_BYTES);
  h.api.gcry_cipher_ctl(h.hd, GCRYCTL_FINALIZE, nullptr, 0);
  if (!out.isEmpty())
    if (const gcry_error_t e = h.api.gcry_cipher_decrypt(h.hd, out.data(), static_cast<size_t>(out.size()), nullptr, 0))
      failed("decrypt", e);
  const QByteArray tag = sealed.right(GCM_TAG_BYTES);
  if (h.api.gcry_cipher_checktag(h.hd, tag.constData(), GCM_TAG_BYTES) != 0) return std::nullopt;
  return out;
}

}  // namespace pv::aes_cipher
