// The self-test command as the process entry runs it, and crash-service
// start-up and shutdown.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcessEnvironment>

#include "core/crash/desktop_observability.h"
#include "core/crash/monitored_operation.h"
#include "core/crash/smoke_desktop_sentry.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/process.h"
#include "support/crash_recorder.h"
#include "support/temp_env.h"

namespace obs = pv::desktop_observability;
using pv::Json;

namespace {

struct CommandRun {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

class SmokeCommandTest : public pv::testing::TempEnvTest {
 protected:
  CommandRun run(const QStringList& arguments, const QStringList& extra_env = {}) {
    QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    env.append(extra_env);
    pv::ChildProcess child;
    pv::ChildProcess::Options options;
    options.environment = env;
    child.start(QStringList{PV_PARLOVANCE_EXE} + arguments, options);
    CommandRun r;
    r.status = child.wait_for(60).value_or(-1000);
    r.out = child.stdout_data();
    r.err = child.stderr_data();
    return r;
  }
};

TEST_F(SmokeCommandTest, ModesGuardsAndExitStatuses) {
  struct Case {
    QStringList arguments;
    QStringList env;
    int status;
    const char* stderr_text;
  };
  const Case cases[] = {
      {{"--smoke-desktop-sentry"}, {"PARLOVANCE_SENTRY_DSN="}, 1, "Desktop Sentry initialization failed"},
      // The selector in any letter case and padded; left out of the options.
      {{"--verify-local", " --SMOKE-Desktop-Sentry "}, {}, 1, "--verify-local requires --report-file"},
      {{"--smoke-desktop-sentry", "--recover-local", "--receiver-port", "0"},
       {"PARLOVANCE_SMOKE_NATIVE_CRASH=1"},
       1,
       "Recovery probe is only launched by --verify-local"},
      {{"--smoke-desktop-sentry", "--recover-local", "--receiver-port", "65536"},
       {"PARLOVANCE_SMOKE_NATIVE_CRASH=1"},
       1,
       "Recovery probe is only launched by --verify-local"},
      {{"--smoke-desktop-sentry", "--recover-local", "--receiver-port", "80"},
       {"PARLOVANCE_SMOKE_NATIVE_CRASH=yes"},
       1,
       "Recovery probe is only launched by --verify-local"},
      // The recovery run wins over the probe.
      {{"--smoke-desktop-sentry", "--native-crash", "--recover-local"},
       {},
       1,
       "Recovery probe is only launched by --verify-local"},
      {{"--smoke-desktop-sentry", "--native-crash"}, {}, 1, "Native crash probe is only launched by --verify-local"},
      {{"--smoke-desktop-sentry", "--receiver-port", "abc"}, {}, 2, "usage:"},
      {{"--smoke-desktop-sentry", "--unknown"}, {}, 2, "usage:"},
  };
  for (const auto& c : cases) {
    const CommandRun r = run(c.arguments, c.env);
    EXPECT_EQ(r.status, c.status) << c.arguments.join(' ').toStdString() << "\n" << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.stderr_text)) << r.err.toStdString();
  }
}

TEST_F(SmokeCommandTest, AFailedSendLeavesTheReportFileAlone) {
  const QString report = path("out/report.json");
  const CommandRun r = run({"--smoke-desktop-sentry", "--report-file", report}, {"PARLOVANCE_SENTRY_DSN="});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_FALSE(QFile::exists(report));
}

class CrashStartupTest : public pv::testing::TempEnvTest {};

TEST_F(CrashStartupTest, InitialisesOnceRunsOneSessionAndShutsDownTwice) {
  pv::testing::CrashRecorder recorder;
  ASSERT_TRUE(recorder.started());
  EXPECT_TRUE(obs::_session_started());
  EXPECT_EQ(obs::_environment(), "test");
  EXPECT_TRUE(obs::initialize_desktop_observability("not a dsn", "9", "prod"));  // already running: unchanged
  EXPECT_EQ(obs::_environment(), "test");
  obs::start_desktop_session();  // a second start changes nothing
  obs::shutdown_desktop_observability();
  obs::shutdown_desktop_observability();
  EXPECT_FALSE(obs::_session_started());
  EXPECT_TRUE(obs::_initialized());
  int starts = 0, ends = 0;
  for (const pv::Envelope& e : recorder.transport().envelopes())
    for (const pv::EnvelopeItem& item : e.items)
      if (item.headers.value("type", "") == "session") {
        const Json session = Json::parse(item.payload.toStdString());
        starts += session["status"] == "ok";
        ends += session["status"] == "exited";
      }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(recorder.metrics("session").size(), 1u);
}

