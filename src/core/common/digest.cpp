#include "core/common/digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/common/error.h"

namespace pv::digest {
namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1024 * 1024;

}  // namespace

QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

QString sha256_hex(const QByteArray& data) { return QString::fromLatin1(sha256(data).toHex()); }

Sha256Stream::Sha256Stream() : _hash(QCryptographicHash::Sha256) {}

void Sha256Stream::update(const char* data, std::size_t size) {
  // Qt takes a qsizetype; a huge piece goes in parts.
  while (size > 0) {
    const std::size_t part = std::min<std::size_t>(size, std::size_t(1) << 30);
    _hash.addData(QByteArrayView(data, static_cast<qsizetype>(part)));
    data += part;
    size -= part;
  }
}

QString Sha256Stream::hex_digest() { return QString::fromLatin1(_hash.result().toHex()); }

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
  QByteArray out(n > 0 ? n : 0, '\0');
  qsizetype filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, static_cast<size_t>(out.size() - filled), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Error("random_failed", "The system random source failed.", Json{{"errno", errno}});
    filled += got;
  }
  return out;
}

}  // namespace pv::digest
