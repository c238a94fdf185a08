#pragma once
// AppController: the composition root of the desktop application. Its
// constructor shows the bubble; the rest of the start (every service,
// controller and window in a fixed order, their wiring and the start-up
// tail) runs from the event loop in short steps behind it, so the bubble
// answers at once; startup_complete() tells when it is done. Afterwards it
// owns the background
// task queue and the result pump through which workers reach the UI thread,
// the storage maintenance, and the recovery from an unusable local set-up
// (a choice in the overlay, a CPU trial, a model install, a runtime repair)
// with the retry of the interrupted dictation or file job.
//
// The class is split over one source file per concern:
//   app_controller.cpp               construction, wiring, start-up tail
//   app_controller_start.cpp         the steps of the start, the stores'
//                                    opening on ParlovanceStartStores
//   app_controller_runtime.cpp       runtime layout, recovery, engine start
//   app_controller_pump.cpp          the result pump and its handlers
//   app_controller_maintenance.cpp   storage maintenance, service callbacks,
//                                    connectivity, the mandatory-update lock
//   app_controller_local_choice.cpp  preflight, failure, choice, CPU trial,
//                                    live retry
//   app_controller_models.cpp        model requirements, install, guard
//   app_controller_installation.cpp  the program's answer to an upgrade or
//                                    removal under it
//
// Threads: everything runs on the UI thread except the workers of _threads
// (ParlovanceStartStores, which hands the databases over through a queued
// call, ParlovanceStorageMaintenance, ParlovanceCpuTrial,
// ParlovanceRequiredModelInstall, ParlovanceModelCheck, and
// ParlovanceRuntimeCheck, whose result the start takes), which report only
// through the queue.
// Locks: _local_model_lock (re-entrant, shared with the audio-file and
// recording controllers) before _model_activation_lock; _runtime_layout_lock
// guards runtime_layout (readers copy). Flags that workers read are atomics.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/common/posix_file.h"
#include "core/common/thread_group.h"
#include "main/background_task_notifier.h"
#include "main/background_task_queue.h"
#include "main/command_surface.h"
#include "main/controller_services.h"
#include "main/entry.h"

class QApplication;

namespace pv::app_controller_mcp {
class DictateReplies;
}

