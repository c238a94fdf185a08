#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <atomic>
#include <thread>

#include "app_controller_rig.h"
#include "core/catalog/model_catalog.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/history/history_media.h"
#include "core/models/model_manager.h"
#include "core/net/http_sessions.h"
#include "core/recording/recording_controller.h"
#include "core/settings/secure_store.h"
#include "core/shell/data_reset.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_mcp.h"
#include "main/background_task_queue.h"
#include "main/startup_failure.h"
#include "support/full_disk.h"
#include "support/planted_kinds.h"
#include "support/shortcuts_portal.h"
#include "support/trace_capture.h"

namespace pv::testing {
namespace {

using namespace app_controller;

// ---- the queue ----

TEST(BackgroundTaskQueueTest, ManyPutsFromManyThreadsGiveOneWakeUpAndKeepEachProducersOrder) {
  std::atomic<int> wakeups{0};
  _BackgroundTaskQueue queue([&] { ++wakeups; });
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([&queue, t] {
      for (int i = 0; i < 125; ++i) queue.put(QStringLiteral("p"), Json{{"t", t}, {"i", i}});
    });
  for (auto& p : producers) p.join();
  EXPECT_EQ(wakeups, 1);
  std::vector<int> next(8, 0);
  int taken = 0;
  queue.begin_drain();
  while (auto task = queue.get_nowait()) {
    const int t = task->payload["t"].get<int>();
    EXPECT_EQ(task->payload["i"].get<int>(), next[t]++);
    ++taken;
  }
  EXPECT_EQ(taken, 1000);
  // Empty: no request; a put after begin_drain asks once more.
  queue.request_wakeup_if_needed();
  EXPECT_EQ(wakeups, 1);
  queue.put(QStringLiteral("p"));
  queue.request_wakeup_if_needed();
  EXPECT_EQ(wakeups, 2);
}

// ---- small rules ----

TEST(AppControllerRulesTest, SlowConfigurationsKeepPlaceAndTheLastTwelve) {
  QStringList list;
  for (int i = 0; i < 12; ++i) list = remember_slow_configuration(list, QString::number(i));
  EXPECT_EQ(remember_slow_configuration(list, "3"), list);
  const QStringList pushed = remember_slow_configuration(list, "new");
  EXPECT_EQ(pushed.size(), 12);
  EXPECT_EQ(pushed.front(), "1");
  EXPECT_EQ(pushed.back(), "new");
}

TEST(AppControllerRulesTest, SuggestionIsTheLargestSmallerAndFasterModel) {
  for (const auto& row : model_catalog::TRANSCRIPTION_MODELS()) {
    const TranscriptionModelSpec* best = nullptr;
    for (const auto& other : model_catalog::TRANSCRIPTION_MODELS())
      if (other.size_bytes < row.size_bytes && other.speed_rating > row.speed_rating &&
          (!best || other.size_bytes > best->size_bytes))
        best = &other;
    EXPECT_EQ(suggested_smaller_model(row), best) << row.id.toStdString();
  }
  EXPECT_EQ(suggested_smaller_model(*model_catalog::get_transcription_model_spec("base-q8")), nullptr);
}

TEST(AppControllerRulesTest, InstallProgressIsCappedAndIntegral) {
  struct Case {
    std::int64_t done, downloaded, total;
    int expected;
  };
  for (const Case& c :
       {Case{0, 0, 200, 0}, Case{0, 199, 200, 995}, Case{100, 100, 200, 999}, Case{50, 1, 200, 255}, Case{0, 5, 0, 0}})
    EXPECT_EQ(install_progress_permille(c.done, c.downloaded, c.total), c.expected);
}

TEST(AppControllerRulesTest, RuntimeSummaryLineHasSortedAsciiKeys) {
  const QString line =
      runtime_summary_line(Json{{"runtime_mode", ""}, {"app_env", "pröd"}, {"model_available", false}});
  EXPECT_EQ(line.toStdString(),
            "[Parlovance runtime] {\"app_env\": \"pr\\u00f6d\", \"model_available\": false, \"runtime_mode\": \"\"}");
}

// ---- construction ----

TEST_F(AppControllerTest, BuildsInStageOrderAndRunsTheTail) {
  TraceCapture traces;
  controller = std::make_unique<AppController>(services());
  AppController& c = *controller;
  // As a tray click during the start asks: the window is built as the start
  // ends, before any report is handled, so the prune's report finds its page
  // however soon the prune ends.
  c._when_started([&c] { c.ensure_setup_window(); });
  ASSERT_TRUE(finish_start(c));
  const QStringList expected = {"app.init.begin",    "app.qt.ready",           "app.bubble.shown",
                                "app.auth.ready",
                                "app.input.ready",   "app.overlay.ready",      "app.tray.ready visible=False",
                                "app.runtime.ready", "app.setup_window.ready", "app.audio_engine.started",
                                "app.setup_window.build", "app.init.done"};
  QStringList main_stages;
  for (const QString& s : stages)
    if (s.startsWith("app.")) main_stages << s;
  EXPECT_EQ(main_stages, expected);
  EXPECT_TRUE(c._startup_complete);
  // No runtime here: degraded, summarised, no voice-engine start.
  ASSERT_EQ(console.size(), 1);
  const Json summary = json::parse(console[0].mid(QString(RUNTIME_LINE_PREFIX).size()).toUtf8());
  EXPECT_EQ(summary["server_available"], false);
  EXPECT_EQ(summary["runtime_error_type"], "RuntimeAccessError");
  EXPECT_FALSE(traces.named("runtime.local_degraded").empty());
  EXPECT_TRUE(c.runtime_layout_copy().local_runtime_error);
  // First launch: onboarding recorded and scheduled after the idle bubble.
  EXPECT_EQ(c.auth_manager->settings().onboarding_pending, "local");
  EXPECT_TRUE(ui.log.lines.contains("overlay.idle"));
  EXPECT_TRUE(wait_until([&] { return ui.log.lines.contains("cmd.onboarding"); }, 5000));
  EXPECT_TRUE(c._update_check_timer.isActive());
  EXPECT_EQ(c._storage_maintenance_timer.remainingTime() > 25000, true);
  // The start-up prune reports through the queue.
  EXPECT_TRUE(wait_until([&] { return ui.log.lines.contains("history.updated"); }, 5000));
}

// In a new home the bubble goes up before any file of the user's is
// written; then the key, protected state, settings, their backup and the
// language file come, each once, the onboarding to come among the settings.
TEST_F(AppControllerTest, ANewHomeWritesNothingBeforeTheBubbleAndEachFirstFileOnce) {
  std::mutex lock;
  QStringList order, written;
  QStringList files_at_bubble;
  atomic_file::set_step_hook_for_testing([&](const char* step, const QString& file) {
    std::lock_guard guard(lock);
    if (std::string_view(step) == "rename") order << QFileInfo(file).fileName();
  });
  auto reset_hook = qScopeGuard([] { atomic_file::set_step_hook_for_testing(nullptr); });
  ControllerServices s = services();
  s.boot_trace = [&](const QString& stage) {
    stages << stage;
    if (stage != "app.bubble.shown") return;
    std::lock_guard guard(lock);
    order << stage;
    for (const QString& folder : {roaming_dir(), local_dir(), path("state")}) {
      QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext()) files_at_bubble << it.next();
    }
  };
  controller = std::make_unique<AppController>(std::move(s));
  ASSERT_TRUE(finish_start(*controller));
  EXPECT_EQ(files_at_bubble, QStringList());
  {
    std::lock_guard guard(lock);
    written = order;
  }
  ASSERT_FALSE(written.isEmpty());
  EXPECT_EQ(written.first(), "app.bubble.shown");
  for (const char* name : {"secure_state.bin", "config.json", "config.backup.json", "ui-preferences.json"})
    EXPECT_EQ(written.count(name), 1) << name << ": " << written.join(' ').toStdString();
  EXPECT_TRUE(QFileInfo::exists(secure_store::key_file()));
  controller.reset();
  AuthManager stored(QStringLiteral("config.json"));
  EXPECT_FALSE(stored.is_first_launch());
  EXPECT_EQ(stored.settings().onboarding_pending, "local");
}

// What a shown bubble does not need waits until it is up: the notification
// area is not asked about (only a bubble the user hid needs it), and what
// interrupted settings writes left behind is removed after the bubble, but
// still removed.
TEST_F(AppControllerTest, TheBubbleGoesUpBeforeTheTrayQuestionAndTheStaleSettingsSweep) {
  QString stale;
  {
    AuthManagerOptions deferred;
    deferred.defer_first_writes = true;
    stale = AuthManager(QStringLiteral("config.json"), deferred).config_file() + ".Ab12Cd.tmp";
  }
  QDir().mkpath(QFileInfo(stale).absolutePath());
  {
    QFile file(stale);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.write("cut short") > 0 && file.flush());
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-2 * atomic_file::STALE_TEMPORARY_SECONDS),
                                 QFileDevice::FileModificationTime));
  }
  std::atomic<int> tray_asked{0};
  std::optional<bool> stale_at_bubble;
  std::optional<int> tray_asked_at_bubble;
  ControllerServices s = services();
  s.system_tray_available = [&] { return ++tray_asked, true; };
  s.boot_trace = [&](const QString& stage) {
    stages << stage;
    if (stage != "app.bubble.shown") return;
    stale_at_bubble = QFileInfo::exists(stale);
    tray_asked_at_bubble = tray_asked.load();
  };
  controller = std::make_unique<AppController>(std::move(s));
  ASSERT_TRUE(finish_start(*controller));
  EXPECT_EQ(stale_at_bubble, true);
  EXPECT_EQ(tray_asked_at_bubble, 0);
  EXPECT_FALSE(ui.overlay->user_hidden());
  EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(stale); }, 5000));
}

