// The engine's server side: voice-engine state and background start, model
// selection, the private loopback endpoint, the server command line, and
// the supervisor and job glue. Start-up priority, the model-load lease,
// compute selection and the local transcription choice are in
// audio_engine_server_compute.cpp; readiness, backend verification and
// self-heal in audio_engine_server_readiness.cpp.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <system_error>

#include "core/catalog/model_catalog.h"
#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/cpu_runtime.h"
#include "core/engine/silero_vad.h"
#include "core/engine/vulkan_probe_child.h"
#include "core/engine/whisper_server_process.h"
#include "core/engine/whisper_server_supervisor.h"
#include "platform/cpu_affinity.h"
#include "platform/process_job.h"

namespace pv {

using namespace audio_engine_server;

namespace audio_engine_server {

// Gives an empty string for a null pointer and for exceptions not derived from std::exception. The
// message is read as UTF-8 and cut to ERROR_TEXT_LIMIT characters.
QString error_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what()).left(ERROR_TEXT_LIMIT);
  } catch (...) {
  }
  return {};
}

// The counterpart of error_text for the class name; here null and foreign exceptions give
// "unknown" instead of an empty string.
std::string error_type(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_class_name(e);
  } catch (...) {
  }
  return "unknown";
}

}  // namespace audio_engine_server

namespace {

// trace_event with the error of exc (if any) attached.
void trace_with(std::string_view event, const Json& payload, std::exception_ptr exc) {
  if (!exc) {
    diag_trace::trace_event("audio_engine", event, payload);
    return;
  }
  // An exception_ptr gives access to its error only by rethrowing. The reference is valid just
  // inside the handler, so the trace call has to be made there.
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    diag_trace::trace_event("audio_engine", event, payload, &e);
  } catch (...) {
    diag_trace::trace_event("audio_engine", event, payload);
  }
}

// Only Error carries a code; null and any other exception give false.
bool exception_has_code(std::exception_ptr exc, const char* code) {
  try {
    if (exc) std::rethrow_exception(exc);
  } catch (const Error& e) {
    return e.code() == code;
  } catch (...) {
  }
  return false;
}

// Absent keys, values that are not strings and details that are no object all give an empty
// string, so callers can compare without checking first.
QString detail_text(const Json& details, const char* key) {
  return details.is_object() && details.contains(key) && details[key].is_string()
             ? QString::fromStdString(details[key].get<std::string>())
             : QString();
}

}  // namespace

// Sets up what a server start needs: port, private paths, thread count, priority hooks and
// supervisor. The port and the paths go into the command line, so they must exist before the first
// start.
void AudioEngine::_init_server_state() {
  reserve_listening_port();
  // Both paths get a random part, so another local program cannot guess the endpoint from the port
  // alone. They are built once here and reused by later starts.
  server_request_path = _build_private_http_path(QStringLiteral("parlovance"));
  server_inference_path = _build_private_http_path(QStringLiteral("inference"));
  const CpuThreadPlan plan = cpu_runtime::detect_cpu_thread_plan();
  cpu_cores.store(plan.logical_cores);
  server_threads.store(plan.worker_threads);
  // Setting a priority class does nothing here and reports success; the two affinity hooks do real
  // work.
  _server_qos_ops.set_priority_class = [](pid_t, int) { return true; };
  _server_qos_ops.get_affinity = [](pid_t pid) { return cpu_affinity::process_mask(pid); };
  _server_qos_ops.set_affinity = [](pid_t pid, std::uint64_t mask) {
    return cpu_affinity::set_process_mask(pid, mask);
  };
  _whisper_supervisor = std::make_unique<WhisperServerSupervisor>(*this);
}

// ---------------------------------------------------------------- state

QString AudioEngine::voice_engine_state() const { return _voice_engine_state.get(); }

