/*
 * Lets a test run an AppController with no display, real network use or microphone, and read
 * afterwards what it asked of its windows. services() fills a table of factories that the
 * controller calls as it starts; these read the fixture's members when they run, so a test sets
 * flags, catalogue rows and model configuration before it builds. The UI factory hands each double
 * to the controller and keeps a raw pointer to the overlay and the setup window, through which the
 * test answers questions or sets states. The window doubles and the scripted commands write to one
 * shared log, so the order of calls across windows can be checked. TearDown destroys the
 * controller before the temporary environment goes.
 */
#pragma once
// The application controller built headless over its real services in a
// temporary folder: recording doubles for the windows, a scripted command
// surface, the fake audio backend, and boot stages and console lines kept.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/model_catalog.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/engine/audio_engine_test_access.h"
#include "core/engine/silero_vad.h"
#include "core/config/runtime_settings.h"
#include "core/glossary/glossary_repository.h"
#include "core/glossary/glossary_service.h"
#include "core/history/history_service.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/models/model_manager.h"
#include "core/net/connectivity.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "fakes/fake_keyboard_hook.h"
#include "main/app_controller.h"
#include "main/app_controller_mcp.h"
#include "main/interface_text_map.h"
#include "support/fake_audio.h"
#include "support/fake_clock.h"
#include "support/manual_timers.h"
#include "support/temp_env.h"
#include "ui/lists/audio_file_jobs_panel.h"
#include "ui/onboarding/onboarding_window.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_audio_file_page.h"
#include "ui/setup/setup_history_page.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/sound_cue_player.h"
#include "ui/tray/tray_icon.h"
#include "ui/ui_factory.h"

namespace pv::testing {

// Every call of every double, one line each, in order.
struct UiLog {
  // Tests read, filter and clear this list directly. It has no lock, so the scripted methods that
  // run on worker threads record in their own guarded lists instead of here.
  QStringList lines;
  void add(const QString& line) { lines << line; }
  // Adds one for each line where startsWith() is true. A short prefix also takes in longer kinds:
  // with "overlay.result done" and "overlay.result error no" in the log, "overlay.result" counts 2
  // and "overlay.result error" counts 1.
  int count_prefix(const QString& prefix) const {
    int n = 0;
    for (const QString& line : lines) n += line.startsWith(prefix);
    return n;
  }
};

// Records what the controller shows and holds the state it reads back. Nothing is answered on its
// own: a question waits until the test calls answer.
class OverlayDouble : public Overlay {
 public:
  explicit OverlayDouble(UiLog& log) : _log(log) {}
  void set_active(bool s) override {
    // arg() formats a bool as a number, so true is logged as "overlay.active 1" and false as
    // "overlay.active 0".
    _log.add(QStringLiteral("overlay.active %1").arg(s));
    active = s;
  }
  bool is_active() const override { return active; }
  void set_loading(bool s) override { _log.add(QStringLiteral("overlay.loading %1").arg(s)); }
  void update_volume(double) override {}
  bool is_result_locked() const override { return locked; }
  // Forwards to the longer overload, which does the logging, so a call through either form leaves
  // exactly one line.
  void show_result(const QString& t, bool ac = false, bool pl = false, bool err = false) override {
    show_result(t, ac, pl, err, {});
  }
  void show_result(const QString& t, bool auto_close, bool, bool err, const QStringList&) override {
    // The two-argument arg() fills both places in one pass, so a "%1" inside the shown text stays
    // as it is. An error gives "overlay.result error text", any other result "overlay.result
    // text".
    _log.add(QStringLiteral("overlay.result%1 %2").arg(err ? " error" : "", t));
    // Once locked, the overlay stays locked through later results and through close_result(); a
    // test that needs it free sets the field itself.
    locked = locked || (auto_close && lock_on_auto_close);
  }
  void show_choice(const QString& t, std::function<void(bool)> a, const QString& accept = {},
                   const QString& reject = {}) override {
    show_choice(t, std::move(a), accept, reject, {});
  }
  // The label for refusing is not logged. A line reads question, accept label and bold words, with
  // " | " between them and commas between several bold words, and tests match that layout exactly.
  void show_choice(const QString& t, std::function<void(bool)> a, const QString& accept, const QString&,
                   const QStringList& bold) override {
    _log.add(QStringLiteral("overlay.choice %1 | %2 | %3").arg(t, accept, bold.join(",")));
    // Kept, not called, so the test decides when the user answers and can look at the controller's
    // state in between. A second question replaces the first callback without running it.
    answer = std::move(a);
    asked = t;
  }
  // Null until the first question. Answering or closing does not clear answer, so afterwards this
  // keeps returning the last question.
  QString question_text() const override { return answer ? asked : QString(); }
  // Logged under the same prefix as an error result, so a count of "overlay.result error" takes in
  // both kinds.
  void show_passing_notice(const QString& t) override { _log.add(QStringLiteral("overlay.result error %1").arg(t)); }
  void show_untyped_text(const QString& t, const QString& note) override {
    _log.add(QStringLiteral("overlay.untyped %1 | %2").arg(t, note));
  }
  bool retract_result() override { return false; }
  void dismiss_immediately() override {}
  void configure(RecordingStateProvider, SettingsProvider) override { _log.add("overlay.configure"); }
  void show_idle() override { _log.add("overlay.idle"); }
  void prepare_panel() override { _log.add("overlay.prepare_panel"); }
  void show_notice(const QString& t, bool, const QStringList&, bool downloading) override {
    _log.add(QStringLiteral("overlay.notice %1").arg(t));
    // Each notice sets this anew: after a notice that is not a download, set_download_progress()
    // refuses updates until the next download notice.
    download_line = downloading;
  }
  bool set_download_progress(std::int64_t done, std::int64_t total) override {
    if (!download_line) return false;
    // A total of zero or less is stored as 0.0 instead of being divided by. For example, 50 of 200
    // is stored as 0.25. Tests read the list to check that progress rises and ends at 1.0.
    progress << (total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0);
    return true;
  }
  void close_result() override { _log.add("overlay.close"); }
  bool result_mode() const override { return false; }
  bool user_hidden() const override { return hidden; }
  void set_user_hidden_silently(bool h) override { hidden = h; }
  void set_user_hidden(bool h) override { hidden = h; }
  void set_meeting_available(std::function<bool()>) override {}
  void set_status(const QString& line) override { _log.add("overlay.status " + line); }