namespace pv {

class AssistantCloudService;
class StartInputHold;
class NetworkReachability;
class AssistantModelManager;
class AudioEngineFileRecognizer;
class AudioEngineRecording;
class AudioFileController;
class AudioFileJobRepository;
class AuthManager;
class AuthManagerUpdateAuth;
class AuthModelSettings;
class ConnectivityController;
class GlossaryService;
class HistoryService;
class HistoryServiceWriter;
class HotkeyController;
class InputManager;
class MeetingController;
class MeetingStore;
class ModelManager;
class OnboardingWindow;
class OpenAIByokService;
class Overlay;
class QwenTextTranslator;
class RecordingController;
class RuntimeAccessManager;
class SetupWindow;
class SoundCuePlayer;
class TrayIcon;
class InstallationWatch;
struct TranscriptionModelSpec;

namespace app_controller {

inline constexpr double BACKGROUND_TASK_DRAIN_BUDGET_SECONDS = 0.008;
inline constexpr int UPDATE_CHECK_TICK_MS = 300000;
inline constexpr int STORAGE_MAINTENANCE_INITIAL_DELAY_MS = 30000;
inline constexpr int STORAGE_MAINTENANCE_RETRY_DELAY_MS = 60000;
inline constexpr int STORAGE_MAINTENANCE_PERIOD_MS = 86400000;
// A change of the installation is told, and a removed program quits, only
// while nothing is under way: looked at again this often until then.
inline constexpr int INSTALLATION_IDLE_RETRY_MS = 2000;
// How long the notice of a removal stays before the program quits.
inline constexpr int INSTALLATION_REMOVED_NOTICE_MS = 8000;
inline constexpr int VOICE_ENGINE_START_DELAY_MS = 250;
inline constexpr int FIRST_UPDATE_CHECK_DELAY_MS = 2000;
inline constexpr int LOCAL_CHOICE_REPOLL_MS = 100;
inline constexpr int LOCAL_SLOW_CONFIGURATIONS_LIMIT = 12;
inline constexpr const char* LOCAL_RUNTIME_REPAIR = "runtime";
inline constexpr const char* REQUIRED_TRANSCRIPTION_MODEL_ID = "small-q8";
inline constexpr const char* RUNTIME_LINE_PREFIX = "[Parlovance runtime] ";
inline constexpr int TRACE_ERROR_CHARS = 240;
inline constexpr double HISTORY_CLOSE_TIMEOUT_SECONDS = 3.0;
// How long quit waits for the controller's own workers once the services
// that they wait on are closed.
inline constexpr std::chrono::milliseconds WORKER_JOIN_BOUND{1500};

// The start-up runtime summary record as its console line carries it:
// sorted keys, ", " and ": ", non-ASCII escaped.
QString runtime_summary_line(const Json& summary);
// Appends a too-slow signature: kept in place when listed, the last
// LOCAL_SLOW_CONFIGURATIONS_LIMIT entries remain.
QStringList remember_slow_configuration(QStringList list, const QString& signature);
// The faster, smaller catalogue model to suggest instead of current: the
// largest row smaller and faster than it, the first of equal sizes; null
// when none qualifies.
const TranscriptionModelSpec* suggested_smaller_model(const TranscriptionModelSpec& current);
// Thousandths of an install's download, capped below the whole: the
// bubble is told again only when they grow.
int install_progress_permille(std::int64_t completed_bytes, std::int64_t downloaded_bytes, std::int64_t total_bytes);

}  // namespace app_controller

// The runtime and model layout: the merged records of the two resolutions,
// the verifier run before each server launch, and the local runtime error.
struct ControllerRuntimeLayout {
  Json fields = Json::object();
  std::function<void()> runtime_integrity_verifier;
  std::exception_ptr local_runtime_error;
};

class AppController : public QObject, public ApplicationController {
  Q_OBJECT

 public:
  // Builds everything and runs the start-up tail. Throws ProcessExitRequest
  // {0} in a second instance, and the failure of any unguarded step.
  explicit AppController(ControllerServices services);
  // Stops the owned work (timers, workers, controllers, engine) and joins.
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // ---- ApplicationController ----
  QCoreApplication& app() override;
  SingleInstanceBridge& instance_bridge() override { return *_instance_bridge; }
  bool restart_requested() const override { return _restart_requested; }
  QString text(const QString& key) const override { return _t(key); }
  void keep_recording_at_exit() override;

