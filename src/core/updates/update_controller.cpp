/*
 * Runs the update cycle: a check fetches metadata on a worker, its result sets the window, the
 * mandatory lock and the next check time, and may start a prefetch or an install. A worker posts
 * its outcome with _put under a message kind, and the matching apply_ method must then be called
 * with it, because that is where the inflight flag is cleared. Installing a prepared update first
 * repeats the check, so the install uses the URL and digest of that newer answer. Failures are
 * counted until the download page replaces the install. Once _stopping is set, messages and
 * results are dropped.
 */
#include "core/updates/update_controller.h"

#include <cxxabi.h>

#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "core/common/loose_value.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/connectivity.h"
#include "core/net/url_safety.h"
#include "core/settings/auth_manager.h"

namespace pv {

// Called from the check worker, while the controller makes the settings calls below on its
// caller's thread.
std::optional<Json> AuthManagerUpdateAuth::check_for_updates(const QString& current_version) {
  return _manager.check_for_updates(current_version);
}
AppSettings AuthManagerUpdateAuth::settings() const { return _manager.settings(); }
void AuthManagerUpdateAuth::update_settings(const std::function<void(AppSettings&)>& change) {
  _manager.update_settings(change);
}
bool AuthManagerUpdateAuth::save_settings() { return _manager.save_settings(); }

namespace update_controller {

// A reason listed here leaves install_failures unchanged, so a poor connection alone does not lead
// to the download page.
bool is_network_prefetch_reason(const QString& reason) {
  return reason == QLatin1String("download_failed") || reason == QLatin1String("download_timeout");
}

}  // namespace update_controller

namespace {

using namespace update_controller;

constexpr std::string_view COMPONENT = "update";

// A record that is not an object, a missing key and a value that loose_value counts as empty all
// read as unset.
bool is_set(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && !loose_value::tests_empty(record[key]);
}

QString trimmed_member(const Json& record, const char* key) { return loose_value::member_text(record, key).trimmed(); }

// Clamps before narrowing, so a huge 64-bit value cannot wrap: 140 gives 100 and -5 gives 0.
int clamp_percent(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100)); }

// The error's reason code: its "reason" attribute, else its code.
std::string error_reason(const std::exception* error) {
  // A null pointer or an exception outside the Error family ends here with an empty reason.
  const auto* pv_error = dynamic_cast<const Error*>(error);
  if (!pv_error) return {};
  const Json& attrs = pv_error->attributes();
  // The attribute wins only when it is a string; any other type falls through to the code.
  if (attrs.is_object() && attrs.contains("reason") && attrs["reason"].is_string())
    return attrs["reason"].get<std::string>();
  return pv_error->code();
}

// Names the exception class for the "prefetch_" reasons, for example
// "prefetch_std::runtime_error".
std::string type_name_of(const std::exception& error) {
  if (const auto* pv_error = dynamic_cast<const Error*>(&error)) return pv_error->class_name();
  // Demangled, so the trace reads "std::runtime_error", not its mangled name.
  int status = 0;
  // __cxa_demangle returns a malloc buffer, so the deleter must be std::free and not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

}  // namespace