// The bubble is up when the constructor returns; the databases open on a
// worker meanwhile, and the event loop runs between the steps that follow.
TEST_F(AppControllerTest, TheStartAfterTheBubbleLeavesTheEventLoopFreeAndTheDatabasesOffTheUiThread) {
  controller = std::make_unique<AppController>(services());
  AppController& c = *controller;
  EXPECT_TRUE(ui.log.lines.contains("overlay.idle"));
  EXPECT_FALSE(c.startup_complete());
  // Something queued now runs before the start's end, not after it.
  std::optional<bool> ran_during_start;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { ran_during_start = !c.startup_complete(); }, Qt::QueuedConnection);
  ASSERT_TRUE(finish_start(c));
  EXPECT_EQ(ran_during_start, std::optional<bool>(true));
  EXPECT_NE(c._stores_opened_on, nullptr);
  EXPECT_NE(c._stores_opened_on, QThread::currentThreadId());
  EXPECT_NE(c.history_service, nullptr);
  EXPECT_NE(c.glossary_service, nullptr);
  EXPECT_NE(c.audio_file_job_repository, nullptr);
}

// A second start's activation, or a tray request, that comes while the
// start runs on waits for its end and is then answered, once.
TEST_F(AppControllerTest, RequestsDuringTheStartAreAnsweredOnceItIsDone) {
  SingleInstanceBridge::Callback activate, shutdown;
  ControllerServices s = services_handing_over(activate, shutdown);
  // Both come as the start makes the managers: after the tray, before the
  // commands.
  std::optional<bool> answered_at_once;
  auto make_models = s.model_manager;
  s.model_manager = [&, make_models] {
    activate();
    ui.tray_callbacks.setup();
    answered_at_once = ui.log.lines.contains("cmd.activate") || ui.log.count_prefix("cmd.show_setup") > 0;
    return make_models();
  };
  controller = std::make_unique<AppController>(std::move(s));
  ASSERT_TRUE(finish_start(*controller));
  EXPECT_EQ(answered_at_once, std::optional<bool>(false));
  EXPECT_EQ(ui.log.count_prefix("cmd.activate"), 1);
  EXPECT_EQ(ui.log.count_prefix("cmd.show_setup"), 1);
}

TEST_F(AppControllerTest, StoreFailuresFallBackAndConstructionGoesOn) {
  TraceCapture traces;
  fail_glossary = fail_history = fail_jobs = true;
  AppController& c = build();
  EXPECT_NE(c.glossary_service, nullptr);
  EXPECT_EQ(c.history_service, nullptr);
  EXPECT_EQ(c.audio_file_job_repository, nullptr);
  for (const char* event :
       {"glossary.storage_fallback", "history.storage_unavailable", "audio_file.jobs_storage_unavailable"})
    EXPECT_EQ(traces.named(event).size(), 1u) << event;
}

// A history that cannot be opened is said once with its reason: the run
// goes on without it, and its dictations are not kept.
TEST_F(AppControllerTest, AHistoryThatCannotBeOpenedIsToldOnceWithItsReason) {
  fail_history = true;
  AppController& c = build();
  drain();
  QCoreApplication::processEvents();
  const QString said = c._t("history_unavailable_notice").replace("{reason}", "history database unusable");
  EXPECT_EQ(ui.log.count_prefix("tray.message " + said) + ui.log.count_prefix("overlay.result error " + said), 1);
  EXPECT_TRUE(said.contains("history database unusable") && said.contains("not kept")) << said.toStdString();
}

TEST_F(AppControllerTest, RuntimeIntegrityFailureEndsConstruction) {
  // A manifest that fails its checks is an integrity failure.
  write_file("program/runtime/runtime-manifest.json", "{not json");
  try {
    build();
    FAIL() << "built over a broken runtime";
  } catch (const ProcessExitRequest&) {
    FAIL() << "an exit request is not a start-up failure";
  } catch (const std::exception& error) {
    // The entry reports any other failure of the construction with exit 1.
    EXPECT_TRUE(runtime_access::is_runtime_integrity_failure(error)) << error.what();
  }
  EXPECT_FALSE(stages.contains("app.runtime.ready"));
  EXPECT_TRUE(console.isEmpty());
}

// Behind the bubble, the same failure ends the run as a failed construction
// does: the instance names go first, then the user is told.
TEST_F(AppControllerTest, AFailedStepOfTheStartFreesTheInstanceAndTellsTheUser) {
  write_file("program/runtime/runtime-manifest.json", "{not json");
  std::optional<bool> names_free_when_told;
  entry::set_error_dialog_for_testing([&](const QString&, const QString&) {
    SingleInstanceBridge next([] {}, {}, {}, {path("run/instance.sock"), path("run/instance.lock")});
    names_free_when_told = next.ensure_primary_instance();
  });
  const auto restore = qScopeGuard([] { entry::set_error_dialog_for_testing({}); });
  ControllerServices s = services();
  s.start_failed = {};
  controller = std::make_unique<AppController>(std::move(s));
  ASSERT_TRUE(wait_until([&] { return names_free_when_told.has_value(); }, 30000));
  EXPECT_TRUE(*names_free_when_told);
  EXPECT_TRUE(controller->_quitting);
  EXPECT_FALSE(controller->startup_complete());
  EXPECT_FALSE(stages.contains("app.runtime.ready"));
}

// ---- damaged settings and glossaries ----

QByteArray read_file(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The names beside file that it was set aside under as unreadable.
QStringList unreadable_copies(const QString& file) {
  const QFileInfo info(file);
  return QDir(info.absolutePath()).entryList({info.fileName() + ".unreadable-*"}, QDir::Files | QDir::Hidden);
}

// What a start sets aside because it cannot read it is told in words, in
// the user's language: what was lost and the folder where the old files
// are kept, unchanged. The next start has nothing to tell.
TEST_F(AppControllerTest, DamagedSettingsAndGlossariesAreToldWithTheFolderThatKeepsThem) {
  const QString settings_dir = roaming_dir() + "/Parlovance";
  const QString config = settings_dir + "/config.json";
  const QString state = settings_dir + "/secure_state.bin";
  const QString glossaries = local_dir() + "/Parlovance/glossaries.json";
  const QByteArray noise = digest::random_bytes(600);
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* told;
    QString damaged;    // a file now kept aside, bytes unchanged
    QString folder;     // the folder the notice names
    bool settings_kept;  // the chosen language survived
    bool glossary_kept;
  };
  const Case cases[] = {
      {"protected state of random bytes", [&] { write_file(state, noise); }, "settings_reset_unreadable_notice", state,
       settings_dir, false, true},
      {"a protection key from another computer",
       [&] {
         QFile key(secure_store::key_file());
         ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
         key.write(digest::random_bytes(32));
       },
       "settings_reset_other_key_notice", config, settings_dir, false, true},
      {"an empty protection key",
       [&] {
         QFile key(secure_store::key_file());
         ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
       },
       "settings_reset_damaged_key_notice", config, settings_dir, false, true},
      {"a protected state cut short",
       [&] {
         QFile file(state);
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         ASSERT_TRUE(file.resize(file.size() / 2));
       },
       "settings_reset_unreadable_notice", state, settings_dir, false, true},
      {"settings file damaged, backup good", [&] { write_file(config, noise); }, "settings_read_from_backup_notice",
       config, settings_dir, true, true},
      {"glossaries and their backup damaged",
       [&] {
         write_file(glossaries, noise);
         write_file(glossaries + ".backup", "{\"schema_version\": 1, \"glossaries\": ");
       },
       "glossary_reset_unreadable_notice", glossaries + ".backup", local_dir() + "/Parlovance", true, false},
      {"glossaries damaged, backup good", [&] { write_file(glossaries, noise); }, "glossary_read_from_backup_notice",
       glossaries, local_dir() + "/Parlovance", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.reset();
    for (const QString& dir : {roaming_dir(), local_dir(), path("state")}) QDir(dir).removeRecursively();
    {
      AppController& first = build();
      first.auth_manager->update_settings([](AppSettings& s) { s.ui_lang = "de"; });
      ASSERT_TRUE(first.auth_manager->save_settings());
      // The backup holds the version before the last write.
      first.glossary_service->create_glossary("Arbeit");
      first.glossary_service->create_glossary("Privat");
      controller.reset();
    }
    ASSERT_TRUE(QFile::exists(glossaries + ".backup"));
    c.damage();
    const QByteArray damaged_bytes = read_file(c.damaged);
    ui.log.lines.clear();
    AppController& ctl = build();
    drain();
    QCoreApplication::processEvents();
    const QString said = ctl._t(c.told)
                             .replace("{folder}", QDir::toNativeSeparators(c.folder))
                             .replace("{key_folder}", QDir::toNativeSeparators(secure_store::key_dir()));
    EXPECT_EQ(ui.log.count_prefix("overlay.result error " + said), 1) << ui.log.lines.join("\n").toStdString();
    EXPECT_TRUE(said.contains(QDir::toNativeSeparators(c.folder))) << said.toStdString();
    EXPECT_FALSE(said.contains('{')) << said.toStdString();
    const QStringList kept = unreadable_copies(c.damaged);
    ASSERT_EQ(kept.size(), 1) << c.damaged.toStdString();
    EXPECT_EQ(read_file(QFileInfo(c.damaged).absolutePath() + "/" + kept[0]), damaged_bytes);
    EXPECT_EQ(ctl.auth_manager->settings().ui_lang == "de", c.settings_kept);
    bool has_work = false;
    for (const GlossaryListItem& item : ctl.glossary_service->list_glossaries()) has_work |= item.name == "Arbeit";
    EXPECT_EQ(has_work, c.glossary_kept);
    // Told once: the next start finds nothing to set aside.
    controller.reset();
    ui.log.lines.clear();
    build();
    drain();
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.log.count_prefix("overlay.result error " + said), 0);
    EXPECT_EQ(unreadable_copies(c.damaged).size(), 1);
  }
}

