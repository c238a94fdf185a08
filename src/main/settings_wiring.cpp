#include "main/settings_wiring.h"

#include <stdexcept>

#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"
#include "main/app_controller_commands.h"
#include "ui/setup/setup_window_host.h"

namespace pv::settings_wiring {

namespace {

constexpr const char* COMPONENT = "setup_window";

// The desktop's command surface; null where tests script another one, and
// once the controller has let it go.
AppControllerCommands* desktop_commands(AppController& c) {
  return c._commands ? dynamic_cast<AppControllerCommands*>(c._commands.get()) : nullptr;
}

// For the blocking commands, which run on the window's workers: their
// failure is the worker's result.
AppControllerCommands& required_commands(AppController& c) {
  if (AppControllerCommands* commands = desktop_commands(c)) return *commands;
  throw std::runtime_error("controller commands unavailable");
}

// For the commands the tabs call on the UI thread, from a click or a
// toggle: nothing may leave the slot, so a failure is traced and the tab
// gets the answer of a refused command.
template <typename Result, typename Call>
Result on_ui_thread(const char* command, Result refused, AppController& c, Call call) {
  AppControllerCommands* commands = desktop_commands(c);
  if (!commands) return refused;
  try {
    return call(*commands);
  } catch (const std::exception& error) {
    diag_trace::trace_exception(COMPONENT, "settings_command.failed", "settings_command_failed", &error,
                                Json{{"command", command}});
    return refused;
  }
}

// The model tab's view of the controller's transcription models.
class ControllerModelApi final : public ModelApi {
 public:
  explicit ControllerModelApi(AppController* controller) : _controller(controller) {}
  Json get_transcription_model_statuses() override { return _controller->get_transcription_model_statuses(); }
  Json download_transcription_model(const QString& model_id, const ModelProgressCallback& progress) override {
    return required_commands(*_controller).download_transcription_model(model_id, progress);
  }
  Json delete_transcription_model(const QString& model_id, const ModelProgressCallback& progress) override {
    return required_commands(*_controller).delete_transcription_model(model_id, progress);
  }
  std::int64_t request_transcription_model_activation(const QString& model_id) override {
    AppControllerCommands* commands = desktop_commands(*_controller);
    return commands ? commands->request_transcription_model_activation(model_id) : 0;
  }

 private:
  AppController* _controller;
};

}  // namespace

void mirror_engine_field(AudioEngine& engine, const QString& field, const Json& value) {
  if (field == QLatin1String("spoken_language")) {
    if (value.is_string()) engine.spoken_language.set(QString::fromStdString(value.get<std::string>()));
  } else if (field == QLatin1String("system_audio_include_microphone")) {
    if (value.is_boolean()) engine.system_audio_include_microphone = value.get<bool>();
  } else if (field == QLatin1String("vad_enabled")) {
    if (value.is_boolean()) engine.vad_enabled = value.get<bool>();
  }
}

void wire_settings_tabs(AppController& controller, SetupWindowHost& host) {
  AppController* c = &controller;

  host.mirror_engine_field = [c](const QString& field, const Json& value) {
    if (c->audio_engine) mirror_engine_field(*c->audio_engine, field, value);
  };
  // The account's quota: the stored snapshot for the display, and the
  // blocking broker request the tab runs on a worker (it stores the answer).
  host.model_commands.cloud_quota_snapshot = [c] {
    return c->auth_manager ? c->auth_manager->cloud_transcription_quota_snapshot() : Json::object();
  };
  host.model_commands.fetch_cloud_quota = [c] {
    if (!c->auth_manager) throw std::runtime_error("account unavailable");
    return c->auth_manager->get_cloud_transcription_quota();
  };
  host.model_commands.cloud_service_available = [] { return runtime_settings::has_transcription_broker(); };
  host.settings_commands.update_service_available = [] { return runtime_settings::has_update_service(); };

  // Scripted command surfaces (tests) have none of the commands below.
  if (!desktop_commands(controller)) return;

  SettingsPageCommands& settings = host.settings_commands;
  settings.set_auto_update_enabled = [c](bool enabled) {
    on_ui_thread("set_auto_update_enabled", false, *c, [enabled](AppControllerCommands& cmds) {
      cmds.set_auto_update_enabled(enabled);
      return true;
    });
  };
  settings.model_cache_dir = [c] {
    return on_ui_thread("model_cache_dir", QString(), *c,
                        [](AppControllerCommands& cmds) { return cmds.model_cache_dir(); });
  };
  settings.clear_unused_model_cache = [c] { return required_commands(*c).clear_unused_model_cache(); };
  settings.request_data_reset = [c] {
    on_ui_thread("request_data_reset", false, *c, [](AppControllerCommands& cmds) {
      cmds.request_data_reset();
      return true;
    });
  };

  ModelTabCommands& model = host.model_commands;
  model.apply_model_source = host.apply_model_source;
  model.apply_local_compute_settings = host.apply_local_compute_settings;
  model.local_compute_capabilities = [c] {
    if (!c->audio_engine) return Json::object();
    try {
      return c->audio_engine->local_compute_capabilities();
    } catch (const std::exception& error) {
      diag_trace::trace_exception(COMPONENT, "settings_command.failed", "settings_command_failed", &error,
                                  Json{{"command", "local_compute_capabilities"}});
      return Json::object();
    }
  };
  model.verify_openai_key = [c](const QString& key) { required_commands(*c).verify_openai_key(key); };
  model.configure_openai_key = [c](const QString& key) {
    return on_ui_thread("configure_openai_key", false, *c,
                        [&key](AppControllerCommands& cmds) { return cmds.configure_openai_key(key); });
  };
  model.configure_openai_model = [c](const QString& role, const QString& model_id) {
    return on_ui_thread("configure_openai_model", false, *c,
                        [&](AppControllerCommands& cmds) { return cmds.configure_openai_model(role, model_id); });
  };
  model.get_qwen_model_statuses = [c] { return required_commands(*c).get_qwen_model_statuses(); };
  model.download_assistant_model = [c](const QString& model_id, const ModelProgressCallback& progress) {
    return required_commands(*c).download_assistant_model(model_id, progress);
  };
  model.delete_assistant_model = [c](const QString& model_id) {
    return required_commands(*c).delete_assistant_model(model_id);
  };
  model.activate_qwen_model = [c](const QString& model_id) {
    return required_commands(*c).activate_qwen_model(model_id);
  };
  model.report_connectivity_success = host.report_connectivity_success;
  model.report_connectivity_failure = host.report_connectivity_failure;

  auto model_api = std::make_shared<ControllerModelApi>(c);
  host.transcription_models = [model_api]() -> ModelApi* { return model_api.get(); };
}

}  // namespace pv::settings_wiring