// The auth manager, task queue and connectivity controller are held by reference and must outlive
// this object. _pool reads _options in its initializer, so _options has to stay declared before
// _pool.
UpdateController::UpdateController(UpdateAuth& auth_manager, const std::optional<QString>& current_version_arg,
                                   UiTaskQueue& task_queue, ConnectivityController& connectivity,
                                   WindowProvider window_provider, Callback show_setup, Callback quit_app,
                                   Callback lock_application, Callback unlock_application, Options options)
    : current_version(current_version_arg ? current_version_arg->trimmed() : QString()),
      _auth_manager(auth_manager),
      _task_queue(task_queue),
      _connectivity(connectivity),
      _window_provider(std::move(window_provider)),
      _show_setup(std::move(show_setup)),
      _quit_app(std::move(quit_app)),
      _lock_application(std::move(lock_application)),
      _unlock_application(std::move(unlock_application)),
      _options(std::move(options)),
      _pool(_options.requests_provider ? _options.requests_provider
                                       : RequestsProvider(http_sessions::default_requests)) {
  // Empty options are filled in here so that later code can call them without a test. This default
  // ignores the delay and runs the callback inside the caller.
  if (!_options.defer) _options.defer = [](int, Callback callback) { callback(); };
  if (!_options.installer_prefetcher) {
    // The returned path is dropped: only the digest is remembered, and the install finds the
    // prepared file again through it.
    _options.installer_prefetcher = [](const QString& url, const QString& sha256, const ProgressCallback& progress,
                                       double deadline_seconds, std::shared_ptr<HttpSession> session) {
      silent_updater::DownloadOptions download;
      download.session = std::move(session);
      silent_updater::prepare_silent_update_installer(url, sha256, progress, deadline_seconds, download);
    };
  }
  if (!_options.silent_update_installer) {
    // The nullopt install folder selects the running program's own folder when packaged. The
    // returned keys end up in the install result message, where pid is read back.
    _options.silent_update_installer = [](const QString& url, const QString& sha256, const QString& ui_lang,
                                          const QString& model_id, const ProgressCallback& progress,
                                          std::shared_ptr<HttpSession> session) {
      silent_updater::DownloadOptions download;
      download.session = std::move(session);
      const auto launched =
          silent_updater::install_silent_update(url, sha256, ui_lang, model_id, std::nullopt, progress, download);
      return Json{{"installer_path", launched.installer_path}, {"pid", static_cast<std::int64_t>(launched.pid)}};
    };
  }
  // A steady clock keeps the check schedule unaffected by changes of the system time.
  if (!_options.monotonic_clock) {
    _options.monotonic_clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!_options.is_development_instance) _options.is_development_instance = runtime_settings::is_development_instance;
}

// Blocks until the controller's own workers have ended, since their bodies hold a raw this.
UpdateController::~UpdateController() { shutdown(); }

void UpdateController::cut_downloads() {
  // Set before the pool closes: a worker whose transfer breaks off then finds the flag in _put,
  // and its failure is not shown as a real one.
  _stopping = true;
  // Closing the sessions cancels a download in progress on any worker.
  _pool.close();
}

// The bound applies to each worker in turn and only decides when a slow one is traced; the wait
// after it has no limit.
void UpdateController::shutdown(std::chrono::milliseconds bound) {
  cut_downloads();
  std::vector<std::unique_ptr<QThread>> workers;
  {
    // The list is taken out under the lock and joined outside it, so the mutex is not held during
    // a long wait.
    std::lock_guard lock(_workers_mutex);
    workers.swap(_workers);
  }
  for (auto& worker : workers) {
    if (worker->wait(QDeadlineTimer(bound.count()))) continue;
    diag_trace::trace_event(COMPONENT, "shutdown.worker_slow", Json{{"thread", worker->objectName()}});
    // The worker still uses this object: waiting longer beats a crash.
    worker->wait();
  }
}

// May return null when there is no window; callers test the pointer each time.
UpdateWindow* UpdateController::_window() const { return _window_provider ? _window_provider() : nullptr; }

double UpdateController::_now() const { return _options.monotonic_clock(); }

bool UpdateController::_dev() const { return _options.is_development_instance(); }

// Workers call this last, outside their own try blocks, so an exception from the queue must end
// here: one that leaves a thread body would terminate the process.
void UpdateController::_put(const QString& kind, UiTask task) {
  if (_stopping) return;
  try {
    _task_queue.put(kind, std::move(task));
  } catch (const std::exception& e) {
    diag_trace::trace_exception(COMPONENT, "task_queue.put_failed", "task_queue_put_failed", &e, Json{{"kind", kind}});
  } catch (...) {
    diag_trace::trace_event(COMPONENT, "task_queue.put_failed", Json{{"kind", kind}});
  }
}

// Called inside the worker bodies, so the pool is asked on the thread that downloads, not on the
// UI thread.
std::shared_ptr<HttpSession> UpdateController::_session() {
  // A closed pool refuses: the download then fails and its message is dropped.
  return _pool.client();
}