  // A reference to the log inside UiDoubles, which therefore has to outlive the overlay. The
  // fixture sees to it by declaring ui before controller.
  UiLog& _log;
  bool active = false, locked = false, hidden = false, download_line = false;
  // As the real panel: one that closes by itself holds starts back meanwhile.
  bool lock_on_auto_close = false;
  // Stays callable after use, so a test should call it once for each question it has seen logged.
  std::function<void(bool)> answer;
  QString asked;  // the last question's words
  QList<double> progress;
};

// Logs messages and status lines. The duration and the last text of a message are dropped, so a
// test cannot check them here.
class TrayDouble : public TrayIcon {
 public:
  explicit TrayDouble(UiLog& log) : _log(log) {}
  void show_app_message(const QString& m, int, const QString&) override { _log.add("tray.message " + m); }
  void show() override {}
  bool is_visible() const override { return false; }
  void set_icon(const QIcon&) override {}
  void set_meeting_available(std::function<bool()>) override {}
  void set_status(const QString& line) override { _log.add("tray.status " + line); }
  UiLog& _log;
};

// Logs the refreshes asked of the settings page, with the id, source or catalogue where one is
// given, and answers the download question from a field the test sets.
struct SettingsPageDouble : SetupSettingsPage {
  explicit SettingsPageDouble(UiLog& log) : _log(log) {}
  void _refresh_time_saved_panel() override { _log.add("settings.time_saved"); }
  void _refresh_cloud_details() override { _log.add("settings.cloud"); }
  void _populate_transcription_model_list(const QString& id) override { _log.add("settings.models " + id); }
  void _refresh_qwen_model_list() override { _log.add("settings.qwen"); }
  void _browse_model_source(const QString& s) override { _log.add("settings.browse " + s); }
  void _select_model_catalog(const QString& c) override { _log.add("settings.catalog " + c); }
  QString _model_download_inflight() const override { return downloading; }
  QString _model_delete_inflight() const override { return {}; }
  void note_model_download_elsewhere(const QString& id, bool failed, const QString& failure, std::int64_t kept,
                                     std::int64_t total) override {
    // The first arg() fills %1 to %3 together; the next two calls each fill the lowest place left,
    // kept before total. A missing failure becomes "-" so that the fields keep their places: 50 of
    // 100 bytes kept gives "settings.download_elsewhere small-q8 failed - 50 of 100".
    _log.add(QStringLiteral("settings.download_elsewhere %1 %2 %3 %4 of %5")
                 .arg(id, failed ? "failed" : "ended", failure.isEmpty() ? "-" : failure)
                 .arg(kept)
                 .arg(total));
  }
  UiLog& _log;
  // Set to a model id, this makes the controller treat a download as in flight, which for instance
  // holds storage maintenance back; cleared, it lets maintenance run.
  QString downloading;
};

struct JobsPanelDouble : AudioFileJobsPanel {
  explicit JobsPanelDouble(UiLog& log) : _log(log) {}
  bool update_job_progress(const QString& id, const QString& stage, int p, std::optional<double>) override {
    // The percentage arrives as a whole number, so a progress of 41.7 put in the queue is logged
    // as 41. The optional last value is not logged.
    _log.add(QStringLiteral("panel.progress %1 %2 %3").arg(id, stage).arg(p));
    return true;
  }
  UiLog& _log;
};

struct AudioPageDouble : SetupAudioFilePage {
  explicit AudioPageDouble(UiLog& log) : _log(log), panel(log) {}
  void on_audio_file_transcription_finished(const Json&) override { _log.add("page.file_finished"); }
  void select_audio_file_job(const QString&) override {}
  void on_audio_file_jobs_changed(const Json& jobs) override {
    // Records how many jobs the list has, not which ones.
    _log.add(QStringLiteral("page.jobs %1").arg(jobs.size()));
  }
  // The panel is a member of the page, so the pointer is good for as long as the page exists and
  // must not be deleted by the caller.
  AudioFileJobsPanel* audio_file_jobs_panel() override { return &panel; }
  UiLog& _log;
  JobsPanelDouble panel;
};

struct HistoryPageDouble : SetupHistoryPage {
  explicit HistoryPageDouble(UiLog& log) : _log(log) {}
  void on_history_updated() override { _log.add("history.updated"); }
  UiLog& _log;
};

// Owns its three pages as members and gives out their addresses, so the page pointers end with the
// window. The pages share the window's log, which keeps their lines in one order with its own.
class SetupWindowDouble : public SetupWindow {
 public:
  explicit SetupWindowDouble(UiLog& log) : _log(log), settings(log), audio(log), history(log) {}
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return false; }
  void show_page(const QString& p) override { _log.add("window.page " + p); }
  void raise_and_activate() override {}
  void set_update_state(const Json&) override {}
  void set_update_ready(bool) override {}
  void set_update_prefetching(bool) override {}
  void set_update_installing(bool) override {}
  void set_update_progress(int p) override { _log.add(QStringLiteral("window.update_progress %1").arg(p)); }
  void set_update_install_error(const QString&) override {}
  void set_update_site_fallback(bool) override {}
  void set_window_icon(const QIcon&) override {}
  SetupSettingsPage* settings_page() override { return &settings; }
  SetupAudioFilePage* audio_file_page() override { return &audio; }
  SetupHistoryPage* history_page() override { return &history; }
  UiLog& _log;
  // Changed by the test alone: show_page() and raise_and_activate() leave it as it is. A visible
  // window keeps storage maintenance from starting, so tests of that work switch it on and off.
  bool visible = false;
  SettingsPageDouble settings;
  AudioPageDouble audio;
  HistoryPageDouble history;
};