// Settings that cannot be read while their backup cannot either stop the
// start with a box that names both files and says what to do; nothing is
// changed.
TEST_F(AppControllerTest, SettingsAndBackupBothDamagedStopTheStartNamingTheFilesAndWhatToDo) {
  build();
  controller.reset();
  const QString settings_dir = roaming_dir() + "/Parlovance";
  const QString config = settings_dir + "/config.json";
  const QString backup = settings_dir + "/config.backup.json";
  write_file(config, digest::random_bytes(300));
  write_file(backup, "gAAAAAnot a token");
  const QByteArray config_before = read_file(config), backup_before = read_file(backup);
  std::vector<QString> shown;
  entry::set_error_dialog_for_testing([&](const QString& message, const QString&) { shown.push_back(message); });
  const auto restore = qScopeGuard([] { entry::set_error_dialog_for_testing({}); });
  try {
    build();
    FAIL() << "started over settings it cannot read";
  } catch (const std::exception& error) {
    entry::_report_startup_failure(error);
  }
  ASSERT_EQ(shown.size(), 1u);
  const QString box = shown[0];
  EXPECT_TRUE(box.contains(config) && box.contains(backup)) << box.toStdString();
  EXPECT_TRUE(box.contains(entry::interface_text("en", "startup_settings_unreadable")
                               .replace("{folder}", QDir::toNativeSeparators(settings_dir))))
      << box.toStdString();
  EXPECT_FALSE(box.contains("reinstall")) << box.toStdString();
  EXPECT_EQ(read_file(config), config_before);
  EXPECT_EQ(read_file(backup), backup_before);
  EXPECT_TRUE(unreadable_copies(config).isEmpty());
}

TEST_F(AppControllerTest, SecondInstanceLeavesWithExitCodeZero) {
  SingleInstanceBridge primary([] {}, {}, {}, {path("run/instance.sock"), path("run/instance.lock")});
  ASSERT_TRUE(primary.ensure_primary_instance());
  try {
    build();
    FAIL() << "a second instance was built";
  } catch (const ProcessExitRequest& request) {
    EXPECT_EQ(request.code, 0);
  }
  EXPECT_EQ(stages.back(), "app.init.exit.secondary_instance");
  EXPECT_FALSE(stages.contains("app.auth.ready"));
}

// ---- the pump ----

// A clock that moves 1 ms each time it is read.
struct SteppingClock : Clock {
  FakeClock* base = nullptr;
  double monotonic_seconds() const override {
    base->advance(0.001);
    return base->monotonic_seconds();
  }
};

