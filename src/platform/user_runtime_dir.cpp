#include "platform/user_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pv::user_runtime_dir {
namespace {

bool is_private_folder(const QByteArray& encoded, bool require_private_mode) {
  struct stat st {};
  if (::lstat(encoded.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !require_private_mode || (st.st_mode & 077) == 0;
}

}  // namespace

QString path() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    if (is_private_folder(QByteArray(xdg), false)) return QDir::cleanPath(QString::fromLocal8Bit(xdg));
  }
  const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("parlovance-%1").arg(::getuid()));
  const QByteArray encoded = QFile::encodeName(folder);
  if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create the runtime folder");
  if (!is_private_folder(encoded, true))
    throw std::system_error(EACCES, std::generic_category(), "the runtime folder is not private to this user");
  return folder;
}

QString lock_file_path(const QString& name) {
  static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
  QString clean = name;
  clean.replace(unsafe, QStringLiteral("_"));
  if (clean.isEmpty() || clean.startsWith(u'.')) clean.prepend(u'_');
  return QDir(path()).filePath(clean + QStringLiteral(".lock"));
}

}  // namespace pv::user_runtime_dir
