#pragma once
// Whether a library whose path holds name is mapped into this process.
#include <QByteArray>
#include <QFile>

namespace pv::testing {

inline bool library_mapped(const QByteArray& name) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

}  // namespace pv::testing