struct CuesDouble : SoundCuePlayer {
  bool play(const QString&) override { return true; }
};

// Shows nothing and logs nothing. That onboarding was asked for is seen from the "cmd.onboarding"
// line of ScriptedCommands.
struct OnboardingDouble : OnboardingWindow {
  void show() override {}
};

// Ownership of what it makes passes to the caller. The raw pointers it keeps refer to the latest
// overlay and setup window and dangle once the controller that owns those is gone; the next build
// replaces them.
class UiDoubles : public UiFactory {
 public:
  void disable_transient_popup_animations() override {}
  bool apply_ui_theme(const QString& p) override {
    log.add("theme " + p);
    return false;
  }
  QIcon taskbar_logo_icon(const QString&) override { return {}; }
  std::unique_ptr<SoundCuePlayer> make_sound_cue_player(const QMap<QString, QString>&) override {
    return std::make_unique<CuesDouble>();
  }
  std::unique_ptr<Overlay> make_overlay(const QString&) override {
    auto o = std::make_unique<OverlayDouble>(log);
    // Taken before the return gives the object away; from then on the controller decides how long
    // it lives.
    overlay = o.get();
    return o;
  }
  std::unique_ptr<TrayIcon> make_tray_icon(const TrayIconCallbacks& callbacks) override {
    // A copy, so a test can act as the user on the tray, for example with tray_callbacks.setup(),
    // even while the start is still running.
    tray_callbacks = callbacks;
    return std::make_unique<TrayDouble>(log);
  }
  std::unique_ptr<SetupWindow> make_setup_window(AppController&) override {
    auto w = std::make_unique<SetupWindowDouble>(log);
    window = w.get();
    return w;
  }
  std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController&) override {
    return std::make_unique<OnboardingDouble>();
  }
  // Belongs to the factory, not to a window, so the lines outlive a controller. A test that builds
  // twice clears them in between to see the second run alone.
  UiLog log;
  TrayIconCallbacks tray_callbacks;  // the last tray's
  OverlayDouble* overlay = nullptr;
  // Null until make_setup_window() runs, which is at the first ensure_setup_window() and not
  // during construction.
  SetupWindowDouble* window = nullptr;
};