  // ---- services ----
  // Created in this order, except the result queue and its notifier, which
  // are declared first so that they are destroyed last. Destruction: the
  // destructor first stops the owned work (timers, the controller's workers,
  // meetings, file jobs, engine, model downloads, history writes, each within
  // its bound) and the setup window; the members then go in reverse order, so
  // each controller before the services it calls, and every service that
  // may still report (the history writer finishing a write on a locked
  // database) before the queue it reports into.
  ControllerServices services;
  std::unique_ptr<_BackgroundTaskNotifier> _background_tasks_notifier;
  std::unique_ptr<_BackgroundTaskQueue> _background_tasks_results;
  std::unique_ptr<SingleInstanceBridge> _instance_bridge;
  std::unique_ptr<SoundCuePlayer> sound_cue_player;
  std::unique_ptr<AuthManager> auth_manager;
  std::unique_ptr<AuthModelSettings> _model_settings;
  std::shared_ptr<GlossaryService> glossary_service;
  std::unique_ptr<HistoryService> history_service;
  std::unique_ptr<HistoryServiceWriter> _history_writer;
  std::unique_ptr<AudioFileJobRepository> audio_file_job_repository;
  bool _job_storage_disk_full = false;  // the job store could not open for a full disk
  std::unique_ptr<InputManager> input_manager;
  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<HotkeyController> hotkey_controller;
  std::unique_ptr<TrayIcon> tray_icon;
  std::unique_ptr<ModelManager> model_manager;
  std::unique_ptr<AssistantModelManager> assistant_model_manager;
  std::shared_ptr<QwenTextTranslator> local_translation_service;
  std::shared_ptr<AssistantCloudService> assistant_cloud_service;
  std::shared_ptr<OpenAIByokService> openai_byok_service;
  std::unique_ptr<RuntimeAccessManager> runtime_access;
  std::unique_ptr<AudioEngine> audio_engine;
  std::unique_ptr<AudioEngineRecording> _engine_recording;
  std::unique_ptr<AudioEngineFileRecognizer> _engine_files;
  std::unique_ptr<AudioFileController> audio_file_controller;
  std::unique_ptr<RecordingController> recording_controller;
  std::unique_ptr<app_controller_mcp::DictateReplies> _dictate_replies;
  std::unique_ptr<MeetingStore> _meeting_store;
  std::unique_ptr<MeetingController> meeting_controller;
  std::unique_ptr<ConnectivityController> connectivity_controller;
  std::unique_ptr<AuthManagerUpdateAuth> _update_auth;
  std::unique_ptr<UpdateController> update_controller;
  // Null until first wanted: read through ensure_setup_window() where the
  // window must exist; a page that is not built yet needs no refresh.
  std::unique_ptr<SetupWindow> setup_window;
  std::unique_ptr<OnboardingWindow> onboarding_window;
  std::unique_ptr<CommandSurface> _commands;
  std::unique_ptr<NetworkReachability> _network_information;
  std::unique_ptr<InstallationWatch> _installation_watch;

  // The settings window, built at first use with the update state it missed;
  // null where this build has none.
  SetupWindow* ensure_setup_window();
  // Runs now once the start is done, else when it is, in order.
  void _when_started(std::function<void()> action);

  // ---- runtime layout (under _runtime_layout_lock; readers copy) ----
  ControllerRuntimeLayout runtime_layout_copy() const;
  void update_runtime_layout(const std::function<void(ControllerRuntimeLayout&)>& change);

