// Supervision of the llama server child: ensure (reuse or restart, GPU build
// then CPU build), the start with its ownership and readiness wait,
// containment, stopping, the idle stop, residency and closing.
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <chrono>
#include <thread>

#include "core/assistant/assistant_llama.h"
#include "core/common/digest.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/vulkan_probe_child.h"
#include "platform/process.h"
#include "platform/process_job.h"

namespace pv {
using namespace assistant_llama;

namespace {

// A start that uses its whole 180 seconds is polled about 1,200 times at this pause; an exit or a
// close can be noticed up to one pause late.
constexpr double START_POLL_SECONDS = 0.15;
// A server that fails to load closes its descriptors before it can be
// reaped: room for that on a loaded machine.
constexpr std::chrono::milliseconds EXIT_GRACE{3000};

// Returns as soon as the child's end is known, at once for one that has already ended, and false
// when the grace runs out first. It measures with the steady clock, not the runtime's `_clock`, so
// a replaced start-up clock does not change this wait.
bool exits_within(ChildProcess& child, std::chrono::milliseconds grace) {
  const auto give_up = std::chrono::steady_clock::now() + grace;
  while (!child.poll().has_value()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr const char* COMPONENT = "assistant_llama";

// The running configuration and the failure record both compare paths as strings, so a relative
// and an absolute name of the same file must become equal here. Symbolic links are not resolved:
// two links to one file count as two models.
QString absolute_model_path(const QString& model_name) { return QFileInfo(model_name).absoluteFilePath(); }

std::shared_ptr<ChildProcess> launch_child(const QStringList& argv, const QString& working_dir,
                                           const QStringList& environment, const std::shared_ptr<OutputTail>& log) {
  ChildProcess::Options options = process_job::hidden_subprocess_kwargs();
  options.working_directory = working_dir;
  options.capture_stdout = false;
  // Its last lines say why a start failed; nothing else is kept.
  options.capture_stderr = true;
  options.stdin_pipe = false;
  options.keep_output = false;
  // The callback holds its own share of the log, because the child may go on writing long after
  // `_start_server` has returned.
  options.on_stderr = [log](const QByteArray& chunk) { log->append(chunk); };
  options.environment = environment;
  auto child = std::make_shared<ChildProcess>();
  child->start(argv, options);
  return child;
}

}  // namespace

// Ownership of the listener is checked before readiness is asked, so a stranger on the port is not
// taken for the child. The lock is re-entrant, which lets `ensure_server` call this while it holds
// it.
bool AssistantLlamaRuntime::is_running() {
  std::lock_guard lock(_process_lock);
  if (!_process_owns_listener(current_process())) return false;
  return _ready();
}

// Builds one flat list, three numbers per file, in a fixed order: the model, then for each backend
// its executable, manifest and libraries. A processor request with two libraries gives 3 x 5 = 15
// numbers. With the same files on disk, a request that also covers the Vulkan build gives a longer
// list, so a failure recorded for one does not block the other.
std::vector<std::int64_t> AssistantLlamaRuntime::start_files_fingerprint(const QString& model_path,
                                                                         const QStringList& backends) const {
  std::vector<std::int64_t> out;
  auto add = [&out](const QString& path) {
    std::error_code error;
    const auto status = path.isEmpty() ? std::nullopt : posix_file::stat(path, error);
    // A missing file still takes its three places. No real file has size -1, so installing it
    // later changes the list and permits a new start.
    if (status)
      out.insert(out.end(), {status->size, status->mtime_ns, static_cast<std::int64_t>(status->inode)});
    else
      out.insert(out.end(), {-1, -1, -1});
  };
  add(model_path);
  for (const QString& backend : backends) {
    const QString executable = executable_for(backend);
    add(executable);
    // Without an executable there is no folder to search; the second empty entry stands in for the
    // manifest.
    if (executable.isEmpty()) {
      add(QString());
      continue;
    }
    // The libraries are listed by name, because the lists are compared element by element and an
    // unsorted folder could look changed when it is not.
    const QDir folder = QFileInfo(executable).dir();
    add(folder.filePath(QString::fromLatin1(SERVER_MANIFEST_NAME)));
    // The libraries it loads from its folder: a removed or rewritten one is
    // a changed file too.
    for (const QString& library : folder.entryList({QStringLiteral("lib*.so*")}, QDir::Files, QDir::Name))
      add(folder.filePath(library));
  }
  return out;
}

// There is a single record: a newer failure replaces the older one, even that of another model.
// `files` was read before the start, so a file replaced while the start ran no longer matches and
// the next request tries again.
void AssistantLlamaRuntime::record_start_failure(const QString& model_path, const AssistantRuntimeError& error,
                                                 std::vector<std::int64_t> files) {
  const QString code = QString::fromStdString(error.code());
  // A server that exits at start or fails its file check does so again
  // until a file changes; a slow start or a foreign listener may not.
  const bool final =
      code == QLatin1String("llama_start_failed") || code == QLatin1String("llama_server_integrity_failed");
  std::lock_guard lock(_start_failure_lock);
  _start_failure = StartFailure{model_path, code, error.detail(), std::move(files), final};
}

// Yields a failure only when it is final and both the model and all fingerprints agree. A timeout
// stays recorded for `start_failure` but gives nullopt here, so it can be tried again. The result
// is a copy, made while the lock is held.
std::optional<AssistantLlamaRuntime::StartFailure> AssistantLlamaRuntime::standing_start_failure(
    const QString& model_path, const std::vector<std::int64_t>& files) const {
  std::lock_guard lock(_start_failure_lock);
  if (!_start_failure || !_start_failure->final || _start_failure->model_path != model_path ||
      _start_failure->files != files)
    return std::nullopt;
  return _start_failure;
}

// Settles the mode, reuses a matching live server, refuses a start known to fail, and otherwise
// stops the old server and tries the backends in order. `_server_config` and `_backend` are set
// here, after `_start_server` has returned, so a failed start leaves no configuration to reuse.
QString AssistantLlamaRuntime::ensure_server(const QString& model_name, const QString& compute_mode, int cpu_threads) {
  std::lock_guard lock(_process_lock);
  // close() sets this flag without the lock, so a caller that was waiting for the lock meanwhile
  // is turned away here.
  if (_closed) throw AssistantRuntimeError("llama_runtime_closed");
  const QString model_path = absolute_model_path(model_name);
  if (!posix_file::is_regular_file(model_path)) throw AssistantRuntimeError("assistant_model_file_missing");
  // Anything but "cpu" in any letter case means the graphics processor: "CPU" gives "cpu", while
  // "auto" or an empty string gives "gpu".
  QString mode = compute_mode.toLower() == QLatin1String("cpu") ? QStringLiteral("cpu") : QStringLiteral("gpu");
  // The rule the recognition server follows decides: no graphics processor
  // usable now (none found, or one failed at a start) is the processor.
  std::optional<int> device;
  // The rule is asked on each call, so its answer can change the mode between two equal requests.
  // Without a rule the mode stays "gpu" and no device is named.
  if (mode == QLatin1String("gpu") && _gpu_rule.device) {
    device = _gpu_rule.device();
    if (!device) mode = QStringLiteral("cpu");
  }
  const int threads = std::max(1, cpu_threads);
  // This holds the mode after the rule, not the backend that ends up serving. After a fall-back
  // the configuration says "gpu" while `_backend` says "cpu", so the next equal request reuses
  // that server instead of trying the graphics processor again.
  const ServerConfig requested{model_path, mode, threads};
  // A server that fell back to the processor serves a processor request too.
  const bool fell_back = _backend == QLatin1String("cpu") && _server_config == ServerConfig{model_path, "gpu", threads};
  // A matching configuration does not prove that the child still lives, so `is_running` has the
  // last word; a dead server falls through to a new start.
  if ((_server_config == requested || (mode == QLatin1String("cpu") && fell_back)) && is_running()) return _backend;

  const QStringList backends = mode == QLatin1String("cpu")
                                   ? QStringList{QStringLiteral("cpu")}
                                   : QStringList{QStringLiteral("vulkan"), QStringLiteral("cpu")};
  const std::vector<std::int64_t> files = start_files_fingerprint(model_path, backends);
  // Checked before `stop_server`, so a refused request does not take down a server that is running
  // for another model.
  if (const std::optional<StartFailure> standing = standing_start_failure(model_path, files)) {
    diag_trace::trace_event(COMPONENT, "start_not_retried", Json{{"code", standing->code}});
    throw AssistantRuntimeError(standing->code, standing->detail);
  }
  // The old child ends before a new one starts, as the runtime has one process slot, one port and
  // one job. This also clears `_server_config`.
  stop_server();
  // Told once the processor started where the graphics processor did not:
  // a model that loads nowhere says nothing about the device.
  std::optional<Json> gpu_failure;
  for (qsizetype i = 0; i < backends.size(); ++i) {
    const QString& backend = backends[i];
    const bool last = i + 1 == backends.size();
    const QString executable = executable_for(backend);
    // A missing graphics build is skipped without a failure record and without telling the rule.
    // Only when the last backend is missing too is the request refused.
    if (!posix_file::is_regular_file(executable)) {
      if (!last) {
        diag_trace::trace_event(COMPONENT, "gpu_backend_missing", Json{{"executable", executable}});
        continue;
      }
      throw AssistantRuntimeError("llama_not_installed");
    }
    try {
      _start_server(executable, model_path, threads, backend, device);
      _server_config = requested;
      _backend = backend;
      // Also drops the record that a failed Vulkan start left earlier in this same call.
      forget_start_failure(model_path);
      if (gpu_failure && _gpu_rule.failed) _gpu_rule.failed(*gpu_failure);
      return backend;
    } catch (const AssistantRuntimeError& error) {
      // If both backends fail, the processor's failure overwrites the first and is the one
      // reported. A start cut short by close() says nothing about the model and is not recorded.
      if (!_closed) record_start_failure(model_path, error, files);
      // A stranger on the endpoint is no fault of the backend, so the processor build is not tried
      // after it.
      if (_closed || last || error.code() == "llama_endpoint_untrusted") throw;
      diag_trace::trace_event(COMPONENT, "cpu_fallback", Json{{"reason", error.code()}});
      gpu_failure = Json{{"server", "llama-server"}, {"code", error.code()}, {"detail", error.detail()}};
    }
  }
  throw AssistantRuntimeError("llama_not_installed");
}

// Expects the caller to hold `_process_lock` and to have stopped the previous server. On return
// the child owns its port and answers ready; on a failure after the launch it has been stopped
// again.
void AssistantLlamaRuntime::_start_server(const QString& executable, const QString& model_path, int threads,
                                          const QString& backend, std::optional<int> device) {
  // The files are checked before a port is taken or anything is run.
  if (const std::optional<QString> problem = server_integrity_problem(executable)) {
    diag_trace::trace_event(COMPONENT, "server_integrity_failed",
                            Json{{"backend", backend}, {"executable", executable}, {"reason", *problem}});
    throw AssistantRuntimeError("llama_server_integrity_failed", *problem);
  }
  _allocate_endpoint();
  const int port = _port;
  // With one parallel slot, the whole context of 16,384 tokens belongs to the single request being
  // served.
  QStringList argv{executable,
                   QStringLiteral("--model"),
                   model_path,
                   QStringLiteral("--alias"),
                   QString::fromLatin1(MODEL_ALIAS),
                   QStringLiteral("--host"),
                   QString::fromLatin1(LOOPBACK_ADDRESS),
                   QStringLiteral("--port"),
                   QString::number(port),
                   // Binds with SO_REUSEPORT, beside the socket that holds the port.
                   QStringLiteral("--reuse-port"),
                   QStringLiteral("--ctx-size"),
                   QString::number(LLAMA_CONTEXT_TOKENS),
                   QStringLiteral("--parallel"),
                   QStringLiteral("1"),
                   QStringLiteral("--threads"),
                   QString::number(threads),
                   QStringLiteral("--threads-batch"),
                   QString::number(threads),
                   QStringLiteral("--gpu-layers"),
                   backend == QLatin1String("cpu") ? QStringLiteral("0") : QStringLiteral("all"),
                   QStringLiteral("--jinja"),
                   QStringLiteral("--reasoning"),
                   QStringLiteral("off"),
                   QStringLiteral("--no-context-shift"),
                   QStringLiteral("--fit"),
                   QStringLiteral("off"),
                   QStringLiteral("--offline"),
                   QStringLiteral("--no-ui")};
  // One packaged runtime can serve both backends, so a processor start must rule out the graphics
  // device by name as well as offload no layers.
  if (backend == QLatin1String("cpu"))
    argv << QStringLiteral("--device") << QStringLiteral("none");
  else
    argv << QStringLiteral("--no-mmap");

  // A key of this start's own, so that no other local user can use the
  // server. Given through the environment: the command line is readable by
  // every user, a process's environment only by its own.
  _api_key = digest::random_bytes(24).toHex();
  // The count is the caller's (the user's or the default); where the
  // machine cannot hold it, its threads wait without spinning long.
  const thread_fit::MachineLoad load = _machine_load_reader ? _machine_load_reader() : thread_fit::MachineLoad{};
  // Only the wait of this choice reaches the child; the arguments above already carry the caller's
  // thread count.
  const thread_fit::ThreadChoice fit = thread_fit::choose(load, threads, true);
  QStringList environment = _server_environment(executable, fit.wait);
  diag_trace::trace_event(
      COMPONENT, "server_threads_chosen",
      Json{{"processors", load.processors},
           {"runnable", load.runnable ? Json(*load.runnable) : Json(nullptr)},
           {"own_runnable", load.own_runnable},
           {"free_processors", fit.free_processors},
           {"threads", threads},
           {"wait", thread_fit::names_thread_wait(QProcessEnvironment::systemEnvironment().toStringList())
                        ? "user_selected"
                        : thread_fit::wait_name(fit.wait)}});
  if (backend != QLatin1String("cpu") && device)
    environment = vulkan_probe_child::environment_for_device(std::move(environment), *device);
  // `_server_environment` has removed inherited LLAMA_* variables, so this is the one key the
  // child sees.
  environment.append(QStringLiteral("LLAMA_API_KEY=") + QString::fromLatin1(_api_key));

  const QString working_dir = QFileInfo(executable).absolutePath();
  auto log = std::make_shared<OutputTail>(SERVER_LOG_TAIL_LINES);
  std::shared_ptr<ChildProcess> child;
  // No child exists yet if this throws, so there is none to stop; the later try block covers
  // everything after the launch.
  try {
    child = _launcher ? _launcher(argv, working_dir, environment) : launch_child(argv, working_dir, environment, log);
  } catch (const std::system_error& error) {
    throw AssistantRuntimeError("llama_start_failed", QString::fromUtf8(error.what()), std::current_exception());
  }

  try {
    // The child is published first, so that close() in another thread can find and terminate it
    // while this one waits.
    set_process(child);
    _assign_process_to_kill_on_close_job(child);
    const double deadline = _clock.monotonic_seconds() + LLAMA_START_TIMEOUT_SECONDS;
    while (_clock.monotonic_seconds() < deadline) {
      // Looked at before the child's exit, so a child ended by close() is normally told as a
      // close, not as a failed start.
      if (_closed) throw AssistantRuntimeError("llama_runtime_closed");
      if (const std::optional<int> exit_code = child->poll()) {
        // Its output is read whole once its end is known.
        const QStringList lines = log->lines();
        Json tail = Json::array();
        for (const QString& line : lines) tail.push_back(line);
        diag_trace::trace_event(COMPONENT, "server_exited_at_start",
                                Json{{"backend", backend}, {"exit_code", *exit_code}, {"stderr_tail", tail}});
        // An exit with code 1 whose last line was "failed to load" gives "exit 1: failed to load";
        // without output it is just "exit 1".
        QString detail = QStringLiteral("exit ") + QString::number(*exit_code);
        if (!lines.isEmpty()) detail += QStringLiteral(": ") + lines.last();
        throw AssistantRuntimeError("llama_start_failed", detail);
      }
      // A server that ends while it is checked (it failed to load while its
      // readiness was asked) looks for a moment like a stranger: its listener
      // or connection shows with no owner, or the child is gone. One that
      // exits within the grace is a failed start, told by the poll above.
      bool started = false;
      try {
        // An empty set means that the child is not listening yet, and the loop waits. The sets
        // must be equal: for child 412, {412} passes, while {412, -1} is refused because one
        // listener has an unknown owner.
        const std::set<pid_t> listeners = _tcp_listener_pids(port);
        const std::set<pid_t> own{child->pid()};
        if (!listeners.empty() && listeners != own) throw AssistantRuntimeError("llama_endpoint_untrusted");
        if (listeners == own && _ready()) {
          // The owner is checked again after the answer, since the listener may have changed
          // between the first look and the reply.
          if (!_process_owns_listener(child)) throw AssistantRuntimeError("llama_endpoint_untrusted");
          started = true;
        }
      } catch (const AssistantRuntimeError& error) {
        // The next pass polls the ended child and reports its exit code and output. A child still
        // alive after the three seconds leaves the endpoint untrusted, and the error stands.
        if (error.code() != "llama_endpoint_untrusted" || !exits_within(*child, EXIT_GRACE)) throw;
        continue;
      }
      if (started) {
        diag_trace::trace_event(COMPONENT, "server_started",
                                Json{{"backend", backend}, {"port", port}, {"pid", child->pid()}});
        return;
      }
      if (_options.sleep)
        _options.sleep(START_POLL_SECONDS);
      else
        std::this_thread::sleep_for(std::chrono::duration<double>(START_POLL_SECONDS));
    }
    // This code is not a final one, so the same model may be started again with unchanged files.
    throw AssistantRuntimeError("llama_start_timeout");
  } catch (...) {
    // Whatever went wrong, the child, its job and the port are given up before the error travels
    // on.
    stop_server();
    throw;
  }
}

// A child that cannot be contained is not kept: the error thrown here makes `_start_server` stop
// it.
void AssistantLlamaRuntime::_assign_process_to_kill_on_close_job(const std::shared_ptr<ChildProcess>& process) {
  if (!process) return;
  const pid_t pid = std::max<pid_t>(process->pid(), 0);
  std::unique_ptr<process_job::KillOnCloseJob> job;
  try {
    job = _job_factory ? _job_factory(process) : process_job::create_kill_on_close_job(process);
  } catch (const std::exception& error) {
    diag_trace::trace_exception(COMPONENT, "job_object_unavailable", "LLAMA_JOB_OBJECT_UNAVAILABLE", &error,
                                Json{{"pid", pid}});
    throw AssistantRuntimeError("llama_start_failed", QStringLiteral("process_containment_unavailable"),
                                std::current_exception());
  }
  // The new job exists before the earlier one is closed, so a failed creation leaves the fields as
  // they were.
  _close_job_locked();
  _job_handle = std::move(job);
  _job_pid = pid;
  diag_trace::trace_event(COMPONENT, "job_object_assigned", Json{{"pid", pid}});
}

// With an expected pid, a job recorded for another child is left alone: recorded 500 and expected
// 400 changes nothing. Without one, whatever job is held is closed.
void AssistantLlamaRuntime::_close_job_locked(std::optional<pid_t> expected_pid) {
  const pid_t recorded = _job_pid;
  if (expected_pid && recorded != 0 && recorded != *expected_pid) return;
  // The handle and pid are cleared before the close, so a second call finds nothing to do.
  std::unique_ptr<process_job::KillOnCloseJob> job = std::move(_job_handle);
  _job_pid = 0;
  if (!job) return;
  const Json pid = recorded != 0 ? Json(recorded) : expected_pid && *expected_pid != 0 ? Json(*expected_pid) : Json("");
  process_job::close_job_handle(job);
  diag_trace::trace_event(COMPONENT, "job_object_closed", Json{{"pid", pid}});
}

// The wait applies once after terminate and once after kill, so with 3 seconds a stubborn child
// can hold the caller for about 6. A child that has already ended gets no signal.
void AssistantLlamaRuntime::_terminate_process(const std::shared_ptr<ChildProcess>& process, double wait_seconds) {
  if (!process || process->poll().has_value()) return;
  try {
    process->terminate();
    if (process->wait_for(wait_seconds).has_value()) return;
    diag_trace::trace_exception(COMPONENT, "server_stop_failed", "LLAMA_SERVER_STOP_FAILED");
  } catch (const std::exception& error) {
    diag_trace::trace_exception(COMPONENT, "server_stop_failed", "LLAMA_SERVER_STOP_FAILED", &error);
  } catch (...) {
    diag_trace::trace_exception(COMPONENT, "server_stop_failed", "LLAMA_SERVER_STOP_FAILED");
  }
  try {
    process->kill();
    // Reaped here rather than left as a zombie.
    process->wait_for(wait_seconds);
  } catch (...) {
  }
}

// May be called with nothing running: the process is then null and the remaining steps find
// nothing to end.
void AssistantLlamaRuntime::stop_server() {
  std::lock_guard lock(_process_lock);
  // Comes first so that an idle timer already waiting for the lock finds its generation outdated.
  _cancel_idle_timer();
  _server_config.reset();
  std::shared_ptr<ChildProcess> process = current_process();
  set_process(nullptr);
  // The pid is noted before the child is ended, so that the job closed below is matched to this
  // very child.
  const pid_t pid = process ? process->pid() : 0;
  _terminate_process(process, _options.terminate_wait_seconds);
  _close_job_locked(pid > 0 ? std::optional<pid_t>(pid) : std::nullopt);
  // Released last: while the child might still be serving, its port must not become free for
  // others.
  _port_reservation = PortReservation();
}

// The order matters. The flag bars new starts, then the request in flight is cut and the child
// terminated without the lock; this makes a thread that holds the lock finish, so that
// `stop_server` can take it.
void AssistantLlamaRuntime::close() {
  _closed = true;
  // The server waits for the requests it serves before it exits on SIGTERM.
  cancel_active_request();
  _terminate_process(current_process(), _options.terminate_wait_seconds);
  stop_server();
}

// --- Idle stop and residency ------------------------------------------------------

void AssistantLlamaRuntime::_cancel_idle_timer() {
  // Cancelling cannot call back a callback that is already waiting for the lock. Raising the
  // number does: a timer armed at 7 finds 8 and does nothing.
  ++_idle_generation;
  if (_idle_timer) {
    _idle_timer->cancel();
    _idle_timer.reset();
  }
}

void AssistantLlamaRuntime::_schedule_idle_stop(const Json& keep_alive) {
  _cancel_idle_timer();
  if (keep_alive.is_number() && keep_alive == Json(-1)) return;
  // Only the number 0 gives no delay. Text is not interpreted, so "5m" and "10m" both get
  // `idle_stop_seconds`, 300 by default.
  const double delay = keep_alive.is_number() && keep_alive == Json(0) ? 0.0 : _options.idle_stop_seconds;
  // Read after the cancel above has raised it; an earlier reading would make the new timer
  // outdated from the start.
  const long long generation = _idle_generation;
  _idle_timer = _options.timer_factory(delay, [this, generation] { idle_timer_fired(generation); });
  _idle_timer->start();
}

// Runs from the timer and waits for the lock, so a request in progress finishes first. If that
// request armed a new timer, the numbers differ and the server stays.
void AssistantLlamaRuntime::idle_timer_fired(long long generation) {
  std::lock_guard lock(_process_lock);
  if (_idle_generation == generation) stop_server();
}

void AssistantLlamaRuntime::set_model_residency(const QString& model_name, const QString& compute_mode, int cpu_threads,
                                                const Json& keep_alive) {
  std::lock_guard lock(_process_lock);
  // Releasing compares the model path alone, not mode or threads. A server that has since moved on
  // to another model is left running, and no server is started.
  if (keep_alive.is_number() && keep_alive == Json(0)) {
    if (_server_config && std::get<0>(*_server_config) == absolute_model_path(model_name)) stop_server();
    return;
  }
  _cancel_idle_timer();
  ensure_server(model_name, compute_mode, cpu_threads);
  // Armed after the server is ready, so the time a slow start takes does not count as idle time.
  _schedule_idle_stop(keep_alive);
}

}  // namespace pv
