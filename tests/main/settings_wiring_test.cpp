// The desktop's settings and model tabs over the real controller and its
// services in a temporary folder: every tab command lands in the
// controller, the settings, the engine or the account, and the cloud quota
// display is fed by the real quota request to the broker stand-in.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProgressBar>

#include "app_controller_commands_rig.h"
#include "core/config/runtime_settings.h"
#include "core/engine/audio_engine_test_access.h"
#include "core/shell/data_reset.h"
#include "fakes/fake_broker.h"
#include "fakes/test_tls.h"
#include "support/gated_gpu_probe.h"
#include "support/trace_capture.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_settings_page_widget.h"

namespace pv::testing {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;

// The fixture runs the real controller behind a real setup window, while quota requests are
// redirected to a scripted broker. A test calls build_desktop once, which fills settings_tab and
// model_tab; it then acts on the tabs and reads the outcome from the controller, the engine, the
// traces or the broker's request log. Work handed to the window's workers is awaited through
// settle, since it needs the event loop to run.
class SettingsWiringTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The account's quota requests go to the stand-in.
    env.set("PARLOVANCE_TRANSCRIPTION_BROKER_URL", QString::fromStdString(broker.base_url()));
    // The load a first refresh may start is answered with an error, so it leaves no figures behind
    // that a test could mistake for its own.
    broker.script("GET", FakeBroker::QUOTA, {FakeBroker::server_error()});
  }
  // before_pages runs once the controller is made, before the tabs are.
  AppController& build_desktop(const std::function<void(AppController&)>& before_pages = {}) {
    // The window has to be put into the services before they are moved into build_with; s must not
    // be used afterwards.
    ControllerServices s = real_services();
    s.ui = &desktop_ui;
    AppController& c = build_with(std::move(s));
    if (before_pages) before_pages(c);
    // The tab pointers can only be fetched now, once the build has made the real window.
    SetupSettingsPageWidget* page = desktop_ui.real->settings_page_widget();
    settings_tab = page->app_settings_tab();
    model_tab = page->model_tab_view();
    // Whatever quota load the first refresh started has ended.
    EXPECT_TRUE(wait_until([&] {
      // The loading flag falls on this thread, through the event loop, so waiting without serving
      // events could time out.
      QCoreApplication::processEvents();
      return !model_tab->_cloud_quota_loading;
    }));
    return c;
  }
  // Waits for a worker of the window to hand its result back.
  bool settle(const std::function<bool()>& done) {
    // Events are served before each check, so done runs on the test's thread and sees results
    // already delivered. The return value is false when the wait times out; callers have to check
    // it.
    return wait_until([&] {
      QCoreApplication::processEvents();
      return done();
    });
  }
  // Takes the entries by value and adds the hash of the account key now in use, so the figures
  // count as that account's own.
  Json quota_of_account(AppController& c, Json entries) {
    entries["_account_key_hash"] = c.auth_manager->account_key_hash().toStdString();
    return entries;
  }

  fakes::ScopedTrustTestCa trust;
  // Declared after trust and before desktop_ui: members end in reverse order, so the broker
  // outlives the window and the test CA outlives the broker.
  FakeBroker broker;
  RealSetupWindowUi desktop_ui;
  // Borrowed from the window, not owned: both tab pointers are null until build_desktop and dangle
  // once controller.reset() has destroyed the window.
  AppSettingsTab* settings_tab = nullptr;
  ModelTab* model_tab = nullptr;
  TraceCapture traces;
};

