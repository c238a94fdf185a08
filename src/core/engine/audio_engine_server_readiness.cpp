// The engine's server side, continued: when a launched server is ready, the
// check of the compute backend it reports, the start-up diagnostics, the
// availability check with self-heal that runs before every local request,
// and the check at a local dictation's press that spares its request the
// health probe.
#include <signal.h>

#include <QFileInfo>
#include <QScopeGuard>
#include <cmath>
#include <thread>

#include "core/engine/audio_engine.h"
#include "core/engine/cpu_runtime.h"
#include "core/engine/whisper_server_process.h"
#include "core/net/loopback_http.h"
#include "platform/proc_query.h"

namespace pv {

using namespace audio_engine_server;

namespace {

std::string type_name_of(const std::exception& e) { return error_class_name(e); }

void pause_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Whole seconds as an integer, like the callers pass them.
Json seconds_json(double seconds) {
  return std::trunc(seconds) == seconds ? Json(static_cast<std::int64_t>(seconds)) : Json(seconds);
}

Json merged(Json first, const Json& second) {
  for (const auto& [key, value] : second.items())
    if (!first.contains(key)) first[key] = value;
  return first;
}

}  // namespace

// ---------------------------------------------------------------- backend verification

Json AudioEngine::_server_startup_diagnostics(const WhisperServerProcess* process) const {
  const std::optional<int> status = process ? process->poll() : std::nullopt;
  auto annotation = [&](std::optional<QString> value) { return value.value_or(QStringLiteral("unknown")); };
  const Json exit_code = status ? Json(*status) : Json(nullptr);
  // Killed by an instruction this processor does not have.
  const std::optional<QString> failure = exit_code == Json(-SIGILL) ? QStringLiteral("processor_unsupported")
                                         : process                  ? process->failure()
                                                                    : std::nullopt;
  Json diagnostics = {
      {"phase", "startup"},
      {"model_id", annotation(process ? process->model_id() : std::nullopt)},
      {"startup_stage", annotation(process ? process->startup_stage() : std::nullopt)},
      {"server_running", process != nullptr && !status},
      {"server_exit_code", exit_code},
      {"server_failure", annotation(failure)},
      {"backend", annotation(process ? process->backend() : std::nullopt)},
      {"compute_mode", local_compute_mode.get()},
      {"cpu_threads", server_threads.load()},
      {"has_gpu", has_gpu.get().value_or(false)},
      {"gpu_probe_name", gpu_name.get()},
  };
  if (const auto started = process ? process->started_at() : std::nullopt) {
    const double elapsed_ms = (_server_clock->monotonic_seconds() - *started) * 1000.0;
    diagnostics["startup_duration_ms"] = static_cast<std::int64_t>(std::max(0.0, std::trunc(elapsed_ms)));
  }
  return diagnostics;
}

bool AudioEngine::_verify_local_backend(const std::shared_ptr<WhisperServerProcess>& process) {
  std::lock_guard lifecycle(_server_lifecycle_lock);
  if (!process || _server_snapshot().process != process) return false;
  if (local_compute_mode.get() == QLatin1String("cpu")) {
    _local_compute_failure.set(Json::object());
    return true;
  }
  const QString backend = process->backend().value_or(QStringLiteral("unknown"));
  if (backend == QLatin1String("vulkan")) {
    _local_compute_failure.set(Json::object());
    return true;
  }
  if (backend == QLatin1String("cpu")) {
    const Json diagnostics = _server_startup_diagnostics(process.get());
    _stop_server();
    _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED),
                            merged(Json{{"code", LOCAL_GPU_BACKEND_UNAVAILABLE}}, diagnostics));
  }
  return false;
}

// ---------------------------------------------------------------- probes

