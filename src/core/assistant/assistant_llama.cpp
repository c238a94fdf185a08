// The runtime's endpoint: where the builds lie, the child's environment, the
// loopback port, the TCP owner tables, the owned request and the readiness
// probe.
#include "core/assistant/assistant_llama.h"

#include <arpa/inet.h>

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/net/loopback_http.h"
#include "platform/executables.h"
#include "platform/proc_query.h"
#include "platform/process.h"
#include "platform/process_job.h"

namespace pv {
namespace assistant_llama {

// A development instance keeps its data under the runtime base folder, apart from the user data of
// an installed one.
QString assistant_data_dir() {
  if (runtime_settings::is_development_instance()) {
    return QDir(runtime_settings::get_runtime_base_dir()).filePath(QStringLiteral("runtime/assistant-dev"));
  }
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(QStringLiteral("assistant"));
}

// An unknown table class gives the empty set, the same answer as a socket without an owner, so a
// caller comparing with its expected pid gets a mismatch.
std::set<pid_t> _tcp_endpoint_pids(int local_port, int table_class, std::optional<int> remote_port) {
  const bool listening_only = table_class == _TCP_TABLE_OWNER_PID_LISTENER;
  if (!listening_only && table_class != _TCP_TABLE_OWNER_PID_ALL) return {};
  return proc_query::tcp_socket_owner_pids(local_port, remote_port, listening_only);
}

std::set<pid_t> _tcp_listener_pids(int port) { return _tcp_endpoint_pids(port, _TCP_TABLE_OWNER_PID_LISTENER); }

// The ports are seen from the server's end: _owned_request passes the server's port as local and
// its client's port as remote. Swapped, the lookup would describe this program's own end of the
// connection.
std::set<pid_t> _tcp_connection_pids(int local_port, int remote_port) {
  return _tcp_endpoint_pids(local_port, _TCP_TABLE_OWNER_PID_ALL, remote_port);
}

namespace {

// Why the file that entry describes (a name in the folder, its size and
// digest) is not the one there; nullopt when it is.
std::optional<QString> described_file_problem(const QDir& folder, const Json& entry) {
  // The types are checked before any get below, so a malformed entry ends as "manifest_invalid"
  // and not as a JSON type exception.
  if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() || !entry.contains("size") ||
      !entry["size"].is_number_integer() || !entry.contains("sha256") || !entry["sha256"].is_string())
    return QStringLiteral("manifest_invalid");
  const QString name = QString::fromStdString(entry["file"].get<std::string>());
  // Only files of the folder itself.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
    return QStringLiteral("manifest_invalid");
  const QFileInfo info(folder.filePath(name));
  if (!info.isFile()) return QStringLiteral("file_missing");
  // The size is compared first because it costs no reading; a file of the wrong length is turned
  // down without hashing it.
  if (info.size() != entry["size"].get<qint64>()) return QStringLiteral("size_mismatch");
  QString actual;
  try {
    actual = digest::sha256_file_hex(info.absoluteFilePath());
  } catch (const std::system_error&) {
    return QStringLiteral("unreadable");
  }
  // The manifest may write its digest in either case; the comparison counts on sha256_file_hex
  // giving lower case.
  if (actual != QString::fromStdString(entry["sha256"].get<std::string>()).toLower())
    return QStringLiteral("checksum_mismatch");
  return std::nullopt;
}

}  // namespace

// The manifest's top level describes the server itself, and its "libraries" array holds entries of
// the same shape. Checking stops at the first problem and returns its code; nullopt means that the
// server and the listed libraries matched.
std::optional<QString> server_integrity_problem(const QString& executable) {
  const QFileInfo info(executable);
  // Never waiting on a FIFO nor reading a device without end.
  const std::optional<QByteArray> stored =
      posix_file::read_regular(info.dir().filePath(QString::fromLatin1(SERVER_MANIFEST_NAME)), 64 * 1024);
  if (!stored) return QStringLiteral("manifest_missing");
  const std::optional<Json> manifest = json::try_parse(stored->toStdString());
  // The manifest must name this very executable. Otherwise an entry matching some other file in
  // the folder would vouch for a server that was never compared.
  if (!manifest || !manifest->is_object() || !manifest->contains("file") ||
      (*manifest)["file"] != Json(info.fileName().toStdString()))
    return QStringLiteral("manifest_invalid");
  if (const std::optional<QString> problem = described_file_problem(info.dir(), *manifest)) return problem;
  // The libraries it loads from its folder: its own and ggml's backends.
  const Json libraries = manifest->value("libraries", Json::array());
  // A manifest without "libraries" passes with an empty list, while a value of another type is
  // refused.
  if (!libraries.is_array()) return QStringLiteral("manifest_invalid");
  for (const Json& library : libraries)
    if (const std::optional<QString> problem = described_file_problem(info.dir(), library)) return problem;
  return std::nullopt;
}

// Chunks may end anywhere, so bytes wait in _partial until their newline comes: "ab\ncd" then
// "ef\n" gives "ab" and "cdef". Decoding whole lines only also keeps a UTF-8 character split
// between two chunks intact.
void OutputTail::append(const QByteArray& chunk) {
  std::lock_guard lock(_lock);
  _partial += chunk;
  qsizetype end;
  while ((end = _partial.indexOf('\n')) >= 0) {
    _lines.append(QString::fromUtf8(_partial.left(end)).trimmed().left(240));
    _partial.remove(0, end + 1);
    while (_lines.size() > _max_lines) _lines.removeFirst();
  }
  // A line that never ends is kept to its first part.
  if (_partial.size() > 4096) _partial.truncate(4096);
}

QStringList OutputTail::lines() const {
  std::lock_guard lock(_lock);
  QStringList out = _lines;
  // The unfinished line counts as the newest, so a last message without a newline is still shown.
  // It is only copied; with _max_lines full, the oldest line of the copy makes room for it.
  if (!_partial.isEmpty()) out.append(QString::fromUtf8(_partial).trimmed().left(240));
  while (out.size() > _max_lines) out.removeFirst();
  return out;
}

MibTcpRowOwnerPid MibTcpRowOwnerPid::from_bytes(const QByteArray& bytes) {
  MibTcpRowOwnerPid row;
  // Copied, not cast, since the bytes need not be aligned for the struct. Input shorter than a row
  // leaves the default row.
  if (bytes.size() >= static_cast<qsizetype>(sizeof row)) std::memcpy(&row, bytes.constData(), sizeof row);
  return row;
}

// The port sits in the low 16 bits in network byte order: on a little-endian machine 0x901F
// becomes 0x1F90, port 8080.
int MibTcpRowOwnerPid::port_of(std::uint32_t field) { return ntohs(static_cast<std::uint16_t>(field & 0xFFFFu)); }

}  // namespace assistant_llama