TEST_F(AppControllerTest, WritesThatFailForWantOfSpaceAreToldOnceAMinute) {
  AppController& c = build();
  drain();
  const auto told = [&](const char* key) { return ui.log.count_prefix("overlay.result error " + c._t(key)); };
  const auto history = [&](const Json& payload) {
    c._background_tasks_results->put("history_updated", payload);
    drain();
  };
  history(Json{{"error", "database is locked"}});
  EXPECT_EQ(told("disk_full_history"), 0);
  history(Json{{"error", "database or disk is full"}});
  history(Json{{"error", "database or disk is full"}});
  EXPECT_EQ(told("disk_full_history"), 1);
  // A minute on, the same kind is told again.
  clock.advance(59.0);
  history(Json{{"error", "database or disk is full"}});
  EXPECT_EQ(told("disk_full_history"), 1);
  clock.advance(2.0);
  history(Json{{"error", "database or disk is full"}});
  EXPECT_EQ(told("disk_full_history"), 2);
  history(Json{{"id", "h1"}, {"error", ""}, {"recording_lost_for_space", true}});
  EXPECT_EQ(told("disk_full_recording"), 1);

  // A settings save on a full disk.
  FullDisk disk;
  const QString folder = QFileInfo(c.auth_manager->get_secure_state_path()).absolutePath();
  if (const QString why = disk.mount(folder); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  disk.fill();
  EXPECT_FALSE(c.auth_manager->save_settings());
  drain();
  EXPECT_EQ(told("disk_full_settings"), 1);
  // A start on that disk says so at once.
  c._tell_when_data_disk_full();
  EXPECT_EQ(told("disk_full_running"), 1);
}

// Something set aside while the program quits is told at the next start,
// before what that start finds. The notice names the folder, where the user
// finds it, and none of our file names or suffixes.
TEST_F(AppControllerTest, AFileSetAsideDuringTheQuitIsToldAtTheNextStart) {
  const auto told = [&](const QString& folder) {
    const QString words = "Parlovance found an item it had not made where its own file belongs in " + folder + ".";
    return ui.log.count_prefix("tray.message " + words) + ui.log.count_prefix("overlay.result error " + words);
  };
  const QString at_quit = path("quitting/at-quit.ready.json");
  ASSERT_TRUE(plant(at_quit, Planted::FIFO));
  {
    AppController& c = build();
    drain();
    c._quitting = true;
    posix_file::set_aside_planted(at_quit);
    QCoreApplication::processEvents();
    c._tell_set_aside_files();
    EXPECT_EQ(told(path("quitting")), 0);
    controller.reset();
  }
  // The process ends here: what it held in memory goes with it.
  posix_file::take_set_aside();
  const QString next_start = path("names/next-start");
  ASSERT_TRUE(plant(next_start, Planted::FOLDER));
  posix_file::set_aside_planted(next_start);
  build();
  drain();
  QCoreApplication::processEvents();
  // One notice for both, the earlier one's folder named.
  const QStringList notices = ui.log.lines.filter("Parlovance found 2 items it had not made where its own files belong");
  ASSERT_EQ(notices.size(), 1) << ui.log.lines.join("\n").toStdString();
  EXPECT_TRUE(notices.front().contains(path("quitting") + ".")) << notices.front().toStdString();
  for (const char* internal : {"at-quit", ".ready.json", ".planted", "pipe"})
    EXPECT_FALSE(notices.front().contains(QLatin1String(internal))) << internal;
  EXPECT_FALSE(QFileInfo::exists(QDir(runtime_settings::get_user_data_dir(true)).filePath("untold-set-aside.json")));
}

// The start that carried out this installation's reset request says so; a
// marker it did not write (synced, restored) erases nothing, and the user is
// told the folder where it went, with none of our file names or suffixes.
TEST_F(AppControllerTest, AStartTellsTheResetItRanOrTheRequestItRefused) {
  enum class Marker { Own, Elsewhere, EarlierVersion };
  for (const Marker which : {Marker::Own, Marker::Elsewhere, Marker::EarlierVersion}) {
    const bool own_request = which == Marker::Own;
    SCOPED_TRACE(static_cast<int>(which));
    controller.reset();
    if (own_request) {
      AuthManager requesting(QStringLiteral("config.json"));
      data_reset::request_data_reset(requesting);
    } else {
      write_file(QDir(root()).relativeFilePath(data_reset::_marker_path()),
                 which == Marker::Elsewhere ? R"({"requested": true, "token": "another-installations-token"})"
                                            : R"({"requested": true})");
    }
    const QString kept = QDir(runtime_settings::get_user_data_dir(true)).filePath("the-users-file");
    QDir().mkpath(QFileInfo(kept).absolutePath());
    write_file(QDir(root()).relativeFilePath(kept), "mine");
    ui.log.lines.clear();

    ControllerServices s = services();
    s.apply_pending_data_reset = [](AuthManager& auth) { return data_reset::apply_pending_data_reset(auth, auth); };
    controller = std::make_unique<AppController>(std::move(s));
    ASSERT_TRUE(finish_start(*controller));
    drain();
    AppController& c = *controller;
    const QString applied = "overlay.result error " + c._t(QStringLiteral("data_reset_applied_notice"));
    const QString refused = "overlay.result error A request in " + QFileInfo(data_reset::_marker_path()).absolutePath() +
                            " asked to erase all of Parlovance's data";
    const QString elsewhere = "it may come from another computer or from a backup";
    const QString earlier = "An earlier version of Parlovance made it";
    EXPECT_EQ(ui.log.count_prefix(applied), own_request ? 1 : 0) << ui.log.lines.join("\n").toStdString();
    EXPECT_EQ(ui.log.count_prefix(refused), own_request ? 0 : 1) << ui.log.lines.join("\n").toStdString();
    EXPECT_EQ(ui.log.lines.filter(elsewhere).size(), which == Marker::Elsewhere ? 1 : 0);
    EXPECT_EQ(ui.log.lines.filter(earlier).size(), which == Marker::EarlierVersion ? 1 : 0);
    for (const QString& line : ui.log.lines.filter("asked to erase"))
      EXPECT_FALSE(line.contains(".planted") || line.contains(QFileInfo(data_reset::_marker_path()).fileName()))
          << line.toStdString();
    EXPECT_EQ(QFile::exists(kept), !own_request);
    EXPECT_FALSE(posix_file::lexists(data_reset::_marker_path()));
    QFile::remove(data_reset::_marker_path() + ".planted");
  }
}

// A hotkey another program holds is told once, with its keys as the
// Settings chips show them; told again only after a grab found it free.
TEST_F(AppControllerTest, AHotkeyAnotherProgramHoldsIsToldWithItsKeys) {
  AppController& c = build();
  drain();
  const Json ctrl = {{"kind", "keyboard"}, {"modifier", "ctrl"}};
  const Json space = {{"kind", "keyboard"}, {"code", 57}};
  const Json scroll_lock = {{"kind", "keyboard"}, {"code", 70}};
  c.input_manager->set_hotkeys(Json::array(), Json::array({ctrl, space}), Json::array({ctrl, scroll_lock}));
  const auto told = [&](const QString& keys) {
    return ui.log.count_prefix("overlay.result error " +
                               c._t(QStringLiteral("hotkey_taken_notice")).replace(QStringLiteral("{keys}"), keys));
  };
  keys->held_elsewhere({{57, {held_modifiers::CTRL}}});
  EXPECT_EQ(told("CTRL + SPACE"), 1) << ui.log.lines.join("\n").toStdString();
  keys->held_elsewhere({{57, {held_modifiers::CTRL}}, {70, {held_modifiers::CTRL}}});
  EXPECT_EQ(told("CTRL + SPACE"), 1);
  EXPECT_EQ(told("CTRL + SCROLL LOCK"), 1);
  keys->held_elsewhere({{57, {}}});
  keys->held_elsewhere({{57, {held_modifiers::CTRL}}});
  EXPECT_EQ(told("CTRL + SPACE"), 2);
  EXPECT_EQ(told("CTRL + SCROLL LOCK"), 1);
  // The keys are in the words, not only in the text's template.
  EXPECT_TRUE(c._t(QStringLiteral("hotkey_taken_notice")).contains(QStringLiteral("{keys}")));
}

// The desktop's shortcut service restarting takes the portal's shortcuts
// with it: the bubble says so once, and the shortcut bound again when the
// service is back works without another word. The real portal frontend over
// the backend stand-in, on a bus of the test's own.
TEST_F(AppControllerTest, AShortcutLostWithThePortalIsToldOnceAndWorksWhenBoundAgain) {
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  ASSERT_TRUE(QDir().mkpath(path("portal")));
  ShortcutsPortal portal(path("portal"));
  ASSERT_TRUE(portal.start()) << portal.why().toStdString();
  portal.register_app();
  TraceCapture traces;
  controller = std::make_unique<AppController>(services_on(portal.bus()));
  EXPECT_TRUE(finish_start(*controller));
  AppController& c = *controller;
  drain();
  // The start binds the hotkeys of the settings; the answer reached the
  // program, not only the desktop.
  const auto bound = [&](int times) {
    return traces.named("hotkeys.portal_bound").size() >= static_cast<std::size_t>(times) &&
           session_roads::hotkey_road(c.input_manager->roads()) == QLatin1String("portal");
  };
  const auto told = [&] {
    return ui.log.count_prefix("overlay.result error " + c._t(QStringLiteral("session_wayland_hotkeys_portal_lost")));
  };
  const auto traced = [&] {
    std::string all;
    for (const CapturedTrace& e : traces.events()) all += e.event + " " + e.payload.dump() + "\n";
    return all;
  };
  ASSERT_TRUE(wait_until([&] { return bound(1); }, 15000)) << portal.backend_output().toStdString() << traced();
  EXPECT_EQ(told(), 0);

  portal.stop_frontend();
  EXPECT_TRUE(wait_until([&] { return told() == 1; }, 15000)) << ui.log.lines.join("\n").toStdString();
  ASSERT_TRUE(portal.start_frontend()) << portal.why().toStdString();
  ASSERT_TRUE(wait_until([&] { return bound(2); }, 15000)) << portal.backend_output().toStdString();
  // A press through the shortcut bound again reaches the program.
  portal.drive("Activate", QStringLiteral("press_to_talk"));
  portal.drive("Deactivate", QStringLiteral("press_to_talk"));
  EXPECT_TRUE(wait_until([&] { return !traces.named("hotkey.portal.deactivated").empty(); }, 15000)) << traced();
  EXPECT_EQ(traces.named("hotkey.portal.activated").size(), 1u);
  EXPECT_EQ(told(), 1) << ui.log.lines.join("\n").toStdString();
}

// The desktop sends no key before it has answered the bind: until then the
// tray and the bubble say the shortcut is getting ready, then that it is
// ready. The real portal frontend, over a backend that answers late.
TEST_F(AppControllerTest, TheShortcutIsToldGettingReadyUntilThePortalHasBoundIt) {
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  ASSERT_TRUE(QDir().mkpath(path("portal")));
  ShortcutsPortal portal(path("portal"));
  ASSERT_TRUE(portal.start()) << portal.why().toStdString();
  portal.register_app();
  portal.hold_backend(true);
  auto release = qScopeGuard([&] { portal.hold_backend(false); });
  TraceCapture traces;
  controller = std::make_unique<AppController>(services_on(portal.bus()));
  EXPECT_TRUE(finish_start(*controller));
  AppController& c = *controller;
  drain();
  // The last line the tray or the bubble was given.
  const auto shown = [&](const QString& where) {
    const QStringList lines = ui.log.lines.filter(QRegularExpression("^" + QRegularExpression::escape(where) + " "));
    return lines.isEmpty() ? QString() : lines.last().mid(where.size() + 1);
  };
  const QString getting_ready = c._t(QStringLiteral("shortcut_getting_ready"));
  const QString ready = c._t(QStringLiteral("session_wayland_hotkeys_portal_ready"));
  ASSERT_FALSE(getting_ready.isEmpty());
  EXPECT_EQ(shown("tray.status").toStdString(), getting_ready.toStdString()) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(shown("overlay.status").toStdString(), getting_ready.toStdString());
  // However long the desktop takes, nothing says ready before it answered.
  EXPECT_FALSE(wait_until([&] { return shown("tray.status") != getting_ready; }, 1000));
  EXPECT_TRUE(traces.named("hotkeys.portal_bound").empty());

  release.dismiss();
  portal.hold_backend(false);
  EXPECT_TRUE(wait_until([&] { return shown("tray.status") == ready; }, 15000))
      << ui.log.lines.join("\n").toStdString() << portal.backend_output().toStdString();
  EXPECT_EQ(shown("overlay.status").toStdString(), ready.toStdString());
  EXPECT_EQ(traces.named("hotkeys.portal_bound").size(), 1u);
}

TEST_F(AppControllerTest, PumpKeepsItsBudgetAndGoesOnAfterAFailingHandler) {
  AppController& c = build();
  drain();
  ui.log.lines.clear();
  int handled = 0;
  // Each history refresh costs 1 ms of the fake clock.
  QObject::connect(&c, &QObject::destroyed, [] {});
  auto* window = ui.window;
  for (int i = 0; i < 20; ++i) c._background_tasks_results->put("history_updated", Json{{"error", ""}});
  c._background_tasks_results->put("audio_file_progress", Json{{"request_id", 3}, {"overall_progress", 40}});
  c._background_tasks_results->put("audio_file_progress",
                                   Json{{"job_id", "j1"}, {"stage", "transcribe"}, {"overall_progress", 41.7}});
  c._background_tasks_results->put("no_such_kind", Json{});
  c._background_tasks_results->put("silent_update_progress", Json{{"progress", 42.9}});
  (void)window;
  (void)handled;
  // One pass with a clock that jumps 1 ms per item takes about eight items.
  SteppingClock stepping;
  stepping.base = &clock;
  c.services.clock = &stepping;
  const std::size_t before = c._background_tasks_results->size();
  c._drain_background_tasks();
  const std::size_t taken = before - c._background_tasks_results->size();
  EXPECT_GE(taken, 3u);
  EXPECT_LE(taken, 9u);
  drain();
  EXPECT_GE(ui.log.count_prefix("history.updated"), 20);  // the start-up prune may add one
  EXPECT_EQ(ui.log.count_prefix("panel.progress"), 1);
  EXPECT_TRUE(ui.log.lines.contains("panel.progress j1 transcribe 41"));
}

TEST_F(AppControllerTest, APassOutOfTimeAsksForAnotherSoTheRestArrivesWithoutAnyNewItem) {
  AppController& c = build();
  drain();
  SteppingClock stepping;
  stepping.base = &clock;
  c.services.clock = &stepping;
  // Several passes' worth, put at once: one wake-up, then only the passes
  // themselves can ask for the next.
  for (int i = 0; i < 40; ++i) c._background_tasks_results->put("history_updated", Json{{"error", ""}});
  EXPECT_TRUE(wait_until([&] { return c._background_tasks_results->empty(); }, 5000))
      << c._background_tasks_results->size() << " left";
  EXPECT_GE(ui.log.count_prefix("history.updated"), 40);
}

TEST_F(AppControllerTest, StorageMaintenanceWaitsWhileBusyAndReportsBothStores) {
  TraceCapture traces;
  AppController& c = build();
  drain();
  ui.window->visible = true;
  c._start_storage_maintenance_if_idle();
  EXPECT_FALSE(c._storage_maintenance_running);
  EXPECT_GT(c._storage_maintenance_timer.remainingTime(), 50000);
  ui.window->visible = false;
  ui.window->settings.downloading = "small-q8";
  EXPECT_FALSE(c._storage_maintenance_is_idle());
  ui.window->settings.downloading.clear();
  c._start_storage_maintenance_if_idle();
  EXPECT_TRUE(c._storage_maintenance_running);
  c._start_storage_maintenance_if_idle();  // in flight: nothing
  c._threads.join_all();
  drain();
  EXPECT_FALSE(c._storage_maintenance_running);
  const auto done = traces.named("storage.maintenance_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].payload["history"], "");
  EXPECT_NE(done[0].payload["audio_jobs"], "");
  EXPECT_EQ(done[0].payload["error"], "");
  EXPECT_GT(c._storage_maintenance_timer.remainingTime(), 80000000);
  // While quitting a result re-arms nothing.
  c._storage_maintenance_timer.stop();
  c._quitting = true;
  c._background_tasks_results->put("storage_maintenance", Json{{"error", "x"}});
  drain();
  EXPECT_FALSE(c._storage_maintenance_timer.isActive());
}

TEST_F(AppControllerTest, HistoryCallbackCarriesSavedAndTheSystemAudioSession) {
  AppController& c = build();
  drain();
  c._on_history_operation_completed(Json{{"id", "h1"}}, std::make_exception_ptr(std::runtime_error("disk")),
                                    Json{{"system_audio_session_id", 7}});
  c._on_history_operation_completed(Json{{"id", "h2"}, {"recording_lost_for_space", true}}, nullptr);
  // The start-up prune may report in between: keep the two writes only.
  std::vector<BackgroundTask> writes;
  while (auto task = c._background_tasks_results->get_nowait())
    if (task->payload.contains("id")) writes.push_back(*task);
  ASSERT_EQ(writes.size(), 2u);
  auto* first = &writes[0];
  auto* second = &writes[1];
  EXPECT_EQ(first->payload, (Json{{"id", "h1"},
                                  {"error", "disk"},
                                  {"saved", false},
                                  {"recording_lost_for_space", false},
                                  {"system_audio_session_id", 7}}));
  EXPECT_EQ(second->payload["saved"], true);
  EXPECT_EQ(second->payload["recording_lost_for_space"], true);
  EXPECT_EQ(second->payload["system_audio_session_id"], 0);
}

TEST_F(AppControllerTest, ReachabilityNamesMapToConnectivity) {
  AppController& c = build();
  struct Case {
    const char* name;
    const char* state;
  };
  for (const Case& k : {Case{"Online", "online"}, Case{"Site", "online"}, Case{"Local", "offline"},
                        Case{"Unknown", "offline"}, Case{" Disconnected ", "offline"}, Case{"online", "online"}}) {
    c._on_network_reachability_changed(k.name);
    EXPECT_EQ(c.connectivity_controller->snapshot().state, k.state) << k.name;
  }
}

// ---- local recovery ----

class LocalSetupTest : public AppControllerTest {
 protected:
  // A catalogue model file and a server executable, so the engine has a
  // set-up signature.
  AppController& build_local() {
    AppController& c = build();
    drain();
    const QString model = write_file("models/ggml-small-q8_0.bin", "m");
    const QString server = write_file("server/whisper-server", "s");
    c.audio_engine->server_exe.set(server);
    c.audio_engine->transcription_model_path.set(model);
    // No GPU question: the engine runs on the CPU.
    c.audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
    return c;
  }
  // Runs the bubble's install to its end; the last failure it told.
  std::string install_and_tell(AppController& c, const QStringList& ids, const QStringList& names) {
    c._install_required_models(ids, names, Json::object());
    c._threads.join_all();
    drain();
    const QStringList told = ui.log.lines.filter("overlay.result error ");
    return told.isEmpty() ? std::string() : told.last().mid(21).toStdString();
  }
};

TEST_F(LocalSetupTest, PreflightOffersTheModelChoiceForAKnownSlowSetUpAndRefusesWhilePending) {
  AppController& c = build_local();
  ASSERT_NE(model_catalog::get_transcription_model_spec("ggml-small-q8_0.bin"), nullptr);
  const QString signature = c.audio_engine->local_transcription_signature();
  ASSERT_FALSE(signature.isEmpty());
  EXPECT_TRUE(c._local_transcription_preflight());
  c.auth_manager->update_settings([&](AppSettings& s) { s.local_slow_configurations = {signature}; });
  EXPECT_FALSE(c._local_transcription_preflight());
  EXPECT_EQ(c._pending_local_choice["kind"], "model");
  EXPECT_TRUE(c._local_choice_visible);
  EXPECT_EQ(ui.log.count_prefix("overlay.choice This model cannot run on this computer. Choose another model?"), 1);
  EXPECT_FALSE(c._local_transcription_preflight());  // the first choice stays in force
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 1);
  // Accepting a model choice opens the model page.
  ui.overlay->answer(true);
  EXPECT_TRUE(ui.log.lines.contains("window.page model"));
  EXPECT_TRUE(ui.log.lines.contains("settings.catalog transcription"));
  // A remote source passes whatever is listed.
  c.auth_manager->update_settings([](AppSettings& s) { s.model_source = "cloud"; });
  EXPECT_TRUE(c._local_transcription_preflight());
}

// A press the preflight holds back always gets a card: the choice it waits
// for, shown though the engine is busy, or why the dictation cannot start.
TEST_F(LocalSetupTest, APressHeldBackByThePreflightAlwaysGetsACard) {
  AppController& c = build_local();
  const QString signature = c.audio_engine->local_transcription_signature();
  struct Case {
    const char* name;
    Json pending;  // the choice waiting to be shown
    bool trial;    // a processor trial runs
    const char* card;
  };
  const Case cases[] = {
      {"a choice waiting for a busy engine",
       Json{{"kind", "model"}, {"signature", signature}, {"code", "out_of_memory"}}, false,
       "overlay.choice This model cannot run on this computer. Choose another model?"},
      {"a processor trial running", Json::object(), true,
       "overlay.result error The local transcription model is still being checked. Try again in a moment."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c._pending_local_choice = k.pending;
    c._local_choice_visible = false;
    c._local_cpu_trial_running = k.trial;
    const int before = ui.log.count_prefix(k.card);
    EXPECT_FALSE(c._local_transcription_preflight());
    EXPECT_EQ(ui.log.count_prefix(k.card), before + 1) << ui.log.lines.join("\n").toStdString();
    c._local_cpu_trial_running = false;
    if (c._local_choice_visible) ui.overlay->answer(false);
    drain();
  }
}

// A request that ran out of time, or whose server went away, is not told as
// a model that cannot run here.
TEST_F(LocalSetupTest, AModelChoiceSaysWhyTheRequestFailed) {
  AppController& c = build_local();
  struct Case {
    const char* code;
    const char* text;
  };
  for (const Case& k :
       {Case{"out_of_memory", "This model cannot run on this computer. Choose another model?"},
        Case{"local_transcription_timeout",
             "The transcription took longer than allowed and was stopped. The computer may be busy. Choose another "
             "model?"},
        Case{"local_transcription_connection_failed",
             "The recognition stopped unexpectedly before the transcript was ready. Choose another model?"}}) {
    SCOPED_TRACE(k.code);
    const int shown = ui.log.count_prefix(QStringLiteral("overlay.choice ") + k.text);
    c._offer_local_transcription_choice(Json{{"kind", "model"},
                                             {"signature", c.audio_engine->local_transcription_signature()},
                                             {"code", k.code},
                                             {"model_path", c.audio_engine->transcription_model_path.get()}});
    ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
    EXPECT_EQ(ui.log.count_prefix(QStringLiteral("overlay.choice ") + k.text), shown + 1)
        << ui.log.lines.join("\n").toStdString();
    // The smaller model is named as the wizard and Models name it.
    EXPECT_TRUE(ui.log.lines.filter("overlay.choice").last().endsWith(
        "\nBase q8 is smaller and faster. | Choose a model | Base q8"))
        << ui.log.lines.join("\n").toStdString();
    ui.overlay->answer(false);
    drain();
  }
}

TEST_F(LocalSetupTest, CpuTrialSuccessRetriesTheFileJobAndFailureOffersAgain) {
  AppController& c = build_local();
  // This rig has no runtime package: a server missing from it would be told
  // as such; here the trial's own failure is what the next offer follows.
  c.audio_engine->local_runtime_error.set(nullptr);
  const QString signature = c.audio_engine->local_transcription_signature();
  const Json choice{{"kind", "cpu"},
                    {"signature", signature},
                    {"code", "gpu_out_of_memory"},
                    {"model_path", c.audio_engine->transcription_model_path.get()},
                    {"job_id", "missing-job"}};
  c._offer_local_transcription_choice(choice);
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  ui.overlay->answer(true);
  EXPECT_TRUE(c._local_cpu_trial_running);
  c._threads.join_all();
  EXPECT_EQ(commands->activated, QStringList{"small-q8 defer=0"});
  EXPECT_EQ(commands->commits, 1);
  EXPECT_EQ(c.audio_engine->local_compute_mode.get(), "cpu");
  drain();
  EXPECT_FALSE(c._local_cpu_trial_running);
  // The unknown job cannot start: the recovery message, retry cleared.
  EXPECT_TRUE(c._local_retry_job_id.isEmpty());
  EXPECT_FALSE(c.audio_file_controller->local_choice_paused());

  // A failed trial offers a new choice built from the engine's CPU answer.
  commands->activation_result = Json{{"ok", false}, {"error", "missing_or_invalid"}};
  const QString cpu_signature = c.audio_engine->local_transcription_signature();
  c._offer_local_transcription_choice(Json{
      {"kind", "cpu"}, {"signature", cpu_signature}, {"model_path", c.audio_engine->transcription_model_path.get()}});
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  ui.overlay->answer(true);
  c._threads.join_all();
  drain();
  EXPECT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  EXPECT_EQ(c._pending_local_choice["kind"], "model");  // the engine runs on the CPU now
}

TEST_F(LocalSetupTest, AServerThatCannotUseAGraphicsProcessorRunsOnTheProcessorWithoutAsking) {
  struct Case {
    const char* name;
    bool cpu_only_server;
    bool gpu_found;
  };
  for (const Case& k : {Case{"no graphics processor found", false, false}, Case{"CPU-only server", true, true}}) {
    AppController& c = build_local();
    c.audio_engine->server_cpu_only.store(k.cpu_only_server);
    c.audio_engine->has_gpu.set(k.gpu_found);
    for (const char* mode : {"auto", "gpu"}) {
      c.audio_engine->local_compute_mode.set(mode);
      EXPECT_TRUE(c._local_transcription_preflight()) << k.name << " " << mode;
      EXPECT_EQ(c.audio_engine->local_compute_mode.get(), "cpu") << k.name << " " << mode;
    }
    EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0) << k.name;
    EXPECT_EQ(c.audio_engine->configure_local_compute("auto", 0)["mode"], "cpu") << k.name;
    controller.reset();
  }
}

// Only a server known not to reach a graphics processor is moved to the
// processor: one not yet probed keeps the user's choice until the probe says.
TEST_F(LocalSetupTest, AServerThatMayUseAGraphicsProcessorKeepsTheUsersChoice) {
  struct Case {
    const char* name;
    std::optional<bool> gpu_found;
  };
  for (const Case& k : {Case{"not yet probed", std::nullopt}, Case{"graphics processor found", true}}) {
    AppController& c = build_local();
    c.audio_engine->server_cpu_only.store(false);
    c.audio_engine->has_gpu.set(k.gpu_found);
    EXPECT_FALSE(c.audio_engine->server_cannot_use_gpu()) << k.name;
    for (const char* mode : {"auto", "gpu"}) {
      c.audio_engine->local_compute_mode.set(mode);
      c._use_processor_where_answered();
      EXPECT_EQ(c.audio_engine->local_compute_mode.get(), mode) << k.name;
    }
    controller.reset();
  }
}

TEST_F(LocalSetupTest, TheProcessorAnswerIsKeptAndAskedOncePerConfiguration) {
  AppController& c = build_local();
  c.audio_engine->has_gpu.set(true);
  const auto gpu_failure = [&] {
    c.audio_engine->local_compute_mode.set("gpu");
    return Json{{"kind", "cpu"},
                {"signature", c.audio_engine->local_transcription_signature()},
                {"code", "local_transcription_unavailable"},
                {"model_path", c.audio_engine->transcription_model_path.get()}};
  };
  c._offer_local_transcription_choice(gpu_failure());
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  ui.overlay->answer(false);
  const QString configuration = c.audio_engine->local_processor_configuration();
  EXPECT_EQ(c.auth_manager->settings().local_processor_answers, QStringList{"refused:" + configuration});
  // Refused here once: the next failure is not asked again.
  c._offer_local_transcription_choice(gpu_failure());
  EXPECT_FALSE(c._local_choice_visible);
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 1);

  // Another graphics processor is another configuration; accepting there is
  // kept too, and the next start runs on the processor without a question.
  // The refusal let the paused jobs go on: the question comes once the
  // briefly started job worker has ended.
  c.audio_engine->gpu_name.set("Other GPU");
  c._offer_local_transcription_choice(gpu_failure());
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  ui.overlay->answer(true);
  c._threads.join_all();
  drain();
  const QString other = c.audio_engine->local_processor_configuration();
  EXPECT_EQ(c.auth_manager->settings().local_processor_answers,
            (QStringList{"refused:" + configuration, "cpu:" + other}));
  c.audio_engine->local_compute_mode.set("gpu");
  EXPECT_TRUE(c._local_transcription_preflight());
  EXPECT_EQ(c.audio_engine->local_compute_mode.get(), "cpu");
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 2);
}

