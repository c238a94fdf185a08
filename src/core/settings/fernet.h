#pragma once
// Fernet tokens (version 0x80, AES-128-CBC with PKCS#7, HMAC-SHA256, URL-safe
// base64 with padding): HMAC from the digest module, AES from the cipher one. Tokens
// interoperate with every other Fernet implementation.
#include <QByteArray>
#include <cstdint>
#include <optional>

#include "core/common/error.h"

namespace pv {
// A key of the wrong form, or a token that does not verify or decrypt.
PV_DECLARE_ERROR(InvalidToken);
}  // namespace pv

namespace pv::fernet {

// A new random key: 32 bytes as URL-safe base64 with padding (44 characters).
QByteArray generate_key();

// Encrypts plaintext under key (URL-safe base64 of 32 bytes). The token time
// defaults to now and the IV to 16 random bytes; tests may fix both.
QByteArray encrypt(const QByteArray& key, const QByteArray& plaintext,
                   std::optional<std::uint64_t> unix_time = std::nullopt, std::optional<QByteArray> iv = std::nullopt);

// Verifies and decrypts a token under key. The token time is not checked:
// settings tokens have no time to live. Throws InvalidToken for a wrong key
// or a token that does not verify, CipherUnavailable when AES cannot run.
QByteArray decrypt(const QByteArray& key, const QByteArray& token);

}  // namespace pv::fernet
