/*
 * Makes the per-user temporary folder and vouches for it: path() creates it if needed, then has
 * is_own_folder() check whatever stands there.
 */
#include "platform/user_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <system_error>

namespace pv::user_temp_dir {

bool is_own_folder(const QString& path, bool require_private_mode) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Mode 0750 masked with 077 leaves 050 and is refused; 0700 leaves 0.
  return !require_private_mode || (st.st_mode & 077) == 0;
}

QString path() {
  const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("parlovance-%1").arg(::getuid()));
  // EEXIST passes because the name may be from an earlier run, or be a link or another user's
  // folder; the check below decides, so it must come after the mkdir.
  if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create the per-user temporary folder");
  if (!is_own_folder(folder, true))
    throw std::system_error(EACCES, std::generic_category(),
                            "the per-user temporary folder is not private to this user");
  return folder;
}

}  // namespace pv::user_temp_dir
