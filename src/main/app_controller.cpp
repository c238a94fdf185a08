/*
 * Builds the application's parts, wires them together and takes them down again. The constructor
 * claims the primary instance, shows the bubble from the settings alone and sets the databases
 * opening behind it. The rest of the start is a chain in which each step queues the next: stores
 * and input, hotkeys, tray and models, engine, controllers, wiring, finish. Until the finish,
 * hotkey events are kept for replay and outside requests wait or are told to retry. Background
 * results reach the UI thread through one queue, and shutdown stops the sources of work before it
 * joins the workers.
 */
#include "main/app_controller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdio>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/disk_space.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/config/model_speeds.h"
#include "core/config/product_site.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/glossary/glossary_repository.h"
#include "core/glossary/glossary_service.h"
#include "core/history/history_service.h"
#include "core/input/focused_input.h"
#include "core/input/hotkey_controller.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/mcp/app_relay.h"
#include "core/meeting/meeting_controller.h"
#include "core/meeting/meeting_store.h"
#include "core/models/model_manager.h"
#include "core/net/child_http.h"
#include "core/net/connectivity.h"
#include "core/recording/audio_engine_recording.h"
#include "core/recording/recording_controller.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "core/settings/auth_model_settings.h"
#include "core/shell/data_reset.h"
#include "core/shell/host_app.h"
#include "core/shell/installation_watch.h"
#include "core/translation/text_translation.h"
#include "core/updates/signature_child.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "main/app_controller_mcp.h"
#include "main/app_controller_ports.h"
#include "main/app_version.h"
#include "main/interface_text_map.h"
#include "main/shutdown_deadline.h"
#include "main/start_input_hold.h"
#include "main/startup_diagnostics.h"
#include "ui/onboarding/onboarding_window.h"
#include "ui/overlay/overlay.h"
#include "platform/network_reachability.h"
#include "ui/setup/setup_audio_file_page.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/sound_cue_player.h"
#include "ui/tray/tray_icon.h"
#include "ui/ui_factory.h"

namespace pv {

using diag_trace::trace_event;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

QString cut(const QString& text) { return text.left(TRACE_ERROR_CHARS); }

// The type name goes in whatever the caller asks; the message is added only with with_text, cut to
// TRACE_ERROR_CHARS characters.
Json error_fields(const std::exception& error, bool with_text) {
  Json fields{{"error_type", error_class_name(error)}};
  if (with_text) fields["error"] = cut(QString::fromUtf8(error.what()));
  return fields;
}

// Runs a guarded construction block; a failure is traced and handled by
// `fallback`, which may take the failure. A request to end the process is
// not a failure.
template <typename Body, typename Fallback>
void guarded(const char* event, bool with_text, Body body, Fallback fallback) {
  // An exception not derived from std::exception passes through as well, and so does one thrown by
  // the fallback itself. The fallback therefore has to leave the member in a state that the later
  // steps accept, such as an empty pointer.
  try {
    body();
  } catch (const ProcessExitRequest&) {
    throw;
  } catch (const std::exception& error) {
    trace_event(COMPONENT, event, error_fields(error, with_text), &error);
    // Chosen at compile time: a fallback that takes no argument would not compile in the first
    // branch, so the test has to be constexpr.
    if constexpr (std::is_invocable_v<Fallback, const std::exception&>)
      fallback(error);
    else
      fallback();
  }
}

}  // namespace

AppController::AppController(ControllerServices s) : services(std::move(s)), _ports(std::make_unique<Ports>(*this)) {
  // Checked before anything else is built, since the window factory is used in this constructor
  // and the commands factory is not needed until _wire.
  if (!services.ui || !services.commands)
    throw Error("app_controller_incomplete", "The application controller needs its windows and commands");
  _boot(QStringLiteral("app.init.begin"));
  if (!QCoreApplication::instance()) {
    // QApplication keeps using argc and argv for as long as it lives, so they are static and
    // outlast this constructor.
    static int argc = 1;
    static QByteArray program = QByteArrayLiteral("parlovance");
    static char* argv[] = {program.data(), nullptr};
    _own_app = std::make_unique<QApplication>(argc, argv);
  }
  _background_tasks_notifier = std::make_unique<_BackgroundTaskNotifier>();
  // Queued, so the drain runs from the event loop on this object's thread and not inside the call
  // that put the result. Whichever thread puts one, the handlers stay on the UI thread.
  connect(_background_tasks_notifier.get(), &_BackgroundTaskNotifier::available, this,
          &AppController::_drain_background_tasks, Qt::QueuedConnection);
  _BackgroundTaskNotifier* notifier = _background_tasks_notifier.get();
  _background_tasks_results = std::make_unique<_BackgroundTaskQueue>([notifier] { emit notifier->available(); });
  _theme_retry.setParent(this);
  _theme_retry.setSingleShot(true);
  _theme_retry.setInterval(1000);
  // The force flag is read when the timer fires, so a change made during the one-second wait still
  // counts.
  connect(&_theme_retry, &QTimer::timeout, this, [this] { commands().apply_ui_theme(_theme_retry_force); });

  // What the start or a worker finds planted at our names is told on the
  // UI thread; moves made before this are told at the end of the start.
  posix_file::set_set_aside_listener([this] {
    QMetaObject::invokeMethod(this, [this] { _tell_set_aside_files(); }, Qt::QueuedConnection);
  });
  services.ui->disable_transient_popup_animations();
  QCoreApplication::setApplicationName(QStringLiteral("Parlovance"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Parlovance"));
  QCoreApplication::setOrganizationName(QStringLiteral("Parlovance"));
  QCoreApplication::setApplicationVersion(app_version::APP_VERSION());
  _boot(QStringLiteral("app.qt.ready"));

  // The bridge gets three callbacks: one for activation, one for a shutdown asked from outside,
  // and one that answers requests. They can come before the commands exist, so each deals with an
  // unfinished start in its own way.
  _instance_bridge = services.instance_bridge(
      [this] { _when_started([this] { commands()._on_external_activation_requested(); }); },
      [this] {
        // Before the start is complete nothing can carry out a quit, so it is only noted here.
        // _finish_start reads the flag at its end and quits then.
        if (_commands && _startup_complete)
          commands()._on_external_shutdown_requested();
        else
          _pending_external_shutdown = true;
      },
      [this](const Json& request) -> Json {
        // The waiting command must not take a quit for a start to wait for.
        if (_quitting) return Json{{"ok", false}, {"quitting", true}, {"error", APP_QUIT_MESSAGE}};
        // The retry flag marks an answer that will change once the start is over, unlike the
        // quitting and unavailable answers, which carry an error.
        if (!_startup_complete) return Json{{"ok", false}, {"retry", true}};
        if (!services.handle_mcp_request) return Json{{"ok", false}, {"error", "mcp_unavailable"}};
        return services.handle_mcp_request(*this, request);
      });
  // A second process ends here with exit code 0, before it loads settings or opens a database. As
  // the throw leaves a constructor, ~AppController does not run; the members built so far are
  // destroyed on their own.
  if (!_instance_bridge->ensure_primary_instance()) {
    _boot(QStringLiteral("app.init.exit.secondary_instance"));
    throw ProcessExitRequest{0};
  }
  // Qt would otherwise end the application when its last window closes, while the bubble and the
  // tray are meant to go on running.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  _show_bubble();
}

// The order matters: callbacks that point at this object are cut first, then the work is stopped,
// then the window goes, and the engine is judged last, once its stop has been asked for.
AppController::~AppController() {
  if (_start_stores) {
    // The record is shared and has its own lock. Code that takes the lock after this finds no
    // owner to report to.
    std::lock_guard lock(_start_stores->lock);
    _start_stores->owner = nullptr;
  }
  posix_file::set_set_aside_listener({});
  if (auth_manager) auth_manager->set_save_failure_listener({});
  // Returns at once if the quit has already stopped the work.
  _stop_owned_work();
  // The window joins its workers, which may be inside a command: it goes
  // while the commands and the state they use are still whole.
  setup_window.reset();
  // A capture thread the stop could not join is inside a sound-library call
  // that has not come back, and may never: the engine is kept for it, the
  // rest closes as ever, and the process ends without waiting for it.
  if (audio_engine && audio_engine->isRunning() && !audio_engine->close_for_exit()) {
    trace_event(COMPONENT, "shutdown.capture_thread_left", Json{{"thread", "ParlovanceAudioCapture"}});
    shutdown_deadline::leave_thread(QStringLiteral("ParlovanceAudioCapture"));
    // Gives up ownership without deleting: the thread left behind still uses the engine object, so
    // it must not be destroyed under it.
    static_cast<void>(audio_engine.release());
  }
  // A move made during the quit, its workers' included, is told at the next start.
  _keep_untold_set_aside_files();
}

void AppController::keep_recording_at_exit() {
  if (audio_engine) audio_engine->keep_captures_at_exit();
}

// Watches the application object for palette changes. The event is passed on to the base class in
// every case, so other receivers still get it.
bool AppController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !_palette_change_running) {
    // Applying the theme changes the palette again: one round only.
    _palette_change_running = true;
    // An exception must not travel out through Qt's event dispatch. Because both kinds are caught
    // here, the line after the handlers is reached either way and the guard flag cannot stay set.
    try {
      _refresh_taskbar_icons();
      if (_commands) commands().apply_ui_theme(false);
    } catch (const std::exception& error) {
      diag_trace::trace_exception(COMPONENT, "theme.refresh_failed", "theme_refresh_failed", &error);
    } catch (...) {
      diag_trace::trace_exception(COMPONENT, "theme.refresh_failed", "theme_refresh_failed");
    }
    _palette_change_running = false;
  }
  return QObject::eventFilter(watched, event);
}