// Runs on the downloading worker and only queues a message; the window is touched later, in
// apply_silent_update_progress.
ProgressCallback UpdateController::_progress_callback() {
  return [this](int value) {
    _put(QStringLiteral("silent_update_progress"), UiTask{Json{{"progress", clamp_percent(value)}}, {}});
  };
}

void UpdateController::_start_worker(const QString& name, Callback body) {
  // Threads from a custom starter are not recorded in _workers, so shutdown does not join them;
  // whoever supplies the starter must see that they end before the controller does.
  if (_options.thread_starter) {
    _options.thread_starter(name, std::move(body));
    return;
  }
  std::lock_guard lock(_workers_mutex);
  // Drops ended threads so the list does not grow with each check. Only finished ones may go, as
  // destroying a running QThread aborts the program.
  std::erase_if(_workers, [](const std::unique_ptr<QThread>& worker) { return worker->isFinished(); });
  std::unique_ptr<QThread> worker(QThread::create(std::move(body)));
  // Named before start because Qt hands the object name to the system thread when it starts;
  // shutdown also traces it.
  worker->setObjectName(name);
  worker->start();
  _workers.push_back(std::move(worker));
}

// ---- Checks, state, lock ----

bool UpdateController::check_updates_async(bool for_install) {
  if (_dev() || _stopping) return false;
  // A refused install check is not lost: _install_requested stays set, and the result of the
  // running check starts a new one.
  if (check_inflight) return false;
  // An install under way blocks checks, except for the check that open_available_update makes
  // itself after setting both flags.
  if (install_inflight && !_install_requested) return false;
  check_inflight = true;
  _start_worker(QStringLiteral("ParlovanceUpdateCheck"), [this, for_install] {
    UiTask task;
    Json payload;  // null: no payload
    try {
      // An empty result leaves payload null, which apply_update_check_result treats as no answer
      // because it is not an object.
      if (auto result = _auth_manager.check_for_updates(current_version)) payload = std::move(*result);
    } catch (...) {
      // The exception travels to the UI thread as a pointer and is rethrown there to be
      // classified.
      task.error = std::current_exception();
    }
    task.payload = Json{{"payload", std::move(payload)}, {"for_install", for_install}};
    _put(QStringLiteral("update"), std::move(task));
  });
  return true;
}

// next_check_at starts at 0, so the first call is normally due at once. A refused check leaves the
// time unchanged and the next call tries again.
bool UpdateController::check_updates_if_due() {
  if (_now() < next_check_at) return false;
  return check_updates_async(false);
}

// The wait after failures doubles from 300 seconds: 300, 600, 1200 and so on to 38400 after the
// eighth. The ninth would give 76800 and is cut to 43200, the normal interval.
void UpdateController::_schedule_next_check(bool succeeded) {
  double delay = RECHECK_INTERVAL_SECONDS;
  if (succeeded) {
    // One success restarts the back-off at 300 seconds for the next failure.
    failed_checks = 0;
  } else {
    failed_checks += 1;
    // Past 2^8 the product only grows beyond the cap.
    const int exponent = std::min(failed_checks - 1, 16);
    delay = std::min(RETRY_BASE_SECONDS * std::ldexp(1.0, exponent), static_cast<double>(RECHECK_INTERVAL_SECONDS));
  }
  next_check_at = _now() + delay;
}