// The command surface with scripted model activation and downloads.
class ScriptedCommands : public CommandSurface {
 public:
  explicit ScriptedCommands(UiLog& log) : _log(log) {}
  std::pair<bool, QString> _model_change_busy_state() override { return {false, {}}; }
  Json _activate_transcription_model(const QString& id, bool defer) override {
    // Thrown before the lock and the record, so such an activation leaves activated unchanged. An
    // int passes every handler for std::exception, which is what the tests of the worker threads
    // need.
    if (throw_non_standard) throw 42;
    // Activations and downloads run on the controller's workers while the test goes on in its own
    // thread. Tests join the workers before they read these lists.
    std::lock_guard g(lock);
    // Keeps the id with the flag as a digit, such as "small-q8 defer=1" for an install and
    // "small-q8 defer=0" for a processor trial.
    activated << QStringLiteral("%1 defer=%2").arg(id).arg(defer);
    return activation_result;
  }
  void _commit_transcription_model_activation(const Json&) override {
    std::lock_guard g(lock);
    ++commits;
  }
  void _handle_transcription_model_activation_result(const Json&) override { _log.add("cmd.activation_result"); }
  Json download_transcription_model(const QString& id, const ModelProgressCallback& progress) override {
    return fake_download(id, progress);
  }
  Json download_assistant_model(const QString& id, const ModelProgressCallback& progress) override {
    return fake_download(id, progress);
  }
  void _remember_overlay_hidden(bool) override {}
  std::pair<QString, bool> _tray_recording_state() override { return {{}, true}; }
  void _select_dictation_mode_from_tray(const QString&) override {}
  void _select_translation_from_tray(const QString&) override {}
  void _toggle_recording_from_tray(const QString&) override {}
  void _toggle_recording_from_overlay(const QString&) override {}
  void _offer_open_meeting(const QString&) override {}
  bool _request_dictation_mode_processing(std::int64_t, const QString&, const Json&) override { return false; }
  void sync_active_prompt_profile() override { _log.add("cmd.sync_prompt"); }
  void _schedule_live_transcription_watchdog(int, std::function<void()>) override {}
  void _cancel_live_transcription_watchdog() override {}
  void _run_live_transcription_watchdog() override {}
  void show_setup(const QString& page) override { _log.add("cmd.show_setup " + page); }
  void _force_setup_window_foreground() override {}
  void _show_onboarding() override { _log.add("cmd.onboarding"); }
  void apply_ui_theme(bool) override {}
  void quit_app(int code) override { _log.add(QStringLiteral("cmd.quit %1").arg(code)); }
  void restart_app() override {}
  void on_error_occurred(const QString&) override {}
  void on_fatal_error_occurred(std::exception_ptr) override { _log.add("cmd.fatal"); }
  void _on_live_transcription_error(std::int64_t, const QString&) override {}
  void _on_update_check_tick() override {}
  void _on_external_activation_requested() override { _log.add("cmd.activate"); }
  void _on_external_shutdown_requested() override {}