TEST_F(LocalSetupTest, ChoiceWaitsWhileBusyAndRepollsEveryHundredMs) {
  AppController& c = build_local();
  c._local_cpu_trial_running = true;
  c._offer_local_transcription_choice(
      Json{{"kind", "model"}, {"signature", c.audio_engine->local_transcription_signature()}});
  EXPECT_FALSE(c._local_choice_visible);
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0);
  c._local_cpu_trial_running = false;
  EXPECT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  // A choice from another set-up is dropped.
  ui.overlay->answer(false);
  c._offer_local_transcription_choice(Json{{"kind", "model"}, {"signature", "other"}});
  EXPECT_FALSE(c._local_choice_visible);
  c._offer_local_transcription_choice(Json{{"kind", "model"}});
  EXPECT_FALSE(c._local_choice_visible);
}

TEST_F(LocalSetupTest, ASecondOfferWhileOneIsShownLeavesTheShownOneInForce) {
  AppController& c = build_local();
  const QString signature = c.audio_engine->local_transcription_signature();
  c._offer_local_transcription_choice(Json{{"kind", "model"}, {"signature", signature}, {"job_id", "first"}});
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  c._offer_local_transcription_choice(Json{{"kind", "cpu"}, {"signature", signature}, {"job_id", "second"}});
  EXPECT_EQ(c._pending_local_choice["job_id"], "first");
  EXPECT_EQ(c._pending_local_choice["kind"], "model");
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 1);
  // The answer goes to the choice on screen: the model page, no CPU trial.
  ui.overlay->answer(true);
  EXPECT_TRUE(ui.log.lines.contains("window.page model"));
  EXPECT_FALSE(c._local_cpu_trial_running);
}

