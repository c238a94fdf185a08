#include "core/common/digest.h"

#include <openssl/evp.h>

#include "core/common/error.h"

namespace pv::digest {

QByteArray sha256(const QByteArray& data) {
  QByteArray out(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), reinterpret_cast<unsigned char*>(out.data()),
                 &length, EVP_sha256(), nullptr) != 1) {
    throw Error("digest_failed", "SHA-256 could not be computed.");
  }
  out.resize(static_cast<qsizetype>(length));
  return out;
}

QString sha256_hex(const QByteArray& data) { return QString::fromLatin1(sha256(data).toHex()); }

}  // namespace pv::digest
