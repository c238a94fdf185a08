#include "platform/user_runtime_dir.h"

#include <QDir>
#include <QFile>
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
  // Each other character (a whole surrogate pair too) becomes "_". A loop,
  // not a pattern: compiling one costs the start before its bubble.
  QString clean;
  clean.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t c = name[i].unicode();
    const bool safe = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                      c == u'.' || c == u'_' || c == u'-';
    clean += safe ? QChar(c) : QChar(u'_');
    if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) ++i;
  }
  if (clean.isEmpty() || clean.startsWith(u'.')) clean.prepend(u'_');
  return QDir(path()).filePath(clean + QStringLiteral(".lock"));
}

}  // namespace pv::user_runtime_dir
