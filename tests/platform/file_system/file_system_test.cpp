#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