  // ---- state ----
  std::atomic<bool> _quitting{false};
  static constexpr double DISK_FULL_NOTICE_INTERVAL_SECONDS = 60.0;
  static constexpr int DISK_FULL_NOTICE_MS = 10000;
  std::map<QString, std::optional<double>> _disk_full_told;  // monotonic seconds, UI thread
  static constexpr int HOTKEY_TAKEN_NOTICE_MS = 10000;
  static constexpr int OWN_FILES_SET_ASIDE_NOTICE_MS = 15000;
  static constexpr int DATA_RESET_NOTICE_MS = 15000;
  // What this start found at the reset marker's name; told once it is up.
  data_reset::Outcome _data_reset;  // UI thread
  QStringList _hotkeys_told_taken;  // UI thread
  bool _shortcuts_told_lost = false;  // UI thread
  bool _restart_requested = false;
  bool _fatal_error_reported = false;
  bool _startup_complete = false;
  bool startup_complete() const { return _startup_complete; }
  // The thread that opened the databases at start: not the UI thread.
  Qt::HANDLE _stores_opened_on = nullptr;
  // Hotkey events from before the recording controller was wired, in order;
  // UI thread.
  std::vector<bool (RecordingController::*)()> _early_hotkey_events;
  bool _hotkeys_wired = false;
  // The last repair offer came from a missing assistant runtime.
  bool _repair_assistant_runtime = false;
  bool _pending_external_shutdown = false;
  bool _setup_window_positioned_once = false;
  bool _theme_retry_force = false;
  std::mutex _model_activation_lock;  // the four activation fields below
  std::recursive_mutex _local_model_lock;
  std::atomic<bool> _local_model_operation_running{false};
  // The bytes of the bubble's install, for its line's end (UI thread).
  std::int64_t _required_install_bytes = 0;
  std::int64_t _model_activation_request_seq = 0;
  std::int64_t _model_activation_latest_request_id = 0;
  std::optional<Json> _model_activation_pending_request;
  bool _model_activation_shutdown = false;
  std::atomic<bool> _model_activation_running{false};
  Json _pending_local_choice = Json::object();
  bool _local_choice_visible = false;
  QString _local_retry_job_id;
  std::atomic<bool> _local_cpu_trial_running{false};
  std::map<std::int64_t, QString> _local_live_retry_jobs;
  std::function<void()> _live_transcription_watchdog_callback;
  bool _storage_maintenance_running = false;
  // A model check runs on its worker; one is wanted once the start is done;
  // the voice engine waits for it. UI thread.
  bool _model_check_running = false;
  bool _model_check_wanted = false;
  // The start's summary line while the model check it waits for runs.
  std::optional<Json> _runtime_summary_pending;
  bool _voice_engine_waits_for_model_check = false;
  // The runtime layout's fields from the ParlovanceRuntimeCheck worker,
  // taken once by the start.
  std::future<Json> _runtime_prefetch;
  QTimer _theme_retry;
  QTimer _live_transcription_watchdog_timer;
  QTimer _update_check_timer;
  QTimer _storage_maintenance_timer;
  QTimer _installation_timer;
  // The change of the installation last told (InstallationWatch::Change).
  int _installation_told = 0;

  // ---- commands of the surface, and small helpers ----
  CommandSurface& commands() { return *_commands; }
  QString _t(const QString& key) const;
  QString _ui_lang() const;
  void defer(int delay_ms, std::function<void()> callback);
  // True while a model activation or a local model operation runs.
  bool model_activation_running() const;

  // ---- result pump ----
  void _drain_background_tasks();
  void _handle_background_task(const BackgroundTask& task);
  void _on_storage_maintenance_result(const Json& payload);
  void _on_audio_file_result(const Json& payload);
  void _on_history_updated(const Json& payload);
  void _on_usage_saving_updated(const Json& payload);
  // Tells the user that a write failed for want of space, in the words of
  // text_key; UI thread.
  void _tell_disk_full(const QString& text_key);
  // At start: says so when a data folder's disk has no room left.
  void _tell_when_data_disk_full();
  // Names each hotkey that another program has come to hold since the last
  // time, with its keys as Settings shows them; UI thread.
  void _tell_taken_hotkeys();
  // Says on the bubble that a shortcut's press went to the program holding
  // the whole keyboard (an open menu) and started nothing; UI thread.
  void _tell_press_taken(const QString& hotkey);
  // Names what was found planted at one of our file names and moved aside
  // since the last time, and where it now lies; UI thread, after the start.
  void _tell_set_aside_files();
  // Says once, at the end of the start, that the history could not be
  // opened and why: the dictations of the run are not kept.
  void _tell_history_unavailable();
  QString _history_unavailable_reason;
  // Says, at the end of the start, what this start set aside because it
  // could not read it (the protected state, the settings, the glossaries),
  // what that lost, and the folder where the old files are kept.
  void _tell_unreadable_settings();
  std::vector<posix_file::SetAside> _glossary_set_aside;
  bool _glossary_started_empty = false;
  // Keeps the moves not told yet for the next start's notice.
  void _keep_untold_set_aside_files();
  static QString _untold_set_aside_path();
  // Says that this start erased the data as asked, or that it refused a
  // reset request this installation did not make, and where that went.
  void _tell_data_reset();
  // The desktop's shortcut portal went away with our shortcuts: told once
  // until it has bound them again.
  void _tell_lost_shortcuts();
  // While the desktop's shortcut portal binds our shortcuts, the tray and
  // the bubble say they are getting ready (the desktop sends no key until
  // then), and once granted that they are ready.
  void _show_shortcut_state();
  void _on_hotkey_event(bool (RecordingController::*handler)());
  void _replay_early_hotkey_events();
  // A notice in the tray's bubble, or in the overlay without a tray.
  void _tell(const QString& text, int shown_ms);
  // An assistant that failed shows on an open Models page at once; UI thread.
  void _refresh_open_assistant_models();
  void _on_audio_file_jobs(const Json& payload);
  void _on_audio_file_progress(const Json& payload);

