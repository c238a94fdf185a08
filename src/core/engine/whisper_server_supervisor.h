#pragma once
// WhisperServerSupervisor: the life of the local recognition server child.
// It checks the runtime and the model, clears servers left by earlier runs,
// takes the model-load lease, launches the server, records it as the
// engine's current server, keeps the lock file and the clean-shutdown
// marker, reads the server's output, and stops or restarts it. All state
// beyond its two flags lives on its owner (the engine), reached only through
// the WhisperServerOwner interface.
//
//   whisper_server_supervisor.cpp          start, launch, stop, restart
//   whisper_server_supervisor_logs.cpp     output lines: stages, failures,
//                                          backend, progress
//   whisper_server_supervisor_lock.cpp     lock file, marker, port check
//   whisper_server_supervisor_processes.cpp process queries, matching,
//                                          stopping, stale-server cleanup
#include <sys/types.h>

#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "core/common/thread_group.h"
#include "platform/proc_query.h"

namespace pv {

class WhisperServerOwner;
class WhisperServerProcess;

// What the server's output lines say; fields left empty say nothing.
struct ServerLogLineClass {
  std::optional<QString> startup_stage;  // "model_open", "model_load", "backend_init", "state_init", "listening"
  std::optional<QString> failure;        // "out_of_memory", "compute_backend_failed", "native_fatal"
  std::optional<QString> backend;        // "vulkan", "cpu" (unless vulkan is known), "unknown"
  std::optional<int> gpu_device_index;   // with backend "vulkan"
};

// One process stopped by a cleanup.
struct ServerCleanupEntry {
  std::int64_t pid = 0;
  QString port;    // the stopped server's port, "" when unknown
  QString source;  // "lock" or "scan"
  bool operator==(const ServerCleanupEntry&) const = default;
};

// How stopping a leftover server ended.
enum class ServerStop {
  stopped,        // gone, or its identifier now runs another program
  running,        // it outlived the signals
  not_permitted,  // we may not signal it: not ours to stop
};

// The operating-system questions the cleanup asks; tests replace them.
struct ServerProcessQueries {
  // The process information record of a running process, none when gone;
  // throws when the question cannot be answered.
  std::function<std::optional<Json>(std::int64_t pid)> query_process_info;
  // Records of the processes that may be servers of this installation.
  std::function<std::vector<Json>()> candidate_processes;
  // A signal that reaches pid only while it runs expected_image.
  std::function<proc_query::SignalResult(std::int64_t pid, int sig, const QString& expected_image)> signal_process;
};

class WhisperServerSupervisor {
 public:
  explicit WhisperServerSupervisor(WhisperServerOwner& owner);
  WhisperServerSupervisor(const WhisperServerSupervisor&) = delete;
  WhisperServerSupervisor& operator=(const WhisperServerSupervisor&) = delete;
  ~WhisperServerSupervisor();

  WhisperServerOwner& owner;
  std::atomic<bool> _cleanup_baseline_verified{false};
  std::atomic<bool> _last_candidate_cleanup_succeeded{false};
  ServerProcessQueries _process_queries;

  // ---- lifecycle ----
  // true when the server was launched and is being watched; every failure
  // ends in "voice_engine_failed". Callers hold the lifecycle lock.
  bool start_server(const QString& model_path);
  void stop_server();
  bool restart_server(const QString& model_path);
  // Joins the readiness waits of earlier launches (after a stop).
  void join_monitoring_threads();

  bool _runtime_integrity_valid();
  bool _model_path_available(const QString& model_path);
  std::shared_ptr<WhisperServerProcess> _launch_process(const QString& model_path);
  void _set_current_process(const std::shared_ptr<WhisperServerProcess>& process, const QString& model_path);
  bool _handle_lock_write_failure();
  void _start_monitoring_threads(const std::shared_ptr<WhisperServerProcess>& process, const QString& model_path);
  bool _handle_launch_failure(std::exception_ptr exc);
  bool _terminate_current_process(WhisperServerProcess& process, std::int64_t pid);
  bool _kill_current_process(WhisperServerProcess& process, std::int64_t pid);

  // ---- output lines ----
  // Applies one line of the server's output to its record and forwards a
  // progress percentage to the engine.
  void _read_server_log_line(WhisperServerProcess& process, const QString& line);
  static ServerLogLineClass _classify_log_line(const QString& line, bool vulkan_known);
  // 0 to 100, or -1 when the line carries no progress.
  static int _progress_from_log_line(const QString& line);

  // ---- lock file, clean-shutdown marker, port ----
  bool write_lock(const WhisperServerProcess& process, const QString& model_path);
  Json read_lock();
  void remove_lock(std::optional<std::int64_t> expected_pid = std::nullopt, const QString& reason = {});
  bool _lock_pid_matches(std::int64_t expected_pid, const QString& reason);
  QString _clean_shutdown_marker_path() const;
  bool _has_clean_shutdown_marker() const;
  void _mark_clean_shutdown();
  void _invalidate_clean_shutdown_marker(const QString& reason);
  bool _server_port_available();
  void _reallocate_server_port_if_needed();
  // The compact ASCII JSON of both files.
  static QByteArray _compact_json(const Json& value);

  // ---- process queries ----
  std::optional<Json> query_process_info(const Json& pid);
  static std::int64_t _normalize_pid(const Json& pid);
  static std::optional<Json> _query_posix_process_info(std::int64_t process_id);
  std::vector<Json> query_candidate_server_processes();
  std::vector<Json> _query_linux_candidates();

  // ---- matching and stopping ----
  static QString extract_server_port_from_command(const QString& command_line);
  bool process_matches_project_server(const Json& process_info);
  bool _is_server_image(const QString& executable_path);
  bool process_matches_locked_server(const Json& process_info, const Json& lock_data);
  bool _locked_model_and_port_match(const Json& process_info, const Json& lock_data);
  bool process_exists(std::int64_t pid);
  // true when the process is gone. expected_image: signal it only while it
  // runs that image.
  bool stop_locked_process(const Json& pid, const QString& expected_image = {});
  ServerStop _stop_posix_process(std::int64_t process_id, const QString& expected_image);
  // Why a recognised server must be left alone ("other_user",
  // "owner_running", "owner_unknown"), or "" when its application is gone
  // (or it is our own child) and it may be stopped.
  QString _reason_to_leave_server(const Json& process_info);
  bool _wait_until_process_exits(std::int64_t process_id, double timeout, double interval);

  // ---- stale-server cleanup ----
  std::vector<ServerCleanupEntry> cleanup_previous_servers(bool force_scan = false);
  std::vector<ServerCleanupEntry> cleanup_previous_server_lock();
  void _discard_mismatched_lock(std::int64_t pid, const Json& process_info);
  std::vector<ServerCleanupEntry> _stop_previous_locked_server(std::int64_t pid, const Json& process_info,
                                                               const Json& lock_data);
  std::vector<ServerCleanupEntry> cleanup_project_server_processes(const std::vector<std::int64_t>& skip_pids = {});
  std::optional<ServerCleanupEntry> _cleanup_candidate_project_server(const Json& process_info,
                                                                      const std::vector<std::int64_t>& skip);

 private:
  void _log(const QString& event, const Json& fields = Json::object(), std::exception_ptr exc = nullptr);

  ThreadGroup _monitoring_threads;  // readiness waits, one per launch
};

}  // namespace pv