// Nothing has probed the GPU yet (the processor or the cloud in use): the
// Models page is built and shown while the probe is still out, says it is
// looking, and the probe's answer then updates it in place.
TEST_F(SettingsWiringTest, TheModelsPageIsShownWithoutWaitingForTheGpuProbe) {
  // The gate is shared between the test and the probe function, and holds the prepared answer back
  // until release().
  auto gate = std::make_shared<GatedGpuProbe>(
      VulkanProbeResult{true, QStringLiteral("available"), QStringLiteral("NVIDIA GeForce RTX 4070")});
  AppController& c = build_desktop([&](AppController& c) {
    AudioEngine& engine = *c.audio_engine;
    engine.local_compute_mode.set("auto");
    // An empty optional means not known yet, which differs from false, a probe that found no GPU.
    engine.has_gpu.set(std::nullopt);
    // The detector is swapped before the tabs exist, so the probe they cause goes to the gate and
    // not to the machine's hardware.
    internals(engine)._gpu_detector = std::make_unique<GpuDetector>(nullptr, GatedGpuProbe::probe(gate));
  });
  ASSERT_NE(model_tab, nullptr);
  const ComputeSelector& compute = model_tab->local_compute;
  // Serves events once and does not settle: the page has to be right straight away, with the probe
  // still held.
  auto shown = [&] {
    SetupWindowWidget& window = *desktop_ui.real;
    window.show();
    window.show_page(QStringLiteral("model"));
    QCoreApplication::processEvents();
  };
  shown();
  EXPECT_TRUE(compute.gpu_status_label->isVisible());
  EXPECT_FALSE(c.audio_engine->has_gpu.get().has_value()) << "the page waited for the probe";
  EXPECT_EQ(compute.gpu_status_label->text(), model_tab->t(QStringLiteral("local_compute_gpu_detecting")));
  EXPECT_FALSE(compute.gpu_check->isEnabled());
  EXPECT_FALSE(compute.gpu_check->isChecked());
  // Building the tabs and showing the page together start one probe, not one each.
  EXPECT_EQ(gate->calls(), 1);

  gate->release();
  // The label drops the maker's part of the name: "NVIDIA GeForce RTX 4070" is shown as "RTX
  // 4070".
  EXPECT_TRUE(settle([&] { return compute.gpu_status_label->text() == QLatin1String("RTX 4070"); }))
      << compute.gpu_status_label->text().toStdString();
  EXPECT_TRUE(compute.gpu_check->isEnabled());
  // A found GPU enables the box in any case, but it is ticked only when the local source is
  // selected; with the cloud selected it stays clear.
  const bool local = model_tab->selected_source() == QLatin1String("local");
  EXPECT_EQ(compute.gpu_check->isChecked(), local);
  EXPECT_FALSE(compute.cpu_check->isChecked());
  EXPECT_EQ(gate->calls(), 1);
}

