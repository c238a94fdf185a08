#include "core/shell/installation_watch.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <functional>

#include "support/temp_env.h"

namespace pv {
namespace {

// The watch compares a path with the running image: a hard link of this
// test's own executable is that image under another name.
class InstallationWatchTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    exe = path("bin/parlovance");
    QDir().mkpath(path("bin"));
    const QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    if (::link(self.constData(), QFile::encodeName(exe).constData()) != 0)
      GTEST_SKIP() << "the test's executable cannot be linked into its temporary folder (another file system)";
  }
  QString exe;
};

TEST_F(InstallationWatchTest, OnlyAnotherFileOrNoneAtThePathIsAChange) {
  using Change = InstallationWatch::Change;
  struct Case {
    const char* what;
    std::function<void(const QString&)> act;
    Change expected;
  };
  const Case cases[] = {
      {"left alone", [](const QString&) {}, Change::none},
      // Written in place (same file): the running image itself changed
      // nothing the program could restart into.
      {"touched in place", [](const QString& p) { QFile(p).setPermissions(QFile(p).permissions()); }, Change::none},
      // What a package manager does: a new file renamed over the old one.
      {"renamed over",
       [](const QString& p) {
         QFile::copy(p, p + ".new");
         ::rename(QFile::encodeName(p + ".new").constData(), QFile::encodeName(p).constData());
       },
       Change::replaced},
      {"removed", [](const QString& p) { QFile::remove(p); }, Change::removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(exe);
    const QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    ASSERT_EQ(::link(self.constData(), QFile::encodeName(exe).constData()), 0);
    InstallationWatch watch(exe);
    QSignalSpy changed(&watch, &InstallationWatch::changed);
    c.act(exe);
    watch.check();
    EXPECT_EQ(watch.change(), c.expected);
    EXPECT_EQ(changed.size(), c.expected == Change::none ? 0 : 1);
    // Read again, the same state is not told twice.
    watch.check();
    EXPECT_EQ(changed.size(), c.expected == Change::none ? 0 : 1);
  }
}

}  // namespace
}  // namespace pv
