#pragma once
// What a faulty sync tool or a user's mistake leaves at one of the program's
// own names, made for a test: a FIFO, a link to /dev/zero, a folder holding
// a file of the user's, or a file nobody may open (mode 000).
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace pv::testing {

enum class Planted { FIFO, ZERO_LINK, FOLDER, MODE_000 };

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::FIFO: return "a FIFO";
    case Planted::ZERO_LINK: return "a link to /dev/zero";
    case Planted::FOLDER: return "a folder";
    case Planted::MODE_000: return "a file of mode 000";
  }
  return "?";
}

inline constexpr Planted ALL_PLANTED[] = {Planted::FIFO, Planted::ZERO_LINK, Planted::FOLDER, Planted::MODE_000};

// The file a planted folder holds, which must come through whatever happens.
inline QString planted_inner_file(const QString& at) { return at + "/inside/kept"; }

// Puts kind at path in place of whatever is there; true when it is there.
inline bool plant(const QString& at, Planted kind) {
  const QByteArray native = QFile::encodeName(at);
  QFileInfo info(at);
  if (info.isDir() && !info.isSymLink())
    QDir(at).removeRecursively();
  else
    QFile::remove(at);
  QDir().mkpath(info.absolutePath());
  switch (kind) {
    case Planted::FIFO: return ::mkfifo(native.constData(), 0600) == 0;
    case Planted::ZERO_LINK: return QFile::link("/dev/zero", at);
    case Planted::FOLDER: {
      QDir().mkpath(at + "/inside");
      QFile file(planted_inner_file(at));
      return file.open(QIODevice::WriteOnly) && file.write("the user's own file\n") > 0;
    }
    case Planted::MODE_000: {
      QFile file(at);
      if (!file.open(QIODevice::WriteOnly) || file.write("not a database of ours") <= 0) return false;
      file.close();
      return ::chmod(native.constData(), 0) == 0;
    }
  }
  return false;
}

}  // namespace pv::testing
