#pragma once
// The application's view of updates: scheduled checks with back-off, the
// mandatory-update lock, the installer prefetch and the silent install. All
// state belongs to the UI thread; workers get copies and report through the
// UI task queue. The controller owns its workers and joins them at shutdown.
#include <QString>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "core/net/http_sessions.h"
#include "core/settings/settings_access.h"
#include "core/updates/silent_updater.h"

class QThread;

namespace pv {

class AuthManager;
class ConnectivityController;

// What the controller uses of the settings store.
class UpdateAuth : public SettingsAccess {
 public:
  virtual std::optional<Json> check_for_updates(const QString& current_version) = 0;
};

// The settings store seen through UpdateAuth.
class AuthManagerUpdateAuth : public UpdateAuth {
 public:
  explicit AuthManagerUpdateAuth(AuthManager& manager) : _manager(manager) {}
  std::optional<Json> check_for_updates(const QString& current_version) override;
  AppSettings settings() const override;
  void update_settings(const std::function<void(AppSettings&)>& change) override;
  bool save_settings() override;

 private:
  AuthManager& _manager;
};

// One message of the UI task queue: its data, and the error a worker caught.
struct UiTask {
  Json payload = Json::object();
  std::exception_ptr error;
};

// The UI task queue: any thread puts, the UI thread drains.
class UiTaskQueue {
 public:
  virtual ~UiTaskQueue() = default;
  virtual void put(const QString& kind, UiTask task) = 0;
};

// The setup window's update button.
class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;
  virtual void set_update_state(const Json& update_info) = 0;
  virtual void set_update_ready(bool ready) = 0;
  virtual void set_update_prefetching(bool prefetching) = 0;
  virtual void set_update_installing(bool installing) = 0;
  virtual void set_update_progress(int percent) = 0;
  virtual void set_update_install_error(const QString& reason) = 0;
  virtual void set_update_site_fallback(bool active) = 0;
};

namespace update_controller {

inline constexpr int RECHECK_INTERVAL_SECONDS = 43200;
inline constexpr int RETRY_BASE_SECONDS = 300;
inline constexpr int PREFETCH_MAX_SECONDS = 900;
inline constexpr int INSTALL_FAILURES_BEFORE_SITE = 2;
// Prefetch reasons that are network interruptions: not counted as failures.
bool is_network_prefetch_reason(const QString& reason);

}  // namespace update_controller

class UpdateController {
 public:
  using WindowProvider = std::function<UpdateWindow*()>;
  using Callback = std::function<void()>;
  using Defer = std::function<void(int delay_ms, Callback callback)>;
  // Downloads and verifies (url, sha256, progress, deadline seconds, session).
  using InstallerPrefetcher = std::function<void(const QString&, const QString&, const ProgressCallback&, double,
                                                 std::shared_ptr<HttpSession>)>;
  // Downloads if needed and launches (url, sha256, ui_lang, model_id,
  // progress, session); returns keys merged into the result message.
  using SilentUpdateInstaller = std::function<Json(const QString&, const QString&, const QString&, const QString&,
                                                   const ProgressCallback&, std::shared_ptr<HttpSession>)>;
  // Runs body on a new thread named name. Empty: the controller's own
  // QThreads, joined at shutdown.
  using ThreadStarter = std::function<void(const QString& name, Callback body)>;

  struct Options {
    Defer defer;  // empty: calls at once
    SilentUpdateInstaller silent_update_installer;
    InstallerPrefetcher installer_prefetcher;
    Callback open_download_page;  // empty: no site fallback
    std::function<double()> monotonic_clock;
    ThreadStarter thread_starter;
    std::function<bool()> is_development_instance;
    RequestsProvider requests_provider;  // empty: the default client
  };

  UpdateController(UpdateAuth& auth_manager, const std::optional<QString>& current_version, UiTaskQueue& task_queue,
                   ConnectivityController& connectivity, WindowProvider window_provider, Callback show_setup,
                   Callback quit_app, Callback lock_application, Callback unlock_application, Options options = {});
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // Cancels running downloads, joins the workers (each within the bound)
  // and drops every later message and result.
  void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
  // Cuts a download in progress and drops later results without waiting;
  // quit calls it so an installer download never holds the process up.
  void cut_downloads();

  // --- Checks, state, lock ---
  bool check_updates_async(bool for_install = false);
  bool check_updates_if_due();
  void _schedule_next_check(bool succeeded);
  void apply_update_check_result(const std::optional<Json>& update_payload, std::exception_ptr error,
                                 bool for_install = false);
  static Json normalize_update_payload(const std::optional<Json>& update_payload);
  void set_update_state(const std::optional<Json>& update_payload);
  void apply_mandatory_update_lock(const std::optional<Json>& update_payload);
  void clear_mandatory_update_lock();
  bool is_locked(bool notify = false);

  // --- Prefetch and install ---
  bool _installer_ready() const;
  bool open_available_update();
  bool auto_update_enabled() const;
  void set_auto_update_enabled(bool enabled);
  bool _prefetch_installer_async();
  void apply_update_prefetch_result(const Json& payload);
  bool _site_fallback_active() const;
  bool _install_available_update_async(const QString& url, const QString& installer_sha256);
  void _notify_install_started();
  void _notify_install_failed(const QString& reason, const QString& error = {}, bool already_reported = false);
  void apply_silent_update_progress(int progress);
  bool apply_silent_update_install_result(const Json& payload);

  // Fields (UI thread).
  const QString current_version;
  Json current_info = Json::object();
  Json mandatory_info = Json::object();
  bool required = false;
  bool check_inflight = false;
  bool install_inflight = false;
  bool _install_requested = false;
  bool prefetch_inflight = false;
  QString prefetched_sha256;
  int install_failures = 0;
  double next_check_at = 0.0;
  int failed_checks = 0;

 private:
  UpdateWindow* _window() const;
  double _now() const;
  bool _dev() const;
  void _start_worker(const QString& name, Callback body);
  void _put(const QString& kind, UiTask task);
  ProgressCallback _progress_callback();
  std::shared_ptr<HttpSession> _session();

  UpdateAuth& _auth_manager;
  UiTaskQueue& _task_queue;
  ConnectivityController& _connectivity;
  WindowProvider _window_provider;
  Callback _show_setup;
  Callback _quit_app;
  Callback _lock_application;
  Callback _unlock_application;
  Options _options;

  std::atomic<bool> _stopping{false};
  ThreadLocalRequestsSessionPool _pool;
  std::mutex _workers_mutex;  // guards _workers
  std::vector<std::unique_ptr<QThread>> _workers;
};

}  // namespace pv