QCoreApplication& AppController::app() { return *QCoreApplication::instance(); }

void AppController::_boot(const QString& stage) {
  if (services.boot_trace)
    services.boot_trace(stage);
  else
    entry::_boot_trace(stage);
}

void AppController::_console_line(const QString& line) {
  if (services.write_console_line) {
    services.write_console_line(line);
    return;
  }
  // Without a console the line is dropped.
  const QByteArray bytes = line.toUtf8() + '\n';
  if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout) == 0) return;
  std::fflush(stdout);
}

// Answers "prod" before the settings are loaded as well as when they name no environment, so it
// can be asked at any time during the start.
QString AppController::_app_env() const {
  const QString env = auth_manager ? auth_manager->app_env() : QString();
  return env.isEmpty() ? QStringLiteral("prod") : env;
}

// A stored language outside the supported list gives "en", and so does a call made before the
// settings are loaded.
QString AppController::_ui_lang() const {
  const QString lang = auth_manager ? auth_manager->settings().ui_lang : QString();
  for (const char* supported : AuthManager::SUPPORTED_UI_LANGS)
    if (lang == QLatin1String(supported)) return lang;
  return QStringLiteral("en");
}

// The language is looked up on each call, so a change in the settings shows at the next lookup
// without any text being cached here.
QString AppController::_t(const QString& key) const { return entry::interface_text(_ui_lang(), key); }

void AppController::defer(int delay_ms, std::function<void()> callback) {
  // With this object as the context, a callback still waiting when the controller is destroyed is
  // dropped, so callbacks may capture the controller.
  QTimer::singleShot(delay_ms, this, std::move(callback));
}

// Covers both the switch to another model and a running operation on a local one. The two flags
// are read one after the other, so the answer holds for the moment of asking and is no lock.
bool AppController::model_activation_running() const {
  return _model_activation_running.load() || _local_model_operation_running.load();
}

bool AppController::_model_source_is_local() const {
  return auth_manager && auth_manager->selected_model_source() == QLatin1String("local");
}

void AppController::_put(const QString& kind, Json payload) {
  // May be called from a worker: the queue tells the notifier, whose queued signal starts the
  // drain on the UI thread.
  _background_tasks_results->put(kind, std::move(payload));
}

// Hands out a copy, so a caller can read several fields that belong together without holding the
// lock.
ControllerRuntimeLayout AppController::runtime_layout_copy() const {
  std::lock_guard lock(_runtime_layout_lock);
  return _runtime_layout;
}

// The change runs with the lock held. It should be short and must not call either layout method
// again, which would ask for the same lock.
void AppController::update_runtime_layout(const std::function<void(ControllerRuntimeLayout&)>& change) {
  std::lock_guard lock(_runtime_layout_lock);
  change(_runtime_layout);
}

QIcon AppController::_app_icon() const {
  return services.ui->taskbar_logo_icon(QDir(services.program_dir).filePath(QStringLiteral("assets")));
}

void AppController::_refresh_taskbar_icons() {
  const QIcon icon = _app_icon();
  // An icon that could not be loaded leaves the present icons in place instead of blanking them.
  if (icon.isNull()) return;
  QGuiApplication::setWindowIcon(icon);
  if (tray_icon) tray_icon->set_icon(icon);
  if (setup_window) setup_window->set_window_icon(icon);
}

// Builds the window on first need. Once the quit has begun no new window is made, though an
// existing one is still returned, so callers have to expect null.
SetupWindow* AppController::ensure_setup_window() {
  if (setup_window || _quitting) return setup_window.get();
  _boot(QStringLiteral("app.setup_window.build"));
  setup_window = services.ui->make_setup_window(*this);
  if (!setup_window) return nullptr;
  // The update controller may have gone through several states before there was a window to tell.
  // A new window is therefore given the whole current state at once.
  if (update_controller) {
    const UpdateController& updates = *update_controller;
    setup_window->set_update_state(updates.current_info);
    setup_window->set_update_ready(updates._installer_ready());
    setup_window->set_update_prefetching(updates.prefetch_inflight);
    setup_window->set_update_installing(updates.install_inflight);
    setup_window->set_update_site_fallback(updates._site_fallback_active());
  }
  return setup_window.get();
}

// ---- services ----

