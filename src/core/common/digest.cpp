#include "core/common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/common/error.h"

namespace pv::digest {
namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1024 * 1024;

}  // namespace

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

Sha256Stream::Sha256Stream() : _ctx(EVP_MD_CTX_new()) {
  if (_ctx == nullptr || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(_ctx);
    throw Error("digest_failed", "SHA-256 could not be computed.");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(_ctx); }

void Sha256Stream::update(const char* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(_ctx, data, size) != 1)
    throw Error("digest_failed", "SHA-256 could not be computed.");
}

QString Sha256Stream::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(_ctx, out, &length) != 1) throw Error("digest_failed", "SHA-256 could not be computed.");
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length)).toHex());
}

QString sha256_file_hex(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + native.toStdString());
  Sha256Stream stream;
  std::vector<char> block(FILE_BLOCK_SIZE);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + native.toStdString());
    }
    if (n == 0) break;
    stream.update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return stream.hex_digest();
}

QByteArray random_bytes(int n) {
  QByteArray out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
    throw Error("random_failed", "The system random source failed.");
  return out;
}

}  // namespace pv::digest
