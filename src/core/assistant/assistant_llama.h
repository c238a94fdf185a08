#pragma once
// The local assistant runtime: a llama server child on a private loopback
// port, started for one model file at a time (GPU build first, CPU build as
// fall-back), stopped when idle, and spoken to only after the listening and
// the connected socket are proven to belong to that very child.
//
// Lock: `_process_lock` (re-entrant) guards every field of the runtime but
// the start-failure record. Starts, stops, residency changes, the idle stop
// and whole chat requests hold it; close() alone acts without it (it sets
// `_closed` and terminates the child, both read atomically) so that a start
// or request in another thread ends at once. `_start_failure_lock` guards
// the start-failure record only and is never held while waiting, so the
// window reads it while a start or request runs.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "core/assistant/assistant_errors.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/one_shot_timer.h"
#include "platform/port_reservation.h"
#include "platform/thread_fit.h"

namespace pv {

class ChildProcess;
class LoopbackHttpClient;
namespace process_job {
class KillOnCloseJob;
}

namespace assistant_llama {

inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
inline constexpr int LLAMA_START_TIMEOUT_SECONDS = 180;
inline constexpr int LLAMA_REQUEST_TIMEOUT_SECONDS = 300;
// Values of the owner-table interface the tables below stand for.
inline constexpr int _ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr int _TCP_TABLE_OWNER_PID_LISTENER = 3;
inline constexpr int _TCP_TABLE_OWNER_PID_ALL = 5;

inline constexpr const char* MODEL_ALIAS = "parlovance-assistant";
// Context of the server: prompt and reply of the longest rewrite fit in it
// (a 6,000-character input in a script of one token per character).
inline constexpr int LLAMA_CONTEXT_TOKENS = 16384;
// The file beside each build that gives its size and SHA-256, and those of
// the libraries it loads from its folder:
//   {"file": "llama-server", "size": <bytes>, "sha256": "<64 hex digits>",
//    "libraries": [{"file": "libllama.so", "size": ..., "sha256": ...}, ...]}
inline constexpr const char* SERVER_MANIFEST_NAME = "llama-server.manifest.json";
// Lines of the server's standard error kept for a failed start.
inline constexpr int SERVER_LOG_TAIL_LINES = 20;

// Why the build at executable cannot be started as it is: its manifest is
// missing or unreadable, or a file it describes is missing or its size or
// digest differs from it.
// nullopt when it matches.
std::optional<QString> server_integrity_problem(const QString& executable);

// Tokens the reply to a text may need: one per character of the text (no
// script needs more), plus room for what the instruction adds.
int reply_token_budget(const QString& text);

// The last lines of a child's output, kept as they arrive.
class OutputTail {
 public:
  explicit OutputTail(int max_lines) : _max_lines(max_lines) {}
  void append(const QByteArray& chunk);
  // The lines kept, the unfinished last one included.
  QStringList lines() const;

 private:
  const int _max_lines;
  mutable std::mutex _lock;  // guards _lines and _partial
  QStringList _lines;
  QByteArray _partial;
};

// <runtime base>/runtime/assistant-dev on a development instance, else
// <local per-user data>/assistant. Computed on every call; not created.
QString assistant_data_dir();

// Process ids owning TCP sockets with that local port (and, when given, that
// remote port): listening sockets for _TCP_TABLE_OWNER_PID_LISTENER, any
// socket for _TCP_TABLE_OWNER_PID_ALL. A socket whose owner cannot be
// resolved counts as owned by a process that is never ours (-1).
std::set<pid_t> _tcp_endpoint_pids(int local_port, int table_class, std::optional<int> remote_port = std::nullopt);
std::set<pid_t> _tcp_listener_pids(int port);
std::set<pid_t> _tcp_connection_pids(int local_port, int remote_port);

// One row of an owner-PID TCP table: six 32-bit fields, ports in network
// byte order in the low 16 bits.
struct MibTcpRowOwnerPid {
  std::uint32_t state = 0;
  std::uint32_t local_address = 0;
  std::uint32_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t owning_pid = 0;

  // The row from its 24 bytes as laid out in memory (native byte order).
  static MibTcpRowOwnerPid from_bytes(const QByteArray& bytes);
  // The port number of a port field (low 16 bits, network to host order).
  static int port_of(std::uint32_t field);
};

// The chat-completion request body for a cleaned instruction and text.
Json chat_completion_body(const QString& instruction, const QString& text);

}  // namespace assistant_llama

// One reply of the llama server, read whole.
struct OwnedHttpResponse {
  int status_code = 0;
  QString text;  // body as UTF-8, invalid sequences replaced