void AppController::_show_bubble() {
  const QString sounds = QDir(services.program_dir).filePath(QStringLiteral("assets/sounds"));
  sound_cue_player = services.ui->make_sound_cue_player(
      {{QStringLiteral("dictation_enter"), QDir(sounds).filePath(QStringLiteral("start.wav"))},
       {QStringLiteral("dictation_result"), QDir(sounds).filePath(QStringLiteral("processing.wav"))}});

  auth_manager = services.auth_manager();
  // Saves run on many threads; the notice goes through the UI thread's queue.
  auth_manager->set_save_failure_listener([this](bool disk_full) {
    // Save failures for other reasons are not told from here.
    if (disk_full) _put(QStringLiteral("disk_full"), Json{{"text_key", "disk_full_settings"}});
  });
  _model_settings = std::make_unique<AuthModelSettings>(*auth_manager);
  // Runs after the settings are loaded and before _open_stores_behind_bubble, so this start has
  // not yet begun opening its databases when a reset is applied. A failed reset is traced and the
  // start goes on.
  guarded(
      "data_reset.failed", false,
      [&] {
        _data_reset = services.apply_pending_data_reset(*auth_manager);
        if (_data_reset.applied) _boot(QStringLiteral("app.data_reset.applied"));
      },
      [] {});

  // The bubble goes up before the databases and the rest: what it shows
  // needs the settings alone, and clicks are held until everything behind
  // them is ready.
  // The theme may ask the portal for the colour scheme: the portal fixes
  // our connection's app at its first call.
  host_app::await_portal_registration();
  services.ui->apply_ui_theme(auth_manager->settings().ui_theme);
  overlay = services.ui->make_overlay(_ui_lang());
  // The input manager is made in a later step, so a copy asked for before then does nothing.
  overlay->set_copy_text([this](const QString& text) {
    if (input_manager) input_manager->copy_text(text);
  });
  // Only the tray brings a hidden bubble back: without one it stays shown.
  // Asked only for a bubble the user hid, since the question costs the
  // shown bubble's start a round trip to the session bus.
  const auto tray_available = [this] {
    return services.system_tray_available ? services.system_tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
  };
  // The hidden state is restored before hidden_changed is connected below. Its handler needs the
  // commands, which do not exist until _wire.
  if (auth_manager->settings().overlay_hidden && tray_available()) overlay->set_user_hidden_silently(true);
  connect(overlay.get(), &Overlay::hidden_changed, this,
          [this](bool hidden) { commands()._remember_overlay_hidden(hidden); });
  overlay->show_idle();
  services.ui->flush_windows();
  _boot(QStringLiteral("app.bubble.shown"));
  // Created right after the bubble is shown and released in _finish_start, once the handlers
  // behind the bubble are connected.
  _start_input_hold = std::make_unique<StartInputHold>();
  // Once the bubble is up: started beside it, they slow its own first faults.
  _read_ahead_behind_bubble();
  _prefetch_runtime_layout();
  // The results are collected by _start_with_stores, which takes each store or the error met while
  // opening it.
  _open_stores_behind_bubble();
  // After the bubble and its workers: decoding the icon file loads an image
  // plugin, and the bubble shows no icon; windows made earlier take it up
  // when it is set.
  if (const QIcon icon = _app_icon(); !icon.isNull()) QGuiApplication::setWindowIcon(icon);
}

void AppController::_write_first_settings() {
  // On later starts there is nothing to mark: only the writes the settings manager put off are
  // carried out.
  if (!auth_manager->is_first_launch()) {
    auth_manager->write_deferred_settings();
    return;
  }
  const QString mode = auth_manager->installation_mode();
  // The first launch records which welcome is due, "local" when the installation names no mode.
  // _finish_start tests this field further down, so it has to be set before that test.
  auth_manager->update_settings(
      [&](AppSettings& s) { s.onboarding_pending = mode.isEmpty() ? QStringLiteral("local") : mode; });
  auth_manager->save_settings();
}

void AppController::_start_with_stores() {
  StartStores& stores = *_start_stores;
  {
    std::lock_guard lock(stores.lock);
    // Read under the lock because the record is shared with the code that opened the stores.
    _stores_opened_on = stores.opened_on;
  }
  const AppSettings loaded = auth_manager->settings();
  // Anything but an array counts as no old pairs, so the migration and the in-memory fallback
  // below always receive an array.
  const Json legacy_pairs = loaded.prompt_rewrite_pairs.is_array() ? loaded.prompt_rewrite_pairs : Json::array();
  guarded(
      "glossary.storage_fallback", false,
      [&] {
        // The error from opening the store is taken out of the record and thrown again here. That
        // way it gets the same trace and the same fallback as a failure inside this block.
        if (stores.glossary_error) std::rethrow_exception(std::exchange(stores.glossary_error, nullptr));
        glossary_service = std::move(stores.glossary);
        _glossary_set_aside = glossary_service->repository().set_aside_unreadable();
        _glossary_started_empty = glossary_service->repository().started_empty();
        glossary_service->migrate_legacy_pairs(legacy_pairs);
        // The old settings are cleared only after the migration has returned. If it throws, they
        // stay on disk, and the fallback builds a glossary in memory from the same pairs, so no
        // entry is lost.
        if (!legacy_pairs.empty() || !loaded.active_prompt_content.isEmpty()) {
          auth_manager->update_settings([](AppSettings& s) {
            s.prompt_rewrite_pairs = Json::array();
            s.active_prompt_content.clear();
          });
          auth_manager->save_settings();
        }
      },
      [&] { glossary_service = std::make_shared<GlossaryService>(GlossaryService::in_memory(legacy_pairs)); });
  guarded(
      "history.storage_unavailable", true,
      [&] {
        if (stores.history_error) std::rethrow_exception(std::exchange(stores.history_error, nullptr));
        history_service = std::move(stores.history);
      },
      [&](const std::exception& error) {
        // Without its database the history is simply absent, and later code tests for null. Only
        // the first line of the message is kept for the user: "cannot open" followed by a second
        // line of detail becomes "cannot open".
        history_service.reset();
        // The full disk has its own notice.
        if (!disk_space::is_disk_full(error))
          _history_unavailable_reason = QString::fromUtf8(error.what()).section(u'\n', 0, 0).trimmed();
      });
  // The recording controller takes its history through this writer and the file controller takes
  // the service itself; both get null when the database could not be opened.
  if (history_service) {
    _history_writer = std::make_unique<HistoryServiceWriter>(*history_service);
  }
  guarded(
      "audio_file.jobs_storage_unavailable", true,
      [&] {
        if (stores.jobs_error) std::rethrow_exception(std::exchange(stores.jobs_error, nullptr));
        audio_file_job_repository = std::move(stores.jobs);
      },
      [&](const std::exception& error) {
        audio_file_job_repository.reset();
        // A full disk is kept apart from other failures here, and the file controller is given the
        // result along with its empty repository.
        _job_storage_disk_full = disk_space::is_disk_full(error);
      });
  _boot(QStringLiteral("app.auth.ready"));

  input_manager = services.input_manager();
  input_manager->set_text_lookup([this](const QString& key) { return _t(key); });
  _boot(QStringLiteral("app.input.ready"));

  // What a hotkey asks for during the rest of the start waits until the
  // recording controller is wired.
  using HotkeyHandler = bool (RecordingController::*)();
  // Each signal goes through _on_hotkey_event and not straight to the controller, which does not
  // exist yet when these connections are made.
  auto forward = [this](HotkeyHandler handler) { return [this, handler] { _on_hotkey_event(handler); }; };
  connect(input_manager.get(), &InputManager::recording_started, this, forward(&RecordingController::on_ptt_started));
  connect(input_manager.get(), &InputManager::recording_stopped, this, forward(&RecordingController::on_ptt_stopped));
  connect(input_manager.get(), &InputManager::recording_toggled, this,
          forward(&RecordingController::on_toggle_requested));
  connect(input_manager.get(), &InputManager::system_audio_toggled, this,
          forward(&RecordingController::on_system_audio_requested));
  connect(input_manager.get(), &InputManager::taken_hotkeys_changed, this, &AppController::_tell_taken_hotkeys);
  // Queued, so the notice is shown in a later turn and not while the input manager is still
  // handling the key.
  connect(input_manager.get(), &InputManager::hotkey_press_taken, this, &AppController::_tell_press_taken,
          Qt::QueuedConnection);
  connect(input_manager.get(), &InputManager::roads_changed, this, &AppController::_tell_lost_shortcuts);
  connect(input_manager.get(), &InputManager::roads_changed, this, &AppController::_show_shortcut_state);
  _queue_start_step(&AppController::_start_hotkeys);
}