  // Shared by the transcription and the assistant downloads. The order of the checks matters: the
  // kept bytes are reported first, then the failure set for this id is thrown, and
  // throw_non_standard applies just to ids that did not fail already.
  Json fake_download(const QString& id, const ModelProgressCallback& progress) {
    // The total reported is download_size, so a test of a cut download sets that too. With a size
    // of 200 and 100 bytes kept, the caller sees 100 of 200 and then the failure.
    if (fail_download == id && fail_after_bytes > 0 && progress) progress(fail_after_bytes, download_size, id);
    // Rethrowing the stored pointer keeps the exception's own type and its nested cause, so the
    // controller can choose its words by them as with a real download.
    if (fail_download == id && fail_error) std::rethrow_exception(fail_error);
    if (fail_download == id) throw std::runtime_error("download failed");
    if (throw_non_standard) throw 42;
    // Two steps of each file.
    const std::int64_t size = download_size;
    if (progress) {
      // Integer halves: a size of 101 reports 50 and then 101. A size left at zero reports 0 of 0
      // twice.
      progress(size / 2, size, id);
      progress(size, size, id);
    }
    // Taken after the progress calls, so no callback runs while the lock is held. A download that
    // threw does not get this far and is missing from downloaded.
    std::lock_guard g(lock);
    downloaded << id;
    return Json{{"status", "downloaded"}, {"model_id", id}};
  }

  UiLog& _log;
  // Guards activated, downloaded and commits. The scripted settings below are read without it in
  // places, so change them before a worker starts or after the workers are joined.
  std::mutex lock;
  QStringList activated, downloaded;
  int commits = 0;
  Json activation_result = Json{{"ok", true}};
  QString fail_download;
  // The failing download reports this many bytes kept before it fails.
  std::int64_t fail_after_bytes = 0;
  // What the failing download throws; empty: a plain runtime error.
  std::exception_ptr fail_error;
  // Downloads and activations throw a value that is no std::exception.
  bool throw_non_standard = false;
  // The size each download claims to have. Tests of progress shares set it to the catalogue's size
  // for the model, so that the bytes reported fit the total the controller expects.
  std::int64_t download_size = 0;
};

// The start runs on from the event loop behind the bubble: a test that
// builds a controller waits for its end.
inline bool finish_start(AppController& c, int timeout_ms = 30000) {
  // A controller that is quitting ends the wait too, so true means that the start is over, not
  // that it succeeded. build() tells the two apart by start_failure.
  return wait_until([&] { return c.startup_complete() || c._quitting; }, timeout_ms);
}