  OwnedHttpResponse(int status, const QByteArray& body);
  // The body parsed as JSON; pv::Error("invalid_json") when it is not.
  Json json() const;
  // std::runtime_error "HTTP <status>" for a status of 400 or more.
  void raise_for_status() const;
};

// The named arguments of a chat-completion transform.
struct LlamaTransformRequest {
  QString model_name;  // path of the model file
  QString prompt;
  QString selected_text;
  QString compute_mode;
  int cpu_threads = 1;
  Json keep_alive = "5m";  // -1 keeps the server, 0 stops it at once, else 300 s idle stop
};

struct AssistantLlamaRuntimeOptions {
  // Timers of the idle stop; empty: a timer thread of the runtime's own.
  OneShotTimerFactory timer_factory;
  // Clock of the start-up deadline; null: the system clock.
  const Clock* clock = nullptr;
  // Pause between start-up polls; empty: a real sleep.
  std::function<void(double seconds)> sleep;
  double idle_stop_seconds = 300.0;
  double terminate_wait_seconds = 3.0;
};

// The program's one rule for computing on the graphics processor, the one
// the recognition server follows (the engine's): which Vulkan device a start
// may use now, and what follows when a start there fails.
struct GpuComputeRule {
  // The device to compute on; none: the processor.
  std::function<std::optional<int>()> device;
  // A start on it failed and the processor took over.
  std::function<void(const Json& diagnostics)> failed;
};

class AssistantLlamaRuntime {
 public:
  using Options = AssistantLlamaRuntimeOptions;
  // (absolute model path, "cpu" or "gpu", thread count)
  using ServerConfig = std::tuple<QString, QString, int>;

  // executable_path empty: the CPU build is located.
  explicit AssistantLlamaRuntime(const QString& executable_path = {}, Options options = {});
  // Stops what still runs and joins the idle timer.
  virtual ~AssistantLlamaRuntime();
  AssistantLlamaRuntime(const AssistantLlamaRuntime&) = delete;
  AssistantLlamaRuntime& operator=(const AssistantLlamaRuntime&) = delete;

  // runtime/llama-server/<backend>/llama-server below the runtime base, else
  // below the program's own folder (where the build packages the
  // recognition runtime), absolute, when it is a regular file; "" otherwise.
  static QString _locate_executable(const QString& backend = QStringLiteral("cpu"));
  // The server for the graphics processor: one packaged under "vulkan", else
  // the packaged one when its folder carries ggml's Vulkan backend (one
  // runtime serves both); "" when none can compute there.
  static QString _locate_gpu_executable();
  // Without a rule a GPU mode tries the Vulkan backend on what ggml finds.
  void set_gpu_compute_rule(GpuComputeRule rule);
  // The application's environment without LLAMA_*, GGML_* and proxy
  // variables, loopback exempt from proxies, the executable's folder first
  // on PATH, and the threads' wait unless the user named one. "NAME=value"
  // entries.
  static QStringList _server_environment(const QString& executable, thread_fit::Wait wait = thread_fit::Wait::spin);

  // A server executable is known and is a regular file; without an explicit
  // one, looked for anew on every call, so a build installed while the
  // program runs is found.
  virtual bool is_available() const;
  // The code of the last start that failed for this model file, until a
  // start for it succeeds; empty when none failed. Never waits on a start
  // or a request.
  virtual QString start_failure(const QString& model_name) const;
  // A start that failed because the server exited or its file check failed
  // is not tried again for the same model, server file and manifest: the
  // same failure is thrown at once. Forgetting it (the user chose the model
  // again) allows one more start.
  void forget_start_failure(const QString& model_name);
  // The child owns the listener and answers ready.
  virtual bool is_running();
  // Reuses or starts the server for the model; returns its backend.
  QString ensure_server(const QString& model_name, const QString& compute_mode = QStringLiteral("gpu"),
                        int cpu_threads = 1);
  // keep_alive 0 releases the model (stops a server serving it); any other
  // value ensures the server and arms the idle stop (-1: none).
  virtual void set_model_residency(const QString& model_name, const QString& compute_mode, int cpu_threads,
                                   const Json& keep_alive);
  // One checked chat completion; re-arms the idle stop afterwards.
  virtual QString transform(const LlamaTransformRequest& request);
  virtual void stop_server();
  // Refuses new servers and terminates the child without waiting for the
  // lock, then stops the server.
  virtual void close();