// The one place where the engine's state changes. It stores the state, records what the user may
// choose after certain failures, settles the processor retry, traces, wakes the preload
// coordinator and finally emits the signal. The receivers thus find the state and the choice
// already stored.
void AudioEngine::_set_voice_engine_state(const QString& state, const Json& details, std::exception_ptr exc) {
  // A blank state is stored as the unknown state, never as an empty string.
  QString normalized = state.trimmed();
  if (normalized.isEmpty()) normalized = QString::fromLatin1(VOICE_ENGINE_UNKNOWN);
  _voice_engine_state.set(normalized);
  if (normalized == QLatin1String(VOICE_ENGINE_FAILED)) {
    const QString code = detail_text(details, "code");
    // Only these failures produce a choice for the user. Others, such as "engine_stopped", leave
    // the previously recorded choice untouched.
    const bool records_choice = code == QLatin1String(LOCAL_GPU_BACKEND_UNAVAILABLE) ||
                                code == QLatin1String(WHISPER_SERVER_EXITED) ||
                                code == QLatin1String(LOCAL_GPU_CONFIRMATION_REQUIRED) ||
                                detail_text(details, "reason") == QLatin1String("startup_timeout") ||
                                exception_has_code(exc, LOCAL_GPU_CONFIRMATION_REQUIRED);
    if (records_choice) {
      Json choice = local_transcription_choice(QStringLiteral("local_transcription_unavailable"));
      // A server that ended by itself as it started, short of nothing the
      // model needs, failed on its own (a library it cannot load, say):
      // another model would fail alike, so that is what the user is told.
      if (code == QLatin1String(WHISPER_SERVER_EXITED) &&
          detail_text(details, "server_failure") != QLatin1String("out_of_memory") &&
          choice.value("kind", "") == "model") {
        choice["kind"] = "";
        choice["code"] = WHISPER_SERVER_EXITED;
      }
      // Neither another model nor the processor road would run: the server
      // itself cannot here, and the user is told why.
      const QString failure = detail_text(details, "server_failure");
      // Comes after the block above and overrides it. A failure of "library_missing" gives an
      // empty kind and the code "local_server_library_missing".
      if (code == QLatin1String(WHISPER_SERVER_EXITED) &&
          (failure == QLatin1String("processor_unsupported") || failure == QLatin1String("library_missing"))) {
        choice["kind"] = "";
        choice["code"] = (QStringLiteral("local_server_") + failure).toStdString();
      }
      _local_compute_failure.set(choice);
    }
  }
  // Runs after the failure choice is stored and before receivers hear of the state.
  _settle_processor_retry(normalized);
  trace_with(normalized.toStdString(), details.is_object() ? details : Json::object(), exc);
  // The preload waits for the ready state, so each change of state is a reason to check again.
  _translation_preload_activity_changed();
  // An exception from a receiver ends here, so it cannot break off the start or stop that reported
  // the state.
  try {
    emit voice_engine_state_changed(normalized);
  } catch (...) {
  }
}

// Puts "whisper_server." before the event; fields that are not an object are replaced by an empty
// one.
void AudioEngine::_log_server_lifecycle(const QString& event, const Json& fields, std::exception_ptr exc) {
  trace_with(("whisper_server." + event).toStdString(), fields.is_object() ? fields : Json::object(), exc);
}

// ---------------------------------------------------------------- bootstrap

bool AudioEngine::start_voice_engine_async() {
  // Without a model file nothing is started, and the flag below stays clear so that a later call
  // can try again.
  if (!posix_file::is_regular_file(transcription_model_path.get())) return false;
  const int port = server_port.load();
  {
    std::lock_guard guard(_voice_engine_bootstrap_lock);
    // Test and set happen under one lock, so of two simultaneous calls only one starts a thread.
    // The flag stays set after a launch; further calls return false until it is cleared, for
    // instance by suspending the server or removing the model.
    if (_voice_engine_bootstrap_started) {
      _log_server_lifecycle(QStringLiteral("background_launch_already_requested"), {{"port", port}});
      return false;
    }
    _voice_engine_bootstrap_started = true;
  }
  // Reported before the thread starts, so that "loading" cannot overwrite a state the thread has
  // already reported.
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_LOADING), {{"port", port}, {"background", true}});
  _log_server_lifecycle(QStringLiteral("background_launch_requested"), {{"port", port}});
  _server_control_threads.start(QStringLiteral("ParlovanceWhisperBootstrap"), [this] { _bootstrap_voice_engine(); });
  return true;
}