using namespace assistant_llama;

namespace {

// How often a connection the server has not accepted yet is looked at.
constexpr std::chrono::milliseconds ACCEPT_POLL{2};

}  // namespace

// --- Response ------------------------------------------------------------------

OwnedHttpResponse::OwnedHttpResponse(int status, const QByteArray& body)
    : status_code(status), text(QString::fromUtf8(body)) {}

Json OwnedHttpResponse::json() const { return json::parse(text.toUtf8()); }

// 399 passes and 400 throws, so redirects are not errors here. The exception is a plain
// runtime_error without an assistant code.
void OwnedHttpResponse::raise_for_status() const {
  if (status_code >= 400) throw std::runtime_error("HTTP " + std::to_string(status_code));
}

// --- Construction and state ---------------------------------------------------------

AssistantLlamaRuntime::AssistantLlamaRuntime(const QString& executable_path, Options options)
    : _options(std::move(options)), _clock(_options.clock != nullptr ? *_options.clock : Clock::system()) {
  // A blank path counts as none given. A given one is used for whichever backend is asked for, and
  // no search takes place.
  const QString given = text_utils::trimmed(executable_path);
  _explicit_executable = !given.isEmpty();
  _executable_path = _explicit_executable ? given : _locate_executable(QStringLiteral("cpu"));
  if (!_options.timer_factory) {
    _own_timers = std::make_unique<TimerThread>(QStringLiteral("ParlovanceLlamaIdle"));
    _options.timer_factory = _own_timers->factory();
  }
}

// The order matters: _closed first, so a request waiting for its connection to be accepted leaves
// its loop and a newly registered one is cancelled; then the server; the timer thread last, after
// stop_server has finished with it.
AssistantLlamaRuntime::~AssistantLlamaRuntime() {
  _closed = true;
  try {
    stop_server();
  } catch (...) {
    // Stopping never throws; a failure here must not escape a destructor.
  }
  _own_timers.reset();
}

// The slot has a lock of its own, so the pointer can be read with or without _process_lock held.
// The returned copy keeps the process object alive even if another thread replaces it meanwhile.
std::shared_ptr<ChildProcess> AssistantLlamaRuntime::current_process() const {
  std::lock_guard slot(_process_slot_lock);
  return _process;
}