void AudioEngine::_check_port_owner(const WhisperServerProcess& process) {
  // Readiness comes only from our own child: whatever else listens on the
  // port never hears from us, so the user's audio never reaches it.
  // The server binds with SO_REUSEPORT: a stale one on the same port would
  // take a share of the connections, the user's audio among them. Only the
  // port's listening sockets and our child's own files are read, so every
  // request pays the same small price on a busy machine.
  switch (proc_query::port_listeners(process.pid(), server_port.load())) {
    case proc_query::PortListeners::not_listening:
      throw LoopbackHttpError("connect_failed", "the server does not listen on its port");
    case proc_query::PortListeners::shared:
      throw Error("port_shared", "another process listens on the server's port");
    case proc_query::PortListeners::only_this_process:
      break;
  }
}

int AudioEngine::_probe_server_status(const WhisperServerProcess& process, double timeout) {
  _check_port_owner(process);
  LoopbackHttpClient client;
  loopback_http::Request request;
  request.port = server_port.load();
  // The server's own health answer, under its private request path: 200
  // once the model is loaded, 503 while it loads.
  request.target = (server_request_path + QStringLiteral("/health")).toUtf8();
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  return client.send(request).status;
}

void AudioEngine::_trace_probe_failure(const QString& event, std::exception_ptr error) {
  std::string error_type = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const LoopbackHttpError& e) {
    if (loopback_http::is_connection_failure(e)) return;  // expected while the server is still loading
    error_type = type_name_of(e);
  } catch (const std::exception& e) {
    error_type = type_name_of(e);
  } catch (...) {
  }
  _log_server_lifecycle(event, {{"code", "WHISPER_STARTUP_PROBE_FAILED"}, {"error_type", error_type}}, error);
}

// ---------------------------------------------------------------- asynchronous wait

void AudioEngine::_forget_exited_server(const std::shared_ptr<WhisperServerProcess>& process,
                                        const QString& lock_reason) {
  const std::int64_t pid = process->pid();
  const Json diagnostics = _server_startup_diagnostics(process.get());
  // The background wait and a dictation's may both see the exit: the one
  // that forgets the server tells it, or starts its replacement.
  std::lock_guard lifecycle(_server_lifecycle_lock);
  {
    std::lock_guard guard(_server_lock);
    if (server_process != process) return;
    server_process.reset();
    current_model_path.reset();
    _close_server_job_locked(pid);
  }
  _remove_server_lock(pid, lock_reason);
  _forget_server_startup_qos(pid);
  _release_model_load_lease();
  if (_start_on_processor_after_gpu_failure(merged(Json{{"pid", pid}, {"code", WHISPER_SERVER_EXITED}}, diagnostics)))
    return;
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED),
                          merged(Json{{"pid", pid}, {"code", WHISPER_SERVER_EXITED}}, diagnostics));
}

bool AudioEngine::_start_on_processor_after_gpu_failure(const Json& diagnostics) {
  std::lock_guard lifecycle(_server_lifecycle_lock);
  // A driver that is missing, out of memory or crashing as the model loads
  // leaves the processor: the server is started once more there, and for
  // the rest of the run.
  if (cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) == QLatin1String("cpu") ||
      !is_running.load() || _server_snapshot().process)
    return false;
  {
    std::lock_guard retry(_processor_retry_lock);
    _processor_retry = ProcessorRetry{diagnostics};
  }
  local_compute_mode.set(QStringLiteral("cpu"));
  _local_compute_failure.set(Json::object());
  _start_server(_select_model_path());
  return true;
}

void AudioEngine::_settle_processor_retry(const QString& state) {
  const bool ready = state == QLatin1String(VOICE_ENGINE_READY);
  if (!ready && state != QLatin1String(VOICE_ENGINE_FAILED)) return;
  // Held while telling: a second wait that sees the same server ready
  // returns only once the first has told.
  std::lock_guard guard(_processor_retry_lock);
  std::optional<ProcessorRetry> retry;
  retry.swap(_processor_retry);
  if (retry && ready) gpu_failed_at_a_start(retry->diagnostics);
}

void AudioEngine::_wait_for_server_ready(std::shared_ptr<WhisperServerProcess> process_ref, const QString& model_name,
                                         double timeout) {
  struct Finalize {
    AudioEngine* engine;
    const std::shared_ptr<WhisperServerProcess>& process;
    ~Finalize() {
      try {
        engine->_finalize_server_startup_qos(process, QStringLiteral("async_readiness_exit"));
      } catch (...) {
      }
    }
  } finalize{this, process_ref};
  _wait_for_server_ready_impl(process_ref, model_name, timeout);
}

