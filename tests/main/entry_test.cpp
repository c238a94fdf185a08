#include "main/entry.h"

#include <QFile>

#include "main/app_version.h"
#include "support/temp_env.h"

namespace pv {
namespace {

struct Dispatched {
  QString mode;
  QStringList arguments;
  bool crash_reporting = false;
};

Dispatched dispatch_of(const QStringList& arguments) {
  Dispatched seen;
  entry::Modes modes;
  modes.initialize_remote_diagnostics = [&] { return seen.crash_reporting = true; };
  modes.run_cli = [&](const QString&, const QStringList& a) {
    seen = {"cli", a, seen.crash_reporting};
    return 10;
  };
  modes.run_mcp_server = [&](const QString&) {
    seen.mode = "mcp";
    return 11;
  };
  modes.run_sentry_self_test = [&](const QStringList& a) {
    seen = {"sentry", a, seen.crash_reporting};
    return 12;
  };
  modes.runtime_dependencies_smoke = [&] {
    seen.mode = "dependencies";
    return 13;
  };
  modes.assistant_model_provisioning = [&](const QStringList&) {
    seen.mode = "provisioning";
    return 14;
  };
  modes.history_playback_smoke = [&] {
    seen.mode = "playback";
    return 15;
  };
  modes.application = [&](const QStringList&) {
    seen.mode = "application";
    return 16;
  };
  const int code = entry::dispatch(arguments, modes);
  const std::map<QString, int> codes = {{"cli", 10},          {"mcp", 11},          {"sentry", 12},
                                        {"dependencies", 13}, {"provisioning", 14}, {"playback", 15},
                                        {"application", 16}};
  EXPECT_EQ(code, codes.at(seen.mode));
  return seen;
}

class EntryTest : public testing::TempEnvTest {};

TEST_F(EntryTest, DispatchChoosesOneModeByTheRulesOrder) {
  struct Case {
    QStringList arguments;
    QString mode;
    bool crash_reporting;
  };
  const Case cases[] = {
      {{}, "application", true},
      {{"--background"}, "application", true},
      {{"transcribe", "--mcp"}, "cli", true},
      {{""}, "cli", true},
      {{"--help"}, "cli", true},
      {{"-v"}, "cli", true},
      {{"--HELP"}, "application", true},
      {{"-V"}, "application", true},
      {{"transcribe", "--help"}, "cli", true},
      {{"--background", "  --MCP "}, "mcp", true},
      {{"--quit-existing", "--mcp"}, "mcp", true},
      {{"--smoke-history-playback", "--smoke-runtime-dependencies"}, "dependencies", false},
      {{"--SMOKE-RUNTIME-DEPENDENCIES"}, "dependencies", true},
      {{" --smoke-runtime-dependencies"}, "cli", true},
      {{"--background", " --smoke-runtime-dependencies"}, "dependencies", true},
      {{"--provision-assistant-model", "m", "f"}, "provisioning", true},
      {{"--smoke-history-playback"}, "playback", false},
      {{"--smoke-unknown"}, "application", false},
  };
  for (const Case& c : cases) {
    const Dispatched seen = dispatch_of(c.arguments);
    EXPECT_EQ(seen.mode, c.mode) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(seen.crash_reporting, c.crash_reporting) << c.arguments.join(' ').toStdString();
  }
}

TEST_F(EntryTest, TheConsoleGetsEveryArgumentVerbatim) {
  EXPECT_EQ(dispatch_of({"transcribe", " a.mp3 ", "--format", "srt"}).arguments,
            (QStringList{"transcribe", " a.mp3 ", "--format", "srt"}));
}

TEST_F(EntryTest, TheCrashSelfTestGetsEveryOtherArgumentInOrder) {
  const Dispatched seen =
      dispatch_of({"--environment", "x", " --Smoke-Desktop-Sentry ", "--verify-local", "--smoke-desktop-sentry"});
  EXPECT_EQ(seen.mode, "sentry");
  EXPECT_FALSE(seen.crash_reporting);  // the last argument starts with "--smoke-"
  EXPECT_EQ(seen.arguments, (QStringList{"--environment", "x", "--verify-local"}));
}

TEST_F(EntryTest, ApplicationModeWithoutTheDesktopApplicationSaysSo) {
  EXPECT_EQ(entry::run_application({"--background"}), 2);
}

TEST_F(EntryTest, ASecondInstanceFoundDuringConstructionEndsQuietlyWithItsCode) {
  set_app_controller_factory([]() -> std::unique_ptr<ApplicationController> { throw ProcessExitRequest{0}; });
  EXPECT_EQ(entry::run_application({}), 0);
  EXPECT_FALSE(QFile::exists(path("diagnostics/crash.log")));
  set_app_controller_factory({});
}

}  // namespace
}  // namespace pv
