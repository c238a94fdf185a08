#pragma once
// What a faulty sync tool or a user's mistake leaves at one of the program's
// own names, made for a test: a FIFO, a link to /dev/zero, a folder holding
// a file of the user's, or a file nobody may open (mode 000).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <vector>

#include "core/common/posix_file.h"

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

// What lies set aside beside name is what was planted there, and it is the
// one move kept for the user's notice.
inline void expect_set_aside_as_planted(const QString& name, Planted kind) {
  const QString aside = name + ".planted";
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(aside).constData(), &st), 0) << "nothing at " << aside.toStdString();
  switch (kind) {
    case Planted::FIFO: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
    case Planted::ZERO_LINK: EXPECT_EQ(QFileInfo(aside).symLinkTarget(), "/dev/zero"); break;
    case Planted::FOLDER: {
      QFile inner(planted_inner_file(aside));
      EXPECT_TRUE(inner.open(QIODevice::ReadOnly) && inner.readAll() == "the user's own file\n");
      break;
    }
    case Planted::MODE_000: EXPECT_EQ(st.st_mode & 0777, 0u); break;
  }
  const std::vector<posix_file::SetAside> told = posix_file::take_set_aside();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, name);
  EXPECT_EQ(told[0].set_aside_to, aside);
}

}  // namespace pv::testing
