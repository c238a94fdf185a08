#include "platform/user_runtime_dir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/user_temp_dir.h"

namespace pv::user_runtime_dir {

QString path() {
  // Read under Qt's environment lock, as every other reader and writer does.
  if (const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR"); folder.startsWith(u'/')) {
    if (user_temp_dir::is_own_folder(folder, false)) return QDir::cleanPath(folder);
  }
  return user_temp_dir::path();
}

QString lock_file_path(const QString& name) {
  static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
  QString clean = name;
  clean.replace(unsafe, QStringLiteral("_"));
  if (clean.isEmpty() || clean.startsWith(u'.')) clean.prepend(u'_');
  return QDir(path()).filePath(clean + QStringLiteral(".lock"));
}

}  // namespace pv::user_runtime_dir
