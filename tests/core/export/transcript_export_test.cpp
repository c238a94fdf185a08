#include "core/export/transcript_export.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/common/error.h"
#include "export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using transcript_export::write_export_file;

class ExportFileTest : public testing::TempEnvTest {
 protected:
  QByteArray read(const QString& file) const {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  QStringList temp_files(const QString& dir) const {
    return QDir(dir).entryList({".parlovance-export-*"}, QDir::Files | QDir::Hidden);
  }
};

TEST_F(ExportFileTest, StoresTextAsUtf8WithLineEndsUnchanged) {
  const QString file = path("a/b/c/out.txt");  // the folder chain does not exist yet
  write_export_file(file, QStringLiteral("a\nb"));
  EXPECT_EQ(read(file), QByteArray("a\nb"));
  write_export_file(file, QStringLiteral("\u00E9\r\n"));
  EXPECT_EQ(read(file), QByteArray("\xC3\xA9\r\n"));
  write_export_file(file, QString());
  EXPECT_EQ(read(file), QByteArray());
  write_export_file(file, QByteArray("\xFF\x00", 2));
  EXPECT_EQ(read(file), QByteArray("\xFF\x00", 2));
  EXPECT_EQ(QDir(path("a/b/c")).entryList(QDir::Files | QDir::Hidden), QStringList{"out.txt"});
}

TEST_F(ExportFileTest, TemporaryFileSitsBesideTheDestinationWithItsExtension) {
  struct Case {
    QString name;
    QString suffix;
  };
  const Case cases[] = {{"report.final.docx", ".docx"}, {"transcript", ""}, {".profile", ""}, {"notes.tar.gz", ".gz"}};
  for (const Case& c : cases) {
    QStringList seen;
    write_export_file(path("dir/" + c.name), QStringLiteral("x"), [&] { seen = temp_files(path("dir")); });
    ASSERT_EQ(seen.size(), 1) << c.name.toStdString();
    const QRegularExpression pattern("^\\.parlovance-export-[a-z0-9_]{8}" + QRegularExpression::escape(c.suffix) + "$");
    EXPECT_TRUE(pattern.match(seen[0]).hasMatch()) << seen[0].toStdString();
    EXPECT_EQ(read(path("dir/" + c.name)), "x");
  }
  EXPECT_TRUE(temp_files(path("dir")).isEmpty());
}

TEST_F(ExportFileTest, VetoLeavesDestinationAsItWas) {
  struct Cancelled : std::exception {};
  const QString existing = write_file("out/existing.srt", "old");
  for (const QString& file : {existing, path("out/absent.srt")}) {
    const QByteArray before = read(file);
    EXPECT_THROW(write_export_file(file, QStringLiteral("new"), [] { throw Cancelled(); }), Cancelled);
    EXPECT_EQ(read(file), before);
  }
  EXPECT_TRUE(temp_files(path("out")).isEmpty());
}

TEST_F(ExportFileTest, FailuresLeaveNoTemporaryFile) {
  // An empty path names the working folder, which a file cannot replace.
  QDir().mkpath(path("work"));
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(path("work")));
  try {
    write_export_file(QString(), QStringLiteral("x"));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "atomic_write_failed");
    EXPECT_TRUE(e.attributes().contains("errno"));
  }
  // A relative path resolves against the working folder.
  write_export_file(QStringLiteral("sub/../rel.txt"), QStringLiteral("r"));
  QDir::setCurrent(cwd);
  EXPECT_TRUE(temp_files(root()).isEmpty());
  EXPECT_EQ(read(path("work/rel.txt")), "r");

  // Text that is not valid Unicode is refused before anything is written.
  const QString lone_surrogate = QStringLiteral("a") + QChar(0xD800);
  try {
    write_export_file(path("bad.txt"), lone_surrogate);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "encoding_error");
  }
  EXPECT_FALSE(QFile::exists(path("bad.txt")));
  EXPECT_TRUE(temp_files(root()).isEmpty());
}

}  // namespace
}  // namespace pv
