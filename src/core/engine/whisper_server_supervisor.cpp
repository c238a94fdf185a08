/*
 * Runs the start, stop and restart of an engine's server child and applies its output to the
 * record. A start goes from cheap checks to steps that must be undone: once the lease is
 * requested, a failure has to give back the lease, the current-server entry and the job. Three
 * kinds of thread meet here: the caller's, which holds the lifecycle lock, the child's output
 * thread, which delivers lines, and one readiness thread for each launch. A true result from a
 * start means launched and watched, not yet ready to answer.
 */
#include "core/engine/whisper_server_supervisor.h"

#include <QFileInfo>
#include <QProcessEnvironment>

#include "core/catalog/model_catalog.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/server_output_log.h"
#include "core/engine/whisper_server_owner.h"
#include "core/engine/whisper_server_process.h"
#include "core/runtime/runtime_access.h"
#include "platform/process_job.h"
#include "platform/thread_fit.h"

namespace pv {

using audio_engine_server::error_text;

namespace {

constexpr const char* ENGINE_UNAVAILABLE = audio_engine_server::TRANSCRIPTION_ENGINE_UNAVAILABLE;

}  // namespace

WhisperServerSupervisor::WhisperServerSupervisor(WhisperServerOwner& owner_engine) : owner(owner_engine) {
  _process_queries.query_process_info = [](std::int64_t pid) { return _query_posix_process_info(pid); };
  _process_queries.candidate_processes = [this] { return _query_linux_candidates(); };
  _process_queries.signal_process = [](std::int64_t pid, int sig, const QString& image) {
    return proc_query::signal_process(static_cast<pid_t>(pid), sig, image);
  };
}

// The readiness threads call into the owner, so the owner's members they use must still be alive
// here.
WhisperServerSupervisor::~WhisperServerSupervisor() { join_monitoring_threads(); }

void WhisperServerSupervisor::join_monitoring_threads() { _monitoring_threads.join_all(); }

void WhisperServerSupervisor::_log(const QString& event, const Json& fields, std::exception_ptr exc) {
  owner._log_server_lifecycle(event, fields, exc);
}

// ---------------------------------------------------------------- start

bool WhisperServerSupervisor::_runtime_integrity_valid() {
  const auto verifier = owner.runtime_verifier();
  // Without a verifier there is nothing to check, and an error stored earlier is left as it is.
  if (!verifier) return true;
  try {
    verifier();
    owner.set_local_runtime_error(nullptr);
    return true;
  } catch (const std::exception& e) {
    const auto error = std::current_exception();
    QString reason;
    if (const auto* runtime = dynamic_cast<const RuntimeAccessError*>(&e)) {
      reason = QString::fromStdString(runtime->reason());
    } else if (const auto* failure = dynamic_cast<const Error*>(&e); failure && failure->attributes().is_object()) {
      reason = QString::fromStdString(failure->attributes().value("reason", std::string()));
    }
    // Reports the class of the underlying cause when there is one. Rethrowing is how the type
    // behind an exception_ptr is reached; a cause not derived from std::exception leaves the outer
    // class name in place.
    std::string error_type = error_class_name(e);
    if (const auto* failure = dynamic_cast<const Error*>(&e); failure && failure->cause()) {
      try {
        std::rethrow_exception(failure->cause());
      } catch (const std::exception& cause) {
        error_type = error_class_name(cause);
      } catch (...) {
      }
    }
    owner._set_voice_engine_state(
        QStringLiteral("voice_engine_failed"),
        {{"reason", reason.isEmpty() ? QStringLiteral("runtime_integrity_violation") : reason},
         {"error_type", error_type},
         {"stage", "pre_launch_verification"}},
        error);
    owner.set_local_runtime_error(error);
    // Other verification errors also stop the start, but are only stored and shown as engine
    // state.
    if (runtime_access::is_runtime_integrity_failure(e)) owner.report_fatal_error(error);
    return false;
  }
}

bool WhisperServerSupervisor::_model_path_available(const QString& model_path) {
  if (!model_path.isEmpty() && QFileInfo::exists(model_path)) return true;
  owner.report_engine_error(QString::fromLatin1(ENGINE_UNAVAILABLE));
  owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"),
                                {{"reason", "missing_model"}, {"model_path", model_path}});
  return false;
}