// Takes the outcome of a check on the UI thread. The order matters: flags are released first, then
// the next check is scheduled, then errors return early, and only a usable payload changes the
// update state.
void UpdateController::apply_update_check_result(const std::optional<Json>& update_payload, std::exception_ptr error,
                                                 bool for_install) {
  if (_stopping) return;
  check_inflight = false;
  if (_dev()) return;
  // The install was requested while a routine check was running. That answer is discarded and a
  // check for the install is started, which works because check_inflight was cleared just above.
  if (_install_requested && !for_install) {
    check_updates_async(true);
    return;
  }
  const bool has_payload = update_payload && update_payload->is_object();
  const Json payload = has_payload ? *update_payload : Json::object();
  const QString source = has_payload ? trimmed_member(payload, "source").toLower() : QString();
  const bool online = source == QLatin1String("online");
  // A cached answer counts as a failed check, so the service is asked again after the short
  // back-off and not after twelve hours.
  _schedule_next_check(!error && online);

  // The request is consumed once, into a local. install_inflight must be released too, or
  // _install_available_update_async below would refuse to start.
  const bool install_requested = _install_requested;
  _install_requested = false;
  if (install_requested) install_inflight = false;

  if (error) {
    std::string reason;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      // An error that maps to no connectivity issue is reported as "service_unavailable". The
      // known update state and any lock stay as they were.
      reason = connectivity::connectivity_issue(error_reason(&e), &e);
      if (reason.empty()) reason = "service_unavailable";
      _connectivity.mark_failure(reason, &e, 0, "update_check");
    } catch (...) {
      reason = connectivity::connectivity_issue();
      if (reason.empty()) reason = "service_unavailable";
      _connectivity.mark_failure(reason, nullptr, 0, "update_check");
    }
    if (install_requested) _notify_install_failed(QString::fromStdString(reason));
    return;
  }
  if (!has_payload) {
    if (install_requested) _notify_install_failed(QStringLiteral("service_unavailable"));
    return;
  }
  if (online) {
    _connectivity.mark_online("update_check");
    // The service offers nothing, so a prepared installer is obsolete. The digest is forgotten
    // before set_update_state runs, which would otherwise report the installer as ready.
    if (!is_set(payload, "has_update") && !is_set(payload, "is_mandatory")) {
      prefetched_sha256.clear();
      try {
        silent_updater::remove_downloaded_installers();
      } catch (const std::exception& e) {
        // A failed deletion is only traced; the rest of the result still has to be applied.
        diag_trace::trace_exception(COMPONENT, "installers.remove_failed", "installers_remove_failed", &e);
      }
    }
  } else if (source == QLatin1String("cached_offline")) {
    QString reason = trimmed_member(payload, "connectivity_reason");
    if (reason.isEmpty()) reason = QStringLiteral("service_unavailable");
    _connectivity.mark_failure(reason.toStdString(), nullptr, 0, "update_check");
  }
  // Must come before the steps below, which read the URL and digest from the normalized
  // current_info.
  set_update_state(std::optional<Json>(payload));
  // The source is not considered here, so a cached answer can set or lift the lock as well.
  if (is_set(payload, "is_mandatory"))
    apply_mandatory_update_lock(std::optional<Json>(payload));
  else if (required)
    clear_mandatory_update_lock();

  // With an install requested the prefetch is skipped, since the install downloads what it needs
  // itself.
  if (online && !install_requested && auto_update_enabled()) _prefetch_installer_async();
  if (!install_requested) return;
  // An install needs an answer from the service itself; a cached one ends as a failure.
  if (!online) {
    _notify_install_failed(QStringLiteral("service_unavailable"));
    return;
  }
  // normalize_update_payload stores this as a real boolean, so the typed read fits. It is also
  // true for a mandatory update without has_update.
  if (!current_info.value("has_update", false)) return;
  const QString url = trimmed_member(current_info, "url");
  const QString sha256 = trimmed_member(current_info, "installer_sha256");
  // A digest that normalize_sha256 rejected arrives here as an empty string.
  if (url.isEmpty() || sha256.isEmpty()) {
    _notify_install_failed(QStringLiteral("invalid_update_metadata"));
    return;
  }
  _install_available_update_async(url, sha256);
}