// The keys are grabbed as soon as the bubble is up, so a press during the
// rest of the start is ours and not the focused window's; in a turn of its
// own, as the grab waits on the display server.
void AppController::_start_hotkeys() {
  HotkeyController::Callables hotkeys;
  // The keys go live before the recording and update controllers are built. These callables
  // therefore look the controllers up on each call and answer false while they are missing.
  hotkeys.toggle_mode_active = [this] { return recording_controller && recording_controller->toggle_mode_active; };
  // An open card never takes the keys: a press closes it or is told.
  hotkeys.controls_locked = [this] { return update_controller && update_controller->required; };
  // Three separate signs count as recording: the engine is capturing, a key is held for it, or
  // toggle mode is on. The input manager needs no null test, as the step before this one made it.
  hotkeys.recording_active = [this] {
    return (audio_engine && audio_engine->recording_active()) || input_manager->is_recording() ||
           (recording_controller && recording_controller->toggle_mode_active);
  };
  hotkeys.defer = [this](int delay_ms, std::function<void()> callback) { defer(delay_ms, std::move(callback)); };
  // The settings are passed as a function, so the controller can fetch the values in force at the
  // time and not those of the start.
  hotkey_controller = std::make_unique<HotkeyController>(
      input_manager.get(), [this] { return auth_manager->settings(); }, std::move(hotkeys));
  // A mandatory update known from the last check keeps them off, as the
  // lock at the end of the start would.
  const Json cached_policy = auth_manager->get_cached_update_policy(app_version::APP_VERSION());
  // Only a policy that says so keeps the keys free. If there is no usable policy record, the
  // hotkeys are taken as usual.
  if (!cached_policy.is_object() || cached_policy.value("is_mandatory", false) != true)
    hotkey_controller->apply_fixed_hotkeys();
  _boot(QStringLiteral("app.overlay.ready"));
  _queue_start_step(&AppController::_start_tray_and_runtime);
}

void AppController::_start_tray_and_runtime() {

  TrayIconCallbacks tray;
  // The tray comes before the commands: what it asks for waits for them.
  tray.quit = [this] { _when_started([this] { commands().quit_app(0); }); };
  tray.setup = [this] { _when_started([this] { commands().show_setup(); }); };
  tray.lang = _ui_lang();
  // A restart is handled here; other actions belong to the audio file controller and are dropped
  // while it has not been built.
  tray.message_action = [this](const QString& action) {
    if (action == QStringLiteral("restart")) {
      _when_started([this] { commands().restart_app(); });
      return;
    }
    if (audio_file_controller) audio_file_controller->on_tray_message_action(action);
  };
  // The tray menu asks for its contents through providers like this one. Both values of the pair
  // come from one copy of the settings, so the active mode and the list match.
  tray.dictation_modes_provider = [this] {
    const AppSettings s = auth_manager->settings();
    return std::make_pair(s.dictation_modes, s.active_dictation_mode_id);
  };
  tray.dictation_mode_selected = [this](const QString& id) {
    _when_started([this, id] { commands()._select_dictation_mode_from_tray(id); });
  };
  tray.translation_settings_provider = [this] {
    const AppSettings s = auth_manager->settings();
    return std::make_pair(s.translation_enabled, s.translation_target_lang);
  };
  tray.translation_selected = [this](const QString& lang) {
    _when_started([this, lang] { commands()._select_translation_from_tray(lang); });
  };
  // Before the commands exist the tray is told of no source and no recording, so its menu can
  // already be opened.
  tray.recording_state_provider = [this] {
    return _commands ? commands()._tray_recording_state() : std::pair<QString, bool>{QString(), false};
  };
  tray.recording_selected = [this](const QString& source) {
    _when_started([this, source] { commands()._toggle_recording_from_tray(source); });
  };
  tray.open_page = [this](const QString& page) { _when_started([this, page] { commands().show_setup(page); }); };
  tray.restart = [this] { _when_started([this] { commands().restart_app(); }); };
  tray.bubble_hidden_provider = [this] { return overlay->user_hidden(); };
  tray.bubble_toggle = [this](bool hidden) { overlay->set_user_hidden(hidden); };
  // The callbacks have to be complete here, as the tray icon is made from this set.
  tray_icon = services.ui->make_tray_icon(tray);
  // The start has already asked the portal to bind the hotkeys.
  _show_shortcut_state();
  tray_icon->show();
  // Qt 6.4 has no colour-scheme signal: the palette change stands in for it.
  qApp->installEventFilter(this);
  _boot(QStringLiteral("app.tray.ready visible=") +
        (tray_icon->is_visible() ? QStringLiteral("True") : QStringLiteral("False")));

  model_manager = services.model_manager();
  assistant_model_manager = services.assistant_model_manager(*auth_manager);
  // The translator is given the model manager by reference, so the manager comes first.
  local_translation_service = std::make_shared<QwenTextTranslator>(*assistant_model_manager, auth_manager.get());
  assistant_cloud_service = services.assistant_cloud_service(*auth_manager);
  openai_byok_service = services.openai_byok_service(*auth_manager);
  // Has to come before the next step, which copies the resolved layout into the engine's
  // configuration.
  _resolve_runtime_layout();
  _queue_start_step(&AppController::_start_engine);
}