TEST_F(SettingsWiringTest, EveryTabCommandReachesTheController) {
  AppController& c = build_desktop();
  ASSERT_NE(settings_tab, nullptr);
  ASSERT_NE(model_tab, nullptr);
  AudioEngine& engine = *c.audio_engine;
  const SetupWindowHost host = DesktopApplication::setup_window_inputs(c).host;
  // Reads the settings afresh on each call, so a row never compares against a copy taken before
  // its action.
  auto settings = [&c] { return c.auth_manager->settings(); };
  // Without a field, any trace of that event matches. With one, a trace lacking the field yields
  // null, which never equals the wanted string. Traces are not cleared between rows, so each row
  // needs an event or reason of its own.
  auto traced = [this](const char* event, const char* field = nullptr, const char* value = nullptr) {
    for (const CapturedTrace& t : traces.named(event))
      if (!field || t.payload.value(field, Json()) == Json(value)) return true;
    return false;
  };

  // act triggers the command and observed tells whether it landed. Where act is empty, observed
  // makes the call itself. The rows share one controller and run in order, so a row starts from
  // what earlier rows left.
  struct Case {
    const char* command;
    std::function<void()> act;
    std::function<bool()> observed;
  };
  const Case cases[] = {
      // The settings tab: the three engine fields are mirrored at once.
      {"vad_enabled", [&] { settings_tab->vad_cb->setChecked(false); },
       [&] { return !settings().vad_enabled && !engine.vad_enabled; }},
      {"system_audio_include_microphone", [&] { settings_tab->capture_microphone_cb->setChecked(false); },
       [&] { return !settings().system_audio_include_microphone && !engine.system_audio_include_microphone; }},
      {"spoken_language",
       [&] {
         // Looked up by the stored code, not the shown text, so the row does not depend on the
         // interface language.
         QComboBox* combo = settings_tab->spoken_language_combo;
         combo->setCurrentIndex(combo->findData(QStringLiteral("fr")));
       },
       [&] { return settings().spoken_language == "fr" && engine.spoken_language.get() == "fr"; }},
      {"apply_settings", [&] { settings_tab->recording_sound_cb->setChecked(!settings().recording_sound_enabled); },
       [&] { return settings().recording_sound_enabled == settings_tab->recording_sound_cb->isChecked(); }},
      {"set_auto_update_enabled", [&] { settings_tab->auto_update_cb->setChecked(!settings().auto_update_enabled); },
       [&] { return settings().auto_update_enabled == settings_tab->auto_update_cb->isChecked(); }},
      {"model_cache_dir", [] {},
       [&] { return settings_tab->_model_cache_dir() == runtime_settings::get_user_data_dir(true); }},
      {"clear_unused_model_cache", [&] { settings_tab->_clear_unused_model_cache(); },
       [&] { return settle([&] { return traced("model_cache.cleared") && !settings_tab->_model_cache_clearing; }); }},
      // The model tab.
      {"apply_model_source", [&] { model_tab->_on_model_source_selected(QStringLiteral("cloud")); },
       [&] { return settings().model_source == "cloud" && model_tab->selected_source() == "cloud"; }},
      {"apply_local_compute_settings", [&] { model_tab->_on_local_compute_mode_selected(QStringLiteral("cpu")); },
       [&] { return engine.local_compute_mode.get() == "cpu" && settings().local_compute_mode == "cpu"; }},
      {"local_compute_capabilities", [] {},
       [&] { return model_tab->_local_compute_capabilities() == engine.local_compute_capabilities(); }},
      {"configure_openai_key",
       [&] {
         model_tab->byok_key_input->setText(QStringLiteral("sk-never-checked"));
         // Calls the verified handler directly, as if a check had succeeded, though the controller
         // has run none.
         model_tab->_on_openai_key_verified(QStringLiteral("sk-never-checked"), QString());
       },
       // The controller stores only the key it checked itself.
       [&] {
         return traced("key_change_blocked", "reason", "verification_required") && settings().openai_api_key.isEmpty();
       }},
      {"configure_openai_model",
       [&] { host.model_commands.configure_openai_model(QStringLiteral("assistant"), QStringLiteral("gpt-4.1")); },
       [&] { return traced("model_selection_blocked", "reason", "key_missing"); }},
      {"get_qwen_model_statuses", [] {},
       [&] {
         // The emptiness check keeps two empty lists from passing as a match.
         const Json statuses = model_tab->_qwen_model_statuses();
         return !statuses.empty() && statuses == cmds->get_qwen_model_statuses();
       }},
      {"activate_qwen_model",
       [&] { model_tab->_start_qwen_model_operation(QStringLiteral("activate"), QStringLiteral("not-installed")); },
       [&] { return settle([&] { return traced("qwen_models.activate_failed"); }); }},
      {"delete_assistant_model", [] {},
       [&] {
         // Here the exception is the expected outcome: a call that returns normally fails the row.
         try {
           host.model_commands.delete_assistant_model(QStringLiteral("not-installed"));
         } catch (const std::exception&) {
           return true;
         }
         return false;
       }},
      {"get_transcription_model_statuses", [] {},
       [&] {
         const Json statuses = c.get_transcription_model_statuses();
         return !statuses.empty() && model_tab->_transcription_model_statuses() == statuses &&
                model_tab->transcription_model_list->count() >= static_cast<int>(statuses.size());
       }},
      {"request_transcription_model_activation", [] {},
       [&] { return host.transcription_models()->request_transcription_model_activation("small-q8") > 0; }},
      {"cloud_quota_snapshot",
       [&] {
         // 250000 of 1000000 is a quarter: 15 of the 60 minutes in 3600 seconds, and 250 on a bar
         // that is full at 1000.
         c.auth_manager->update_cloud_transcription_quota(quota_of_account(
             c, {{"quota_micro_usd", 1000000}, {"remaining_micro_usd", 250000}, {"limit_seconds", 3600}}));
         model_tab->_refresh_cloud_details();
       },
       [&] {
         return model_tab->cloud_quota_bar->value() == 250 && model_tab->cloud_credit_value->text() == "15 of 60 min";
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.command);
    row.act();
    EXPECT_TRUE(row.observed());
  }

  // Last, as it ends the application: the reset is recorded for the next
  // start and the application restarts.
  settings_tab->_reset_application_data();
  EXPECT_TRUE(QFileInfo::exists(data_reset::_marker_path()));
  EXPECT_TRUE(c._restart_requested);
  // Ends the controller while the fixture's window and broker still exist; members of this class
  // are destroyed before those of its base.
  controller.reset();
}

// Goes with the command surface that owns it.
struct EndWatch : ForegroundDouble {
  EndWatch(UiLog& log, QStringList& ends) : ForegroundDouble(log), _ends(ends) {}
  ~EndWatch() override { _ends << "commands"; }
  // A reference to the test's list, which therefore has to outlive the command surface.
  QStringList& _ends;
};

TEST_F(SettingsWiringTest, TheWindowAndItsWorkersGoBeforeTheCommandsTheyRun) {
  QStringList ends;
  ControllerServices s = real_services();
  s.ui = &desktop_ui;
  s.commands = [&](AppController& c) {
    auto made = std::make_unique<AppControllerCommands>(c, std::make_unique<EndWatch>(rich.log, ends));
    // Ownership passes to the controller on return; the fixture keeps only this plain pointer.
    cmds = made.get();
    return made;
  };
  build_with(std::move(s));
  QObject::connect(desktop_ui.real, &QObject::destroyed, [&] { ends << "window"; });
  // Must happen inside the test: both recorders write to the local list ends, which is gone once
  // the body returns.
  controller.reset();
  EXPECT_EQ(ends.join(" then ").toStdString(), "window then commands");
}

TEST_F(SettingsWiringTest, TheQuotaDisplayFollowsTheBrokersAnswers) {
  AppController& c = build_desktop();
  // Counted from the current time, so the reset date lies ahead whenever the test runs.
  const QString future = QDateTime::currentDateTimeUtc().addDays(20).toString(Qt::ISODate);
  auto answer = [&](long long quota, long long remaining, long long seconds) {
    return ScriptedReply::json(200, Json{{"quota_micro_usd", quota},
                                         {"remaining_micro_usd", remaining},
                                         {"limit_seconds", seconds},
                                         {"resets_at", future.toStdString()}}
                                        .dump());
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool loaded;
    QString credit;
    int bar;
  };
  // The order matters: the failure row expects the zero figures left by the exhausted row. Having
  // more left than the quota is capped, so 4000000 of 1000000 shows 60 of 60 minutes and a bar of
  // 1000, not 4000.
  const Case cases[] = {
      {"credit", answer(1000000, 250000, 3600), true, "15 of 60 min", 250},
      {"more left than the quota", answer(1000000, 4000000, 3600), true, "60 of 60 min", 1000},
      {"exhausted", answer(1000000, 0, 3600), true, "0 of 60 min", 0},
      // A failed load keeps the last figures and lifts the minute's wait.
      {"failure", FakeBroker::server_error(), false, "0 of 60 min", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    traces.clear();
    broker.script("GET", FakeBroker::QUOTA, {row.reply});
    const size_t requests = broker.requests_to(FakeBroker::QUOTA).size();
    // Zero stands for no recent load and lifts the minute's wait, so the next request really goes
    // out.
    model_tab->_cloud_quota_last_fetch = 0.0;
    model_tab->_request_cloud_quota();
    // The flag is raised within the call itself. Without this check, a request that never started
    // would pass the wait below at once.
    ASSERT_TRUE(model_tab->_cloud_quota_loading);
    ASSERT_TRUE(settle([&] { return !model_tab->_cloud_quota_loading; }));
    EXPECT_EQ(broker.requests_to(FakeBroker::QUOTA).size(), requests + 1);
    EXPECT_EQ(model_tab->cloud_credit_value->text(), row.credit);
    EXPECT_EQ(model_tab->cloud_quota_bar->value(), row.bar);
    // Only a successful load records its time; after a failure the value stays zero and the next
    // request may go out immediately.
    EXPECT_EQ(model_tab->_cloud_quota_last_fetch != 0.0, row.loaded);
    EXPECT_EQ(traces.named("cloud_quota.load_failed").size(), row.loaded ? 0u : 1u);
    if (row.loaded) {
      // The account keeps the answer as its own; the reset date is shown.
      EXPECT_EQ(c.auth_manager->cloud_transcription_quota_snapshot()["source"], "online");
      EXPECT_NE(model_tab->cloud_reset_value->text(), QStringLiteral("\u2014"));
    }
  }
  // Within the minute after a load, another request asks nothing.
  broker.script("GET", FakeBroker::QUOTA, {answer(1000000, 500000, 3600)});
  // Goes out without resetting the time, because the failure row just before left it at zero.
  model_tab->_request_cloud_quota();
  ASSERT_TRUE(settle([&] { return !model_tab->_cloud_quota_loading; }));
  const size_t requests = broker.requests_to(FakeBroker::QUOTA).size();
  model_tab->_request_cloud_quota();
  // Checked without waiting: a held-back request never raises the flag, and the unchanged count
  // confirms that the broker heard nothing.
  EXPECT_FALSE(model_tab->_cloud_quota_loading);
  EXPECT_EQ(broker.requests_to(FakeBroker::QUOTA).size(), requests);
  controller.reset();
}

}  // namespace
}  // namespace pv::testing