  // ---- icons ----
  QIcon _app_icon() const;
  void _refresh_taskbar_icons();

  // ---- runtime ----
  // Starts resolving the runtime package (its check or extraction hashes
  // its files) on a worker, before the bubble; _resolve_runtime_layout takes
  // the result.
  void _prefetch_runtime_layout();
  void _resolve_runtime_layout();
  bool _recover_local_runtime_after_startup();
  std::optional<bool> _start_voice_engine_after_ui();
  // Hashes the model files the ready state does not vouch for on a worker
  // and then takes the model it finds; once at a time. UI thread.
  void _start_model_check();
  void _on_model_check_result(const Json& payload);
  // The start's summary line, once the model check it waited for is over,
  // with what the check found.
  void _tell_runtime_summary(const Json& checked_fields);

  // ---- storage maintenance ----
  // No dictation, file job, model download or install, update install or
  // model activation is under way: quitting now loses nothing.
  bool _no_work_in_flight();
  bool _storage_maintenance_is_idle();
  // The installation watch's step: tells a replaced or removed program at
  // an idle moment, offers a restart after a replacement and quits at an
  // idle moment after a removal.
  void _watch_installation();
  void _installation_step();
  void _start_storage_maintenance_if_idle();
  void _run_storage_maintenance();
  // Prunes the history to the retention on its writer; the result reaches
  // the pump as "history_updated". Nothing without a history.
  void _prune_history_async(int retention_days);

  // ---- service callbacks and connectivity ----
  void _on_history_operation_completed(const Json& record, std::exception_ptr error, const Json& context = Json());
  void _on_usage_saving_completed(const Json& record, std::exception_ptr error);
  void _on_cloud_quota_updated(const Json& payload);
  void _on_live_capture_unprocessed(qint64 session_id, const QString& mode, const QString& code, const QString& job_id);
  void report_connectivity_success(const QString& source = {});
  void report_connectivity_failure(const QString& reason = {}, const std::exception* error = nullptr,
                                   const QString& source = {});
  void _init_network_reachability();
  void _on_network_reachability_changed(const QString& reachability_name);

  // ---- mandatory-update lock ----
  void _lock_for_mandatory_update();
  void _unlock_after_mandatory_update();

  // ---- local preflight, failure, choice, CPU trial ----
  void _on_voice_engine_state_changed(const QString& state);
  bool _local_choice_busy();
  bool _local_transcription_preflight(const QString& job_id = {});
  // A press the preflight held back is answered: the choice's card is up,
  // or a card says why.
  void _answer_held_back_press(const Json& choice);
  void _on_local_transcription_failed(qint64 session_id, const Json& payload);
  void _offer_local_transcription_choice(const Json& payload);
  // now: also while the engine is busy (a press waits for it).
  void _present_local_transcription_choice(bool now = false);
  void _answer_local_transcription_choice(bool accepted);
  void _run_local_cpu_trial(const Json& data);
  void _finish_local_cpu_trial(const Json& payload);
  void _retry_after_local_recovery(const Json& data);
  void _stop_local_cpu_loading();
  void _resume_local_paused_jobs();
  // The answer kept for this server and graphics processor: "cpu",
  // "refused" or "" when the question was never answered here.
  QString _processor_answer() const;
  void _remember_processor_answer(bool accepted);
  // Runs on the processor without a question where the server cannot use a
  // graphics processor or the user already chose the processor here.
  void _use_processor_where_answered();

