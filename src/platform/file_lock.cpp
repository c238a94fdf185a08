/*
 * Takes and gives back a flock on one descriptor kept for the object's lifetime; _held remembers
 * the outcome, so repeated try_lock or unlock calls make no system call.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>

namespace pv {

FileLock::FileLock(const QString& path) : _path(path) {
  const QByteArray encoded = QFile::encodeName(path);
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_CLOEXEC keeps a program
  // started by exec from inheriting the descriptor and the lock with it.
  _fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock file");
}

FileLock::~FileLock() {
  if (_fd >= 0) ::close(_fd);  // closing releases a held lock
}

bool FileLock::try_lock() {
  if (_held) return true;
  for (;;) {
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) {
      _held = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "flock");
  }
}

void FileLock::unlock() {
  if (!_held) return;
  _held = false;
  if (::flock(_fd, LOCK_UN) != 0) throw std::system_error(errno, std::generic_category(), "flock unlock");
}

}  // namespace pv