// The fixture: every test gets a fresh temporary folder and builds the
// controller with build().
class AppControllerTest : public TempEnvTest {
 protected:
  void SetUp() override {
    // The base goes first because path() and env, used below, are its own.
    TempEnvTest::SetUp();
    // The program builds its texts at start; a test must not depend on
    // whether an earlier one in this process did.
    entry::settle_i18n();
    env.set("XDG_RUNTIME_DIR", path("run"));
    env.set("XDG_STATE_HOME", path("state"));
    // The .invalid domain is reserved and never resolves, so a policy request from a test cannot
    // reach a real server.
    env.set("PARLOVANCE_POLICY_BACKEND_URL", QStringLiteral("https://policy.invalid"));
    runtime_settings::RuntimeOverrides overrides;
    // The same folder as program_dir and the roots given to the model manager and the runtime
    // access; they have to agree, or parts of the controller would look in different places.
    overrides.project_root = path("program");
    runtime_settings::set_overrides_for_testing(overrides);
    QDir().mkpath(path("run"));
    // Has to come before the copy below, since QFile::copy() creates no folders.
    QDir().mkpath(path("program"));
    QFile::copy(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/product-release.json"), path("program/product-release.json"));
  }
  void TearDown() override {
    // Goes first, while the temporary folder and the environment variables its services work with
    // are still in place.
    controller.reset();
    TempEnvTest::TearDown();
  }

  // Returns a fresh table for one controller. Most entries capture this and read the members when
  // called, so setting fail_history after services() but before the start reaches that store still
  // counts. A test may replace single entries before it passes the table on.
  ControllerServices services() {
    ControllerServices s;
    s.ui = &ui;
    s.program_dir = path("program");
    // Time stands still unless a test advances it, so notices limited to one a minute can be
    // checked without waiting.
    s.clock = &clock;
    s.boot_trace = [this](const QString& stage) { stages << stage; };
    s.write_console_line = [this](const QString& line) { console << line; };
    s.instance_bridge = [this](SingleInstanceBridge::Callback a, SingleInstanceBridge::Callback b,
                               SingleInstanceBridge::RequestHandler c) {
      // Tests open their own bridge on these same two paths, either to play the first instance or
      // to check that a failed start has let go of the names.
      SingleInstanceBridge::Options options{path("run/instance.sock"), path("run/instance.lock")};
      return std::make_unique<SingleInstanceBridge>(std::move(a), std::move(b), std::move(c), options);
    };
    s.auth_manager = [] {
      AuthManagerOptions options;
      options.defer_first_writes = true;  // as the program's own
      return std::make_unique<AuthManager>(QStringLiteral("config.json"), std::move(options));
    };
    // Reports that no reset took place and does no work. A test of resets puts the real call here.
    s.apply_pending_data_reset = [](AuthManager&) { return data_reset::Outcome(); };
    s.glossary_service = [this](const QString& env_name) {
      // Thrown from inside the factory, as a store that fails to open would. The controller then
      // falls back to another glossary service, while a failed history or job store leaves its
      // pointer null.
      if (fail_glossary) throw std::runtime_error("glossary file unusable");
      GlossaryRepository::Options options;
      options.app_env = env_name;
      return std::make_shared<GlossaryService>(std::make_shared<GlossaryRepository>(options));
    };
    s.history_service = [this](const QString& env_name) -> std::unique_ptr<HistoryService> {
      if (fail_history) throw std::runtime_error("history database unusable");
      return HistoryService::from_environment(env_name);
    };
    s.job_repository = [this](const QString& env_name) -> std::unique_ptr<AudioFileJobRepository> {
      if (fail_jobs) throw std::runtime_error("job database unusable");
      return std::make_unique<AudioFileJobRepository>(QString(), env_name);
    };
    s.input_manager = [this] {
      // Filled by position, so this list has to follow the member order of InputManager::Parts; a
      // member added in the middle shifts all that come after. services_on() names the members
      // instead.
      InputManager::Parts parts{keys, mouse, timers.factory(), [](const QString&) { return true; },
                                [] { return true; }, {}, session_roads::Roads{}, {}, {}, {}, {}, {}};
      return std::make_unique<InputManager>(parts);
    };
    s.model_manager = [this] {
      ModelManagerOptions options;
      // Copied when the factory runs, so model_config must be set before the controller is built;
      // later changes reach just the next one.
      options.embedded_model_config = model_config;
      return std::make_unique<ModelManager>(path("program"), options);
    };
    s.assistant_model_manager = [this](AuthManager& auth) {
      AssistantModelManagerOptions options;
      options.root_dir = path("assistant");
      options.catalog = assistant_rows;
      return std::make_unique<AssistantModelManager>(&auth, nullptr, options);
    };
    s.assistant_cloud_service = [](AuthManager& auth) { return std::make_shared<AssistantCloudService>(auth); };
    s.openai_byok_service = [](AuthManager& auth) {
      // Asks auth for its settings at each call, so later changes are seen. It holds a reference,
      // which means the auth manager has to outlive this service.
      return std::make_shared<OpenAIByokService>([&auth] { return auth.settings(); });
    };
    s.runtime_access = [this] {
      // A test can supply its own runtime here. The default looks in the program folder, which has
      // no runtime package, so the start goes on with local recognition reported as unavailable.
      if (runtime_access_factory) return runtime_access_factory();
      return std::make_unique<RuntimeAccessManager>(path("program"));
    };
    s.audio_engine = [](AudioEngineConfig config) { return std::make_unique<AudioEngine>(std::move(config)); };
    s.meeting_services = [](AuthManager&, HistoryService* history) {
      MeetingController::Services m;
      // Just the history is filled in; the other meeting services keep their defaults. The pointer
      // is borrowed from the controller.
      m.history = history;
      return m;
    };
    s.meetings_root = [this](const QString&) { return path("meetings"); };
    s.update_options = [] {
      UpdateController::Options o;
      o.is_development_instance = [] { return true; };
      return o;
    };
    // The start goes on after the constructor has returned, so a failure there cannot reach the
    // test as a throw. It is kept for build() to rethrow. A test of the program's own reaction
    // empties this entry.
    s.start_failed = [this](std::exception_ptr error) { start_failure = error; };
    s.commands = [this](AppController&) {
      auto c = std::make_unique<ScriptedCommands>(ui.log);
      commands = c.get();
      return c;
    };
    return s;
  }

  // A Wayland session whose portals answer on bus (the compositor is absent).
  ControllerServices services_on(QDBusConnection bus) {
    env.set("WAYLAND_DISPLAY", "pv-no-such-compositor");
    ControllerServices s = services();
    // Replaces the input manager alone; the rest of the table stays as services() made it.
    s.input_manager = [this, bus] {
      InputManager::Parts parts;
      parts.keyboard = keys;
      parts.mouse_buttons = mouse;
      parts.timers = timers.factory();
      parts.focused_editable = [] { return true; };
      parts.bus = bus;
      // No earlier permission is found and the new one is dropped, so each start asks the portal
      // afresh.
      parts.load_portal_token = [] { return QString(); };
      parts.store_portal_token = [](const QString&) {};
      return std::make_unique<InputManager>(parts);
    };
    return s;
  }

  // The services, with the instance bridge's activation and shutdown
  // callbacks handed to the test as the bridge is made.
  ControllerServices services_handing_over(SingleInstanceBridge::Callback& activate,
                                           SingleInstanceBridge::Callback& shutdown) {
    ControllerServices s = services();
    // make_bridge copies the old factory before the assignment replaces it. Calling
    // s.instance_bridge from inside instead would not reach the original. The two references
    // belong to the caller and must last until the bridge is made.
    s.instance_bridge = [&activate, &shutdown, make_bridge = s.instance_bridge](
                            SingleInstanceBridge::Callback a, SingleInstanceBridge::Callback b,
                            SingleInstanceBridge::RequestHandler h) {
      // Copied here and moved below: the other way round the test would be given emptied
      // callbacks.
      activate = a;
      shutdown = b;
      return make_bridge(std::move(a), std::move(b), std::move(h));
    };
    return s;
  }

  AppController& build() {
    // The new controller is constructed before the assignment lets go of the old one, which still
    // holds the instance lock. A test that builds twice therefore calls controller.reset() first.
    controller = std::make_unique<AppController>(services());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // reference.
    EXPECT_TRUE(finish_start(*controller));
    // A failed step ends the start as a failed construction would.
    if (start_failure) std::rethrow_exception(start_failure);
    if (open_setup_window) controller->ensure_setup_window();
    return *controller;
  }
  // The settings window is built at its first show; most tests work on a
  // program whose window a user has opened.
  bool open_setup_window = true;
  // Replaces the build's model configuration (a download folder) when set.
  std::optional<Json> model_config;
  // The assistant catalogue; empty: the build's.
  std::vector<AssistantModelSpec> assistant_rows;

  // The recognition-server stand-in, its voice-activity model and a model of
  // the catalogue's size in the program folder, as a working local set-up
  // has them; lay out before the controller is built. Returns the model.
  QString lay_out_local_recognition() {
    const QString server_dir = path("program/server");
    QDir().mkpath(server_dir);
    const QString exe = server_dir + "/whisper-server";
    EXPECT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/recognition_server"), exe));
    // Adds the owner's right to execute to whatever rights the copy has, so the engine can start
    // it as a process.
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    EXPECT_TRUE(QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/") + silero_vad::SILERO_VAD_FILENAME,
                            server_dir + "/" + silero_vad::SILERO_VAD_FILENAME));
    // A sparse file of the catalogue size counts as an available model.
    const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec("small-q8");
    EXPECT_NE(spec, nullptr);
    // EXPECT_NE records a failure but goes on, so the pointer still has to be checked before it is
    // used below.
    if (!spec) return {};
    QDir().mkpath(path("program/models"));
    QFile model(path("program/models/") + spec->filename);
    EXPECT_TRUE(model.open(QIODevice::WriteOnly));
    // Sets the length without writing a model's data; the bytes read as zeros.
    EXPECT_TRUE(model.resize(spec->size_bytes));
    return model.fileName();
  }

