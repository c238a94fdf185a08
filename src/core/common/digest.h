#pragma once
// SHA-256 through Qt: of a buffer, of a stream fed in pieces, and of a
// whole file read in blocks. Random bytes from the kernel.
#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <cstddef>

namespace pv::digest {
QByteArray sha256(const QByteArray& data);
// 64 lower-case hexadecimal digits.
QString sha256_hex(const QByteArray& data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const char* data, std::size_t size);
  void update(const QByteArray& data) { update(data.constData(), static_cast<std::size_t>(data.size())); }
  // 64 lower-case hexadecimal digits; the stream is finished afterwards.
  QString hex_digest();

 private:
  QCryptographicHash _hash;
};

// SHA-256 of a file's whole content, read in blocks (never whole in
// memory), as 64 lower-case hexadecimal digits. Opening or reading failures
// throw std::system_error with the OS error number.
QString sha256_file_hex(const QString& path);

// n bytes from the system's cryptographic random source (getrandom).
QByteArray random_bytes(int n);
}  // namespace pv::digest
