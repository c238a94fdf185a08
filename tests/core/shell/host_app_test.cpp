#include "core/shell/host_app.h"

#include <QFile>

#include "support/temp_env.h"

namespace pv {
namespace {

// The portal takes the app id only with a desktop file of that name where
// the desktop looks for one: ours is written where there is none, follows
// the program when it moves, and the user's or a package's own is left as
// it is.
class HostAppTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    env.set("XDG_DATA_DIRS", path("system-data"));
  }
  QByteArray read(const QString& file) const {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QString ours() const { return path("xdg-data/applications/org.parlovance.Parlovance.desktop"); }
};

TEST_F(HostAppTest, TheDesktopFileIsOursOnlyWhereTheUserHasNone) {
  const QString program = path("opt/Parlo vance/parlovance");
  EXPECT_EQ(host_app::ensure_desktop_file(program), ours());
  const QByteArray written = read(ours());
  EXPECT_TRUE(written.startsWith("[Desktop Entry]\nType=Application\nName=Parlovance\n")) << written.toStdString();
  EXPECT_TRUE(written.contains("\nExec=\"" + program.toUtf8() + "\"\n")) << written.toStdString();

  // Moved: ours follows.
  const QString moved = path("elsewhere/100%/parlovance");
  EXPECT_EQ(host_app::ensure_desktop_file(moved), ours());
  EXPECT_TRUE(read(ours()).contains("\nExec=\"" + moved.toUtf8().replace("%", "%%") + "\"\n")) << read(ours()).toStdString();

  // The user's own file, or a package's in the system folders, stays.
  for (const char* where : {"xdg-data/applications", "system-data/applications"}) {
    SCOPED_TRACE(where);
    QFile::remove(ours());
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/parlovance --mine\n";
    const QString file = write_file(QString::fromLatin1(where) + "/org.parlovance.Parlovance.desktop", own);
    EXPECT_EQ(host_app::ensure_desktop_file(program), file);
    EXPECT_EQ(read(file), own);
    QFile::remove(file);
  }
}

}  // namespace
}  // namespace pv