// Body of the background start. It either finds a live server, gives up because the engine or the
// source no longer fits, or clears old servers and starts a new one. Errors are turned into the
// failed state and do not leave the thread.
void AudioEngine::_bootstrap_voice_engine() {
  std::shared_ptr<WhisperServerProcess> already_running;
  try {
    // Held through the whole check and start, so no stop or model removal can come in between. It
    // is released before the catch block runs and before the ready check at the end.
    std::lock_guard lifecycle(_server_lifecycle_lock);
    // Used where nothing was started because the source is remote or the model file is gone;
    // without it later start requests would be refused.
    auto release_flag = [this] {
      std::lock_guard guard(_voice_engine_bootstrap_lock);
      _voice_engine_bootstrap_started = false;
    };
    if (!is_running.load()) {
      _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED), {{"reason", "engine_stopped"}});
      return;
    }
    if (model_source() != QLatin1String("local")) {
      release_flag();
      _log_server_lifecycle(QStringLiteral("background_launch_skipped"), {{"reason", "remote_source"}});
      return;
    }
    // An empty poll result means that the process is still running. The shared pointer keeps the
    // object alive for the checks after the lock is released.
    if (auto process = _server_snapshot().process; process && !process->poll()) already_running = process;
    if (already_running) {
      _log_server_lifecycle(
          QStringLiteral("background_launch_skipped"),
          {{"reason", "already_running"}, {"pid", already_running->pid()}, {"port", server_port.load()}});
    } else {
      // Clearing old servers can take time, so the engine state, the source and the model file are
      // checked again afterwards.
      _cleanup_previous_servers();
      if (!is_running.load()) {
        _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED), {{"reason", "engine_stopped"}});
        return;
      }
      if (model_source() != QLatin1String("local") || !posix_file::is_regular_file(transcription_model_path.get())) {
        release_flag();
        return;
      }
      // The processor needs no probe; a GPU mode's is made here, off the UI thread.
      if (cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) != QLatin1String("cpu"))
        _ensure_gpu_detected();
      _start_server(_select_model_path());
    }
  } catch (...) {
    const auto error = std::current_exception();
    const QString text = error_text(error);
    _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_FAILED), {{"error", text}}, error);
    _log_server_lifecycle(QStringLiteral("background_launch_failed"), {{"error", text}}, error);
    return;
  }
  // A live server that answers and runs the wanted backend is ready now; a
  // starting one is reported ready by its own readiness wait.
  if (!already_running || !_check_server_alive() || _server_snapshot().process != already_running) return;
  // Reached only if the server found earlier is still the current one and answers. A replacement
  // made after the lock was released must not be reported under the old process id.
  const std::optional<QString> model = _server_snapshot().model_path;
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_READY),
                          {{"pid", already_running->pid()},
                           {"port", server_port.load()},
                           {"model", QFileInfo(model.value_or(QString())).fileName()},
                           {"reason", "already_running"}});
}

// Stops the local server on a control thread, so the caller does not wait for it. The source is
// read again under the lock, because the user may have switched back to local before the thread
// got there.
void AudioEngine::suspend_local_transcription_server() {
  _server_control_threads.start(QStringLiteral("ParlovanceWhisperSuspend"), [this] {
    try {
      {
        std::lock_guard lifecycle(_server_lifecycle_lock);
        if (model_source() != QLatin1String("local")) {
          // The stop comes before the flag is cleared; otherwise a new start could be requested
          // while the old server is still going down.
          _stop_server();
          {
            std::lock_guard guard(_voice_engine_bootstrap_lock);
            _voice_engine_bootstrap_started = false;
          }
          _log_server_lifecycle(QStringLiteral("suspended"), {{"reason", "remote_source"}});
        }
      }
      // Covers a switch back to local during the stop, when a start request would have been
      // refused by the flag. It runs after the lifecycle lock is released.
      if (model_source() == QLatin1String("local") && is_running.load()) start_voice_engine_async();
    } catch (...) {
      _log_server_lifecycle(QStringLiteral("suspend_failed"), Json::object(), std::current_exception());
    }
  });
}

bool AudioEngine::_start_server(const QString& model_path) {
  return _whisper_supervisor_instance().start_server(model_path);
}

void AudioEngine::_stop_server() { _whisper_supervisor_instance().stop_server(); }

// Start, stop and restart all go to the supervisor, which uses this object as its owner and reads
// paths, port and locks through it.
bool AudioEngine::_restart_server(const QString& model_path) {
  return _whisper_supervisor_instance().restart_server(model_path);
}

// ---------------------------------------------------------------- model selection

