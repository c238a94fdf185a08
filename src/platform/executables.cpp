#include "platform/executables.h"

#include <QDir>
#include <QFileInfo>

// The build sets it from the install rules; this is their default layout.
#ifndef PARLOVANCE_COMPANION_RELATIVE_DIR
#define PARLOVANCE_COMPANION_RELATIVE_DIR "../lib/parlovance"
#endif

namespace pv::executables {

QString executable_name(const QString& base) {
  QString name = base.trimmed();
  if (name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) name.chop(4);
  return name;
}

QStringList companion_candidates(const QString& name) {
  const QString folder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
  return {QDir(folder).filePath(name),
          QDir::cleanPath(QDir(folder).filePath(QStringLiteral(PARLOVANCE_COMPANION_RELATIVE_DIR "/") + name))};
}

}  // namespace pv::executables