void AssistantLlamaRuntime::set_process(std::shared_ptr<ChildProcess> process) {
  std::lock_guard slot(_process_slot_lock);
  _process = std::move(process);
}

QString AssistantLlamaRuntime::backend() const {
  std::lock_guard lock(_process_lock);
  return _backend;
}

std::optional<AssistantLlamaRuntime::ServerConfig> AssistantLlamaRuntime::server_config() const {
  std::lock_guard lock(_process_lock);
  return _server_config;
}

pid_t AssistantLlamaRuntime::process_id() const {
  const auto process = current_process();
  return process ? process->pid() : 0;
}

QString AssistantLlamaRuntime::_locate_executable(const QString& backend) {
  const QString relative = QStringLiteral("runtime/llama-server/") + backend + QLatin1Char('/') +
                           executables::executable_name(QStringLiteral("llama-server.exe"));
  // The project root first (a server packaged by hand there is the user's
  // choice), then beside the program, where the build puts its runtime.
  for (const QString& base : {runtime_settings::get_runtime_base_dir(), runtime_settings::get_program_dir()}) {
    // An empty base would make QDir stand for the working folder, and a server lying there would
    // be picked up.
    if (base.isEmpty()) continue;
    const QFileInfo info(QDir(base).filePath(relative));
    if (info.isFile()) return info.absoluteFilePath();
  }
  return {};
}

// A separate vulkan build wins. Failing that, the cpu build serves the GPU too if a libggml-vulkan
// library lies beside it, so both backends can resolve to the same file. Empty means no GPU build.
QString AssistantLlamaRuntime::_locate_gpu_executable() {
  if (const QString own = _locate_executable(QStringLiteral("vulkan")); !own.isEmpty()) return own;
  const QString packaged = _locate_executable(QStringLiteral("cpu"));
  if (packaged.isEmpty()) return {};
  // ggml loads its backends from the server's folder at run time.
  const QDir folder = QFileInfo(packaged).dir();
  return folder.entryList({QStringLiteral("libggml-vulkan*.so*")}, QDir::Files).isEmpty() ? QString() : packaged;
}

// Searches the disk on each call unless a path was given, so a build added after construction is
// found.
QString AssistantLlamaRuntime::executable_for(const QString& backend) const {
  if (_explicit_executable) return _executable_path;
  return backend == QLatin1String("vulkan") ? _locate_gpu_executable() : _locate_executable(backend);
}

void AssistantLlamaRuntime::set_gpu_compute_rule(GpuComputeRule rule) {
  std::lock_guard lock(_process_lock);
  _gpu_rule = std::move(rule);
}

bool AssistantLlamaRuntime::is_available() const {
  const QString executable = _explicit_executable ? _executable_path : _locate_executable(QStringLiteral("cpu"));
  return !executable.isEmpty() && QFileInfo(executable).isFile();
}

QString AssistantLlamaRuntime::start_failure(const QString& model_name) const {
  std::lock_guard lock(_start_failure_lock);
  // One failure is remembered at a time, tied to its model. Comparing absolute paths lets a
  // relative and a full name of the same file match; another model gets an empty code.
  if (!_start_failure || _start_failure->model_path != QFileInfo(model_name).absoluteFilePath()) return {};
  return _start_failure->code;
}

void AssistantLlamaRuntime::forget_start_failure(const QString& model_name) {
  std::lock_guard lock(_start_failure_lock);
  if (_start_failure && _start_failure->model_path == QFileInfo(model_name).absoluteFilePath()) _start_failure.reset();
}

// The lock also guards the unregistering in _owned_request, so the client can't be destroyed
// between the null check and cancel().
void AssistantLlamaRuntime::cancel_active_request() {
  std::lock_guard lock(_request_lock);
  if (_active_client != nullptr) _active_client->cancel();
}

