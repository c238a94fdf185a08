#include "core/common/digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/common/error.h"
#include "core/common/gcrypt_library.h"

namespace pv::digest {
namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1024 * 1024;
constexpr int SHA256_BYTES = 32;
constexpr int SHA256_BLOCK_BYTES = 64;

const gcrypt_library::Table& gcrypt() {
  try {
    return gcrypt_library::table();
  } catch (const LibraryLoadError& e) {
    throw Error("digest_unavailable", std::string("SHA-256 is unavailable: ") + e.what());
  }
}

[[noreturn]] void failed(const char* step, gcry_error_t error) {
  throw Error("digest_failed", std::string("SHA-256 failed: ") + step,
              Json{{"gcrypt_error", static_cast<unsigned>(error)}});
}

gcry_md_hd_t open_handle(unsigned flags) {
  gcry_md_hd_t handle = nullptr;
  if (const gcry_error_t e = gcrypt().gcry_md_open(&handle, GCRY_MD_SHA256, flags)) failed("open", e);
  return handle;
}

struct HandleCloser {
  void operator()(gcry_md_handle* handle) const { gcrypt_library::table().gcry_md_close(handle); }
};
using Handle = std::unique_ptr<gcry_md_handle, HandleCloser>;

QByteArray read_digest(gcry_md_hd_t handle) {
  const unsigned char* bytes = gcrypt().gcry_md_read(handle, GCRY_MD_SHA256);
  if (bytes == nullptr) failed("read", 0);
  return QByteArray(reinterpret_cast<const char*>(bytes), SHA256_BYTES);
}

}  // namespace

QByteArray sha256(const QByteArray& data) {
  Sha256Stream stream;
  stream.update(data);
  return stream.digest();
}

QString sha256_hex(const QByteArray& data) { return QString::fromLatin1(sha256(data).toHex()); }

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data) {
  const Handle handle(open_handle(GCRY_MD_FLAG_HMAC));
  // HMAC pads a short key with zeros, so an empty key is a block of them
  // (libgcrypt refuses a key of no bytes).
  const QByteArray used = key.isEmpty() ? QByteArray(SHA256_BLOCK_BYTES, '\0') : key;
  if (const gcry_error_t e =
          gcrypt().gcry_md_setkey(handle.get(), used.constData(), static_cast<std::size_t>(used.size())))
    failed("key", e);
  gcrypt().gcry_md_write(handle.get(), data.constData(), static_cast<std::size_t>(data.size()));
  return read_digest(handle.get());
}

Sha256Stream::Sha256Stream() : _handle(open_handle(0)) {}

Sha256Stream::~Sha256Stream() { gcrypt_library::table().gcry_md_close(_handle); }

void Sha256Stream::update(const char* data, std::size_t size) {
  if (size > 0) gcrypt().gcry_md_write(_handle, data, size);
}

QByteArray Sha256Stream::digest() { return read_digest(_handle); }

QString sha256_file_hex(const QString& path, const std::function<bool()>& cancelled) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + native.toStdString());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream stream;
  const std::unique_ptr<char[]> block(new char[FILE_BLOCK_SIZE]);
  for (;;) {
    if (cancelled && cancelled())
      throw std::system_error(ECANCELED, std::generic_category(), "hashing cancelled: " + native.toStdString());
    const ssize_t n = ::read(fd, block.get(), FILE_BLOCK_SIZE);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + native.toStdString());
    }
    if (n == 0) break;
    stream.update(block.get(), static_cast<std::size_t>(n));
  }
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