QString AudioEngine::_select_model_path() const { return transcription_model_path.get(); }

// Stores the chosen model and restarts the server only if it does not already run that model.
// False means an empty path or a failed restart; a deferred restart counts as success.
bool AudioEngine::set_transcription_model(const QString& model_path, bool restart_server) {
  if (model_path.trimmed().isEmpty()) return false;
  // Made absolute and cleaned because paths are compared as text: "/m/a/../b.bin" and "/m/b.bin"
  // must count as the same model.
  const QString desired = QDir::cleanPath(QFileInfo(model_path).absoluteFilePath());
  const auto [process, current] = _server_snapshot();
  transcription_model_path.set(desired);
  turbo_model_path.set(desired);
  // The test for a missing process stands before the poll call, which needs one.
  const bool restart_needed = !current || *current != desired || !process || process->poll().has_value();
  if (!restart_needed) return true;
  if (restart_server) return _restart_server(desired);
  // The new path is stored, but a server that is still running keeps the old model until the next
  // restart; live_model_path then goes on naming the old one.
  _log_server_lifecycle(QStringLiteral("restart_deferred"),
                        {{"reason", "transcription_model"}, {"server_present", static_cast<bool>(process)}});
  return true;
}

// Holds the lifecycle lock throughout, so no background start can slip in between. The paths are
// emptied first: a start waiting for the lock then finds no model file and gives up. Clearing the
// flag lets a model chosen later start normally.
void AudioEngine::clear_transcription_model() {
  std::lock_guard lifecycle(_server_lifecycle_lock);
  transcription_model_path.set(QString());
  turbo_model_path.set(QString());
  _cancel_translation_model_preload_request(QStringLiteral("model_removed"));
  _stop_server();
  {
    std::lock_guard guard(_voice_engine_bootstrap_lock);
    _voice_engine_bootstrap_started = false;
  }
  _set_voice_engine_state(QString::fromLatin1(VOICE_ENGINE_IDLE), {{"reason", "no_model"}});
}

// ---------------------------------------------------------------- endpoint

namespace {

PortReservation reserve_port() {
  try {
    return PortReservation::reserve_loopback();
  } catch (const std::system_error& e) {
    // Gives callers a single error type with a fixed code and keeps the system's error number in
    // the details.
    throw Error("port_unavailable", e.what(), {{"errno", e.code().value()}});
  }
}

}  // namespace

// The temporary reservation is destroyed as this returns, so only the number is left.
// reserve_listening_port stores the reservation instead.
int WhisperServerOwner::_find_free_port() { return reserve_port().port(); }

int AudioEngine::reserve_listening_port() {
  // Made before the lock is taken; if it throws, the old reservation and port remain in place.
  PortReservation held = reserve_port();
  const int port = held.port();
  // The reservation and the port number change under one lock, so listening_port_reserved never
  // compares a new one with an old one.
  std::lock_guard guard(_server_lock);
  _server_port_reservation = std::move(held);
  server_port.store(port);
  return port;
}

bool AudioEngine::listening_port_reserved() const {
  std::lock_guard guard(_server_lock);
  // Port 0 means nothing is held. A reservation for a port other than the current one does not
  // count either.
  return _server_port_reservation.port() != 0 && _server_port_reservation.port() == server_port.load();
}

// Turns the prefix into a lower-case path part and adds 16 random bytes as 32 hex digits. "My
// API!" becomes "my-api-", loses the last dash, and ends as "/my-api-" followed by the digits.
QString AudioEngine::_build_private_http_path(const QString& prefix) {
  static const QRegularExpression disallowed(QStringLiteral("[^a-z0-9_-]+"));
  QString clean = (prefix.isEmpty() ? QStringLiteral("parlovance") : prefix).toLower();
  clean.replace(disallowed, QStringLiteral("-"));
  while (clean.startsWith(u'-')) clean.remove(0, 1);
  while (clean.endsWith(u'-')) clean.chop(1);
  // A prefix such as "!!!" shrinks to a single dash and then to nothing, so the default name is
  // used.
  if (clean.isEmpty()) clean = QStringLiteral("parlovance");
  return u'/' + clean + u'-' + QString::fromLatin1(digest::random_bytes(16).toHex());
}

// The server receives the two parts as separate options; requests have to use them joined in this
// order.
QString AudioEngine::_private_inference_endpoint() const { return server_request_path + server_inference_path; }