TEST_F(CrashStartupTest, ReplayedFaultsAreCheckedBeforeTheyAreSent) {
  pv::testing::CrashRecorder recorder;
  const std::string id(32, 'a');
  const Json threads = Json::array({Json{{"crashed", true}, {"stacktrace", {{"frames", Json::array()}}}}});
  struct Case {
    Json meta;
    bool sent;
  };
  const Case cases[] = {
      {{{"event_id", std::string(31, 'a')}, {"release", "parlovance-desktop@1.21"}}, false},
      {{{"event_id", std::string(32, 'A')}, {"release", "parlovance-desktop@1.21"}}, false},
      {{{"event_id", id}, {"release", "parlovance-desktop@" + std::string(101, '1')}}, false},
      {{{"event_id", id}, {"release", "other@1.21"}}, false},
  };
  for (const auto& c : cases) EXPECT_FALSE(obs::_report_native_fault(c.meta, 3221225477u, threads)) << c.meta.dump();
  EXPECT_TRUE(recorder.events().empty());
  // A recording transport is no DiagnosticTransport: captured, but not safe to forget.
  EXPECT_FALSE(obs::_report_native_fault(
      {{"event_id", id}, {"release", "parlovance-desktop@1.21+abc"}, {"timestamp", 5.5}}, 3221225477u, threads));
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["timestamp"], 5.5);
  EXPECT_EQ(events[0]["tags"]["parlovance.release"], "parlovance-desktop@1.21+abc");
  EXPECT_EQ(events[0]["fingerprint"], (Json{"parlovance-desktop", "native_fault_recovered", "3221225477"}));
  EXPECT_EQ(events[0]["contexts"]["parlovance"]["termination_confirmed"], false);
}

TEST_F(CrashStartupTest, WithoutADsnNothingStarts) {
  obs::_reset_flags();
  EXPECT_FALSE(obs::initialize_desktop_observability("", "1.21", "prod"));
  obs::start_desktop_ui_watchdog(0.1);
  obs::desktop_ui_heartbeat();
  obs::shutdown_desktop_observability();
  EXPECT_FALSE(obs::_initialized());
}

TEST_F(CrashStartupTest, LoopbackInitialisationRestoresTheInitEntry) {
  obs::_reset_flags();
  bool called = false;
  pv::crash::replace_init_entry([&](pv::crash::ClientOptions) {
    called = true;
    return false;  // the client refuses its options
  });
  EXPECT_THROW(pv::smoke_desktop_sentry::_initialize_loopback_receiver(9), pv::DesktopSentrySmokeError);
  EXPECT_TRUE(called);
  pv::crash::InitEntry restored = pv::crash::replace_init_entry(nullptr);
  ASSERT_TRUE(restored);
  called = false;
  EXPECT_FALSE(restored(pv::crash::ClientOptions{}));
  EXPECT_TRUE(called);

  const pv::crash::ClientOptions used = pv::smoke_desktop_sentry::_initialize_loopback_receiver(9);
  EXPECT_EQ(used.values["dsn"], "http://smoke@127.0.0.1:9/1");
  EXPECT_EQ(used.values["enable_metrics"], false);
  EXPECT_EQ(used.values["_experiments"]["transport_compression_algo"], "gzip");
  EXPECT_EQ(used.traces_sampler(Json::object()), 0.0);
  pv::desktop_diagnostics::stop_diagnostics();
  pv::diag_trace::set_forward_hook(nullptr);
  pv::monitored_operation::set_reporter(nullptr);
  if (auto c = pv::crash::current_client()) c->close();
  pv::crash::set_process_client(nullptr);
  obs::_reset_flags();
}

}  // namespace