// Reduces a payload to a fixed set of keys with known types. A payload with only is_mandatory set
// yields has_update true as well, and a missing payload yields false flags and no digest.
Json UpdateController::normalize_update_payload(const std::optional<Json>& update_payload) {
  const Json payload = update_payload && update_payload->is_object() ? *update_payload : Json::object();
  const bool is_mandatory = is_set(payload, "is_mandatory");
  Json info = Json::object();
  info["has_update"] = is_set(payload, "has_update") || is_mandatory;
  info["is_mandatory"] = is_mandatory;
  info["version"] = trimmed_member(payload, "version");
  info["url"] = url_safety::normalize_https_url(loose_value::member_text(payload, "url"));
  info["installer_sha256"] =
      silent_updater::normalize_sha256(payload.contains("installer_sha256") ? payload["installer_sha256"] : Json());
  info["min_supported_version"] = trimmed_member(payload, "min_supported_version");
  info["current_version"] = trimmed_member(payload, "current_version");
  return info;
}

void UpdateController::set_update_state(const std::optional<Json>& update_payload) {
  current_info = normalize_update_payload(update_payload);
  UpdateWindow* window = _window();
  if (!window) return;
  window->set_update_state(current_info);
  // Readiness is recomputed because the new digest may differ from the prefetched one.
  window->set_update_ready(_installer_ready());
}

// The lock callback and the setup window are triggered only on the change from unlocked to locked;
// a later mandatory answer just refreshes the stored information.
void UpdateController::apply_mandatory_update_lock(const std::optional<Json>& update_payload) {
  const bool newly_locked = !required;
  required = true;
  mandatory_info = update_payload && update_payload->is_object() ? *update_payload : Json::object();
  set_update_state(mandatory_info);
  if (!newly_locked) return;
  if (_lock_application) _lock_application();
  // A real defer may run this after shutdown has begun, hence the test of _stopping inside the
  // callback.
  _options.defer(0, [this] {
    if (!_stopping && _show_setup) _show_setup();
  });
}

// Calls the unlock callback even when nothing was locked, so the check result tests required
// first.
void UpdateController::clear_mandatory_update_lock() {
  required = false;
  mandatory_info = Json::object();
  if (_unlock_application) _unlock_application();
}

bool UpdateController::is_locked(bool notify) {
  if (!required) return false;
  if (notify && _show_setup) _show_setup();
  return true;
}

// ---- Prefetch and install ----

bool UpdateController::_installer_ready() const {
  // Both digests are empty before the first check; without the emptiness test they would match and
  // report a ready installer.
  const QString digest = trimmed_member(current_info, "installer_sha256");
  return !digest.isEmpty() && prefetched_sha256 == digest;
}

// Handles the update button in one of three ways: open the download page after repeated failures,
// start the prefetch if no installer is ready, or install a ready one after a new check.
bool UpdateController::open_available_update() {
  if (_stopping || _dev() || install_inflight || prefetch_inflight) return false;
  if (_site_fallback_active()) {
    diag_trace::trace_event(COMPONENT, "download_page.opened", Json{{"failures", install_failures}});
    _options.open_download_page();
    return true;
  }
  if (!_installer_ready()) return _prefetch_installer_async();
  // Both flags must be set before the check: together they let it pass the install test and keep a
  // prefetch from starting meanwhile.
  _install_requested = true;
  install_inflight = true;
  _notify_install_started();
  // The return value is ignored because a check already running leads to the install check once
  // its result is applied.
  check_updates_async(true);
  return true;
}

bool UpdateController::auto_update_enabled() const { return _auth_manager.settings().auto_update_enabled; }

void UpdateController::set_auto_update_enabled(bool enabled) {
  _auth_manager.update_settings([enabled](AppSettings& settings) { settings.auto_update_enabled = enabled; });
  _auth_manager.save_settings();
  diag_trace::trace_event(COMPONENT, "auto_update.changed", Json{{"enabled", enabled}});
  // Switching on fetches a known update right away; switching off does not stop a prefetch already
  // running.
  if (enabled) _prefetch_installer_async();
}