void AudioEngine::_wait_for_server_ready_impl(const std::shared_ptr<WhisperServerProcess>& process_ref,
                                              const QString& model_name, double timeout) {
  const Clock& clock = *_server_clock;
  const double started = clock.monotonic_seconds();
  auto is_current = [&] { return _server_snapshot().process == process_ref; };
  while (clock.monotonic_seconds() - started < timeout) {
    if (!is_current()) return;
    if (process_ref->poll()) {
      std::lock_guard lifecycle(_server_lifecycle_lock);
      if (is_current()) _forget_exited_server(process_ref, QStringLiteral("startup_crashed"));
      return;
    }
    try {
      if (_is_server_ready_status(_probe_server_status(*process_ref, _server_timings.probe_timeout))) {
        // Its own "listening" line sits in a block-buffered pipe until exit.
        process_ref->set_startup_stage(QStringLiteral("listening"));
        process_ref->set_answered_ready();
        if (!_verify_local_backend(process_ref)) {
          if (!pending_local_transcription_choice().empty()) return;
          pause_for(_server_timings.ready_poll);
          continue;
        }
        std::lock_guard lifecycle(_server_lifecycle_lock);
        if (!is_current()) return;
        const double elapsed = clock.monotonic_seconds() - started;
        const std::int64_t pid = process_ref->pid();
        if (_restore_server_runtime_qos(process_ref)) {
          _release_model_load_lease();
          _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_READY),
                                  {{"pid", pid},
                                   {"port", server_port.load()},
                                   {"model", model_name},
                                   {"ready_ms", static_cast<std::int64_t>(elapsed * 1000.0)}});
        } else {
          _release_model_load_lease();
          _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED),
                                  {{"pid", pid}, {"reason", "runtime_qos_restore_failed"}});
          emit error_occurred(QString::fromLatin1(TRANSCRIPTION_ENGINE_UNAVAILABLE));
        }
        return;
      }
    } catch (...) {
      _trace_probe_failure(QStringLiteral("startup_probe_failed"), std::current_exception());
    }
    pause_for(_server_timings.ready_poll);
  }

  std::lock_guard lifecycle(_server_lifecycle_lock);
  if (!is_current()) return;
  const Json diagnostics = _server_startup_diagnostics(process_ref.get());
  const std::int64_t pid = process_ref->pid();
  _stop_server();
  _release_model_load_lease();
  if (_start_on_processor_after_gpu_failure(
          merged(Json{{"pid", pid}, {"reason", "startup_timeout"}, {"timeout_seconds", seconds_json(timeout)}},
                 diagnostics)))
    return;
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED),
                          merged(Json{{"pid", pid},
                                      {"port", server_port.load()},
                                      {"reason", "startup_timeout"},
                                      {"timeout_seconds", seconds_json(timeout)}},
                                 diagnostics));
  emit error_occurred(QString::fromLatin1(TRANSCRIPTION_ENGINE_UNAVAILABLE));
}

// ---------------------------------------------------------------- synchronous wait

bool AudioEngine::wait_for_server_ready(double timeout) { return _wait_until_server_ready_sync(timeout); }