QStringList AssistantLlamaRuntime::_server_environment(const QString& executable, thread_fit::Wait wait) {
  const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
  QStringList out;
  for (const QString& name : inherited.keys()) {
    const QString upper = name.toUpper();
    // Inherited variables with these prefixes would reach the server as settings that this program
    // did not choose.
    if (upper.startsWith(QLatin1String("LLAMA_")) || upper.startsWith(QLatin1String("GGML_"))) continue;
    // Proxy settings are dropped so that loopback traffic stays direct. NO_PROXY and PATH are
    // skipped because they are written anew below and must not appear twice.
    if (upper == QLatin1String("HTTP_PROXY") || upper == QLatin1String("HTTPS_PROXY") ||
        upper == QLatin1String("ALL_PROXY") || name == QLatin1String("NO_PROXY") || name == QLatin1String("no_proxy") ||
        name == QLatin1String("PATH"))
      continue;
    out.append(name + QLatin1Char('=') + inherited.value(name));
  }
  out.append(QStringLiteral("NO_PROXY=127.0.0.1,localhost"));
  out.append(QStringLiteral("no_proxy=127.0.0.1,localhost"));
  // The executable's own folder first. Without an inherited PATH the folder
  // stands alone: an empty element would add the working folder.
  const QString folder = QFileInfo(executable).absolutePath();
  const QString path = inherited.value(QStringLiteral("PATH"));
  out.append(QStringLiteral("PATH=") + folder + (path.isEmpty() ? QString() : QLatin1Char(':') + path));
  return thread_fit::with_thread_wait(std::move(out), wait);
}

// --- Endpoint ----------------------------------------------------------------------

void AssistantLlamaRuntime::_allocate_endpoint() {
  // The reservation is kept in a member, so it outlives this call and is not given up as soon as
  // the port is known.
  _port_reservation = PortReservation::reserve_loopback();
  _port = _port_reservation.port();
}

bool AssistantLlamaRuntime::_process_owns_listener(const std::shared_ptr<ChildProcess>& process) {
  const int port = _port;
  if (!process || process->poll().has_value() || port <= 0) return false;
  const pid_t pid = process->pid();
  if (pid <= 0) return false;
  // The whole set must equal this one pid. No listener, an unknown owner or a second process on
  // the port all give false.
  return _tcp_listener_pids(port) == std::set<pid_t>{pid};
}

