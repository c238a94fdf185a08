#pragma once
// SHA-256 and HMAC-SHA256 through libgcrypt, which the process has already
// loaded: of a buffer, of a stream fed in pieces, and of a whole file read
// in large blocks. Random bytes from the kernel.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>

struct gcry_md_handle;

namespace pv::digest {
QByteArray sha256(const QByteArray& data);
// 64 lower-case hexadecimal digits.
QString sha256_hex(const QByteArray& data);
// HMAC-SHA256 (RFC 2104) of data under key; any key length, empty too.
QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const char* data, std::size_t size);
  void update(const QByteArray& data) { update(data.constData(), static_cast<std::size_t>(data.size())); }
  // The 32 digest bytes; the stream is finished afterwards.
  QByteArray digest();
  // 64 lower-case hexadecimal digits; the stream is finished afterwards.
  QString hex_digest() { return QString::fromLatin1(digest().toHex()); }

 private:
  gcry_md_handle* _handle = nullptr;
};

// SHA-256 of a file's whole content, read in blocks (never whole in
// memory), as 64 lower-case hexadecimal digits. Opening or reading failures
// throw std::system_error with the OS error number; when cancelled answers
// true between blocks, std::system_error with ECANCELED.
QString sha256_file_hex(const QString& path, const std::function<bool()>& cancelled = {});

// n bytes from the system's cryptographic random source (getrandom).
QByteArray random_bytes(int n);
}  // namespace pv::digest
