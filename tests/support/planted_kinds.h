#pragma once
// What a faulty sync tool or a user's mistake leaves at one of the program's
// own file names, for tables of cases: a FIFO (a read waits for a writer
// that never comes), a link to /dev/zero (a read never ends) and a folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <array>

namespace pv::testing {

enum class Planted { FIFO, ZERO_LINK, FOLDER };

struct PlantedKind {
  const char* label;
  Planted kind;
};
inline constexpr std::array<PlantedKind, 3> PLANTED_KINDS{
    {{"a FIFO", Planted::FIFO}, {"a link to /dev/zero", Planted::ZERO_LINK}, {"a folder", Planted::FOLDER}}};

// Puts kind at path in place of what was there (parents made); false when it
// could not. A planted folder holds a file of the user's.
inline bool plant(const QString& path, Planted kind) {
  QFile::remove(path);
  QDir(path).removeRecursively();
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray native = QFile::encodeName(path);
  switch (kind) {
    case Planted::FIFO:
      return ::mkfifo(native.constData(), 0600) == 0;
    case Planted::ZERO_LINK:
      return ::symlink("/dev/zero", native.constData()) == 0;
    case Planted::FOLDER: {
      if (!QDir().mkpath(path)) return false;
      QFile kept(QDir(path).filePath(QStringLiteral("kept")));
      return kept.open(QIODevice::WriteOnly) && kept.write("the user's own file\n") > 0;
    }
  }
  return false;
}

// Anything lies at path, a link not followed.
inline bool lies_at(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// What was planted at path lies, unchanged in kind, at "<path>.planted".
inline bool set_aside_as_planted(const QString& path, Planted kind) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path + QStringLiteral(".planted")).constData(), &st) != 0) return false;
  switch (kind) {
    case Planted::FIFO:
      return S_ISFIFO(st.st_mode);
    case Planted::ZERO_LINK:
      return S_ISLNK(st.st_mode);
    case Planted::FOLDER:
      return S_ISDIR(st.st_mode) && QFile::exists(path + QStringLiteral(".planted/kept"));
  }
  return false;
}

}  // namespace pv::testing
