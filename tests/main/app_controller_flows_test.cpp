// The controller's file results and job snapshots in the pump, the start-up
// tail under a pending quit and a cached mandatory update, the runtime repair
// page, and outside checks of the console summary and of
// both databases after maintenance.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QUrl>

#include "app_controller_rig.h"
#include "core/config/product_site.h"
#include "core/config/runtime_settings.h"
#include "core/history/history_repository.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_storage.h"
#include "core/updates/update_controller.h"
#include "main/app_version.h"
#include "support/trace_capture.h"

namespace pv::testing {
namespace {

using namespace app_controller;

// Runs a tool with standard input; nullopt when it is not installed.
std::optional<QByteArray> run_tool(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
  if (QStandardPaths::findExecutable(program).isEmpty()) return std::nullopt;
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return std::nullopt;
  process.write(input);
  process.closeWriteChannel();
  process.waitForFinished(30000);
  return process.readAllStandardOutput() + process.readAllStandardError();
}

class FlowsTest : public AppControllerTest {
 protected:
  // The engine with a catalogue model and a server file, so it has a set-up
  // signature and a local choice can be shown.
  AppController& build_local() {
    AppController& c = build();
    drain();
    c.audio_engine->server_exe.set(write_file("server/whisper-server", "s"));
    c.audio_engine->transcription_model_path.set(write_file("models/ggml-small-q8_0.bin", "m"));
    c.audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
    ui.log.lines.clear();
    return c;
  }
  void pump(const QString& kind, const Json& payload) {
    controller->_background_tasks_results->put(kind, payload);
    drain();
  }
};

TEST_F(FlowsTest, FileResultsReportTheirCodeOfferTheirChoiceAndEndTheRetry) {
  AppController& c = build_local();
  const QString signature = c.audio_engine->local_transcription_signature();
  struct Case {
    const char* name;
    Json payload;
    const char* retry_job;  // the pending retry before the item
    const char* connectivity;
    bool choice_shown, result_shown;
  };
  const Case cases[] = {
      {"offline code with blanks and capitals",
       Json{{"request_id", 11}, {"job_id", "a"}, {"ok", false}, {"error_code", " Network_Offline "}}, "", "offline",
       false, false},
      {"service unavailable", Json{{"request_id", 12}, {"job_id", "a"}, {"error_code", "service_unavailable"}}, "",
       "service_unavailable", false, false},
      {"other codes report nothing", Json{{"job_id", "a"}, {"error_code", "bad_audio"}}, "", "unknown", false, false},
      {"a choice wins over the retry's result",
       Json{{"job_id", "r"}, {"ok", true}, {"text", "t"}, {"local_choice", Json{{"kind", "model"}}}}, "r", "unknown",
       true, false},
      {"the retried job's result is shown", Json{{"job_id", "r"}, {"ok", true}, {"text", "done"}}, "r", "unknown",
       false, true},
      {"another job's result is not", Json{{"job_id", "x"}, {"ok", true}, {"text", "done"}}, "r", "unknown", false,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Reset in place: the update controller holds a reference to it and may
    // still report a check's result into it.
    *c.connectivity_controller = ConnectivityController();
    c._local_choice_visible = false;
    c._pending_local_choice = Json::object();
    c._local_retry_job_id = QString::fromLatin1(k.retry_job);
    ui.log.lines.clear();
    Json payload = k.payload;
    if (payload.contains("local_choice")) payload["local_choice"]["signature"] = signature;
    pump("audio_file_transcription", payload);
    if (k.choice_shown) {
      EXPECT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
    }
    const ConnectivitySnapshot state = c.connectivity_controller->snapshot();
    EXPECT_EQ(state.state, k.connectivity);
    if (state.state != "unknown") {
      EXPECT_EQ(state.source, "audio_file");
    }
    EXPECT_TRUE(ui.log.lines.contains("page.file_finished"));
    EXPECT_EQ(ui.log.count_prefix("overlay.choice"), k.choice_shown ? 1 : 0);
    if (k.choice_shown) {
      EXPECT_EQ(c._pending_local_choice["job_id"], k.payload["job_id"]);
    }
    EXPECT_EQ(ui.log.lines.contains("overlay.result done"), k.result_shown);
    if (k.payload["job_id"] == k.retry_job) {
      EXPECT_TRUE(c._local_retry_job_id.isEmpty());
    }
  }
}

// A notice of the program's own, such as the damaged history's at a start,
// closes by itself but holds no dictation back: a press while it shows
// starts one instead of being dropped.
TEST_F(FlowsTest, APressWhileTheProgramsOwnNoticeShowsStartsADictation) {
  audio.backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppController& c = build_local();
  ui.overlay->lock_on_auto_close = true;
  c._background_tasks_results->put("history_damaged",
                                   Json{{"kept_items", 3}, {"damaged_copy", "/data/history.db.damaged"}});
  drain();
  ASSERT_EQ(ui.log.count_prefix("overlay.result error Your history file was damaged."), 1)
      << ui.log.lines.join("\n").toStdString();
  // The notice, unlike the trace, names the damaged file it kept: by its
  // name, beside the history, not by a path.
  const QString shown = ui.log.lines.join("\n");
  EXPECT_TRUE(shown.contains(" history.db.damaged.")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("/data/")) << shown.toStdString();
  EXPECT_TRUE(c.recording_controller->on_ptt_started());
  c.recording_controller->abort_active_recording_session();
}

TEST_F(FlowsTest, JobSnapshotsEndTheRetryOnlyWhenTheJobIsGoneOrDone) {
  audio.backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
  audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
  AppController& c = build_local();
  struct Case {
    const char* name;
    Json jobs;
    bool recording;
    bool retry_ends;
    const char* shown;  // the overlay result, null when none
  };
  const Json done{{"id", "r"}, {"status", "completed"}, {"result", Json{{"text", "done"}}}};
  const Case cases[] = {
      {"still running", Json::array({Json{{"id", "r"}, {"status", "transcribing"}}}), false, false, nullptr},
      {"gone", Json::array({Json{{"id", "other"}, {"status", "completed"}}}), false, true, nullptr},
      {"failed", Json::array({Json{{"id", "r"}, {"status", "failed"}}}), false, true, nullptr},
      {"completed", Json::array({done}), false, true, "overlay.result done"},
      {"completed while a dictation waits", Json::array({done}), true, true, nullptr},
      {"completed without a result", Json::array({Json{{"id", "r"}, {"status", "completed"}}}), false, true,
       "overlay.result "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c._local_retry_job_id = QStringLiteral("r");
    ui.log.lines.clear();
    // A waiting live session stands for a dictation in progress.
    if (k.recording) {
      ASSERT_TRUE(c.recording_controller->on_ptt_started());
    }
    pump("audio_file_jobs", Json{{"jobs", k.jobs}});
    EXPECT_EQ(c._local_retry_job_id.isEmpty(), k.retry_ends);
    // Only the job's own text counts: a dictation may show its own lines.
    const int job_results = ui.log.lines.count("overlay.result done") + ui.log.lines.count("overlay.result ");
    EXPECT_EQ(job_results, k.shown ? 1 : 0);
    if (k.shown) {
      EXPECT_TRUE(ui.log.lines.contains(k.shown));
    }
    EXPECT_TRUE(ui.log.lines.contains(QStringLiteral("page.jobs %1").arg(k.jobs.size())));
    if (k.recording) c.recording_controller->abort_active_recording_session();
  }
  // Without a retry every snapshot still reaches the page.
  ui.log.lines.clear();
  pump("audio_file_jobs", Json::object());
  EXPECT_TRUE(ui.log.lines.contains("page.jobs 0"));
}

TEST_F(FlowsTest, AQuitDuringStartUpWinsOverOnboarding) {
  SingleInstanceBridge::Callback activate, shutdown;
  ControllerServices s = services_handing_over(activate, shutdown);
  // The request arrives while the services are being built.
  auto make_auth = s.auth_manager;
  s.auth_manager = [&] {
    shutdown();
    return make_auth();
  };
  controller = std::make_unique<AppController>(std::move(s));
  EXPECT_TRUE(finish_start(*controller));
  EXPECT_FALSE(controller->_pending_external_shutdown);
  EXPECT_EQ(controller->auth_manager->settings().onboarding_pending, "local");
  EXPECT_TRUE(wait_until([&] { return ui.log.lines.contains("cmd.quit 0"); }, 5000));
  wait_until([] { return false; }, 50);
  EXPECT_FALSE(ui.log.lines.contains("cmd.onboarding"));
  EXPECT_EQ(ui.log.count_prefix("cmd.quit"), 1);
}

TEST_F(FlowsTest, ACachedMandatoryUpdateLocksTheStartAndOpensTheSetupWindow) {
  TraceCapture traces;
  ControllerServices s = services();
  auto make_auth = s.auth_manager;
  s.auth_manager = [&] {
    std::unique_ptr<AuthManager> auth = make_auth();
    auth->set_secure_state_value("update_policy", Json{{"checked_at", auth_storage::format_datetime(auth->_utc_now())},
                                                       {"version", "999.0.0"},
                                                       {"min_supported_version", "999.0.0"},
                                                       {"url", "https://parlovance.app/download"}});
    return auth;
  };
  controller = std::make_unique<AppController>(std::move(s));
  EXPECT_TRUE(finish_start(*controller));
  AppController& c = *controller;
  EXPECT_TRUE(c.update_controller->required);
  EXPECT_TRUE(traces.named("hotkeys.apply_requested").empty());
  EXPECT_FALSE(c.input_manager->hotkeys_enabled());
  EXPECT_EQ(c.auth_manager->settings().onboarding_pending, "local");
  EXPECT_TRUE(wait_until([&] { return ui.log.count_prefix("cmd.show_setup") > 0; }, 5000));
  wait_until([] { return false; }, 50);
  EXPECT_FALSE(ui.log.lines.contains("cmd.onboarding"));
}

// A build from source has no package to fetch: the repair says what is
// missing and what the user can do instead, with no README to read.
TEST_F(FlowsTest, TheRuntimeRepairOfASourceBuildSaysWhatIsMissing) {
  AppController& c = build_local();
  c.audio_engine->local_runtime_error.set(std::make_exception_ptr(std::runtime_error("no server")));
  ASSERT_TRUE(c._offer_local_model_install({QString::fromLatin1(LOCAL_RUNTIME_REPAIR)}, "broken", Json()));
  ui.overlay->answer(true);
  ASSERT_EQ(ui.log.count_prefix("overlay.result error"), 1) << ui.log.lines.join('\n').toStdString();
  const QString shown = ui.log.lines.filter("overlay.result error").join('\n');
  EXPECT_TRUE(shown.contains(c._t("local_missing_recognition_server"))) << shown.toStdString();
  EXPECT_FALSE(shown.contains("README")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Install Parlovance from its package")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(c._t("nav_model"))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(c._t("assistant_runtime_install_notice"))) << shown.toStdString();
}

TEST_F(FlowsTest, TheRuntimeRepairChoiceOpensTheDownloadPage) {
  // The version is settled first thing, as the program does, from this source
  // tree: the test build embeds no packaged record to read it from.
  app_version::settle();
  runtime_settings::RuntimeOverrides packaged;
  packaged.packaged_marker = true;
  runtime_settings::set_overrides_for_testing(packaged);
  // Undone however the test ends, so no later test runs as packaged.
  struct Unpackaged {
    ~Unpackaged() { runtime_settings::set_overrides_for_testing({}); }
  } unpackaged;
  AppController& c = build_local();
  // The browser double: a text browser's setSource slot records the address
  // (it loads nothing from the network).
  QTextBrowser browser;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "setSource");
  ASSERT_TRUE(
      c._offer_local_model_install({QString::fromLatin1(LOCAL_RUNTIME_REPAIR)}, "broken", Json{{"saved", true}}));
  ASSERT_EQ(ui.log.count_prefix("overlay.choice broken"), 1);
  // The key stays on: a press while the question shows is told on it.
  EXPECT_TRUE(c.input_manager->hotkeys_enabled());
  ui.overlay->answer(false);
  EXPECT_TRUE(browser.source().isEmpty());
  ui.overlay->answer(true);
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  EXPECT_EQ(browser.source().toString(), product_site::WEBSITE_URL() + "/download");
  EXPECT_EQ(ui.log.count_prefix("overlay.result error"), 0);
}

// ---- outside checks ----

TEST_F(FlowsTest, TheRuntimeSummaryIsWhatPythonsJsonWritesForTheSameRecord) {
  build();
  QStringList lines = console;
  lines << runtime_summary_line(Json{{"runtime_mode", "raw"},
                                     {"app_env", "pröd ✓"},
                                     {"model_available", true},
                                     {"model_id", ""},
                                     {"runtime_error_reason", "quote \" and \\"},
                                     {"runtime_error_type", ""},
                                     {"server_available", false}});
  const QByteArray script =
      "import json, sys\n"
      "prefix = '[Parlovance runtime] '\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    assert line.startswith(prefix), line\n"
      "    record = json.loads(line[len(prefix):])\n"
      "    assert len(record) == 7, record\n"
      "    print('same' if prefix + json.dumps(record, sort_keys=True) == line else 'differs ' + line)\n";
  const auto out = run_tool("python3", {"-c", QString::fromUtf8(script)}, lines.join('\n').toUtf8() + "\n");
  if (!out) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(*out, "same\nsame\n");
}

TEST_F(FlowsTest, BothDatabasesPassSqlitesIntegrityCheckAfterMaintenance) {
  if (QStandardPaths::findExecutable("sqlite3").isEmpty()) GTEST_SKIP() << "sqlite3 is not installed";
  AppController& c = build();
  drain();
  c._start_storage_maintenance_if_idle();
  ASSERT_TRUE(c._storage_maintenance_running);
  c._threads.join_all();
  drain();
  for (const QString& db : {c.history_service->repository().path(), c.audio_file_job_repository->path()}) {
    ASSERT_TRUE(QFileInfo(db).isFile()) << db.toStdString();
    EXPECT_EQ(run_tool("sqlite3", {db, "PRAGMA integrity_check"}).value_or("absent"), "ok\n") << db.toStdString();
  }
}

}  // namespace
}  // namespace pv::testing