TEST_F(LocalSetupTest, WorkersEndAndFreeTheirFlagWhateverTheyThrow) {
  AppController& c = build_local();
  // Something that is no std::exception, from inside each worker.
  commands->throw_non_standard = true;
  commands->download_size = model_catalog::get_transcription_model_spec("small-q8")->size_bytes;
  c._install_required_models({"small-q8"}, {"Whisper Small"}, Json::object());
  c._threads.join_all();
  drain();
  EXPECT_FALSE(c._local_model_operation_running);
  EXPECT_TRUE(ui.log.lines.contains("overlay.result error Whisper Small could not be installed. Please try again."))
      << ui.log.lines.join("\n").toStdString();

  c._offer_local_transcription_choice(Json{{"kind", "cpu"},
                                           {"signature", c.audio_engine->local_transcription_signature()},
                                           {"model_path", c.audio_engine->transcription_model_path.get()}});
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 5000));
  ui.overlay->answer(true);
  ASSERT_TRUE(c._local_cpu_trial_running);
  c._threads.join_all();
  drain();
  EXPECT_FALSE(c._local_cpu_trial_running);
}

TEST_F(LocalSetupTest, LiveRetryRequeuesTheStoredCaptureAndClosesItsJob) {
  AppController& c = build_local();
  const QString wav = history_media::create_live_capture_wav_path();
  {
    QFile f(wav);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A 16 kHz mono PCM16 WAV of 0.1 s of silence.
    const int data = 3200;
    QByteArray h("RIFF");
    auto le = [&h](quint32 v, int n) {
      for (int i = 0; i < n; ++i) h.append(char((v >> (8 * i)) & 0xff));
    };
    le(36 + data, 4);
    h.append("WAVEfmt ");
    le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
    h.append("data");
    le(data, 4);
    f.write(h + QByteArray(data, '\0'));
  }
  const Json job = c.audio_file_job_repository->preserve_capture(wav, QStringLiteral("capture.wav"));
  const QString job_id = QString::fromStdString(job["id"].get<std::string>());
  Json retry{{"job_id", job_id},
             {"live_retry", Json{{"capture", Json{{"wav_path", wav}, {"duration_seconds", 1.0}, {"source", "ptt"}}},
                                 {"origin", "ptt"},
                                 {"translation_allowed", false}}}};
  c._resume_local_live_capture(retry);
  ASSERT_EQ(c._local_live_retry_jobs.size(), 1u);
  const std::int64_t session = c._local_live_retry_jobs.begin()->first;
  EXPECT_EQ(c.audio_file_job_repository->get(job_id)["status"], "transcribing");
  c._on_local_retry_delivered(session, "hello");
  EXPECT_TRUE(c._local_live_retry_jobs.empty());
  EXPECT_EQ(c.audio_file_job_repository->get(job_id)["status"], "completed");
  c._on_local_retry_delivered(session, "again");  // not a retry any more: nothing
  // A vanished file: no job change, recovery message without the job.
  c._resume_local_live_capture(Json{{"job_id", "nope"}, {"live_retry", retry["live_retry"]}});
  EXPECT_TRUE(c._local_live_retry_jobs.empty());
}