// Fills the engine's configuration, builds the engine, applies the user's settings and connects
// its signals. The engine itself is not started here; _finish_start does that when its listeners
// are complete.
void AppController::_start_engine() {
  const ControllerRuntimeLayout layout = runtime_layout_copy();
  AudioEngineConfig config;
  config.base_dir = services.program_dir;
  config.runtime_layout.server_dir = loose_value::member_text(layout.fields, "server_dir");
  config.runtime_layout.server_exe = loose_value::member_text(layout.fields, "server_exe");
  config.runtime_layout.silero_vad_model_path = loose_value::member_text(layout.fields, "silero_vad_model_path");
  config.runtime_layout.transcription_model_path = loose_value::member_text(layout.fields, "transcription_model_path");
  config.runtime_layout.turbo_model_path = loose_value::member_text(layout.fields, "turbo_model_path");
  config.runtime_layout.server_compute = loose_value::member_text(layout.fields, "server_compute");
  config.runtime_layout.runtime_integrity_verifier = layout.runtime_integrity_verifier;
  config.runtime_layout.local_runtime_error = layout.local_runtime_error;
  // An aliasing pointer with an empty owner: it points at the service inside the settings manager
  // but does not keep it alive. The settings manager therefore has to outlive the engine.
  config.cloud_transcription_service = std::shared_ptr<CloudTranscriptionService>(
      std::shared_ptr<AuthManager>(), &auth_manager->cloud_transcription_service());
  config.openai_byok_service = openai_byok_service;
  config.local_translation_service = local_translation_service;
  const AppSettings settings = auth_manager->settings();
  config.history_enabled = settings.history_enabled;
  audio_engine = services.audio_engine(std::move(config));
  // The assistant's server goes to the graphics processor by the recognition
  // server's rule, and a failure of either there leaves the processor to both.
  assistant_model_manager->runtime().set_gpu_compute_rule(
      {[engine = audio_engine.get()] { return engine->gpu_device_for_start(); },
       [engine = audio_engine.get()](const Json& diagnostics) { engine->gpu_failed_at_a_start(diagnostics); }});
  // The recording and file controllers do not get the engine itself but these two adapters, made
  // here because both refer to it.
  _engine_recording = std::make_unique<AudioEngineRecording>(*audio_engine);
  _engine_files = std::make_unique<AudioEngineFileRecognizer>(*audio_engine);

  // From here to the translation settings, the engine takes over the stored choices while it is
  // still idle, so its first capture already uses the right source, devices and language.
  audio_engine->set_model_source(auth_manager->selected_model_source());
  audio_engine->configure_local_compute(settings.local_compute_mode, settings.local_cpu_threads, false);
  _use_processor_where_answered();
  audio_engine->device_id.set(settings.audio_device);
  audio_engine->device_name.set(settings.audio_device_name);
  audio_engine->system_audio_device_id.set(loose_value::text_form(settings.system_audio_device));
  audio_engine->system_audio_device_name.set(settings.system_audio_device_name);
  audio_engine->system_audio_include_microphone = settings.system_audio_include_microphone;
  audio_engine->vad_enabled = settings.vad_enabled;
  audio_engine->spoken_language.set(settings.spoken_language);
  audio_engine->set_translation_settings(settings.translation_enabled, settings.translation_target_lang, false);

  AudioEngine* engine = audio_engine.get();
  // This and the other handlers that call commands() rely on _wire creating the commands before
  // the engine is started.
  connect(engine, &AudioEngine::error_occurred, this, [this](const QString& m) { commands().on_error_occurred(m); });
  connect(engine, &AudioEngine::live_transcription_error, this,
          [this](qint64 id, const QString& code) { commands()._on_live_transcription_error(id, code); });
  // The wait on a restarted server is said while it lasts: the card or the
  // typed text that follows takes its place.
  connect(engine, &AudioEngine::recognition_server_restarting, this, [this](qint64 id) {
    // Only the dictation now awaited is worth a notice. With session 12 pending, a signal for
    // session 11 comes too late and is dropped, as is an id of zero or below.
    if (_quitting || !overlay || !recording_controller || id <= 0 || id != recording_controller->pending_session_id())
      return;
    trace_event(COMPONENT, "recognition_server_restart.told", Json{{"session_id", id}});
    overlay->show_passing_notice(_t(QStringLiteral("local_server_restarting")));
  });
  connect(engine, &AudioEngine::fatal_error_occurred, this,
          [this](std::exception_ptr error) { commands().on_fatal_error_occurred(error); });
  connect(engine, &AudioEngine::voice_engine_state_changed, this, &AppController::_on_voice_engine_state_changed);
  connect(engine, &AudioEngine::cloud_quota_updated, this, &AppController::_on_cloud_quota_updated);
  connect(engine, &AudioEngine::live_capture_unprocessed, this, &AppController::_on_live_capture_unprocessed);
  // Queued from the probe's thread; a window not made yet asks when it is.
  connect(engine, &AudioEngine::gpu_detection_finished, this, [this] {
    if (setup_window)
      if (SetupSettingsPage* page = setup_window->settings_page()) page->on_gpu_detection_finished();
  });
  // Kept across runs, for Models to show each model's speed here.
  connect(engine, &AudioEngine::recognition_measured, this,
          [this](const QString& model_id, const QString& gpu_name, double audio_seconds, double recognition_seconds) {
            // The new figures are merged into the table inside one settings update, so no other
            // change can come between reading the old table and storing the new one.
            auth_manager->update_settings([&](AppSettings& s) {
              s.local_model_speeds = model_speeds::with_measurement(s.local_model_speeds, model_id, gpu_name,
                                                                    audio_seconds, recognition_seconds);
            });
            // A failed save is only traced. The measurement stays in the settings in memory, and
            // the page is refreshed from it all the same.
            if (!auth_manager->save_settings()) trace_event(COMPONENT, "local_compute.speed_save_failed");
            if (setup_window)
              if (SetupSettingsPage* page = setup_window->settings_page()) page->on_recognition_measured();
          });

  // The check of a file not closed cleanly runs behind the start; only a
  // failure is worth a word. Damage found as the history opened is told at
  // once, through the queue.
  if (history_service)
    history_service->set_integrity_failure_listener(
        [this](const Json& report) { _put(QStringLiteral("history_damaged"), report); });

  // This timer and the storage maintenance timer fire once for each start. The update timer is
  // left repeating and serves all later checks.
  _live_transcription_watchdog_timer.setSingleShot(true);
  connect(&_live_transcription_watchdog_timer, &QTimer::timeout, this,
          [this] { commands()._run_live_transcription_watchdog(); });
  connect(&_update_check_timer, &QTimer::timeout, this, [this] { commands()._on_update_check_tick(); });
  _storage_maintenance_timer.setSingleShot(true);
  connect(&_storage_maintenance_timer, &QTimer::timeout, this, &AppController::_start_storage_maintenance_if_idle);
  _queue_start_step(&AppController::_construct_controllers);
}

// ---- controllers ----

void AppController::_construct_controllers() {
  // These four helpers are shared by the controllers built below, so both report history and usage
  // results by the same route.
  auto defer_fn = [this](int delay_ms, std::function<void()> callback) { defer(delay_ms, std::move(callback)); };
  auto translate = [this](const QString& key) { return _t(key); };
  auto history_done = [this](const Json& record, std::exception_ptr error) {
    _on_history_operation_completed(record, error);
  };
  auto usage_done = [this](const Json& record, std::exception_ptr error) { _on_usage_saving_completed(record, error); };

  AudioFileControllerDeps files;
  files.settings = [this] { return auth_manager->settings(); };
  files.is_cloud_transcription_quota_exhausted = [this] {
    return auth_manager->is_cloud_transcription_quota_exhausted();
  };
  files.audio_engine = _engine_files.get();
  files.history_service = history_service.get();
  files.task_queue = [this](const QString& kind, const Json& payload) { _put(kind, payload); };
  // This and the providers below return a pointer at the time of the call and not a stored one.
  // The window and the update controller appear later, and until then the answer is null.
  files.window_provider = [this]() -> SetupWindowPort* { return setup_window.get(); };
  files.audio_page_provider = [this]() -> AudioFilePagePort* {
    return setup_window ? setup_window->audio_file_page() : nullptr;
  };
  files.tray_icon_provider = [this]() -> TrayIconPort* { return tray_icon.get(); };
  files.update_controller_provider = [this]() -> UpdateControllerPort* {
    return update_controller ? &_ports->update : nullptr;
  };
  files.recording_controller_provider = [this]() -> RecordingControllerPort* {
    return recording_controller ? &_ports->recording : nullptr;
  };
  files.model_activation_running = [this] { return model_activation_running(); };
  // Relies on the commands, so the controller must not use it before _wire has run.
  files.show_setup = [this](const QString& page) { commands().show_setup(page); };
  files.force_window_foreground = [this] { commands()._force_setup_window_foreground(); };
  files.translate = translate;
  files.history_operation_completed = history_done;
  files.usage_saving_completed = usage_done;
  files.defer = defer_fn;
  files.job_repository = audio_file_job_repository.get();
  files.job_storage_disk_full = _job_storage_disk_full;
  // The recording controller gets the same lock, which keeps files and dictation from using the
  // local model against each other.
  files.local_model_lock = &_local_model_lock;
  files.local_model_error = [this] { return _local_model_error(); };
  files.offer_local_model_install = [this](const QStringList& components, const QString& reason, const Json& retry) {
    return _offer_local_model_install(components, reason, retry);
  };
  // Shutdown breaks a remote file request off through the engine.
  files.cancel_remote_request = [this] {
    if (audio_engine) audio_engine->cancel_file_transcription();
  };
  // Built before the recording controller, whose options below hold a plain pointer to it.
  audio_file_controller = std::make_unique<AudioFileController>(std::move(files));

  RecordingControllerOptions rec;
  rec.settings = [this] { return auth_manager->settings(); };
  rec.selected_model_source = [this] { return auth_manager->selected_model_source(); };
  rec.audio_engine = _engine_recording.get();
  rec.input_manager = input_manager.get();
  rec.overlay = overlay.get();
  rec.history_service = _history_writer.get();
  rec.update_controller_provider = [this]() -> UpdateLock* { return update_controller ? &_ports->update : nullptr; };
  rec.model_activation_running = [this] { return model_activation_running(); };
  rec.local_model_lock = &_local_model_lock;
  rec.local_model_error = [this](const std::optional<Json>& mode, bool translation) {
    return _local_model_error(mode, translation);
  };
  rec.sync_active_prompt_profile = [this] { commands().sync_active_prompt_profile(); };
  rec.translate = translate;
  // Dictation passes a context along with the record, which the shared helper above has no
  // parameter for.
  rec.history_operation_completed = [this](const Json& record, std::exception_ptr error, const Json& context) {
    _on_history_operation_completed(record, error, context);
  };
  rec.usage_saving_completed = usage_done;
  AudioFileController* file_controller = audio_file_controller.get();
  rec.open_recovered_audio = [file_controller](const QString& job_id) {
    file_controller->show_audio_file_setup(job_id);
  };
  rec.request_dictation_mode_processing = [this](std::int64_t id, const QString& text, const Json& mode) {
    return commands()._request_dictation_mode_processing(id, text, mode);
  };
  rec.defer = defer_fn;
  SoundCuePlayer* cues = sound_cue_player.get();
  rec.play_sound = [cues](const QString& cue) { return cues->play(cue); };
  rec.watchdog_defer = [this](int delay_ms, std::function<void()> callback) {
    commands()._schedule_live_transcription_watchdog(delay_ms, std::move(callback));
  };
  rec.watchdog_cancel = [this] { commands()._cancel_live_transcription_watchdog(); };
  recording_controller = std::make_unique<RecordingController>(std::move(rec));

  const QString env = _app_env();
  // The store's folder follows the environment name, so a store for another environment does not
  // mix with the usual one unless the service says otherwise.
  _meeting_store = std::make_unique<MeetingStore>(services.meetings_root ? services.meetings_root(env)
                                                                         : MeetingStore::default_root(env));
  // The meeting controller may be handed a null history, when the database could not be opened.
  // Its finished items are reported through the same handler as those of dictations and files.
  meeting_controller = std::make_unique<MeetingController>(
      *_meeting_store, services.meeting_services(*auth_manager, history_service.get()), translate,
      [this](const Json& item, std::exception_ptr error) { _on_history_operation_completed(item, error); });
  _queue_start_step(&AppController::_wire);
}