bool AudioEngine::_wait_until_server_ready_sync(double timeout) {
  // A replaced server is followed by a new wait with the full time-out; a
  // loop instead of recursion, each round finalising its own processes.
  for (;;) {
    std::shared_ptr<WhisperServerProcess> initial = _server_snapshot().process;
    bool follow_replacement = false;
    bool result = false;
    std::exception_ptr failure;
    try {
      result = _wait_until_server_ready_sync_impl(timeout, follow_replacement);
    } catch (...) {
      failure = std::current_exception();
    }
    std::shared_ptr<WhisperServerProcess> final_process = _server_snapshot().process;
    try {
      if (initial) _finalize_server_startup_qos(initial, QStringLiteral("sync_readiness_exit"));
      if (final_process && final_process != initial)
        _finalize_server_startup_qos(final_process, QStringLiteral("sync_readiness_exit"));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (!follow_replacement) return result;
  }
}

bool AudioEngine::_wait_until_server_ready_sync_impl(double timeout, bool& follow_replacement) {
  follow_replacement = false;
  const Clock& clock = *_server_clock;
  std::shared_ptr<WhisperServerProcess> expected = _server_snapshot().process;
  const double deadline = clock.monotonic_seconds() + timeout;
  auto failed_without_server = [&] {
    return !server_process && _voice_engine_state.get() == QLatin1String(VOICE_ENGINE_FAILED);
  };
  while (clock.monotonic_seconds() < deadline) {
    if (!is_running.load()) return false;
    std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
    if (!process) {
      std::shared_ptr<WhisperServerProcess> replacement;
      {
        std::lock_guard lifecycle(_server_lifecycle_lock);
        std::lock_guard guard(_server_lock);
        if (failed_without_server()) return false;
        replacement = server_process;
      }
      if (replacement) {
        follow_replacement = true;
        return false;
      }
      pause_for(_server_timings.ready_poll);
      continue;
    }
    if (process != expected) {
      follow_replacement = true;
      return false;
    }
    if (process->poll()) {
      // A restart stops the old server before it installs the new one: wait
      // the restart out and follow the replacement instead of failing it.
      {
        std::lock_guard lifecycle(_server_lifecycle_lock);
        std::lock_guard guard(_server_lock);
        if (server_process && server_process != process) {
          follow_replacement = true;
          return false;
        }
      }
      _forget_exited_server(process, QStringLiteral("server_died"));
      // Started again on the processor: the wait follows that server.
      follow_replacement = _server_snapshot().process != nullptr;
      return false;
    }
    try {
      if (_is_server_ready_status(_probe_server_status(*process, _server_timings.probe_timeout))) {
        // Its own "listening" line sits in a block-buffered pipe until exit.
        process->set_startup_stage(QStringLiteral("listening"));
        process->set_answered_ready();
        if (!_verify_local_backend(process)) {
          if (!pending_local_transcription_choice().empty()) return false;
          pause_for(_server_timings.ready_poll);
          continue;
        }
        if (!_restore_server_runtime_qos(process)) {
          _release_model_load_lease();
          _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED),
                                  {{"pid", process->pid()}, {"reason", "runtime_qos_restore_failed"}});
          return false;
        }
        _release_model_load_lease();
        _settle_processor_retry(QString::fromLatin1(VOICE_ENGINE_READY));
        return true;
      }
    } catch (...) {
      _trace_probe_failure(QStringLiteral("sync_startup_probe_failed"), std::current_exception());
    }
    pause_for(_server_timings.ready_poll);
  }

  std::lock_guard lifecycle(_server_lifecycle_lock);
  std::shared_ptr<WhisperServerProcess> current;
  {
    std::lock_guard guard(_server_lock);
    if (failed_without_server()) return false;
    current = server_process;
  }
  const bool restarted = current && current != expected;
  if (restarted) {
    follow_replacement = true;
    return false;
  }
  const Json diagnostics = _server_startup_diagnostics(current.get());
  if (current) _stop_server();
  _release_model_load_lease();
  if (current && _start_on_processor_after_gpu_failure(merged(
                     Json{{"reason", "startup_timeout"}, {"timeout_seconds", seconds_json(timeout)}}, diagnostics))) {
    follow_replacement = true;
    return false;
  }
  _set_voice_engine_state(
      QString::fromLatin1(VOICE_ENGINE_FAILED),
      merged(Json{{"reason", "startup_timeout"}, {"timeout_seconds", seconds_json(timeout)}}, diagnostics));
  return false;
}

// ---------------------------------------------------------------- availability and self-heal

