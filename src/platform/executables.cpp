#include "platform/executables.h"

namespace pv::executables {

QString executable_name(const QString& base) {
  QString name = base.trimmed();
  if (name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) name.chop(4);
  return name;
}

}  // namespace pv::executables