// Sends one request to the server started here, checking between connecting and sending that this
// process holds the other end. A stopped, replaced or foreign server throws AssistantRuntimeError,
// transport trouble LoopbackHttpError, and bad options std::invalid_argument.
OwnedHttpResponse AssistantLlamaRuntime::_owned_request(const QString& method, const QString& path,
                                                        const Json& options) {
  std::shared_ptr<ChildProcess> process;
  int port = 0;
  QByteArray api_key;
  {
    // Process, port and key are taken together so they belong to the same server. The lock is
    // released before any network work, which can last as long as the timeout.
    std::lock_guard lock(_process_lock);
    process = current_process();
    port = _port;
    api_key = _api_key;
    if (!process || process->poll().has_value() || port <= 0) throw AssistantRuntimeError("llama_endpoint_untrusted");
  }

  double timeout = 10.0;
  const Json timeout_option = options.is_object() ? options.value("timeout", Json()) : Json();
  // An array of timeouts counts by its largest value: [1, 2] gives 2 seconds. Without the option
  // it stays 10, and anything below 0.1, such as 0, is raised to 0.1.
  if (timeout_option.is_array()) {
    if (timeout_option.empty()) throw std::invalid_argument("llama-server request timeout is empty");
    timeout = -1e300;
    for (const Json& value : timeout_option) {
      if (!value.is_number()) throw std::invalid_argument("llama-server request timeout is not a number");
      timeout = std::max(timeout, value.get<double>());
    }
  } else if (timeout_option.is_number()) {
    timeout = timeout_option.get<double>();
  } else if (!timeout_option.is_null()) {
    throw std::invalid_argument("llama-server request timeout is not a number");
  }
  timeout = std::max(0.1, timeout);

  QStringList unsupported;
  if (options.is_object())
    for (const auto& [key, value] : options.items())
      if (key != "timeout" && key != "json") unsupported.append(QString::fromStdString(key));
  // An unknown option is refused, not ignored, so a misspelt key shows at once. Sorting keeps the
  // message the same whatever the key order.
  if (!unsupported.isEmpty()) {
    unsupported.sort();
    throw std::invalid_argument("Unsupported llama-server request options: " +
                                unsupported.join(QStringLiteral(", ")).toStdString());
  }

  loopback_http::Request request;
  request.method = text_utils::trimmed(method).toUpper().toUtf8();
  request.port = port;
  request.target = path.toUtf8();
  // Connecting, reading and writing each get the full bound, so a request can take longer in total
  // than timeout.
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.write_timeout = timeout;
  if (options.is_object() && options.contains("json") && !options["json"].is_null()) {
    json_writer::Options compact = json_writer::compact();
    compact.ensure_ascii = false;
    request.body = json_writer::dump_bytes(options["json"], compact);
    request.headers.emplace_back("content-type", "application/json");
  }
  if (!api_key.isEmpty()) request.headers.emplace_back("authorization", "Bearer " + api_key);
  // Confirms that the server is still the one captured above. It takes _process_lock itself and
  // gives it back on return, so the lock is not held during the sleeps between two looks.
  const auto ours = [&] {
    std::lock_guard lock(_process_lock);
    if (current_process() != process || _port != port || process->poll().has_value())
      throw AssistantRuntimeError("llama_endpoint_untrusted");
    return process->pid();
  };
  request.before_send = [&](int client_port) {
    const pid_t pid = ours();
    // The server side of a connection has no owner until the server has
    // accepted it, which a server busy loading may take a while to do: wait
    // within this request's bound, and a server that has not accepted by
    // then has not answered in time, which is no sign of a stranger. A
    // server that ends meanwhile has stopped: no reason to wait on. An
    // accepted socket shows in the table a moment before it shows among the
    // server's descriptors, a moment a loaded machine can stretch: an owner
    // not yet seen is looked for again within the same bound.
    const std::set<pid_t> unseen{proc_query::UNKNOWN_SOCKET_OWNER};
    std::set<pid_t> owners = _tcp_connection_pids(port, client_port);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // An empty set means not accepted yet, the unknown marker an owner not seen yet; any other
    // answer ends the wait at once. _closed ends it early, so destruction need not sit out the
    // timeout.
    while ((owners.empty() || owners == unseen) && !_closed && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(ACCEPT_POLL);
      ours();
      owners = _tcp_connection_pids(port, client_port);
    }
    // Never accepted is reported as a timeout, which _ready takes as "not yet". An owner still
    // unknown at the deadline falls through to the comparison below and is refused.
    if (owners.empty()) throw LoopbackHttpError("connect_timeout", "connection not accepted in time");
    if (ours() != pid || owners != std::set<pid_t>{pid > 0 ? pid : 0})
      throw AssistantRuntimeError("llama_endpoint_untrusted");
  };

  // Declared before the registration, so it is destroyed after the registration has withdrawn its
  // pointer from _active_client.
  LoopbackHttpClient client;
  struct Registration {
    AssistantLlamaRuntime& runtime;
    LoopbackHttpClient* previous;
    Registration(AssistantLlamaRuntime& r, LoopbackHttpClient& c) : runtime(r) {
      std::lock_guard lock(runtime._request_lock);
      previous = std::exchange(runtime._active_client, &c);
      // Covers a request that registers after closing began, when an earlier cancel could not have
      // reached it.
      if (runtime._closed) c.cancel();
    }
    ~Registration() {
      std::lock_guard lock(runtime._request_lock);
      // Puts back the client found at registration, so when a nested request ends, cancelling
      // reaches the outer one again.
      runtime._active_client = previous;
    }
  };
  try {
    const Registration registration(*this, client);
    const loopback_http::Response response = client.send(request);
    return OwnedHttpResponse(response.status, response.body);
  } catch (LoopbackHttpError& error) {
    // Records whether the server had ended and with what code, so a crash can be told from a slow
    // answer. The error is caught by reference and rethrown with a bare throw, so the caller
    // receives these attributes.
    const std::optional<int> exit_code = process->poll();
    error.attributes()["parlovance_diagnostics"] = Json{
        {"server_running", !exit_code.has_value()}, {"server_exit_code", exit_code ? Json(*exit_code) : Json(nullptr)}};
    throw;
  }
}

// Transport failures mean "not ready yet" and give false. AssistantRuntimeError is let through, so
// a caller that polls learns that the server has ended or is not ours and doesn't go on waiting.
bool AssistantLlamaRuntime::_ready() {
  try {
    const OwnedHttpResponse response =
        _owned_request(QStringLiteral("get"), QStringLiteral("/health"), Json{{"timeout", Json::array({1, 2})}});
    // While it loads a model, llama-server answers /health with 503, which counts as not ready.
    if (response.status_code != 200) return false;
    const std::optional<Json> body = json::try_parse(response.text.toStdString());
    // A body that is no JSON object, or has no "status", gives false; the null default never
    // equals "ok".
    return body && body->is_object() && body->value("status", Json()) == Json("ok");
  } catch (const LoopbackHttpError&) {
    return false;
  }
}

}  // namespace pv