// Accepts 200 to 299 in any form that can be read as an integer. A boolean is refused explicitly
// so that true or false is never taken for a number.
bool AudioEngine::_is_server_ready_status(const Json& status_code) {
  const auto status = loose_value::integer_reading(status_code);
  if (!status || status_code.is_boolean()) return false;
  return *status >= 200 && *status <= 299;
}

// ---------------------------------------------------------------- command line

QStringList AudioEngine::_build_server_cmd(const QString& model_path) {
  // Binds to the loopback address only. The thread count chosen by _fit_server_threads is used
  // when it is above 0, otherwise the configured one; the fitting therefore has to run before the
  // command is built.
  QStringList argv = {
      server_exe.get(),
      QStringLiteral("-m"),
      model_path,
      QStringLiteral("--host"),
      QStringLiteral("127.0.0.1"),
      QStringLiteral("--port"),
      QString::number(server_port.load()),
      QStringLiteral("--request-path"),
      server_request_path,
      QStringLiteral("--inference-path"),
      server_inference_path,
      QStringLiteral("-t"),
      QString::number(_started_server_threads.load() > 0 ? _started_server_threads.load() : server_threads.load()),
      QStringLiteral("-bs"),
      QStringLiteral("5"),
      QStringLiteral("-bo"),
      QStringLiteral("5"),
      QStringLiteral("-pp")};

  // Splits at both kinds of slash, so the catalogue is searched by the bare file name whichever
  // separator the path uses.
  const QString file_name = model_path.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
  // Only catalogued models with a preset get --dtw. The -nfa option goes with it, as whisper.cpp
  // does not support DTW timestamps together with flash attention.
  if (const auto* spec = model_catalog::get_transcription_model_spec(file_name); spec && !spec->dtw_preset.isEmpty())
    argv << QStringLiteral("--dtw") << spec->dtw_preset << QStringLiteral("-nfa");

  const QString vad_path = silero_vad_model_path.trimmed();
  // A reason is present only when the voice detection model is unusable. The server is then
  // started without it and the reason is traced, so a missing file does not block recognition.
  if (const auto reason = silero_vad::silero_vad_model_invalid_reason(vad_path); !reason) {
    argv << QStringLiteral("--vad-model") << vad_path;
  } else {
    diag_trace::trace_event("audio_engine", "silero_vad.model_unavailable",
                            {{"configured", !vad_path.isEmpty()}, {"reason", *reason}});
  }

  // Both branches add --no-gpu, which _server_environment later looks for. The second also stores
  // "cpu" as the compute mode, so building the command line changes a setting and later checks of
  // the mode see it.
  if (cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) == QLatin1String("cpu")) {
    argv << QStringLiteral("--no-gpu");
  } else if (!_server_can_use_gpu()) {
    // Nothing to ask: this server can only compute on the processor.
    local_compute_mode.set(QStringLiteral("cpu"));
    _log_server_lifecycle(QStringLiteral("compute_mode_processor_only"),
                          {{"cpu_only_server", server_cpu_only.load()}, {"has_gpu", has_gpu.get().value_or(false)}});
    argv << QStringLiteral("--no-gpu");
  }
  return argv;
}

ChildProcess::Options AudioEngine::_hidden_subprocess_kwargs() const { return process_job::hidden_subprocess_kwargs(); }

thread_fit::ThreadChoice AudioEngine::_server_thread_choice(const thread_fit::MachineLoad& load,
                                                            const QString& model_path, bool& wide) {
  // Only a server that computes on the processor gains from more threads.
  const bool on_processor =
      cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) == QLatin1String("cpu") ||
      !_server_can_use_gpu();
  // Wide needs both a processor run and a large enough file. QFileInfo reports size 0 for a
  // missing file. The value is also handed back to the caller, which logs it.
  wide = on_processor && QFileInfo(model_path).size() >= thread_fit::WIDE_MODEL_BYTES;
  // At least one thread is passed as the wish, even if the setting is 0 or negative.
  return thread_fit::choose(load, std::max(1, server_threads.load()), server_threads_chosen.load(), wide);
}