// Returns true only when a worker was started; false also covers an installer that is already
// prepared.
bool UpdateController::_prefetch_installer_async() {
  if (_stopping) return false;
  const QString url = trimmed_member(current_info, "url");
  const QString sha256 = trimmed_member(current_info, "installer_sha256");
  if (!is_set(current_info, "has_update") || url.isEmpty() || sha256.isEmpty()) return false;
  if (prefetch_inflight || install_inflight || _install_requested) return false;
  if (prefetched_sha256 == sha256) return false;
  prefetch_inflight = true;
  if (UpdateWindow* window = _window()) window->set_update_prefetching(true);
  diag_trace::trace_event(COMPONENT, "prefetch.started");
  // The URL and digest are captured by value, as current_info may be replaced while the download
  // runs.
  _start_worker(QStringLiteral("ParlovanceUpdatePrefetch"), [this, url, sha256, progress = _progress_callback()] {
    // Starts out as a failure and is turned into a success only after the prefetcher returns. The
    // digest goes along so the result can be compared with the update then current.
    Json message{{"ok", false}, {"installer_sha256", sha256}, {"reason", ""}};
    try {
      _options.installer_prefetcher(url, sha256, progress, PREFETCH_MAX_SECONDS, _session());
      message["ok"] = true;
    } catch (const SilentUpdateError& e) {
      message["reason"] = e.reason();
    } catch (const std::exception& e) {
      // Such a reason is not in the network list, so it counts as an install failure.
      message["reason"] = "prefetch_" + type_name_of(e);
    } catch (...) {
      message["reason"] = "prefetch_unknown";
    }
    _put(QStringLiteral("update_prefetch"), UiTask{std::move(message), {}});
  });
  return true;
}

void UpdateController::apply_update_prefetch_result(const Json& payload_arg) {
  if (_stopping) return;
  const Json payload = payload_arg.is_object() ? payload_arg : Json::object();
  prefetch_inflight = false;
  const QString sha256 = loose_value::member_text(payload, "installer_sha256");
  // A newer check may have changed the digest during the download; the finished file then belongs
  // to a superseded update and is not reported as ready.
  const bool current = sha256 == loose_value::member_text(current_info, "installer_sha256");
  const bool ok = is_set(payload, "ok") && current;
  prefetched_sha256 = ok ? sha256 : QString();
  const QString reason = loose_value::member_text(payload, "reason");
  const bool network = is_network_prefetch_reason(reason);
  if (ok)
    diag_trace::trace_event(COMPONENT, "prefetch.completed");
  else if (!current)
    diag_trace::trace_event(COMPONENT, "prefetch.superseded");
  else if (network)
    diag_trace::trace_event(COMPONENT, "prefetch.interrupted", Json{{"reason", reason}});
  else
    diag_trace::trace_event(COMPONENT, "prefetch.failed",
                            Json{{"code", reason.isEmpty() ? QStringLiteral("prefetch_failed") : reason}});
  // A success resets the counter. Network interruptions and superseded downloads leave it alone,
  // and other failures raise it.
  if (ok)
    install_failures = 0;
  else if (current && !network)
    install_failures += 1;
  if (UpdateWindow* window = _window()) {
    window->set_update_prefetching(false);
    window->set_update_ready(ok);
    window->set_update_site_fallback(_site_fallback_active());
  }
  // Fetches the installer that replaced the superseded one. It comes after the window calls so
  // that its own prefetching state is shown last.
  if (!current) _prefetch_installer_async();
}

// With the limit of 2, the second counted failure switches to the page, provided a callback to
// open it exists.
bool UpdateController::_site_fallback_active() const {
  return install_failures >= INSTALL_FAILURES_BEFORE_SITE && static_cast<bool>(_options.open_download_page);
}