std::shared_ptr<WhisperServerProcess> AudioEngine::_alive_server() {
  std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
  if (!process || process->poll()) return nullptr;
  try {
    if (!_is_server_ready_status(_probe_server_status(*process, _server_timings.alive_probe_timeout))) return nullptr;
    process->set_answered_ready();
    return _verify_local_backend(process) ? process : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool AudioEngine::_check_server_alive() { return _alive_server() != nullptr; }

bool AudioEngine::_stopped_answering(const std::shared_ptr<WhisperServerProcess>& process) {
  if (!process || process->poll() || !process->answered_ready()) return false;
  // Another program on its port is not a silence a restart cures.
  try {
    _check_port_owner(*process);
  } catch (...) {
    return false;
  }
  return true;
}

bool AudioEngine::_local_model_present() const {
  const QString model = transcription_model_path.get();
  return !model.isEmpty() && QFileInfo(model).isFile();
}

bool AudioEngine::_ensure_server_available(std::optional<std::int64_t> confirmed_session) {
  // A second self-heal beside the press's would restart the server again.
  if (confirmed_session) _wait_for_press_check(*confirmed_session);
  if (!pending_local_transcription_choice().empty()) return false;
  _last_server_start_error.set(nullptr);
  if (!_local_model_present()) return false;
  if (confirmed_session && _server_confirmed_for(*confirmed_session)) return true;
  if (_check_server_alive()) return true;
  return _heal_server();
}

bool AudioEngine::_heal_server() {
  std::shared_ptr<WhisperServerProcess> existing = _server_snapshot().process;
  if (_stopped_answering(existing)) {
    // The liveness probe ran out: waiting for a start-up that is long over
    // would only hold the dictation, so it is restarted at once.
    _log_server_lifecycle(QStringLiteral("stopped_answering"),
                          {{"pid", existing->pid()}, {"port", server_port.load()}});
  } else if (existing && !existing->poll()) {
    _log_server_lifecycle(QStringLiteral("wait_existing_startup"),
                          {{"pid", existing->pid()}, {"port", server_port.load()}});
    if (_wait_until_server_ready_sync(_server_timings.self_heal_wait)) return true;
    if (!pending_local_transcription_choice().empty()) return false;
  }

  const QString model_path = _select_model_path();
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_LOADING),
                          {{"reason", "self_heal"}, {"port", server_port.load()}});
  {
    std::lock_guard guard(_voice_engine_bootstrap_lock);
    _voice_engine_bootstrap_started = true;
  }
  _cleanup_previous_servers(/*force_scan=*/true);
  _restart_server(model_path);
  return _wait_until_server_ready_sync(_server_timings.self_heal_wait);
}

// ---------------------------------------------------------------- readiness confirmed at the press

void AudioEngine::_check_server_at_press(std::int64_t session_id) {
  try {
    {
      std::lock_guard guard(_server_confirmation_lock);
      _press_check_wanted = session_id;
      // A running checker takes the latest press when it is done.
      if (std::exchange(_press_checker_active, true)) return;
    }
    if (_server_control_threads.start(QStringLiteral("ParlovanceServerCheck"), [this] { _press_check_loop(); }) != 0)
      return;
  } catch (...) {
    _log_server_lifecycle(QStringLiteral("press_check_not_started"), {{"session_id", session_id}},
                          std::current_exception());
  }
  // No checker: the request checks the server itself.
  std::lock_guard guard(_server_confirmation_lock);
  _press_checker_active = false;
  _press_check_wanted.reset();
  _server_confirmation_changed.notify_all();
}

void AudioEngine::_press_check_loop() {
  for (;;) {
    std::int64_t session_id = 0;
    {
      std::lock_guard guard(_server_confirmation_lock);
      if (!_press_check_wanted || !is_running.load()) {
        _press_check_wanted.reset();
        _press_checker_active = false;
        _server_confirmation_changed.notify_all();
        return;
      }
      session_id = *_press_check_wanted;
      _press_check_wanted.reset();
      _press_check_running = session_id;
    }
    ServerConfirmation outcome = _confirm_server_for_press(session_id);
    std::lock_guard guard(_server_confirmation_lock);
    _server_confirmation = std::move(outcome);
    _press_check_running.reset();
    _server_confirmation_changed.notify_all();
  }
}

