#pragma once
// Every service the application controller builds, as one record of factory
// functions. production() gives the real ones; tests give the real ones on a
// temporary folder with doubles for the windows and the outside peers.
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/engine/audio_engine.h"
#include "core/meeting/meeting_controller.h"
#include "core/shell/data_reset.h"
#include "core/updates/update_controller.h"
#include "main/single_instance_bridge.h"

namespace pv {

class AppController;
class AssistantCloudService;
class AssistantModelManager;
class AudioFileJobRepository;
class AuthManager;
class CommandSurface;
class GlossaryService;
class HistoryService;
class InputManager;
class ModelManager;
class OpenAIByokService;
class RuntimeAccessManager;
class UiFactory;

struct ControllerServices {
  UiFactory* ui = nullptr;
  // The program folder: "assets" and the installed runtime lie beside it.
  QString program_dir;
  // Command-line arguments for the application object when none exists yet.
  QStringList arguments;
  // The result pump's budget clock; null: the system clock.
  const Clock* clock = nullptr;
  // Start-up stages; empty: the process entry's boot trace.
  std::function<void(const QString& stage)> boot_trace;
  // One console line; empty: standard output, flushed (dropped without one).
  std::function<void(const QString& line)> write_console_line;
  // Whether the desktop has a notification area; empty: Qt's answer.
  std::function<bool()> system_tray_available;
  // How long a dictate reply waits for the dictation's outcome; 0: two minutes.
  int dictate_outcome_wait_ms = 0;
  // A step of the start behind the bubble failed; empty: it is reported as
  // a failed construction is, and the run ends with 1.
  std::function<void(std::exception_ptr error)> start_failed;

  std::function<std::unique_ptr<SingleInstanceBridge>(SingleInstanceBridge::Callback on_activate,
                                                      SingleInstanceBridge::Callback on_shutdown,
                                                      SingleInstanceBridge::RequestHandler on_request)>
      instance_bridge;
  std::function<std::unique_ptr<AuthManager>()> auth_manager;
  std::function<data_reset::Outcome(AuthManager&)> apply_pending_data_reset;
  // Throws when the glossaries file cannot be used.
  std::function<std::shared_ptr<GlossaryService>(const QString& app_env)> glossary_service;
  // Throw when the database cannot be opened.
  std::function<std::unique_ptr<HistoryService>(const QString& app_env)> history_service;
  std::function<std::unique_ptr<AudioFileJobRepository>(const QString& app_env)> job_repository;
  std::function<std::unique_ptr<InputManager>()> input_manager;
  std::function<std::unique_ptr<ModelManager>()> model_manager;
  std::function<std::unique_ptr<AssistantModelManager>(AuthManager&)> assistant_model_manager;
  std::function<std::shared_ptr<AssistantCloudService>(AuthManager&)> assistant_cloud_service;
  std::function<std::shared_ptr<OpenAIByokService>(AuthManager&)> openai_byok_service;
  std::function<std::unique_ptr<RuntimeAccessManager>()> runtime_access;
  std::function<std::unique_ptr<AudioEngine>(AudioEngineConfig config)> audio_engine;
  std::function<MeetingController::Services(AuthManager&, HistoryService*)> meeting_services;
  // The meetings folder of an environment; empty: MeetingStore's default.
  std::function<QString(const QString& app_env)> meetings_root;
  std::function<UpdateController::Options()> update_options;
  // The command surface over the built controller.
  std::function<std::unique_ptr<CommandSurface>(AppController&)> commands;
  // Answers requests of the single-instance channel (the MCP relay) once
  // start-up has completed; empty: no relay in this build.
  std::function<Json(AppController&, const Json& request)> handle_mcp_request;

  // The real services over the given windows.
  static ControllerServices production(UiFactory& ui);
  // The real settings store, as production() makes it. Needs no
  // application object.
  static std::unique_ptr<AuthManager> production_auth_manager();
};

}  // namespace pv
