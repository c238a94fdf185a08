#pragma once
// SHA-256 through OpenSSL's EVP interface.
#include <QByteArray>
#include <QString>

namespace pv::digest {
QByteArray sha256(const QByteArray& data);
// 64 lower-case hexadecimal digits.
QString sha256_hex(const QByteArray& data);
}  // namespace pv::digest