TEST_F(LocalSetupTest, RecoveryRepointsTheEngineOnlyWhenTheRuntimeResolves) {
  TraceCapture traces;
  AppController& c = build_local();
  EXPECT_FALSE(c._recover_local_runtime_after_startup());
  EXPECT_EQ(traces.named("runtime.recovery_failed").size(), 1u);
  EXPECT_TRUE(c.audio_engine->local_runtime_error.get());
  EXPECT_EQ(c._start_voice_engine_after_ui(), std::optional<bool>(false));
  EXPECT_EQ(traces.named("voice_engine.background_start_skipped")[0].payload["reason"], "runtime_unavailable");
  c.auth_manager->update_settings([](AppSettings& s) { s.model_source = "cloud"; });
  EXPECT_EQ(c._start_voice_engine_after_ui(), std::optional<bool>(false));
  EXPECT_EQ(traces.named("voice_engine.background_start_skipped")[1].payload["reason"], "remote_source");
}

// The unlock gives the keys back even under a locked panel: a press while
// it shows closes it or is told on it.
TEST_F(LocalSetupTest, MandatoryLockStopsInputAndUnlockGivesTheKeysBack) {
  AppController& c = build_local();
  c.recording_controller->toggle_mode_active = true;
  c.recording_controller->record_origin = "record";
  c._lock_for_mandatory_update();
  EXPECT_FALSE(c.recording_controller->toggle_mode_active);
  EXPECT_EQ(c.recording_controller->record_origin, "ptt");
  EXPECT_FALSE(c.input_manager->hotkeys_enabled());
  EXPECT_TRUE(c.input_manager->ptt_enabled());
  ui.overlay->locked = true;
  c._unlock_after_mandatory_update();
  EXPECT_TRUE(c.input_manager->hotkeys_enabled());
}

TEST_F(LocalSetupTest, GuardRefusesASecondOperationAndSupersedesActivations) {
  AppController& c = build_local();
  const std::int64_t before = c._model_activation_latest_request_id;
  c._begin_local_model_operation();
  EXPECT_EQ(c._model_activation_latest_request_id, before + 1);
  EXPECT_TRUE(c.model_activation_running());
  try {
    c._begin_local_model_operation();
    FAIL();
  } catch (const ModelDeleteError& error) {
    EXPECT_EQ(error.attributes()["parlovance_diagnostics"]["code"], "local_model_operation_busy");
  }
  c._end_local_model_operation();
  c._end_local_model_operation();
  EXPECT_NO_THROW(c._begin_local_model_operation());
  c._end_local_model_operation();
}

TEST_F(LocalSetupTest, RequirementsNameTheMissingModels) {
  AppController& c = build_local();
  c.audio_engine->local_runtime_error.set(nullptr);
  // The small model file is not verified, the assistant model is absent.
  // The build's record lists only the stand-in model: no offer to install
  // the small model it cannot verify, but where it looked and what it takes.
  auto [message, components] = c._local_model_error();
  EXPECT_EQ(components, QStringList{});
  EXPECT_EQ(message.toStdString(),
            ("No usable transcription model was found in " + c.model_manager->_installed_models_dir() +
             ". Parlovance accepts only these model files: ggml-large-v3-q5_0.bin.")
                .toStdString());
  c.auth_manager->update_settings([](AppSettings& s) { s.model_source = "byok_openai"; });
  EXPECT_EQ(c._local_model_error(Json{{"name", "Mail"}}, true), (std::pair<QString, QStringList>{}));
}

// Without a usable model a dictation offers the model the first-run wizard
// offers (the smallest one that can be downloaded and checked), with its
// size; with none that can be downloaded it offers nothing.
TEST_F(LocalSetupTest, ADictationWithoutAModelOffersTheWizardsModelWithItsSize) {
  const auto checked = [](const char* id, const char* file, const char* title, std::int64_t size, char digit) {
    return TranscriptionModelSpec{id, file, title, size, QString(64, QLatin1Char(digit)), 90, 50, "base"};
  };
  model_catalog::set_transcription_models_for_testing(std::vector<TranscriptionModelSpec>{
      checked("small-q8", "ggml-small-q8_0.bin", "Small q8", 264464607, 'b'),
      checked("base-q8", "ggml-base-q8_0.bin", "Base q8", 81768585, 'a'),
      {"large-v3-q5", "ggml-large-v3-q5_0.bin", "Large v3 q5", 1081140203, "", 46, 94, "large.v3"}});
  const auto restore = qScopeGuard([] { model_catalog::set_transcription_models_for_testing(std::nullopt); });
  model_config = Json{{"base_url", "https://models.example/whisper"}};
  AppController& c = build_local();
  c.audio_engine->local_runtime_error.set(nullptr);
  ASSERT_NE(c.model_manager->first_model_offer(), nullptr);
  EXPECT_EQ(c.model_manager->first_model_offer()->id, "base-q8");
  const auto [reason, components] = c._local_model_error();
  EXPECT_EQ(components, QStringList{"base-q8"});
  EXPECT_EQ(reason, c._t(QStringLiteral("local_transcription_model_missing")));
  // Models offers the same one: the statuses mark it, and only it.
  QStringList marked;
  for (const Json& row : c.get_transcription_model_statuses())
    if (row.value("offered", false)) marked << QString::fromStdString(row.value("id", std::string()));
  EXPECT_EQ(marked, QStringList{"base-q8"});
  ASSERT_TRUE(c._offer_local_model_install(components, reason, Json::object()));
  EXPECT_EQ(ui.log.count_prefix("overlay.choice " + reason +
                                "\nInstall Base q8 (82 MB) now? | Install | "
                                "Base q8"),
            1)
      << ui.log.lines.join("\n").toStdString();
}

// A file given on the command line without a model waits for the bubble's
// offer, and the reply carries that question in words for the command to say.
TEST_F(LocalSetupTest, AFileWithoutAModelWaitsWithTheBubblesQuestionInTheReply) {
  model_catalog::set_transcription_models_for_testing(std::vector<TranscriptionModelSpec>{
      {"base-q8", "ggml-base-q8_0.bin", "Base q8", 81768585, QString(64, QLatin1Char('a')), 90, 50, "base"}});
  const auto restore = qScopeGuard([] { model_catalog::set_transcription_models_for_testing(std::nullopt); });
  model_config = Json{{"base_url", "https://models.example/whisper"}};
  AppController& c = build_local();
  c.audio_engine->local_runtime_error.set(nullptr);
  write_file("talk.wav", "RIFF");
  const Json reply = app_controller_mcp::handle_mcp_request(
      c, Json{{"mcp", "transcribe_file"}, {"arguments", {{"path", path("talk.wav")}, {"output_format", "txt"}}}});
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply["data"]["status"], "waiting_for_user");
  EXPECT_EQ(
      reply["data"].value("question", ""),
      (c._t(QStringLiteral("local_transcription_model_missing")) + "\nInstall Base q8 (82 MB) now?").toStdString());
}