  // ---- live capture retry ----
  void _resume_local_live_capture(const Json& data);
  void _on_local_retry_delivered(std::int64_t session_id, const QString& text);

  // ---- requirements, install, guard ----
  Json get_transcription_model_statuses();
  std::pair<QString, QStringList> _local_model_error(const std::optional<Json>& mode = std::nullopt,
                                                     bool translation = false);
  // Which folder was read and which model files this build accepts.
  QString _no_usable_model_text();
  bool _offer_local_model_install(const QStringList& components, const QString& reason, const Json& retry);
  void _open_runtime_repair();
  // What a build from source lacks, and where the README says to get it.
  QString _source_build_repair_text();
  void _install_required_models(const QStringList& model_ids, const QStringList& names, const Json& retry);
  void _run_required_model_install(const QStringList& model_ids, const QStringList& names, const Json& retry);
  // kept_bytes of total_bytes: what a failed download kept for the next try.
  // failed_id and failure: the file whose download failed and why, in
  // model_manager::download_failure's words.
  void _finish_required_model_install(const QStringList& names, const QString& failure_key, const Json& retry,
                                      std::int64_t kept_bytes = 0, std::int64_t total_bytes = 0,
                                      const QString& failed_id = QString(), const QString& failure = QString());
  void _begin_local_model_operation();
  void _end_local_model_operation();

  // The palette change stands in for Qt 6.5's colour-scheme signal.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Stops timers and owned work; safe to call again (quit and destruction).
  void _stop_owned_work();

  // The workers of the controller; tests join them.
  ThreadGroup _threads;

 private:
  // The start: the constructor shows the bubble and sets the stores
  // opening; each step after it runs from the event loop and queues the next.
  using StartStep = void (AppController::*)();
  void _show_bubble();
  // A new home's first settings (its onboarding to come) and whatever else
  // the store's construction left unwritten.
  void _write_first_settings();
  // Fonts and the interface texts, read on a worker once the bubble is up.
  void _read_ahead_behind_bubble();
  void _open_stores_behind_bubble();
  void _run_start_step(StartStep step);
  void _queue_start_step(StartStep step);
  void _fail_start(std::exception_ptr error);
  void _start_with_stores();
  void _start_hotkeys();
  void _start_tray_and_runtime();
  void _start_engine();
  void _construct_controllers();
  void _wire();
  void _finish_start();
  void _boot(const QString& stage);
  void _console_line(const QString& line);
  QString _app_env() const;
  bool _model_source_is_local() const;
  QString _engine_signature(const QString& mode = {}) const;
  void _put(const QString& kind, Json payload = nullptr);
  void _trace_local_retry_failure(const char* event, const std::exception* error);

  std::unique_ptr<QApplication> _own_app;
  // What the stores' worker hands over, under its lock; owner is cleared
  // when the controller goes, so a late worker posts to nobody.
  struct StartStores {
    std::mutex lock;
    AppController* owner = nullptr;
    bool opened = false;
    Qt::HANDLE opened_on = nullptr;
    std::shared_ptr<GlossaryService> glossary;
    std::unique_ptr<HistoryService> history;
    std::unique_ptr<AudioFileJobRepository> jobs;
    std::exception_ptr glossary_error, history_error, jobs_error;
  };
  std::shared_ptr<StartStores> _start_stores;
  std::unique_ptr<StartInputHold> _start_input_hold;
  std::vector<std::function<void()>> _after_start;  // UI thread
  mutable std::mutex _runtime_layout_lock;
  ControllerRuntimeLayout _runtime_layout;
  class Ports;
  std::unique_ptr<Ports> _ports;
  bool _owned_work_stopped = false;
  bool _palette_change_running = false;
};

}  // namespace pv