// ---- wiring pass, collaborators, start-up tail ----

void AppController::_wire() {
  RecordingController* rec = recording_controller.get();
  AudioFileController* files = audio_file_controller.get();
  AudioEngine* engine = audio_engine.get();
  MeetingController* meetings = meeting_controller.get();
  // From this line on commands() can be used. The connections made in earlier steps count on it,
  // and so do those below.
  _commands = services.commands(*this);

  rec->meeting_capture_handler = [meetings](const QString& wav_path) { return meetings->add_recording(wav_path); };
  connect(meetings, &MeetingController::ready, this, [this](const QString& id) { commands()._offer_open_meeting(id); });
  connect(engine, &AudioEngine::meeting_capture_finished, rec, &RecordingController::on_meeting_capture_finished);
  overlay->set_meeting_available([] { return true; });
  tray_icon->set_meeting_available([] { return true; });
  // The notice is copied because the signal passes it as constant. The title of the selected model
  // is added here, where the model manager is known, before the recording controller shows the
  // message.
  connect(engine, &AudioEngine::assistant_fallback, rec, [this, rec](qint64 session_id, const Json& notice) {
    Json named = notice;
    named["model"] = assistant_model_manager->selected_model_title();
    rec->on_assistant_fallback(session_id, named);
    _refresh_open_assistant_models();
  });
  connect(engine, &AudioEngine::text_recognized, rec, &RecordingController::on_text_recognized);
  connect(engine, &AudioEngine::speech_detected, rec, &RecordingController::on_speech_detected);
  connect(engine, &AudioEngine::capture_ready, rec, &RecordingController::on_capture_ready);
  _dictate_replies = std::make_unique<app_controller_mcp::DictateReplies>(*this);
  {
    app_controller_mcp::DictateReplies* replies = _dictate_replies.get();
    // Whoever asked for a dictation over the bridge is answered from here: the outcome, the start
    // of the capture and its errors all go to the same replies object, next to the usual
    // listeners.
    rec->dictation_finished = [replies](std::int64_t id, const DictationOutcome& outcome) {
      replies->dictation_finished(id, outcome);
    };
    connect(engine, &AudioEngine::capture_ready, replies, [replies](qint64 id) { replies->capture_ready(id); });
    connect(engine, &AudioEngine::error_occurred, replies,
            [this, replies](const QString& m) { replies->capture_failed(_t(app_controller::error_text_key(m))); });
    connect(engine, &AudioEngine::capture_finished, replies, [replies] { replies->capture_finished(); });
    // Set only now, because the later handler needs the replies object. The bridge itself has been
    // answering since the constructor.
    if (_instance_bridge)
      _instance_bridge->set_later_handler([replies](const Json& request, SingleInstanceBridge::Answer answer) {
        return replies->take(request, std::move(answer));
      });
  }
  connect(engine, &AudioEngine::capture_limit_reached, rec, &RecordingController::on_capture_limit_reached);
  connect(engine, &AudioEngine::capture_source_lost, rec, &RecordingController::on_capture_source_lost);
  connect(engine, &AudioEngine::capture_microphone_missing, rec, &RecordingController::on_capture_microphone_missing);
  connect(engine, &AudioEngine::live_transcription_duration, rec, &RecordingController::on_live_transcription_duration);
  connect(engine, &AudioEngine::recognition_still_working, rec,
          &RecordingController::on_live_transcription_still_working);
  connect(engine, &AudioEngine::inference_progress, this,
          [files](int percent) { files->on_whisper_inference_progress(percent); });
  // A capture whose recognition failed is handed to the file controller for keeping, so the audio
  // can be worked on as a file job.
  engine->failed_live_capture_handler = [files](FailedLiveCapture& capture, std::int64_t session_id) {
    return files->preserve_live_capture(capture, session_id);
  };
  engine->is_live_capture_delivery_abandoned = [rec](std::int64_t session_id) {
    return rec->is_live_capture_delivery_abandoned(session_id);
  };
  connect(engine, &AudioEngine::local_transcription_failed, this, &AppController::_on_local_transcription_failed);
  rec->local_transcription_preflight = [this] { return _local_transcription_preflight(); };
  rec->local_retry_finished = [this](std::int64_t id, const QString& text) { _on_local_retry_delivered(id, text); };
  rec->preserve_live_capture = [files](const QString& wav_path) {
    // A meeting's audio takes the same road as a failed dictation, with 0 in place of a session
    // id. The call fills in the job's id; if the audio was not kept, or no answer came, the caller
    // gets an empty string.
    FailedLiveCapture capture{wav_path, QStringLiteral("meeting"), {}};
    const auto kept = files->preserve_live_capture(capture, 0);
    return kept.value_or(false) ? capture.recovery_job_id : QString();
  };
  files->local_transcription_preflight = [this](const QString& job_id) {
    return _local_transcription_preflight(job_id);
  };
  connect(engine, &AudioEngine::live_history_payload_ready, rec, &RecordingController::on_live_history_payload_ready);
  connect(overlay.get(), &Overlay::result_closed, rec, &RecordingController::on_overlay_result_closed);
  overlay->configure([this] { return commands()._tray_recording_state(); },
                     [this] {
                       // One copy of the settings feeds all four fields, so a change made
                       // meanwhile cannot leave the view half old and half new.
                       const AppSettings s = auth_manager->settings();
                       return Overlay::SettingsView{s.translation_enabled, s.translation_target_lang, s.dictation_modes,
                                                    s.active_dictation_mode_id};
                     });
  // The bubble's requests are connected here and not when it was shown, because each of them ends
  // in the commands.
  connect(overlay.get(), &Overlay::recording_requested, this,
          [this](const QString& source) { commands()._toggle_recording_from_overlay(source); });
  connect(overlay.get(), &Overlay::translation_requested, this,
          [this](const QString& lang) { commands()._select_translation_from_tray(lang); });
  connect(overlay.get(), &Overlay::mode_requested, this,
          [this](const QString& id) { commands()._select_dictation_mode_from_tray(id); });
  connect(overlay.get(), &Overlay::restart_requested, this, [this] { commands().restart_app(); });
  connect(overlay.get(), &Overlay::quit_requested, this, [this] { commands().quit_app(0); });
  connect(overlay.get(), &Overlay::open_app_requested, this, [this] { commands().show_setup(); });

  connectivity_controller = std::make_unique<ConnectivityController>();
  _update_auth = std::make_unique<AuthManagerUpdateAuth>(*auth_manager);
  // Starts from the service's options, if there are any, and then sets the two callbacks below.
  // Whatever else the service chose, such as its request provider, stays.
  UpdateController::Options options = services.update_options ? services.update_options() : UpdateController::Options{};
  options.defer = [this](int delay_ms, UpdateController::Callback callback) { defer(delay_ms, std::move(callback)); };
  options.open_download_page = [] {
    QDesktopServices::openUrl(QUrl(product_site::WEBSITE_URL() + QStringLiteral("/download")));
  };
  // The update controller closes the circle: it sees the window through a provider, since there
  // may be none yet, and reaches the commands and the mandatory lock through callbacks.
  update_controller = std::make_unique<UpdateController>(
      *_update_auth, app_version::APP_VERSION(), *_background_tasks_results, *connectivity_controller,
      [this]() -> UpdateWindow* { return setup_window.get(); }, [this] { commands().show_setup(); },
      [this] { commands().quit_app(0); }, [this] { _lock_for_mandatory_update(); },
      [this] { _unlock_after_mandatory_update(); }, std::move(options));

  _init_network_reachability();
  // Comes after the preflight and the engine's handlers are set, so a job left over from an
  // earlier run finds everything it may call.
  files->resume_pending_jobs();
  commands().sync_active_prompt_profile();
  _boot(QStringLiteral("app.setup_window.ready"));
  _queue_start_step(&AppController::_finish_start);
}

