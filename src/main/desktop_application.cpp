#include "main/desktop_application.h"

#include <QGuiApplication>
#include <QPixmapCache>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <stdexcept>

#include "core/audio/audio_device_catalog.h"
#include "core/common/json.h"
#include "core/engine/audio_engine.h"
#include "core/input/hotkey_controller.h"
#include "core/settings/auth_manager.h"
#include "core/shell/host_app.h"
#include "core/updates/update_controller.h"
#include "main/app_controller.h"
#include "main/app_controller_commands.h"
#include "main/app_version.h"
#include "main/settings_load_behind.h"
#include "main/settings_wiring.h"
#include "main/single_instance_bridge.h"
#include "main/startup_diagnostics.h"
#include "platform/compositing.h"
#include "platform/graphical_session.h"
#include "platform/idle_resources.h"
#include "ui/foundations/theme.h"
#include "ui/kit/scroll_area_accessibility.h"

namespace pv {

DesktopApplication::DesktopApplication(int& argc, char** argv) : _argc(argc), _argv(argv), _ui(controller_readers()) {
  set_app_controller_factory([this]() -> std::unique_ptr<ApplicationController> {
    // Made before the services: they read the program folder from it, and
    // Qt takes its own options (-platform, -display) from the real arguments.
    const bool make_app = !QCoreApplication::instance();
    if (make_app) {
      // Qt would abort without a display: say why and end with a code of its own.
      QStringList arguments;
      for (int i = 0; i < _argc; ++i) arguments << QString::fromLocal8Bit(_argv[i]);
      if (const auto reason = graphical_session::unusable_reason(arguments)) {
        std::fprintf(stderr, "parlovance: %s\n", reason->toLocal8Bit().constData());
        throw ProcessExitRequest{graphical_session::NO_DISPLAY_EXIT_CODE};
      }
    }
    // Beside the application object's making, which waits on the display
    // server: a first start writes the file and syncs it meanwhile.
    const host_app::DesktopFileBehind desktop_file;
    // The settings too, where the bridge will keep this start: a second one
    // must not consume the installer's preferences. Held by the services,
    // so any way out of the controller's making joins it.
    std::shared_ptr<SettingsLoadBehind> settings_load;
    if (entry::_claimed_as_primary()) {
      entry::_boot_trace(QStringLiteral("main.settings_load_behind"));
      settings_load = std::make_shared<SettingsLoadBehind>(&ControllerServices::production_auth_manager);
    }
    if (make_app) {
      _app = std::make_unique<QApplication>(_argc, _argv);
      // The bubble's first show asks whether a compositing manager runs.
      if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
          if (x11->connection()) compositing::ask_ahead(x11->connection());
    }
    if (!_paced_windows) _paced_windows = PacedWindows::install();
    scroll_area_accessibility::install();
    // Behind the settings' load; joined before anything asks the portal (the
    // theme's colour scheme), and at the latest here at the scope's end.
    const host_app::PortalRegistrationBehind portal_registration(&desktop_file);
    idle_resources::limit_pooled_threads();
    ControllerServices services = ControllerServices::production(_ui);
    if (settings_load)
      services.auth_manager = [settings_load, make = std::move(services.auth_manager)] {
        std::unique_ptr<AuthManager> loaded = settings_load->take();
        return loaded ? std::move(loaded) : make();
      };
    auto controller = std::make_unique<AppController>(std::move(services));
    // Start-up reads settings, databases and every page's resources; what it
    // freed goes back once the first update check and the voice engine ran,
    // and so do the pages of code and fonts it read, its libraries' too.
    QTimer::singleShot(HEAP_RELEASE_DELAY_MS, qApp, [] {
      // The pixmaps Qt cached while the start drew its windows (icon files
      // read whole, style pieces) are drawn again when next needed.
      QPixmapCache::clear();
      theme::release_icon_caches();
      idle_resources::release_free_heap();
      idle_resources::release_unwritten_file_pages();
    });
    return controller;
  });
}

DesktopApplication::~DesktopApplication() {
  set_app_controller_factory({});
  _paced_windows.reset();
  _app.reset();
}

DesktopUiFactory::ControllerReaders DesktopApplication::controller_readers() {
  return {&DesktopApplication::onboarding_inputs, &DesktopApplication::setup_window_inputs};
}

namespace {

// The desktop's command surface; null where tests script another one.
AppControllerCommands* desktop_commands(AppController& c) {
  return c._commands ? dynamic_cast<AppControllerCommands*>(c._commands.get()) : nullptr;
}

}  // namespace

OnboardingInputs DesktopApplication::onboarding_inputs(AppController& controller) {
  OnboardingInputs inputs;
  inputs.settings = controller.auth_manager->settings();
  inputs.hotkeys = controller.hotkey_controller.get();
  inputs.translate = [&controller](const QString& key) { return controller._t(key); };
  if (AppControllerCommands* cmds = desktop_commands(controller)) inputs.model_step = cmds->setup_model_step();
  return inputs;
}

SetupWindowInputs DesktopApplication::setup_window_inputs(AppController& controller) {
  AppController* c = &controller;
  SetupWindowInputs inputs;
  inputs.settings = c->auth_manager.get();
  SetupWindowHost& host = inputs.host;
  host.has_controller = true;
  host.app_version = app_version::APP_VERSION();

  host.history_service = [c] { return c->history_service.get(); };
  host.glossary_service = [c] { return c->glossary_service; };
  // The window goes before the engine, so the adapter never outlives it.
  auto device_engine = std::make_shared<std::unique_ptr<SetupDeviceEngine>>();
  host.audio_engine = [c, device_engine]() -> SetupDeviceEngine* {
    if (!c->audio_engine) return nullptr;
    if (!*device_engine) *device_engine = make_setup_device_engine(*c->audio_engine);
    return device_engine->get();
  };
  host.hotkey_controller = [c] { return c->hotkey_controller.get(); };
  host.audio_file_controller = [c] { return c->audio_file_controller.get(); };
  host.meeting_controller = [c] { return c->meeting_controller.get(); };

  host.apply_ui_theme = [c](bool force) {
    if (c->_commands) c->commands().apply_ui_theme(force);
  };
  host.open_available_update = [c] {
    if (c->update_controller) c->update_controller->open_available_update();
  };
  host.sync_resolved_audio_input = [c](const AudioDeviceId& id, const QString& name) {
    if (AppControllerCommands* cmds = desktop_commands(*c))
      cmds->sync_resolved_audio_input(audio_device_catalog::audio_device_id_json(id), name);
  };

  host.apply_settings = [c](const Json& v) {
    AppControllerCommands* cmds = desktop_commands(*c);
    if (!cmds || !v.is_object()) return;
    cmds->apply_settings(json::member(v, "dev_id"), json::string_or(v, "dev_name"),
                         json::member(v, "system_audio_dev_id"), json::string_or(v, "system_audio_dev_name"),
                         v.value("translation_enabled", false), json::string_or(v, "translation_target_lang"),
                         v.value("recording_sound_enabled", false), json::member(v, "press_to_talk_hotkey"),
                         json::member(v, "system_audio_hotkey"));
  };
  host.apply_local_compute_settings = [c](const QString& mode, int cpu_threads) {
    AppControllerCommands* cmds = desktop_commands(*c);
    return cmds && cmds->apply_local_compute_settings(mode, Json(cpu_threads));
  };
  host.apply_model_source = [c](const QString& source) {
    AppControllerCommands* cmds = desktop_commands(*c);
    return cmds && cmds->apply_model_source(source);
  };
  host.report_connectivity_success = [c](const QString& source) { c->report_connectivity_success(source); };
  host.report_connectivity_failure = [c](const QString& reason, const QString& error, const QString& source) {
    const std::runtime_error failure(error.toStdString());
    c->report_connectivity_failure(reason, error.isEmpty() ? nullptr : &failure, source);
  };
  host.apply_dictation_modes = [c](const Json& modes, const QString& active_mode_id) {
    AppControllerCommands* cmds = desktop_commands(*c);
    return cmds && cmds->apply_dictation_modes(modes, active_mode_id);
  };
  host.start_meeting_from_ui = [c] {
    AppControllerCommands* cmds = desktop_commands(*c);
    return Json(cmds && cmds->start_meeting_from_ui());
  };
  host.apply_history_settings = [c](bool enabled, int retention_days) {
    if (AppControllerCommands* cmds = desktop_commands(*c)) cmds->apply_history_settings(enabled, Json(retention_days));
  };
  host.apply_history_playback_rate = [c](double rate) {
    if (AppControllerCommands* cmds = desktop_commands(*c)) cmds->apply_history_playback_rate(Json(rate));
  };
  host.sync_active_prompt_profile = [c] {
    if (c->_commands) c->commands().sync_active_prompt_profile();
  };
  settings_wiring::wire_settings_tabs(*c, host);
  return inputs;
}

}  // namespace pv