  // --- Parts used by the operations above and by tests ----------------------
  void _allocate_endpoint();
  bool _process_owns_listener(const std::shared_ptr<ChildProcess>& process);
  // options: "timeout" (seconds, or a list whose largest counts; default 10)
  // and "json" (body). Anything else is std::invalid_argument.
  OwnedHttpResponse _owned_request(const QString& method, const QString& path, const Json& options = Json::object());
  bool _ready();
  // device: the Vulkan device of a start for the graphics processor, when the rule names one.
  void _start_server(const QString& executable, const QString& model_path, int threads, const QString& backend,
                     std::optional<int> device = std::nullopt);
  void _assign_process_to_kill_on_close_job(const std::shared_ptr<ChildProcess>& process);
  void _close_job_locked(std::optional<pid_t> expected_pid = std::nullopt);
  // Terminate, wait, kill; never throws.
  static void _terminate_process(const std::shared_ptr<ChildProcess>& process, double wait_seconds = 3.0);
  void _cancel_idle_timer();
  void _schedule_idle_stop(const Json& keep_alive);
  QString _transform(const LlamaTransformRequest& request);

  int port() const { return _port.load(); }
  QString executable_path() const { return _executable_path; }
  QString backend() const;
  std::optional<ServerConfig> server_config() const;
  pid_t process_id() const;

  // Test seam: replaces the child's start (argv, working folder, environment).
  using Launcher = std::function<std::shared_ptr<ChildProcess>(const QStringList& argv, const QString& working_dir,
                                                               const QStringList& environment)>;
  void _set_launcher_for_testing(Launcher launcher) { _launcher = std::move(launcher); }
  // Test seam: replaces the kill-on-close job (throwing makes it unavailable).
  using JobFactory =
      std::function<std::unique_ptr<process_job::KillOnCloseJob>(const std::shared_ptr<ChildProcess>& process)>;
  void _set_job_factory_for_testing(JobFactory factory) { _job_factory = std::move(factory); }
  // Test seam: what the machine has free at a start.
  void _set_machine_load_for_testing(std::function<thread_fit::MachineLoad()> reader) {
    _machine_load_reader = std::move(reader);
  }

 private:
  std::shared_ptr<ChildProcess> current_process() const;
  void cancel_active_request();
  void set_process(std::shared_ptr<ChildProcess> process);
  void idle_timer_fired(long long generation);

  Options _options;
  const Clock& _clock;
  std::atomic<int> _port = 0;
  // Held from the port's choice until the server stops (under
  // _process_lock): the server binds it with SO_REUSEPORT, nobody else can.
  PortReservation _port_reservation;
  QString _executable_path;
  bool _explicit_executable = false;

  mutable std::recursive_mutex _process_lock;
  // Read whole without the lock by close(); written under it.
  std::shared_ptr<ChildProcess> _process;
  mutable std::mutex _process_slot_lock;  // the pointer itself, for close()
  // The request in flight, for close() to cut before it stops the server:
  // the server waits for its requests before it exits.
  mutable std::mutex _request_lock;  // guards _active_client
  LoopbackHttpClient* _active_client = nullptr;
  std::atomic<bool> _closed = false;
  std::unique_ptr<process_job::KillOnCloseJob> _job_handle;
  pid_t _job_pid = 0;
  std::optional<ServerConfig> _server_config;
  // The key of the running child's API, new for every start.
  QByteArray _api_key;
  struct StartFailure {
    QString model_path;  // absolute
    QString code;
    QString detail;
    // Fingerprints of the model, server and manifest files at the start.
    std::vector<std::int64_t> files;
    bool final = false;  // not tried again while the files stay the same
  };
  mutable std::mutex _start_failure_lock;  // guards _start_failure
  std::optional<StartFailure> _start_failure;
  void record_start_failure(const QString& model_path, const AssistantRuntimeError& error,
                            std::vector<std::int64_t> files);
  std::optional<StartFailure> standing_start_failure(const QString& model_path,
                                                     const std::vector<std::int64_t>& files) const;
  std::vector<std::int64_t> start_files_fingerprint(const QString& model_path, const QStringList& backends) const;
  std::shared_ptr<OneShotTimer> _idle_timer;
  long long _idle_generation = 0;
  QString _backend;
  GpuComputeRule _gpu_rule;  // under _process_lock
  // The backend's executable: the explicit one, else the packaged one.
  QString executable_for(const QString& backend) const;
  Launcher _launcher;
  JobFactory _job_factory;
  std::function<thread_fit::MachineLoad()> _machine_load_reader = thread_fit::read_machine_load;

  // Last: joined before anything its callbacks use goes away.
  std::unique_ptr<TimerThread> _own_timers;
};

}  // namespace pv
