#pragma once
// One desktop instance per user and build identity. The primary holds the
// instance lock for life and serves the local request channel: plain words
// ("show_setup", "quit") and one JSON request line per connection. Only
// peers of this user are served; a request line is limited in size and a
// connection that sends no whole message in time is closed.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

namespace unix_socket {
class Connection;
class Listener;
}  // namespace unix_socket

// A connection was made but the word was not taken.
PV_DECLARE_ERROR(InstanceMessageTimeoutError);
// The channel could not be served and no other instance answered.
PV_DECLARE_ERROR(InstanceServerError);

class FileLock;

inline constexpr const char* APP_INSTANCE_SHUTDOWN_MESSAGE = "quit";
inline constexpr const char* APP_INSTANCE_ACTIVATION_MESSAGE = "show_setup";
inline constexpr const char* INSTANCE_MESSAGE_NOT_CONFIRMED = "Single-instance message was not confirmed.";
inline constexpr const char* INSTANCE_SERVER_FAILED = "Unable to initialize the single-instance activation server.";
inline constexpr const char* INVALID_REQUEST = "Invalid request.";

class SingleInstanceBridge {
 public:
  using Callback = std::function<void()>;
  // Answers one decoded request line with the reply value; runs on the UI
  // thread and must not throw (an InvalidRequestError gives "Invalid request.").
  using RequestHandler = std::function<Json(const Json& request)>;
  // Sends the reply of a request answered later; once, UI thread. A caller
  // that has gone by then is dropped.
  using Answer = std::function<void(const Json& reply)>;
  // Takes a request whose reply waits on something (true), or leaves it to
  // the RequestHandler (false). UI thread; must not throw.
  using LaterHandler = std::function<bool(const Json& request, Answer answer)>;

  struct Options {
    QString server_path;  // the socket's full path
    QString lock_path;    // the instance lock file
    int idle_timeout_ms = 10000;
    qint64 max_request_bytes = 1024 * 1024;
  };
  // The process's own server and lock paths.
  static Options default_options();

  explicit SingleInstanceBridge(Callback on_activate, Callback on_shutdown = {}, RequestHandler on_request = {},
                                Options options = default_options());
  ~SingleInstanceBridge();
  SingleInstanceBridge(const SingleInstanceBridge&) = delete;
  SingleInstanceBridge& operator=(const SingleInstanceBridge&) = delete;

  // True when this process is the primary and listens; false when another
  // instance runs (it was told to come forward where possible). UI thread,
  // before the event loop. Throws InstanceServerError,
  // InstanceMessageTimeoutError or std::system_error.
  bool ensure_primary_instance();
  // Stops listening and gives the instance lock back.
  void close();

  void set_later_handler(LaterHandler handler) { _on_later_request = std::move(handler); }
  bool listening() const;
  const Options& options() const { return _options; }

 private:
  bool _acquire_instance_mutex();
  bool _notify_existing_instance(int total_timeout_ms = 2500);
  void _on_new_connection(unix_socket::Connection* socket);
  void _consume_message(unix_socket::Connection* socket);
  void _answer_request(unix_socket::Connection* socket, const QByteArray& line);
  void _reply(unix_socket::Connection* socket, const Json& reply);

  Callback _on_activate;
  Callback _on_shutdown;
  RequestHandler _on_request;
  LaterHandler _on_later_request;
  Options _options;
  std::unique_ptr<unix_socket::Listener> _server;
  std::unique_ptr<FileLock> _mutex_handle;
  bool _owns_instance_mutex = false;
  int _claimed_listen_fd = -1;  // taken over from the early claim, not yet served
};

// A request line the handler refuses as malformed.
PV_DECLARE_ERROR(InvalidRequestError);

namespace entry {
// The plain-word client: true when the server acknowledged the word; false
// when no server accepted a connection within timeout_ms or the server
// closed it without an acknowledgement (it ended first). Throws InstanceMessageTimeoutError when a connection was made
// but the word was not taken. An empty server_path means this process's own.
bool _send_activation_to_existing_instance(const QString& message = QLatin1String(APP_INSTANCE_ACTIVATION_MESSAGE),
                                           int timeout_ms = 1200, const QString& server_path = {});

// Takes the instance name before any slow start-up work (the application
// object, the controller): the lock and, unless another server answers the
// name, a listening socket. A second start made while this process is still
// starting thus finds the lock taken and a server whose queue keeps its word
// until the event loop runs. The bridge with the same lock path takes the
// claim over. True when this process holds the lock; never throws (the
// bridge meets and reports the same failure).
bool _claim_instance_name(const SingleInstanceBridge::Options& options = SingleInstanceBridge::default_options());
// Gives back a claim that no bridge took over.
void _release_instance_name_claim();
// Whether this process's claim holds the lock and listens at the name: the
// bridge then keeps the start, so work only the first start may do can
// begin before the bridge decides.
bool _claimed_as_primary();
}  // namespace entry

}  // namespace pv
