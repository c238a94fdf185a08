#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <system_error>

#include "support/temp_env.h"

namespace pv {
namespace {

class FileSystemTest : public testing::TempEnvTest {
 protected:
  QByteArray read(const QString& name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
};

TEST_F(FileSystemTest, SetAsideTakesTheFirstFreeNameAndNeverReplaces) {
  struct Case {
    const char* name;
    int first_counter;
    QStringList taken;  // names that already exist
    const char* expected;
  } cases[] = {
      {"free name", 2, {}, "a.db.corrupt-1"},
      {"clash counts from 2", 2, {"a.db.corrupt-1"}, "a.db.corrupt-1-2"},
      {"clash counts from 1", 1, {"a.db.corrupt-1"}, "a.db.corrupt-1-1"},
      {"two clashes", 2, {"a.db.corrupt-1", "a.db.corrupt-1-2"}, "a.db.corrupt-1-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root()).removeRecursively();
    QDir().mkpath(root());
    write_file("a.db", "current");
    for (const QString& t : c.taken) write_file(t, "earlier " + t.toUtf8());
    file_system::SetAsideOptions options;
    options.first_counter = c.first_counter;
    const QString moved = file_system::set_aside(path("a.db"), "corrupt-1", options);
    EXPECT_EQ(moved, path(c.expected));
    EXPECT_EQ(read(c.expected), "current");
    EXPECT_FALSE(QFileInfo::exists(path("a.db")));
    for (const QString& t : c.taken) EXPECT_EQ(read(t), "earlier " + t.toUtf8());
  }
}

TEST_F(FileSystemTest, SetAsideMovesCompanionsUnderTheSameName) {
  write_file("a.db", "main");
  write_file("a.db-wal", "wal");
  // Only the journal's name is taken at the first choice: the whole set
  // moves on to the next one.
  write_file("a.db.x-wal", "earlier wal");
  file_system::SetAsideOptions options;
  options.first_counter = 1;
  options.companions = {QStringLiteral("-wal"), QStringLiteral("-shm")};
  EXPECT_EQ(file_system::set_aside(path("a.db"), "x", options), path("a.db.x-1"));
  EXPECT_EQ(read("a.db.x-1"), "main");
  EXPECT_EQ(read("a.db.x-1-wal"), "wal");
  EXPECT_FALSE(QFileInfo::exists(path("a.db.x-1-shm")));
  EXPECT_EQ(read("a.db.x-wal"), "earlier wal");
  EXPECT_EQ(QDir(root()).entryList({"a.db", "a.db-*"}, QDir::Files), QStringList{});
}

TEST_F(FileSystemTest, SetAsideMovesLinksAndFoldersThemselves) {
  write_file("target", "t");
  ASSERT_EQ(::symlink("target", QFile::encodeName(path("link")).constData()), 0);
  EXPECT_EQ(file_system::set_aside(path("link"), "old"), path("link.old"));
  EXPECT_TRUE(QFileInfo(path("link.old")).isSymLink());
  EXPECT_EQ(read("target"), "t");

  write_file("media/one.wav", "w");
  EXPECT_EQ(file_system::set_aside(path("media"), "old"), path("media.old"));
  EXPECT_EQ(read("media.old/one.wav"), "w");
}

TEST_F(FileSystemTest, SetAsideReportsTheOsError) {
  try {
    file_system::set_aside(path("missing"), "x");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  write_file("a", "a");
  write_file("b", "b");
  EXPECT_THROW(file_system::move_without_replacing(path("a"), path("b")), std::system_error);
  EXPECT_EQ(read("b"), "b");
  file_system::move_without_replacing(path("a"), path("c"));
  EXPECT_EQ(read("c"), "a");
}

mode_t mode_of(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Any one bit open to group or others is enough to tighten; what is already
// private keeps its mode.
TEST_F(FileSystemTest, AnyBitOpenToGroupOrOthersIsTightened) {
  const mode_t loose[] = {0601, 0602, 0604, 0610, 0620, 0640, 0666, 0777};
  const mode_t kept[] = {0600, 0400, 0200};
  const struct {
    const char* name;
    std::function<void(const QString&)> make_private;
  } ways[] = {
      {"make_private_file", [](const QString& p) { file_system::make_private_file(p); }},
      {"create_private_file", [](const QString& p) { file_system::create_private_file(p); }},
  };
  for (const auto& way : ways) {
    for (const mode_t mode : loose) {
      const QString file = write_file(QString("%1-%2").arg(way.name).arg(mode, 0, 8), "x");
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
      way.make_private(file);
      EXPECT_EQ(mode_of(file), 0600u) << way.name << " " << std::oct << mode;
    }
    for (const mode_t mode : kept) {
      const QString file = write_file(QString("%1-kept-%2").arg(way.name).arg(mode, 0, 8), "x");
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
      way.make_private(file);
      EXPECT_EQ(mode_of(file), mode) << way.name << " " << std::oct << mode;
    }
  }
  for (const mode_t mode : {0701, 0702, 0704, 0710, 0720, 0740, 0755, 0777}) {
    const QString folder = path(QString("folder-%1").arg(mode, 0, 8));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), mode), 0);
    file_system::make_private_folder(folder);
    EXPECT_EQ(mode_of(folder), 0700u) << std::oct << mode;
  }
}

TEST_F(FileSystemTest, ProcessUmaskIsTheStartingOneAndStaysPut) {
  const mode_t before = ::umask(0);
  ::umask(before);
  EXPECT_EQ(file_system::process_umask(), before);
  EXPECT_EQ(file_system::process_umask(), before);
  const mode_t after = ::umask(0);
  ::umask(after);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace pv