  // What the local transcription of the rig's dictation does.
  enum class Recognition {
    fails_at_once,  // no usable model: it fails as the capture ends
    held,           // the server holds the request until release_recognition()
  };

  // Answers the relay's requests from the controller's own services, with a
  // local set-up to dictate with; the test gives the microphone.
  AppController& build_for_relayed_dictation(int outcome_wait_ms = 0,
                                             Recognition recognition = Recognition::fails_at_once) {
    QString model_path;
    if (recognition == Recognition::held) {
      model_path = lay_out_local_recognition();
      // The file exists before the controller does, so no request can slip through before the
      // hold. The variable for the script is likewise set before any server process could inherit
      // it.
      recognition_hold = write_file("recognition.hold", "");
      const QString line = QString::fromStdString(Json{{"hold_while", recognition_hold}}.dump());
      // Both lines name the same hold file, so a single release_recognition() frees whichever
      // request is waiting.
      env.set("PV_FAKE_WHISPER_SCRIPT", write_file("recognition.script", (line + "\n" + line + "\n").toUtf8()));
    }
    ControllerServices s = services();
    s.handle_mcp_request = app_controller_mcp::handle_mcp_request;
    s.dictate_outcome_wait_ms = outcome_wait_ms;
    controller = std::make_unique<AppController>(std::move(s));
    AppController& c = *controller;
    EXPECT_TRUE(finish_start(c));
    if (open_setup_window) c.ensure_setup_window();
    if (recognition == Recognition::held) {
      // Set after the start has ended, so that it replaces the path the start chose.
      c.audio_engine->transcription_model_path.set(model_path);
      prepare_local_dictation(c);
    } else {
      // One-byte placeholders: both paths exist, so the set-up looks complete, but neither file
      // can run or be loaded, and the recognition fails.
      c.audio_engine->server_exe.set(write_file("server/whisper-server", "s"));
      c.audio_engine->transcription_model_path.set(write_file("models/ggml-small-q8_0.bin", "m"));
      c.audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
    }
    return c;
  }