// Fits threads and waiting to the machine's load, stores them for the start and logs the readings
// behind the choice. Without a load reader, a default-constructed load is used.
thread_fit::Wait AudioEngine::_fit_server_threads(const QStringList& environment, const QString& model_path) {
  const thread_fit::MachineLoad load = _machine_load_reader ? _machine_load_reader() : thread_fit::MachineLoad{};
  const int wanted = std::max(1, server_threads.load());
  const bool chosen = server_threads_chosen.load();
  const qint64 model_bytes = QFileInfo(model_path).size();
  bool wide = false;
  const thread_fit::ThreadChoice choice = _server_thread_choice(load, model_path, wide);
  // A wait already named in the environment belongs to the user; -1 records that the stored choice
  // is not the engine's own.
  const bool user_wait = thread_fit::names_thread_wait(environment);
  // Read by _build_server_cmd for the -t option.
  _started_server_threads.store(choice.threads);
  _started_server_wait.store(user_wait ? -1 : static_cast<int>(choice.wait));
  // Readings may be absent; they are logged as null so that they are not mistaken for 0.
  const auto reading = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  _log_server_lifecycle(QStringLiteral("server_threads_chosen"),
                        {{"processors", load.processors},
                         {"allowed_processors", reading(load.allowed)},
                         {"runnable", reading(load.runnable)},
                         {"own_runnable", load.own_runnable},
                         {"cpu_pressure_some_avg10", reading(load.pressure_some_avg10)},
                         {"free_processors", choice.free_processors},
                         {"wanted_threads", wanted},
                         {"model_bytes", model_bytes},
                         {"wide_model", wide},
                         {"threads_chosen_by_user", chosen},
                         {"threads", choice.threads},
                         {"wait", user_wait ? "user_selected" : thread_fit::wait_name(choice.wait)},
                         {"fitted_to_load", choice.fitted}});
  // The computed wait is returned even if the environment names its own; only the stored value and
  // the log show the difference.
  return choice.wait;
}

QStringList AudioEngine::_server_environment(const QStringList& argv, QStringList environment) const {
  // Looks at the finished command line and not at the setting, since _build_server_cmd may add the
  // option on its own. A processor run needs no device selection, so the environment is returned
  // as it came.
  if (argv.contains(QStringLiteral("--no-gpu"))) return environment;
  return vulkan_probe_child::environment_for_device(std::move(environment), gpu_device_index.load());
}

// Makes paths comparable as text: with "/opt/app" as the current directory, "bin/../server"
// becomes "/opt/app/server". Symbolic links are not resolved, and a blank path stays empty so that
// it does not turn into the current directory.
QString WhisperServerOwner::_normalize_path_for_compare(const QString& path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty()) return {};
  return QDir::cleanPath(QDir::current().absoluteFilePath(trimmed));
}

// ---------------------------------------------------------------- supervisor and job

WhisperServerSupervisor& AudioEngine::_whisper_supervisor_instance() {
  // Creates the supervisor on first use if _init_server_state has not done so.
  if (!_whisper_supervisor) _whisper_supervisor = std::make_unique<WhisperServerSupervisor>(*this);
  return *_whisper_supervisor;
}

void AudioEngine::_remove_server_lock(std::optional<std::int64_t> expected_pid, const QString& reason) {
  _whisper_supervisor_instance().remove_lock(expected_pid, reason);
}

std::vector<ServerCleanupEntry> AudioEngine::_cleanup_previous_servers(bool force_scan) {
  return _whisper_supervisor_instance().cleanup_previous_servers(force_scan);
}

// Ties the server process to a job so that it ends when the job is closed. A failure is only
// logged and the server keeps running without a job.
void AudioEngine::_assign_process_to_kill_on_close_job(const std::shared_ptr<WhisperServerProcess>& process) {
  if (!process) return;
  const std::int64_t pid = process->pid();
  try {
    // A process without a child handle is sent to the same handler as a failed job creation.
    if (!process->child()) throw std::system_error(ESRCH, std::generic_category(), "process_handle_unavailable");
    auto job = process_job::create_kill_on_close_job(process->child());
    {
      std::lock_guard guard(_server_lock);
      // Closes and logs the previous job, whatever its process, before its handle is replaced. The
      // job was created before the lock was taken, so a failure there leaves the old one alone.
      _close_server_job_locked(std::nullopt);
      _server_job_handle = std::move(job);
      _server_job_pid = pid;
    }
    _log_server_lifecycle(QStringLiteral("job_object_assigned"), {{"pid", pid}});
  } catch (...) {
    const auto error = std::current_exception();
    _log_server_lifecycle(QStringLiteral("job_object_unavailable"), {{"pid", pid}, {"error", error_text(error)}},
                          error);
  }
}

