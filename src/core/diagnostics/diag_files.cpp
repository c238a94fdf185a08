#include "core/diagnostics/diag_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/common/posix_file.h"

namespace pv::diag_files {

namespace {

// Opens path as a regular file only, never through a link at its name and
// never waiting on a FIFO. -1 with errno set otherwise (EINVAL: not a file).
int open_regular(const QByteArray& native, int flags, struct stat& st) noexcept {
  const int fd = ::open(native.constData(), flags | O_NOFOLLOW | O_NONBLOCK, FILE_MODE);
  if (fd < 0) return fd;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Writes to a regular file never wait anyway; later reads and writes
  // behave as without the flag.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A file left by an older version may be wider. Failing to narrow it does
  // not cost the write.
  if ((st.st_mode & 07777) != FILE_MODE) ::fchmod(fd, FILE_MODE);
  return fd;
}

}  // namespace

int open_file(const QString& path, int flags, struct stat* opened) noexcept {
  const QByteArray native = QFile::encodeName(path);
  struct stat own {};
  struct stat& st = opened ? *opened : own;
  int fd = open_regular(native, flags, st);
  if (fd >= 0 || errno == ENOENT || errno == EACCES) return fd;
  // A link, FIFO, folder or device planted at the name: set aside, so that
  // the log goes on in a file of its own.
  struct stat planted {};
  if (::lstat(native.constData(), &planted) != 0 || S_ISREG(planted.st_mode)) return fd;
  try {
    posix_file::set_aside_planted(path);
  } catch (const std::exception&) {
    return -1;
  }
  fd = open_regular(native, flags, st);
  return fd;
}

bool append(const QString& path, const QByteArray& bytes) noexcept {
  const int fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (fd < 0) return false;
  const char* data = bytes.constData();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

bool append_in_folder(const QString& folder, const QString& name, const QByteArray& bytes) noexcept {
  static std::mutex lock;
  static QString made;
  try {
    bool known = false;
    {
      std::lock_guard guard(lock);
      known = made == folder;
    }
    if (!known) {
      QDir().mkpath(folder);
      std::lock_guard guard(lock);
      made = folder;
    }
    const QString path = QDir(folder).filePath(name);
    if (append(path, bytes)) return true;
    // The folder went since it was made (a data reset removes it).
    if (!QDir().mkpath(folder)) return false;
    return append(path, bytes);
  } catch (...) {
    return false;
  }
}

QByteArray local_stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                              now.tv_nsec / 1000000);
  return QByteArray(text, n > 0 ? std::min<int>(n, sizeof text - 1) : 0);
}

bool narrow_folder(const QString& path) noexcept {
  return ::chmod(QFile::encodeName(path).constData(), FOLDER_MODE) == 0;
}

}  // namespace pv::diag_files
