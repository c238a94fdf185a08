#include "core/diagnostics/diag_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>

namespace pv::diag_files {

int open_file(const QString& path, int flags) noexcept {
  const int fd = ::open(QFile::encodeName(path).constData(), flags, FILE_MODE);
  if (fd < 0) return fd;
  // A file left by an older version may be wider. Failing to narrow it does
  // not cost the write.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != FILE_MODE) ::fchmod(fd, FILE_MODE);
  return fd;
}

bool narrow_folder(const QString& path) noexcept {
  return ::chmod(QFile::encodeName(path).constData(), FOLDER_MODE) == 0;
}

}  // namespace pv::diag_files