void AppController::_finish_start() {
  AudioEngine* engine = audio_engine.get();
  // A new home's first settings wait for the bubble and the start's own
  // writes (the protected state's stale update record goes first), so that
  // each file is written once; killed before, the next start is a first one.
  _write_first_settings();
  onboarding_window.reset();
  const Json cached = auth_manager->get_cached_update_policy(app_version::APP_VERSION());
  update_controller->set_update_state(std::optional<Json>(cached));
  // The lock goes on before the early hotkey events are replayed. The replay tests whether the
  // hotkeys are still enabled and drops the events if they are not.
  if (cached.is_object() && cached.value("is_mandatory", false) == true)
    update_controller->apply_mandatory_update_lock(std::optional<Json>(cached));
  engine->start();
  _boot(QStringLiteral("app.audio_engine.started"));
  // Comes after the engine's start, so that a replayed press finds the engine started.
  _replay_early_hotkey_events();
  if (_model_check_wanted) _start_model_check();
  // The voice engine is warmed up only for a local model whose runtime was found in order. The
  // delay lets the windows settle first.
  if (_model_source_is_local() && !runtime_layout_copy().local_runtime_error)
    defer(VOICE_ENGINE_START_DELAY_MS, [this] { _start_voice_engine_after_ui(); });
  defer(FIRST_UPDATE_CHECK_DELAY_MS, [this] { update_controller->check_updates_async(); });
  _update_check_timer.start(UPDATE_CHECK_TICK_MS);
  _storage_maintenance_timer.start(STORAGE_MAINTENANCE_INITIAL_DELAY_MS);
  _watch_installation();
  _prune_history_async(auth_manager->settings().history_retention_days);
  // Set before the waiting requests run: one that asks whether the start is over gets yes and is
  // not put back in the queue.
  _startup_complete = true;
  // What waited for the start: held input first, then the requests.
  if (_start_input_hold) _start_input_hold->release();
  // The list is taken out before it is walked, so an action that adds another does not change the
  // vector under the loop.
  for (std::function<void()>& action : std::exchange(_after_start, {})) action();
  // Collects results that workers put in the queue during the start. It is deferred, so this step
  // ends first.
  defer(0, [this] { _drain_background_tasks(); });
  _tell_when_data_disk_full();
  _tell_set_aside_files();
  _tell_history_unavailable();
  _tell_unreadable_settings();
  _tell_data_reset();
  // The idle bubble went up without its result panel: made now, in a turn
  // of its own, rather than when the first text arrives. A welcome to come
  // makes it when it closes (a press before builds it as it speaks).
  const bool welcome = !_pending_external_shutdown && !auth_manager->settings().onboarding_pending.isEmpty() &&
                       !update_controller->required;
  if (!welcome)
    defer(0, [this] {
      if (overlay) overlay->prepare_panel();
    });
  // A quit asked for during the start wins over the welcome. It runs in a later turn, after this
  // function has returned and its notices have been handled.
  if (_pending_external_shutdown) {
    _pending_external_shutdown = false;
    defer(0, [this] { commands().quit_app(0); });
  } else if (!auth_manager->settings().onboarding_pending.isEmpty() && !update_controller->required) {
    // Built and shown in turns of their own: the event loop answers between.
    defer(0, [this] {
      commands()._prepare_onboarding();
      defer(0, [this] {
        // Tested again because the turns in between may have closed the window, or none may have
        // been made.
        if (onboarding_window) onboarding_window->prepare_native_window();
        defer(0, [this] { commands()._show_onboarding(); });
      });
    });
  }
  _boot(QStringLiteral("app.init.done"));
}

// Before the wiring is done the handler is only noted, as a pointer to a member function, because
// there may be no controller yet to call it on.
void AppController::_on_hotkey_event(bool (RecordingController::*handler)()) {
  if (!_hotkeys_wired) {
    _early_hotkey_events.push_back(handler);
    return;
  }
  (recording_controller.get()->*handler)();
}

void AppController::_replay_early_hotkey_events() {
  // Set before the replay, so an event arriving from now on goes straight to the controller.
  _hotkeys_wired = true;
  // Emptied before the test below, so events that are void are discarded and cannot be replayed
  // later.
  auto events = std::exchange(_early_hotkey_events, {});
  // A mandatory update found at start turned the hotkeys off: what came
  // before it is void too.
  if (!input_manager->hotkeys_enabled()) return;
  if (!events.empty()) trace_event(COMPONENT, "hotkeys.early_events_replayed", {{"count", events.size()}});
  // Replayed in the order they came: a key pressed and let go during the start gives a start
  // followed by a stop, and no recording is left running.
  for (const auto handler : events) (recording_controller.get()->*handler)();
}

// ---- shutdown of owned work ----