bool WhisperServerSupervisor::start_server(const QString& model_path) {
  if (!_runtime_integrity_valid()) return false;
  if (!_model_path_available(model_path)) return false;
  try {
    if (!owner.engine_running()) {
      owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"), {{"reason", "engine_stopped"}});
      return false;
    }
    // Runs before the lease is requested, and is skipped once the baseline flag is set.
    if (!_cleanup_baseline_verified.load()) cleanup_previous_servers();
    if (!owner._acquire_model_load_lease()) {
      QString reason = owner._model_load_lease_failure();
      if (reason.isEmpty()) reason = QStringLiteral("model_load_timeout");
      owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"), {{"reason", reason}});
      return false;
    }
    // Asked again because the engine may have stopped during the cleanup or the wait for the
    // lease. The lease is held by now, so this exit must release it, unlike the earlier one.
    if (!owner.engine_running()) {
      owner._release_model_load_lease();
      owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"), {{"reason", "engine_stopped"}});
      return false;
    }
    // Comes before the launch, so that a crash while the server runs is not taken for a clean
    // shutdown at the next start.
    _invalidate_clean_shutdown_marker(QStringLiteral("server_start"));
    const auto process = _launch_process(model_path);
    owner._assign_process_to_kill_on_close_job(process);
    _set_current_process(process, model_path);
    // The process is already the current one here, so the failure path can stop it through the
    // owner.
    if (!write_lock(*process, model_path)) return _handle_lock_write_failure();
    _start_monitoring_threads(process, model_path);
    return true;
  } catch (...) {
    return _handle_launch_failure(std::current_exception());
  }
}

std::shared_ptr<WhisperServerProcess> WhisperServerSupervisor::_launch_process(const QString& model_path) {
  ChildProcess::Options options = owner._hidden_subprocess_kwargs();
  // An unset environment is filled with the program's own, because the steps below add to this
  // list and the child gets only what it holds.
  if (!options.environment) options.environment = QProcessEnvironment::systemEnvironment().toStringList();
  // Must precede _build_server_cmd: it chooses the threads for this start. The finished command is
  // in turn needed for the last environment step.
  const thread_fit::Wait wait = owner._fit_server_threads(*options.environment, model_path);
  options.environment = thread_fit::with_thread_wait(std::move(*options.environment), wait);
  const QStringList argv = owner._build_server_cmd(model_path);
  options.environment = owner._server_environment(argv, std::move(*options.environment));
  std::shared_ptr<ServerOutputLog> log;
  try {
    log = std::make_shared<ServerOutputLog>(diag_trace::trace_dir());
  } catch (const std::exception&) {
    // No log folder: the server runs without its log.
  }
  // The handler can run on the output thread before the lines below, so early output may meet a
  // record without launch time or model id.
  auto process = WhisperServerProcess::launch(
      argv, owner.server_folder(), options,
      [this](WhisperServerProcess& record, const QString& line) { _read_server_log_line(record, line); },
      std::move(log));
  process->set_started_at(owner.server_clock().monotonic_seconds());
  const auto* spec = model_catalog::get_transcription_model_spec(QFileInfo(model_path).fileName());
  process->set_model_id(spec ? spec->id : QStringLiteral("unknown"));
  owner._apply_server_startup_qos(process);
  return process;
}

void WhisperServerSupervisor::_set_current_process(const std::shared_ptr<WhisperServerProcess>& process,
                                                   const QString& model_path) {
  owner._set_current_server(process, model_path);
  owner._record_server_start_error(nullptr);
}

bool WhisperServerSupervisor::_handle_lock_write_failure() {
  owner._stop_server();
  owner.report_engine_error(QString::fromLatin1(ENGINE_UNAVAILABLE));
  owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"), {{"reason", "lock_write_failed"}});
  return false;
}

void WhisperServerSupervisor::_start_monitoring_threads(const std::shared_ptr<WhisperServerProcess>& process,
                                                        const QString& model_path) {
  // The output is read from the launch on (WhisperServerProcess::launch);
  // what remains is the readiness wait of this launch.
  WhisperServerOwner* engine = &owner;
  const QString model_name = QFileInfo(model_path).fileName();
  const double timeout = owner.server_timings().startup_timeout;
  // The copied shared pointer keeps the record alive for the whole wait, even if the server is
  // stopped and forgotten meanwhile.
  _monitoring_threads.start(QString(), [engine, process, model_name, timeout] {
    engine->_wait_for_server_ready(process, model_name, timeout);
  });
}