bool UpdateController::_install_available_update_async(const QString& url, const QString& installer_sha256) {
  if (_stopping || install_inflight) return false;
  install_inflight = true;
  _notify_install_started();
  // Settings are read here, before the worker starts, so the worker has its own copies of the
  // language and model.
  const AppSettings settings = _auth_manager.settings();
  _start_worker(QStringLiteral("ParlovanceUpdateInstall"), [this, url, installer_sha256, ui_lang = settings.ui_lang,
                                                            model_id = settings.transcription_model,
                                                            progress = _progress_callback()] {
    Json message{{"ok", false}, {"url", url}, {"installer_sha256", installer_sha256}, {"error", ""}, {"reason", ""}};
    try {
      const Json result =
          _options.silent_update_installer(url, installer_sha256, ui_lang, model_id, progress, _session());
      // Merged before ok is set, so an "ok" key in the installer's result cannot override the
      // outcome.
      if (result.is_object())
        for (const auto& [key, value] : result.items()) message[key] = value;
      message["ok"] = true;
    } catch (const SilentUpdateError& e) {
      message["error"] = e.what();
      message["reason"] = e.reason();
    } catch (const std::exception& e) {
      message["error"] = e.what();
      message["reason"] = "silent_update_failed";
    } catch (...) {
      message["reason"] = "silent_update_failed";
    }
    _put(QStringLiteral("silent_update_install"), UiTask{std::move(message), {}});
  });
  return true;
}

void UpdateController::_notify_install_started() {
  if (UpdateWindow* window = _window()) window->set_update_installing(true);
}

// Counts each failure towards the download page. already_reported only selects the trace event,
// for a caller that has traced the failure itself.
void UpdateController::_notify_install_failed(const QString& reason, const QString& error, bool already_reported) {
  install_failures += 1;
  diag_trace::trace_event(COMPONENT, already_reported ? "install_error_displayed" : "install_blocked",
                          Json{{"reason", reason},
                               {"failures", install_failures},
                               {"has_url", is_set(current_info, "url")},
                               {"has_installer_sha256", is_set(current_info, "installer_sha256")}});
  UpdateWindow* window = _window();
  if (!window) return;
  const std::runtime_error error_object(error.toStdString());
  const std::string issue =
      connectivity::connectivity_issue(reason.toStdString(), error.isEmpty() ? nullptr : &error_object);
  // A recognized connectivity issue is shown in place of the raw reason.
  if (!issue.empty())
    window->set_update_install_error(QString::fromStdString(issue));
  else
    window->set_update_install_error(reason.isEmpty() ? QStringLiteral("silent_update_failed") : reason);
  // Read after the counter was raised, so the failure that reaches the limit already switches the
  // button.
  window->set_update_site_fallback(_site_fallback_active());
}

void UpdateController::apply_silent_update_progress(int progress) {
  if (_stopping) return;
  if (UpdateWindow* window = _window()) window->set_update_progress(clamp_percent(progress));
}

// Returns true when the installer was launched and the application was asked to quit, false when
// the install failed or the controller is stopping.
bool UpdateController::apply_silent_update_install_result(const Json& payload_arg) {
  if (_stopping) return false;
  const Json payload = payload_arg.is_object() ? payload_arg : Json::object();
  // Released on failure as well, otherwise open_available_update would refuse another attempt.
  install_inflight = false;
  if (is_set(payload, "ok")) {
    _connectivity.mark_online("update_download");
    // The pid is used only for the trace; a missing or unreadable one is written as 0.
    const auto pid = payload.contains("pid") ? loose_value::integer_reading(payload["pid"]) : std::nullopt;
    diag_trace::trace_event(COMPONENT, "silent_install.started", Json{{"pid", pid.value_or(0)}});
    if (_quit_app) _quit_app();
    return true;
  }
  QString reason = loose_value::member_text(payload, "reason");
  if (reason.isEmpty()) reason = QStringLiteral("silent_update_failed");
  const QString error = loose_value::member_text(payload, "error");
  const std::runtime_error error_object(error.toStdString());
  const std::exception* error_ptr = error.isEmpty() ? nullptr : &error_object;
  const std::string issue = connectivity::connectivity_issue(reason.toStdString(), error_ptr);
  // A failure that maps to no connectivity issue leaves the connection state untouched.
  if (!issue.empty()) _connectivity.mark_failure(issue, error_ptr, 0, "update_download");
  diag_trace::trace_event(COMPONENT, "silent_install.failed", Json{{"reason", reason}});
  _notify_install_failed(reason, error, true);
  return false;
}

}  // namespace pv