// The caller must hold _server_lock. An expected process id protects a newer job: with 120 stored
// and 99 expected nothing happens. Without an expectation, or with no id stored, the job is
// closed.
void AudioEngine::_close_server_job_locked(std::optional<std::int64_t> expected_pid) {
  const std::int64_t stored_pid = _server_job_pid.value_or(0);
  if (expected_pid && stored_pid != 0 && stored_pid != *expected_pid) return;
  // The members are emptied before the handle is closed, so a second call finds nothing to do.
  std::unique_ptr<process_job::KillOnCloseJob> job = std::move(_server_job_handle);
  _server_job_handle.reset();
  _server_job_pid.reset();
  if (!job) return;
  // The log names the stored id, otherwise the expected one, otherwise an empty string.
  const Json pid = stored_pid != 0                      ? Json(stored_pid)
                   : expected_pid && *expected_pid != 0 ? Json(*expected_pid)
                                                        : Json("");
  process_job::close_job_handle(job);
  _log_server_lifecycle(QStringLiteral("job_object_closed"), {{"pid", pid}});
}

// Copies process and model path under one lock, so the two belong together. The shared pointer
// keeps the process object alive after another thread has replaced it; whether the process still
// runs must be polled.
ServerSnapshot AudioEngine::_server_snapshot() const {
  std::lock_guard guard(_server_lock);
  return {server_process, current_model_path};
}

// For callers that do not hold _server_lock; those that do use the _locked variant.
void AudioEngine::_close_server_job(std::optional<std::int64_t> expected_pid) {
  std::lock_guard guard(_server_lock);
  _close_server_job_locked(expected_pid);
}

// ---------------------------------------------------------------- the supervisor's view

QString AudioEngine::server_folder() const { return server_dir; }
QString AudioEngine::server_executable() const { return server_exe.get(); }
QString AudioEngine::server_lock_file() const { return server_lock_path; }
int AudioEngine::listening_port() const { return server_port.load(); }
const ServerTimings& AudioEngine::server_timings() const { return _server_timings; }
const Clock& AudioEngine::server_clock() const { return *_server_clock; }
bool AudioEngine::engine_running() const { return is_running.load(); }
std::function<void()> AudioEngine::runtime_verifier() const { return runtime_integrity_verifier.get(); }
void AudioEngine::set_local_runtime_error(std::exception_ptr error) { local_runtime_error.set(error); }
// Recursive, so a thread that holds it, as _bootstrap_voice_engine does during a start, can take
// it again further down.
std::recursive_mutex& AudioEngine::server_lifecycle_lock() { return _server_lifecycle_lock; }

// Both values are set under one lock, which is what lets _server_snapshot return a matching pair.
void AudioEngine::_set_current_server(const std::shared_ptr<WhisperServerProcess>& process, const QString& model_path) {
  std::lock_guard guard(_server_lock);
  server_process = process;
  current_model_path = model_path;
}

// Clears the record and hands the process to the caller; it does not stop it. The job is closed
// under the same lock if asked for, and through the _locked variant since the lock is already
// held.
std::shared_ptr<WhisperServerProcess> AudioEngine::_forget_current_server(bool close_job) {
  std::lock_guard guard(_server_lock);
  std::shared_ptr<WhisperServerProcess> process = std::move(server_process);
  server_process.reset();
  current_model_path.reset();
  if (close_job) _close_server_job_locked(std::nullopt);
  return process;
}

// Read back through last_server_start_error() when a live request needs the cause.
void AudioEngine::_record_server_start_error(std::exception_ptr error) { _last_server_start_error.set(error); }
QString AudioEngine::_model_load_lease_failure() const { return _model_load_lease_failure_reason.get(); }
// This and the next two let the supervisor raise the engine's signals through the owner interface.
void AudioEngine::report_engine_error(const QString& message) { emit error_occurred(message); }
void AudioEngine::report_fatal_error(std::exception_ptr error) { emit fatal_error_occurred(error); }
void AudioEngine::report_load_progress(int percent) { emit inference_progress(percent); }

}  // namespace pv
