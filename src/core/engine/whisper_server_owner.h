#pragma once
// WhisperServerOwner: what the recognition server supervisor asks of the
// engine it works for, and nothing more. AudioEngine is the one
// implementation; a stand-in owner lets the supervisor run on its own.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/engine/audio_engine_server.h"
#include "platform/process.h"
#include "platform/thread_fit.h"

namespace pv {

class WhisperServerProcess;

class WhisperServerOwner {
 public:
  // ---- installation and settings, read afresh at every use ----
  virtual QString server_folder() const = 0;
  virtual QString server_executable() const = 0;
  virtual QString server_lock_file() const = 0;
  virtual int listening_port() const = 0;
  // Holds a fresh loopback port for the server until the next one, and
  // makes it the listening port; throws Error "port_unavailable".
  virtual int reserve_listening_port() = 0;
  // The listening port is the one held for the server.
  virtual bool listening_port_reserved() const = 0;
  virtual const ServerTimings& server_timings() const = 0;
  virtual const Clock& server_clock() const = 0;
  // false once the engine stops: nothing is launched any more.
  virtual bool engine_running() const = 0;
  // Re-checks the installed runtime (throws RuntimeAccessError); empty: none.
  virtual std::function<void()> runtime_verifier() const = 0;
  virtual void set_local_runtime_error(std::exception_ptr error) = 0;

  // ---- the current server ----
  // Held across a start, a stop and a restart.
  virtual std::recursive_mutex& server_lifecycle_lock() = 0;
  virtual void _set_current_server(const std::shared_ptr<WhisperServerProcess>& process, const QString& model_path) = 0;
  // Forgets the current server and its model and returns the server; with
  // close_job its kill-on-close job is closed in the same step.
  virtual std::shared_ptr<WhisperServerProcess> _forget_current_server(bool close_job) = 0;
  // The error of the last failed launch; none after a good one.
  virtual void _record_server_start_error(std::exception_ptr error) = 0;
  // The readiness wait of one launch (runs on the supervisor's thread).
  virtual void _wait_for_server_ready(std::shared_ptr<WhisperServerProcess> process_ref, const QString& model_name,
                                      double timeout) = 0;

  // ---- engine steps around a launch and a stop ----
  virtual void _set_voice_engine_state(const QString& state, const Json& details = Json::object(),
                                       std::exception_ptr exc = nullptr) = 0;
  virtual void _log_server_lifecycle(const QString& event, const Json& fields = Json::object(),
                                     std::exception_ptr exc = nullptr) = 0;
  virtual bool _acquire_model_load_lease(std::optional<double> timeout_seconds = std::nullopt) = 0;
  // Why the last lease request failed.
  virtual QString _model_load_lease_failure() const = 0;
  virtual void _release_model_load_lease() = 0;
  virtual ChildProcess::Options _hidden_subprocess_kwargs() const = 0;
  virtual QStringList _build_server_cmd(const QString& model_path) = 0;
  // Chooses the threads of the next start from what the machine has free,
  // for a server starting with environment on model_path; the wait they take.
  virtual thread_fit::Wait _fit_server_threads(const QStringList& environment, const QString& model_path) {
    (void)environment;
    (void)model_path;
    return thread_fit::Wait::spin;
  }
  // The environment the server of argv starts with, given the program's.
  virtual QStringList _server_environment(const QStringList& argv, QStringList environment) const {
    (void)argv;
    return environment;
  }
  virtual void _apply_server_startup_qos(const std::shared_ptr<WhisperServerProcess>& process) = 0;
  virtual bool _restore_server_runtime_qos(const std::shared_ptr<WhisperServerProcess>& process) = 0;
  virtual void _forget_server_startup_qos(std::optional<std::int64_t> pid) = 0;
  virtual void _assign_process_to_kill_on_close_job(const std::shared_ptr<WhisperServerProcess>& process) = 0;
  virtual void _close_server_job(std::optional<std::int64_t> expected_pid = std::nullopt) = 0;
  virtual bool _start_server(const QString& model_path) = 0;
  virtual void _stop_server() = 0;

  // ---- reports to the user ----
  virtual void report_engine_error(const QString& message) = 0;
  virtual void report_fatal_error(std::exception_ptr error) = 0;
  virtual void report_load_progress(int percent) = 0;

  // A path as process images are compared: absolute and clean.
  static QString _normalize_path_for_compare(const QString& path);
  // A loopback TCP port free at this moment (not held).
  static int _find_free_port();

 protected:
  ~WhisperServerOwner() = default;
};

}  // namespace pv