  // Lets the held recognition answer.
  void release_recognition() { QFile::remove(recognition_hold); }
  // Path of the file whose presence holds the server back. It is filled in just for
  // Recognition::held.
  QString recognition_hold;

  // Key code of the press-to-talk key of prepare_local_dictation.
  static constexpr std::int64_t PRESS_TO_TALK_KEY = 67;

  // Ready for a local dictation with the recognition-server stand-in: on the
  // CPU, quick server timings, press-to-talk on PRESS_TO_TALK_KEY.
  static void prepare_local_dictation(AppController& c) {
    c.audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
    // A reference into the engine, so the assignments below change the engine itself; a copy would
    // have no effect. Do this before the server is first started.
    ServerTimings& t = AudioEngineTestAccess(*c.audio_engine)._server_timings;
    t.startup_timeout = 60;
    t.ready_poll = 0.02;
    t.stop_wait = 3;
    t.forced_stop_wait = 1;
    t.lease_poll = 0.02;
    // The first list is press-to-talk, with the key code that hold_press_to_talk() presses; the
    // two empty lists leave the other hotkeys unbound.
    c.input_manager->set_hotkeys(Json::array({Json{{"kind", "keyboard"}, {"code", PRESS_TO_TALK_KEY}}}),
                                 Json::array(), Json::array());
  }

  // Holds the press-to-talk key for about a second of captured audio.
  void hold_press_to_talk(AppController& c) {
    keys->press(PRESS_TO_TALK_KEY);
    // A failed ASSERT leaves this function alone, not the test, and leaves the key pressed.
    ASSERT_TRUE(wait_until([&] { return c.audio_engine->recording_active(); }, 10000));
    QElapsedTimer held;
    held.start();
    // Measures real time, since the fixture's clock stands still. Waiting this way keeps the event
    // loop running while audio is captured, which a plain sleep would not.
    wait_until([&] { return held.elapsed() > 1000; }, 5000);
    keys->release(PRESS_TO_TALK_KEY);
  }

  // Runs passes of the pump until the queue is empty.
  void drain() {
    // The limit ends the loop even if handlers keep adding items; one pass may stop early when its
    // time is used up. It does not wait for workers, so join them first or their results come
    // after the drain.
    for (int i = 0; i < 1000 && !controller->_background_tasks_results->empty(); ++i)
      controller->_drain_background_tasks();
  }

  // Members are destroyed in reverse order, so the fake audio, keys, timers, clock and UI outlive
  // the controller declared further down. Keep that order when adding members.
  ScopedFakeAudio audio;
  // Shared with the input manager, so a key the test presses here arrives as input in the
  // controller.
  std::shared_ptr<FakeKeyboardHook> keys = std::make_shared<FakeKeyboardHook>();
  std::shared_ptr<FakeMouseButtons> mouse = std::make_shared<FakeMouseButtons>();
  ManualTimers timers;
  FakeClock clock;
  UiDoubles ui;
  QStringList stages, console;
  // Owned by the controller; null before the first build and dangling after controller.reset()
  // until the next one.
  ScriptedCommands* commands = nullptr;
  bool fail_glossary = false, fail_history = false, fail_jobs = false;
  std::function<std::unique_ptr<RuntimeAccessManager>()> runtime_access_factory;
  std::unique_ptr<AppController> controller;
  std::exception_ptr start_failure;  // what a step of the start threw
};

}  // namespace pv::testing
