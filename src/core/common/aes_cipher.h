#pragma once
// AES through libgcrypt, which every Qt desktop process has already loaded
// (Qt's D-Bus library pulls it in through libsystemd): reading the settings
// at start costs no library of its own. Opened through the same loader as
// the other run-time libraries, so a process without it loads it on first use.
#include <QByteArray>
#include <optional>

#include "core/common/error.h"

namespace pv {
// The cipher library is missing or failed (never a wrong key or damaged data).
PV_DECLARE_ERROR(CipherUnavailable);
}  // namespace pv

namespace pv::aes_cipher {

inline constexpr int BLOCK_BYTES = 16;
inline constexpr int GCM_TAG_BYTES = 16;

// AES-128-CBC with PKCS#7 padding; key and iv of 16 bytes.
QByteArray cbc_encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
// Nothing when the input is not whole blocks or its padding is wrong.
std::optional<QByteArray> cbc_decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte
// tag, which also covers aad.
QByteArray gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad, const QByteArray& plain);
// Nothing when the tag does not verify.
std::optional<QByteArray> gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                                   const QByteArray& sealed);

}  // namespace pv::aes_cipher