// A model file that is there but does not match its record is not "not
// installed": the dictation names the file as not the expected one and what
// to do, and still offers the model it can install.
TEST_F(LocalSetupTest, AModelThatDoesNotMatchItsRecordIsNamedAsNotTheExpectedFile) {
  const auto checked = [](const char* id, const char* file, const char* title, std::int64_t size, char digit) {
    return TranscriptionModelSpec{id, file, title, size, QString(64, QLatin1Char(digit)), 90, 50, "base"};
  };
  model_catalog::set_transcription_models_for_testing(
      std::vector<TranscriptionModelSpec>{checked("base-q8", "ggml-base-q8_0.bin", "Base q8", 81768585, 'a'),
                                          checked("large-v3", "ggml-large-v3.bin", "Large v3", 1624555275, 'c')});
  const auto restore = qScopeGuard([] { model_catalog::set_transcription_models_for_testing(std::nullopt); });
  model_config = Json{{"base_url", "https://models.example/whisper"}};
  AppController& c = build_local();
  c.audio_engine->local_runtime_error.set(nullptr);
  const QString folder = c.model_manager->_installed_models_dir();
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile mismatched(QDir(folder).filePath("ggml-large-v3.bin"));
  ASSERT_TRUE(mismatched.open(QIODevice::WriteOnly));
  mismatched.write(QByteArray(4096, 'x'));
  mismatched.close();
  const auto [reason, components] = c._local_model_error();
  EXPECT_EQ(reason.toStdString(), ("The model file of Large v3 in " + folder +
                                   " is not the expected one: its bytes differ from the model's. Download Large "
                                   "v3 again in Models, or remove that file.")
                                      .toStdString());
  EXPECT_EQ(components, QStringList{"base-q8"});
}

TEST_F(LocalSetupTest, InstallReportsIncreasingProgressThenRetries) {
  AppController& c = build_local();
  commands->download_size = model_catalog::get_transcription_model_spec("small-q8")->size_bytes;
  c._install_required_models({"small-q8"}, {"Whisper Small"}, Json{{"saved", false}});
  EXPECT_TRUE(c._local_model_operation_running);
  c._threads.join_all();
  drain();
  EXPECT_FALSE(c._local_model_operation_running);
  EXPECT_EQ(commands->downloaded, QStringList{"small-q8"});
  EXPECT_EQ(commands->activated, QStringList{"small-q8 defer=1"});
  ASSERT_GE(ui.overlay->progress.size(), 3);
  for (int i = 1; i < ui.overlay->progress.size(); ++i) EXPECT_GT(ui.overlay->progress[i], ui.overlay->progress[i - 1]);
  EXPECT_DOUBLE_EQ(ui.overlay->progress.back(), 1.0);
  EXPECT_LT(ui.overlay->progress[ui.overlay->progress.size() - 2], 1.0) << "the whole only once the model is in use";
  EXPECT_TRUE(ui.log.lines.contains("overlay.close"));
  // A failed download names the model and releases the guard.
  commands->fail_download = "small-q8";
  c._install_required_models({"small-q8"}, {"Whisper Small"}, Json::object());
  c._threads.join_all();
  drain();
  EXPECT_FALSE(c._local_model_operation_running);
  EXPECT_TRUE(ui.log.lines.contains("overlay.result error Whisper Small could not be downloaded. Check your connection and try again."));
  // One that kept bytes says what it kept and that the next try goes on
  // from there, as the wizard and Models do.
  commands->fail_after_bytes = commands->download_size / 2;
  c._install_required_models({"small-q8"}, {"Whisper Small"}, Json::object());
  c._threads.join_all();
  drain();
  EXPECT_TRUE(
      ui.log.lines.contains("overlay.result error Whisper Small was not downloaded. Connection lost at 132 "
                            "of 264 MB. The next dictation offers it again and continues from there."))
      << ui.log.lines.join("\n").toStdString();
  // Models tells the same attempt on the model's row, with what it kept.
  const QStringList told = ui.log.lines.filter("settings.download_elsewhere ");
  ASSERT_FALSE(told.isEmpty()) << ui.log.lines.join("\n").toStdString();
  EXPECT_TRUE(told.last().startsWith("settings.download_elsewhere small-q8 failed ")) << told.last().toStdString();
  EXPECT_TRUE(
      told.last().endsWith(QStringLiteral(" %1 of %2").arg(commands->download_size / 2).arg(commands->download_size)))
      << told.last().toStdString();
}

// The bubble offers the assistant model only where its record lets it be
// fetched and checked; without that it says why and offers nothing, and an
// install refused for that reason says so, not that the network failed.
TEST_F(LocalSetupTest, TheAssistantIsOfferedOnlyWhereItCanBeInstalled) {
  const QString id = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  const QString hex(64, QLatin1Char('a'));
  struct Case {
    bool downloadable;
    QStringList offered;
    const char* told;
  };
  const Case cases[] = {
      {true, {id}, "The mode “Mail” needs the assistant model, which is not installed."},
      {false, {},
       "The mode “Mail” needs the assistant model, which is not installed. No download: this copy of Parlovance "
       "cannot verify this file, so it does not fetch it. Choose another model in Models."},
  };
  const QString model = lay_out_local_recognition();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.downloadable);
    AssistantModelSpec row{id, "Tiny", "Tiny-Q8_0.gguf", 1000, hex, 50, 50, "https://models.example/tiny.gguf",
                           "https://models.example/LICENSE", 10, hex};
    if (!k.downloadable) row.sha256.clear();
    assistant_rows = {row};
    AppController& c = build_local();
    c.audio_engine->transcription_model_path.set(model);
    c.audio_engine->local_runtime_error.set(nullptr);
    c.assistant_model_manager->wait_for_migration();
    const auto [reason, components] = c._local_model_error(Json{{"id", "builtin_mail"}, {"name", "Mail"}});
    EXPECT_EQ(reason.toStdString(), k.told);
    EXPECT_EQ(components.join(",").toStdString(), k.offered.join(",").toStdString());
    c.assistant_model_manager->close();
    controller.reset();
  }
  // A download asked for anyway is refused by its own cause.
  AppController& c = build_local();
  commands->fail_download = id;
  commands->fail_error = std::make_exception_ptr(AssistantModelError("assistant_model_not_downloadable", "no digest"));
  EXPECT_EQ(install_and_tell(c, {id}, {"Tiny"}),
            "Tiny was not downloaded. No download: this copy of Parlovance cannot verify this file, so it does not "
            "fetch it. Choose another model in Models.");
}

// A record of the user's own that the catalogue cannot read is named with
// its path where the user dictates: no dictation was taken, and "No mode"
// dictates now. Not told as a model that is not installed with an offer.
TEST_F(LocalSetupTest, ABrokenAssistantRecordOfTheUsersIsNamedWhereTheUserDictates) {
  const QString model = lay_out_local_recognition();
  for (const char* record : {R"({"modles": []})", "{not json"}) {
    SCOPED_TRACE(record);
    AppController& c = build_local();
    c.audio_engine->transcription_model_path.set(model);
    c.audio_engine->local_runtime_error.set(nullptr);
    c.assistant_model_manager->wait_for_migration();
    const QString path = assistant_catalog::user_record_path();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(path.startsWith(root())) << "outside the test's home";
    write_file(QDir(root()).relativeFilePath(path), record);
    const auto [reason, components] = c._local_model_error(Json{{"id", "builtin_mail"}, {"name", "Mail"}});
    EXPECT_EQ(reason.toStdString(),
              ("No dictation was taken: the mode \u201cMail\u201d needs the assistant model, and your own model list " +
               path + " could not be read. Choose \u201cNo mode\u201d to dictate now, or correct or remove the list.")
                  .toStdString());
    EXPECT_EQ(components.join(",").toStdString(), "");
    QFile::remove(path);
    c.assistant_model_manager->close();
    controller.reset();
  }
}

// A download cut after some bytes says in the bubble why, where it stopped
// and that the next try goes on from there, in the words of the wizard and
// Models; a file that failed its check was deleted and says so.
TEST_F(LocalSetupTest, AnInstallCutAfterKeptBytesNamesItsCause) {
  struct Case {
    const char* failure;  // the transfer's cause
    const char* reason;
    const char* shown;
  };
  const Case cases[] = {
      {"connection_refused", "model_download_failed",
       "Whisper Small was not downloaded. The download server refused the connection at 132 of 264 MB. The next "
       "dictation offers it again and continues from there."},
      {"timeout", "model_download_failed",
       "Whisper Small was not downloaded. The download server stopped answering at 132 of 264 MB. The next "
       "dictation offers it again and continues from there."},
      {"host_not_found", "model_download_failed",
       "Whisper Small was not downloaded. The download server could no longer be found at 132 of 264 MB. Check the "
       "internet connection. The next dictation offers it again and continues from there."},
      {"", "model_checksum_mismatch",
       "Whisper Small was not downloaded. The downloaded file is not the expected model and was deleted. Try again "
       "later."},
  };
  AppController& c = build_local();
  commands->download_size = model_catalog::get_transcription_model_spec("small-q8")->size_bytes;
  commands->fail_download = "small-q8";
  commands->fail_after_bytes = commands->download_size / 2;
  for (const Case& k : cases) {
    HttpTransportError transport(HttpTransportError::Kind::ConnectionFailed, "curl said no");
    if (*k.failure) transport.attributes()["failure"] = k.failure;
    commands->fail_error =
        std::make_exception_ptr(ModelDownloadError("cut", k.reason, std::make_exception_ptr(transport)));
    EXPECT_EQ(install_and_tell(c, {"small-q8"}, {"Whisper Small"}), k.shown) << k.failure << " " << k.reason;
  }
}

}  // namespace
}  // namespace pv::testing