void AppController::_stop_owned_work() {
  // The quit may come here first and the destructor again later; the second call has nothing left
  // to do.
  if (_owned_work_stopped) return;
  _owned_work_stopped = true;
  // Set ahead of everything below, because the workers look at it to decide whether to go on.
  _quitting = true;
  {
    // Under the same lock the shutdown flag is set and the waiting model change is dropped, so no
    // activation can slip in between the two.
    std::lock_guard lock(_model_activation_lock);
    _model_activation_shutdown = true;
    _model_activation_pending_request.reset();
  }
  // With the timers stopped, no tick can start new work while the old work is being joined.
  _update_check_timer.stop();
  _storage_maintenance_timer.stop();
  _installation_timer.stop();
  _live_transcription_watchdog_timer.stop();
  _theme_retry.stop();
  // The application object may already be gone when the controller is destroyed, hence the test.
  if (qApp) qApp->removeEventFilter(this);
  // Each step on its own: a destructor must get through all of them.
  auto step = [](const char* event, const std::function<void()>& body) {
    // Whatever a step throws ends with that step. A failure in the downloads, for one, must not
    // keep the audio engine from being stopped.
    try {
      body();
    } catch (const std::exception& error) {
      diag_trace::trace_exception(COMPONENT, event, "shutdown_step_failed", &error);
    } catch (...) {
      trace_event(COMPONENT, event);
    }
  };
  step("shutdown.updates_failed", [&] {
    if (update_controller) update_controller->shutdown();
  });
  // Downloads first: the workers below may be inside one.
  step("shutdown.model_downloads_failed", [&] {
    if (model_manager) model_manager->cancel_downloads();
    if (assistant_model_manager) assistant_model_manager->close();
  });
  step("shutdown.audio_jobs_failed", [&] {
    // Comes before the engine is stopped, since file jobs run their recognition on it.
    if (audio_file_controller) audio_file_controller->prepare_shutdown();
  });
  step("shutdown.meetings_failed", [&] {
    // The wait for meetings has a bound. Passing it is traced, and the shutdown goes on with the
    // next step.
    if (meeting_controller && !meeting_controller->join(pv::meeting_controller::SHUTDOWN_JOIN_BOUND))
      trace_event(COMPONENT, "shutdown.meetings_join_timed_out");
  });
  step("shutdown.audio_failed", [&] {
    // Has to come before the workers are joined below, as one of them may be waiting for an answer
    // from the engine.
    if (audio_engine) audio_engine->stop_engine();
  });
  // The workers stop at their next step once _quitting is set and what they
  // wait on is cut. One still running past the bound uses this object, so
  // it is waited for all the same.
  if (!_threads.close(ThreadGroup::Clock::now() + WORKER_JOIN_BOUND)) {
    trace_event(COMPONENT, "shutdown.workers_join_timed_out", Json{{"running", _threads.running()}});
    _threads.join_all();
  }
  // Pending history writes report through the queue: drained here, and any
  // still waiting on a locked database ends inside the service's destructor,
  // which runs before the queue's.
  step("shutdown.history_failed", [&] {
    // A false result means the writes were not finished within the time allowed.
    if (history_service && !history_service->close(HISTORY_CLOSE_TIMEOUT_SECONDS))
      trace_event(COMPONENT, "shutdown.history_writes_drain_timed_out");
  });
  step("shutdown.input_failed", [&] {
    // Input goes last, when nothing is left that a key press could start.
    if (input_manager) input_manager->shutdown();
    focused_input::stop_focused_input();
  });
}

// ---- production services ----

std::unique_ptr<AuthManager> ControllerServices::production_auth_manager() {
  // The update check runs at rest and the Models page asks for the quota
  // on its first visit: their TLS and the signature check's libcrypto stay
  // out of this process.
  AuthManagerOptions options;
  // Both the requests and the signature check are handed to child processes through these options.
  options.requests = child_http::requests_provider();
  options.signature_check = signature_child::checker();
  // Pairs with _write_first_settings, which has the put-off settings written near the end of the
  // start.
  options.defer_first_writes = true;
  return std::make_unique<AuthManager>(QStringLiteral("config.json"), std::move(options));
}

// Fills the table with factories; the parts themselves are built when the controller calls them,
// in the order of its start. Hooks not set here, such as the boot trace and the console writer,
// are covered by the controller's own defaults.
ControllerServices ControllerServices::production(UiFactory& ui) {
  ControllerServices s;
  // Kept as a plain pointer, so the caller's factory has to outlive the controller that uses this
  // table.
  s.ui = &ui;
  // The program folder can be asked only once an application object exists. Without one it stays
  // empty, and the asset paths built from it become relative.
  s.program_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  s.instance_bridge = [](SingleInstanceBridge::Callback a, SingleInstanceBridge::Callback b,
                         SingleInstanceBridge::RequestHandler c) {
    return std::make_unique<SingleInstanceBridge>(std::move(a), std::move(b), std::move(c));
  };
  s.auth_manager = &ControllerServices::production_auth_manager;
  // The settings manager is passed twice because it fills both roles the reset asks for.
  s.apply_pending_data_reset = [](AuthManager& auth) { return data_reset::apply_pending_data_reset(auth, auth); };
  s.glossary_service = [](const QString& env) {
    GlossaryRepository::Options options;
    options.app_env = env;
    return std::make_shared<GlossaryService>(std::make_shared<GlossaryRepository>(options));
  };
  s.history_service = [](const QString& env) { return HistoryService::from_environment(env); };
  s.job_repository = [](const QString& env) { return std::make_unique<AudioFileJobRepository>(QString(), env); };
  s.input_manager = [] { return std::make_unique<InputManager>(); };
  // Downloads, of models and of the update installer, stream through the
  // request child as well: no transfer brings libcurl's TLS into this process.
  s.model_manager = [] {
    ModelManagerOptions options;
    options.requests_provider = child_http::requests_provider();
    return std::make_unique<ModelManager>(QString(), std::move(options));
  };
  s.assistant_model_manager = [](AuthManager& auth) {
    // The manager gets the account by pointer and no value for its second argument; the option set
    // here sends its downloads through the request child.
    AssistantModelManagerOptions options;
    options.requests_provider = child_http::requests_provider();
    return std::make_unique<AssistantModelManager>(&auth, nullptr, std::move(options));
  };
  s.update_options = [] {
    UpdateController::Options options;
    options.requests_provider = child_http::requests_provider();
    return options;
  };
  // Their requests run in a child too: libcurl's TLS, once loaded, would stay
  // mapped for the rest of the run.
  s.assistant_cloud_service = [](AuthManager& auth) {
    return std::make_shared<AssistantCloudService>(auth, runtime_settings::get_transcription_broker_settings(),
                                                   child_http::requests_provider());
  };
  s.openai_byok_service = [](AuthManager& auth) {
    // The service reads the settings through this function each time it needs them. The function
    // holds the settings manager by reference, so the manager has to outlive the service.
    return std::make_shared<OpenAIByokService>([&auth] { return auth.settings(); }, child_http::requests_provider());
  };
  s.runtime_access = [] { return std::make_unique<RuntimeAccessManager>(); };
  s.audio_engine = [](AudioEngineConfig config) { return std::make_unique<AudioEngine>(std::move(config)); };
  s.meeting_services = [](AuthManager& auth, HistoryService* history) {
    return MeetingController::for_account(auth, history);
  };
  s.handle_mcp_request = app_controller_mcp::handle_mcp_request;
  // Called from _wire, when the parts the commands work on have been built.
  s.commands = [](AppController& c) { return std::make_unique<AppControllerCommands>(c); };
  return s;
}

}  // namespace pv
