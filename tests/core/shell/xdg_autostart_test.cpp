#include "core/shell/xdg_autostart.h"

#include <QFile>
#include <QStandardPaths>

#include "core/config/runtime_settings.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class AutostartTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    packaged(true);
    program = path("opt/Parlo vance/parlovance");
  }
  void packaged(bool on) {
    runtime_settings::RuntimeOverrides overrides;
    overrides.packaged_marker = on;
    runtime_settings::set_overrides_for_testing(overrides);
  }
  QString entry_path() const { return path("xdg-config/autostart/parlovance.desktop"); }
  QString program;
};

TEST_F(AutostartTest, OnlyThePackagedProgramCanRegister) {
  packaged(false);
  EXPECT_EQ(xdg_autostart::build_autostart_command(program), QString());
  EXPECT_FALSE(xdg_autostart::is_autostart_available(program));
  EXPECT_FALSE(xdg_autostart::set_autostart(true, program));
  EXPECT_FALSE(xdg_autostart::set_autostart(false, program));
  EXPECT_FALSE(QFile::exists(entry_path()));
  write_file("xdg-config/autostart/parlovance.desktop",
             "[Desktop Entry]\nExec=\"" + program.toUtf8() + "\" --background\n");
  EXPECT_FALSE(xdg_autostart::is_autostart_enabled(program));
  EXPECT_TRUE(QFile::exists(entry_path()));  // disabling left it alone
}

TEST_F(AutostartTest, EnablingWritesAValidEntryThatReadsBackAsEnabled) {
  EXPECT_EQ(xdg_autostart::build_autostart_command(program), "\"" + program + "\" --background");
  EXPECT_FALSE(xdg_autostart::is_autostart_enabled(program));
  ASSERT_TRUE(xdg_autostart::set_autostart(true, program));
  EXPECT_TRUE(xdg_autostart::is_autostart_enabled(program));
  {
    // The package's name and icon; skipped by the session once the program
    // is gone.
    QFile entry(entry_path());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = entry.readAll().split('\n');
    for (const QByteArray& want :
         {QByteArray("Name=Parlovance"), QByteArray("Icon=org.parlovance.Parlovance"), "TryExec=" + program.toUtf8()})
      EXPECT_TRUE(lines.contains(want)) << want.constData();
  }
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  if (!validator.isEmpty()) {
    ChildProcess check;
    check.start({validator, entry_path()});
    EXPECT_EQ(check.wait_for(30.0), 0) << check.stdout_data().constData() << check.stderr_data().constData();
  }
  EXPECT_TRUE(xdg_autostart::set_autostart(false, program));
  EXPECT_FALSE(QFile::exists(entry_path()));
  EXPECT_TRUE(xdg_autostart::set_autostart(false, program));  // nothing to remove is fine
}

TEST_F(AutostartTest, AnEntryCountsOnlyWhenItStartsThisProgramInTheBackground) {
  struct Case {
    QByteArray exec;
    bool enabled;
  };
  const QByteArray p = program.toUtf8();
  const Case cases[] = {
      {"  \"" + p.toUpper() + "\" --BACKGROUND  ", true},
      {"\"" + p + "\" --background", true},
      {"\"/elsewhere/parlovance\" --background", false},
      {"\"" + p + "\"", false},
      {p + " --background", false},
  };
  for (const Case& c : cases) {
    write_file("xdg-config/autostart/parlovance.desktop", "[Desktop Entry]\nType=Application\nExec=" + c.exec + "\n");
    EXPECT_EQ(xdg_autostart::is_autostart_enabled(program), c.enabled) << c.exec.constData();
  }
  ASSERT_TRUE(xdg_autostart::set_autostart(true, program));  // overwrites a stale entry
  EXPECT_TRUE(xdg_autostart::is_autostart_enabled(program));
}

TEST_F(AutostartTest, ARelativeEntryIsMadeAbsoluteAndSpecialCharactersAreQuoted) {
  const QString previous = QDir::currentPath();
  QDir().mkpath(path("cwd"));
  QDir::setCurrent(path("cwd"));
  EXPECT_EQ(xdg_autostart::_entrypoint_path(QStringLiteral("bin/../parlovance")), path("cwd/parlovance"));
  QDir::setCurrent(previous);
  const QString odd = path("a$b\"c/parlovance");
  ASSERT_TRUE(xdg_autostart::set_autostart(true, odd));
  EXPECT_TRUE(xdg_autostart::is_autostart_enabled(odd));
  QFile file(entry_path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("a\\\\$b\\\\\"c/parlovance\" --background"));
}

TEST_F(AutostartTest, AProgramStartedByNameFromThePathIsRegisteredWhereThePathFindsIt) {
  // The menu entry's Exec=parlovance gives the bare name as the entry.
  write_file("usr/bin/parlovance", "#!/bin/sh\n");
  QFile::setPermissions(path("usr/bin/parlovance"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", path("usr/bin").toUtf8() + ":/bin");
  const QString previous = QDir::currentPath();
  QDir().mkpath(path("cwd"));
  QDir::setCurrent(path("cwd"));
  const QString entry = xdg_autostart::_entrypoint_path(QStringLiteral("parlovance"));
  QDir::setCurrent(previous);
  qputenv("PATH", old_path);
  EXPECT_EQ(entry, path("usr/bin/parlovance"));
}

}  // namespace
}  // namespace pv