// Also reached when something throws before the lease was granted, for example in the cleanup, so
// releasing a lease that is not held must be harmless.
bool WhisperServerSupervisor::_handle_launch_failure(std::exception_ptr exc) {
  owner._record_server_start_error(exc);
  owner._release_model_load_lease();
  owner._forget_current_server(/*close_job=*/true);
  owner._set_voice_engine_state(QStringLiteral("voice_engine_failed"), {{"error", error_text(exc)}}, exc);
  owner.report_engine_error(QString::fromLatin1(ENGINE_UNAVAILABLE));
  return false;
}

// ---------------------------------------------------------------- stop

bool WhisperServerSupervisor::_terminate_current_process(WhisperServerProcess& process, std::int64_t pid) {
  process.terminate();
  // Tests whether a status arrived, not its value: exit status 0 counts as stopped. With a
  // stop_wait of 5 seconds, the terminate and kill waits together take up to 10.
  if (process.wait_for(owner.server_timings().stop_wait)) {
    _log(QStringLiteral("stopped"), {{"pid", pid}, {"port", owner.listening_port()}});
    return true;
  }
  return _kill_current_process(process, pid);
}

bool WhisperServerSupervisor::_kill_current_process(WhisperServerProcess& process, std::int64_t pid) {
  process.kill();
  if (process.wait_for(owner.server_timings().stop_wait)) {
    _log(QStringLiteral("killed"), {{"pid", pid}, {"port", owner.listening_port()}});
    return true;
  }
  return false;
}

void WhisperServerSupervisor::stop_server() {
  // Recursive, so a stop made on the thread that already holds it in restart_server does not block
  // itself.
  std::lock_guard lifecycle(owner.server_lifecycle_lock());
  // Forgotten first, so the engine has no current server while the child is ending. The job stays
  // open, since closing it would kill the child before it could exit by itself.
  const std::shared_ptr<WhisperServerProcess> process = owner._forget_current_server(/*close_job=*/false);
  if (!process) {
    // With no current server, a job, a lease or a missing marker may still remain from an earlier
    // start, so these are settled too.
    owner._close_server_job(std::nullopt);
    owner._release_model_load_lease();
    _mark_clean_shutdown();
    return;
  }
  const std::int64_t pid = process->pid();
  const bool stopped = _terminate_current_process(*process, pid);
  if (stopped) {
    owner._forget_server_startup_qos(pid);
  } else {
    // The child outlived both signals, so its start-up scheduling is taken back instead of merely
    // forgotten.
    owner._restore_server_runtime_qos(process);
  }
  owner._release_model_load_lease();
  owner._close_server_job(pid);
  remove_lock(pid, QStringLiteral("server_stopped"));
  // Only an exit that was actually seen counts as clean; otherwise the next start finds no fresh
  // marker.
  if (stopped) _mark_clean_shutdown();
}

bool WhisperServerSupervisor::restart_server(const QString& model_path) {
  // Held over both steps, so no other start or stop can slip in between them.
  std::lock_guard lifecycle(owner.server_lifecycle_lock());
  owner._stop_server();
  return owner._start_server(model_path);
}

// ---------------------------------------------------------------- output

void WhisperServerSupervisor::_read_server_log_line(WhisperServerProcess& process, const QString& line) {
  // Passing on a known vulkan backend keeps a later line about the CPU from replacing it.
  const ServerLogLineClass found = _classify_log_line(line, process.backend() == QStringLiteral("vulkan"));
  if (found.startup_stage) process.set_startup_stage(*found.startup_stage);
  if (found.failure) process.set_failure(*found.failure);
  if (found.backend) process.set_backend(*found.backend);
  if (found.gpu_device_index) process.set_gpu_device_index(*found.gpu_device_index);
  const int percent = _progress_from_log_line(line);
  // -1 means no progress in the line, while 0 is real progress and is stored and reported.
  if (percent < 0) return;
  const Clock& clock = owner.server_clock();
  process.set_progress(ServerProgress{percent, clock.monotonic_seconds(), clock.awake_seconds()});
  owner.report_load_progress(percent);
}

}  // namespace pv