ServerConfirmation AudioEngine::_confirm_server_for_press(std::int64_t session_id) {
  ServerConfirmation outcome;
  outcome.session_id = session_id;
  try {
    if (!pending_local_transcription_choice().empty() || !_local_model_present()) return outcome;
    std::shared_ptr<WhisperServerProcess> process = _alive_server();
    if (!process) {
      // Only a server that died is restarted now, while the user speaks.
      // One still starting is left to its own readiness wait (a wait begun
      // here would give up on a slow model sooner); none at all, stopped or
      // never launched (a failed launch was told already), to the request.
      // One that answered before and now is silent is restarted too.
      if (const auto current = _server_snapshot().process;
          !current || (!current->poll() && !_stopped_answering(current)))
        return outcome;
      _log_server_lifecycle(QStringLiteral("press_check_heal"), {{"session_id", session_id}});
      if (_heal_server()) process = _alive_server();
    }
    outcome.process = _refit_server_to_load(std::move(process), session_id);
    outcome.confirmed_at = _server_clock->monotonic_seconds();
  } catch (...) {
    // The request finds the same trouble and reports it.
    _log_server_lifecycle(QStringLiteral("press_check_failed"), {{"session_id", session_id}},
                          std::current_exception());
  }
  return outcome;
}

std::shared_ptr<WhisperServerProcess> AudioEngine::_refit_server_to_load(std::shared_ptr<WhisperServerProcess> process,
                                                                         std::int64_t session_id) {
  const int started_wait = _started_server_wait.load();
  const std::optional<QString> model_path = _server_snapshot().model_path;
  if (!process || started_wait < 0 || !model_path || model_path->isEmpty()) return process;
  // Read while the user speaks: a build begun or ended since the start
  // changes what the request would cost.
  const thread_fit::MachineLoad load = _machine_load_reader ? _machine_load_reader() : thread_fit::MachineLoad{};
  bool wide = false;
  const thread_fit::ThreadChoice now = _server_thread_choice(load, *model_path, wide);
  const int started_threads = _started_server_threads.load();
  const auto started = static_cast<thread_fit::Wait>(started_wait);
  if (thread_fit::still_fits(started_threads, started, now)) return process;
  // A recognition in flight keeps its server; the next press fits it.
  const std::optional<double> slot = _inference_slot.try_acquire(QStringLiteral("server_refit"));
  if (!slot) return process;
  const auto give_back = qScopeGuard([&] { _release_inference_slot(QStringLiteral("server_refit"), *slot); });
  _log_server_lifecycle(QStringLiteral("server_threads_refit"), {{"session_id", session_id},
                                                                 {"pid", process->pid()},
                                                                 {"threads", started_threads},
                                                                 {"wait", thread_fit::wait_name(started)},
                                                                 {"fitting_threads", now.threads},
                                                                 {"fitting_wait", thread_fit::wait_name(now.wait)},
                                                                 {"free_processors", now.free_processors}});
  if (!_restart_server(*model_path) || !_wait_until_server_ready_sync(_server_timings.self_heal_wait)) return nullptr;
  return _alive_server();
}

void AudioEngine::_wait_for_press_check(std::int64_t session_id) {
  std::unique_lock guard(_server_confirmation_lock);
  // Bounded by the check's own waits; a stop ends it sooner.
  while ((_press_check_wanted == session_id || _press_check_running == session_id) &&
         !_live_transcription_stopping())
    _server_confirmation_changed.wait_for(guard, std::chrono::milliseconds(100));
}

bool AudioEngine::_server_confirmed_for(std::int64_t session_id) {
  const std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
  if (!process || process->poll()) return false;
  {
    std::lock_guard guard(_server_confirmation_lock);
    const ServerConfirmation& confirmation = _server_confirmation;
    const double age = _server_clock->monotonic_seconds() - confirmation.confirmed_at;
    if (confirmation.session_id != session_id || confirmation.process.lock() != process ||
        !(age <= _server_timings.press_confirmation_max_age))
      return false;
  }
  try {
    _check_port_owner(*process);
    return _verify_local_backend(process);
  } catch (...) {
    return false;
  }
}

}  // namespace pv
