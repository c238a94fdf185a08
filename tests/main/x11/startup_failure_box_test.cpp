// The real program with a half-set runtime configuration, on a private X server:
// the reason goes to standard error, the box keeps its exact caption, and
// crash.log names the failing source file in a form log redaction keeps.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QProcess>

#include "support/temp_env.h"
#include "support/x11_desktop.h"

namespace pv::testing {
namespace {

class StartupFailureBoxTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (!x11::missing_tool({"xdotool"}).isEmpty()) GTEST_SKIP() << "xdotool is needed";
    env.set("XDG_STATE_HOME", path("xdg-state"));
    env.set("XDG_CACHE_HOME", path("xdg-cache"));
    env.unset("PARLOVANCE_POLICY_BACKEND_URL");
    env.unset("PARLOVANCE_SIGNED_POLICY_URL");
    // An address without its key: a configuration the program refuses (a
    // source build given none at all starts without one).
    env.set("PARLOVANCE_SUPABASE_URL", "https://policy.invalid");
    env.unset("PARLOVANCE_SUPABASE_PUBLISHABLE_KEY");
    env.unset("PARLOVANCE_SUPABASE_ANON_KEY");
    env.unset("PARLOVANCE_ENV_FILE");
    env.unset("PARLOVANCE_ALLOW_ENV_FILE");
    env.unset("PARLOVANCE_SENTRY_DSN");
    env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  }
  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
    TempEnvTest::TearDown();
  }
  QByteArray crash_log() const {
    QDirIterator it(path(""), {"crash.log"}, QDir::Files, QDirIterator::Subdirectories);
    QFile file(it.hasNext() ? it.next() : QString());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no crash.log)");
  }
  QProcess app;
};

TEST_F(StartupFailureBoxTest, AnIncompleteConfigurationIsExplainedOnTheTerminalAndInAnExactlyNamedBox) {
  app.start(PV_PARLOVANCE_EXE, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  QString window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = x11::run({"xdotool", "search", "--onlyvisible", "--pid", QString::number(app.processId())})
                     .section('\n', 0, 0);
        return !window.isEmpty() || app.state() == QProcess::NotRunning;
      },
      30000));
  ASSERT_FALSE(window.isEmpty()) << app.readAllStandardError().toStdString();
  EXPECT_EQ(x11::run({"xdotool", "getwindowname", window}), "Parlovance - Fatal error");

  x11::run({"xdotool", "key", "--window", window, "Return"});
  if (!app.waitForFinished(15000)) app.kill();
  EXPECT_EQ(app.exitCode(), 1);
  const QByteArray err = app.readAllStandardError();
  EXPECT_TRUE(err.contains("Parlovance couldn't start: PARLOVANCE_SUPABASE_URL and either")) << err.toStdString();

  const QByteArray log = crash_log();
  EXPECT_TRUE(log.contains("PARLOVANCE_SUPABASE_URL and either")) << log.toStdString();
  EXPECT_TRUE(log.contains("  at src/core/config/runtime_settings.cpp:")) << log.toStdString();
  EXPECT_FALSE(log.contains("<redacted:path")) << log.toStdString();
}

}  // namespace
}  // namespace pv::testing
