#pragma once
// What a faulty sync tool or a user's mistake leaves at one of the program's
// own file names, for tables of cases: a FIFO (a read waits for a writer
// that never comes), a link to /dev/zero (a read never ends), a folder, and
// a file nobody may open (mode 000; root still may).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <array>
#include <vector>

#include "core/common/posix_file.h"

namespace pv::testing {

enum class Planted { FIFO, ZERO_LINK, FOLDER, MODE_000 };

struct PlantedKind {
  const char* label;
  Planted kind;
};
inline constexpr std::array<PlantedKind, 3> PLANTED_KINDS{
    {{"a FIFO", Planted::FIFO}, {"a link to /dev/zero", Planted::ZERO_LINK}, {"a folder", Planted::FOLDER}}};
// The three, and a file of mode 000.
inline constexpr Planted ALL_PLANTED[] = {Planted::FIFO, Planted::ZERO_LINK, Planted::FOLDER, Planted::MODE_000};

inline const char* planted_name(Planted kind) {
  for (const PlantedKind& planted : PLANTED_KINDS)
    if (planted.kind == kind) return planted.label;
  return "a file of mode 000";
}

// The file a planted folder holds, which must come through whatever happens.
inline QString planted_inner_file(const QString& folder) { return QDir(folder).filePath(QStringLiteral("kept")); }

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
      QFile kept(planted_inner_file(path));
      return kept.open(QIODevice::WriteOnly) && kept.write("the user's own file\n") > 0;
    }
    case Planted::MODE_000: {
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly) || file.write("not a file of the program's") <= 0) return false;
      file.close();
      return ::chmod(native.constData(), 0) == 0;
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
  const QString aside = path + QStringLiteral(".planted");
  struct stat st {};
  if (::lstat(QFile::encodeName(aside).constData(), &st) != 0) return false;
  switch (kind) {
    case Planted::FIFO:
      return S_ISFIFO(st.st_mode);
    case Planted::ZERO_LINK:
      return S_ISLNK(st.st_mode) && QFileInfo(aside).symLinkTarget() == QStringLiteral("/dev/zero");
    case Planted::FOLDER:
      return S_ISDIR(st.st_mode) && QFile::exists(planted_inner_file(aside));
    case Planted::MODE_000:
      return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0;
  }
  return false;
}

// set_aside_as_planted, and the move is the one kept for the user's notice.
inline void expect_set_aside_as_planted(const QString& name, Planted kind) {
  EXPECT_TRUE(set_aside_as_planted(name, kind)) << "not set aside as planted: " << name.toStdString();
  const std::vector<posix_file::SetAside> told = posix_file::take_set_aside();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, name);
  EXPECT_EQ(told[0].set_aside_to, name + QStringLiteral(".planted"));
}

}  // namespace pv::testing
