#include "main/single_instance_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/common/json_writer.h"
#include "core/common/own_names.h"
#include "core/diagnostics/diag_trace.h"
#include "main/startup_diagnostics.h"
#include "platform/file_lock.h"
#include "platform/unix_socket.h"

namespace pv {
namespace {

const char* const HANDLED_PROPERTY = "pv_instance_message_handled";
// What the server answers a plain word with before it closes: a closed
// connection alone may be a server that died with the word unread.
constexpr char WORD_TAKEN_REPLY[] = "ok\n";
// How long a holder that closed our connection may take to let go of the
// lock when it is ending: it gives back its socket and its lock together.
constexpr int ENDING_HOLDER_GRACE_MS = 1000;

using unix_socket::Connection;

bool peer_is_this_user(const Connection* socket) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  const int fd = socket->descriptor();
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::getuid();
}

bool handled(const Connection* socket) { return socket->property(HANDLED_PROPERTY).toBool(); }

// A second descriptor of a connection. A connection ends when the client
// shuts down its writing side after its line, and the answer would have no
// way back. This one keeps it.
class ReplyChannel {
 public:
  explicit ReplyChannel(qintptr fd) : _fd(fd >= 0 ? ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0) : -1) {}
  ~ReplyChannel() { close(); }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // Sends the answer where the connection can no longer (it fits in the socket's buffer,
  // so nothing waits) and ends the connection.
  void send_and_end(const QByteArray& bytes) {
    if (_fd < 0) return;
    const char* data = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
      const ssize_t n = ::send(_fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(_fd, SHUT_RDWR);
    close();
  }
  // Lets go of this descriptor only: the connection's own carries on.
  void close() {
    if (_fd >= 0) ::close(std::exchange(_fd, -1));
  }

 private:
  int _fd;
};

// Keeps a connection's reply channel as long as its socket lives.
class ReplyChannelHolder : public QObject {
 public:
  ReplyChannelHolder(Connection* socket)
      : QObject(socket), channel(std::make_shared<ReplyChannel>(socket->descriptor())) {}
  std::shared_ptr<ReplyChannel> channel;
};

std::shared_ptr<ReplyChannel> reply_channel(const Connection* socket) {
  for (QObject* child : socket->children())
    if (auto* holder = dynamic_cast<ReplyChannelHolder*>(child)) return holder->channel;
  return nullptr;
}

// Writes bytes as the connection's one reply and ends it: through the
// connection while it is open, else through the reply channel.
void send_reply(Connection* socket, const std::shared_ptr<ReplyChannel>& channel, const QByteArray& bytes) {
  if (socket && socket->connected()) {
    // Sent at once as far as the socket takes it: a reply given on the way
    // out (a quit) has no event loop left to send it later.
    socket->write(bytes);
    socket->disconnect_from_peer();
    if (channel) channel->close();
    return;
  }
  if (channel) channel->send_and_end(bytes);
}

// A plain word: UTF-8 with undecodable bytes dropped, trimmed, lower-cased.
QString plain_word(const QByteArray& data) {
  QString text = QString::fromUtf8(data);
  text.remove(QChar(QChar::ReplacementCharacter));
  return text.trimmed().toLower();
}

Json invalid_request_reply() { return Json{{"ok", false}, {"error", INVALID_REQUEST}}; }

// The reply line of a reply value.
QByteArray reply_bytes(const Json& reply) {
  try {
    return json_writer::dump_bytes(reply) + '\n';
  } catch (const std::exception&) {
    return json_writer::dump_bytes(invalid_request_reply()) + '\n';
  }
}
Json failed_request_reply() { return Json{{"ok", false}, {"error", "Parlovance could not complete this request."}}; }

// The callbacks run from the event loop, which nothing may leave by a throw:
// a failure is traced and the bridge goes on serving.
void run_guarded(const SingleInstanceBridge::Callback& callback, std::string_view event) {
  try {
    callback();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("main", event, "instance_callback_failed", &e);
  } catch (...) {
    diag_trace::trace_exception("main", event, "instance_callback_failed");
  }
}

struct EarlyClaim {
  QString lock_path;
  QString server_path;
  std::unique_ptr<FileLock> lock;
  int listen_fd = -1;
};

// The process's one early claim, under its own lock.
struct ClaimSlot {
  std::mutex lock;
  std::optional<EarlyClaim> claim;
};

ClaimSlot& claim_slot() {
  static ClaimSlot slot;
  return slot;
}

std::optional<EarlyClaim> take_claim(const QString& lock_path) {
  std::lock_guard guard(claim_slot().lock);
  auto& claim = claim_slot().claim;
  if (!claim || claim->lock_path != lock_path) return std::nullopt;
  return std::exchange(claim, std::nullopt);
}

enum class WordOutcome { Taken, NoServer, Dropped };

// Sends one plain word: connects within connect_ms, then waits up to
// confirm_ms for the server's acknowledgement. A connection closed without
// one was dropped: its server ended before it read the word.
WordOutcome send_word(const QString& message, int connect_ms, int confirm_ms, const QString& server_path) {
  entry::_boot_trace(QStringLiteral("instance.connect.begin message=") + message);
  unix_socket::Client socket;
  if (socket.connect(server_path.isEmpty() ? entry::instance_server_path() : server_path, connect_ms) !=
      unix_socket::Client::Connect::CONNECTED) {
    entry::_boot_trace(QStringLiteral("instance.connect.miss"));
    return WordOutcome::NoServer;
  }
  if (!socket.write_all(message.toUtf8(), confirm_ms)) {
    // Its server ended as it took the connection.
    if (socket.at_end()) {
      entry::_boot_trace(QStringLiteral("instance.connect.dropped"));
      return WordOutcome::Dropped;
    }
    throw InstanceMessageTimeoutError("instance_message_timeout", INSTANCE_MESSAGE_NOT_CONFIRMED);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, confirm_ms));
  QByteArray reply;
  while (!reply.contains('\n') && !socket.at_end()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    reply += socket.read_some(static_cast<int>(left));
  }
  if (reply.startsWith(WORD_TAKEN_REPLY)) {
    entry::_boot_trace(QStringLiteral("instance.connect.hit"));
    return WordOutcome::Taken;
  }
  if (socket.at_end()) {
    entry::_boot_trace(QStringLiteral("instance.connect.dropped"));
    return WordOutcome::Dropped;
  }
  throw InstanceMessageTimeoutError("instance_message_timeout", INSTANCE_MESSAGE_NOT_CONFIRMED);
}

}  // namespace

SingleInstanceBridge::Options SingleInstanceBridge::default_options() {
  Options options;
  options.server_path = entry::instance_server_path();
  options.lock_path = entry::instance_lock_path();
  return options;
}

SingleInstanceBridge::SingleInstanceBridge(Callback on_activate, Callback on_shutdown, RequestHandler on_request,
                                           Options options)
    : _on_activate(std::move(on_activate)),
      _on_shutdown(std::move(on_shutdown)),
      _on_request(std::move(on_request)),
      _options(std::move(options)),
      _server(std::make_unique<unix_socket::Listener>()) {
  QObject::connect(_server.get(), &unix_socket::Listener::accepted, _server.get(),
                   [this](Connection* socket) { _on_new_connection(socket); });
}

SingleInstanceBridge::~SingleInstanceBridge() { close(); }

bool SingleInstanceBridge::listening() const { return _server->listening(); }

bool SingleInstanceBridge::_acquire_instance_mutex() {
  if (_mutex_handle) return _owns_instance_mutex;
  if (auto claim = take_claim(_options.lock_path)) {
    _mutex_handle = std::move(claim->lock);
    _claimed_listen_fd = claim->listen_fd;
    _owns_instance_mutex = true;
  } else {
    own_names::free_file_name(_options.lock_path);
    _mutex_handle = std::make_unique<FileLock>(_options.lock_path);
    _owns_instance_mutex = _mutex_handle->try_lock();
  }
  entry::_boot_trace(QStringLiteral("instance.mutex ") + (_owns_instance_mutex ? "primary" : "secondary"));
  return _owns_instance_mutex;
}

bool SingleInstanceBridge::_notify_existing_instance(int total_timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, total_timeout_ms));
  while (true) {
    // Once a connection is taken the word waits in the instance's queue
    // until its event loop runs (it may still be starting): wait for it
    // there rather than send it again, which would bring it forward twice.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int confirm_ms = static_cast<int>(std::max<long long>(300, left));
    const WordOutcome outcome =
        send_word(QLatin1String(APP_INSTANCE_ACTIVATION_MESSAGE), 300, confirm_ms, _options.server_path);
    if (outcome == WordOutcome::Taken) return true;
    // Nobody took the word: a holder that ended meanwhile left the lock free.
    if (_mutex_handle->try_lock()) {
      _owns_instance_mutex = true;
      return false;
    }
    // A holder that read the word and closed without a word back, and is
    // still there once an ending one would have let go of the lock, is an
    // instance of an earlier release: it has the word, and must not get it
    // again.
    if (outcome == WordOutcome::Dropped) {
      const auto grace = Clock::now() + std::chrono::milliseconds(ENDING_HOLDER_GRACE_MS);
      while (Clock::now() < grace) {
        QThread::msleep(50);
        if (_mutex_handle->try_lock()) {
          _owns_instance_mutex = true;
          return false;
        }
      }
      entry::_boot_trace(QStringLiteral("instance.connect.unacknowledged_holder"));
      return true;
    }
    if (Clock::now() >= deadline) return false;
    QThread::msleep(150);
  }
}

bool SingleInstanceBridge::ensure_primary_instance() {
  entry::_boot_trace(QStringLiteral("instance.ensure.begin"));
  if (!_acquire_instance_mutex()) {
    bool notified = false;
    try {
      notified = _notify_existing_instance();
    } catch (const InstanceMessageTimeoutError&) {
      notified = false;
    }
    // Nothing answered and the lock is free now: its holder ended while
    // this process waited, so the name is taken over.
    if (notified || (!_owns_instance_mutex && !_mutex_handle->try_lock())) {
      entry::_boot_trace(QStringLiteral("instance.ensure.secondary mutex_notified=") + (notified ? "True" : "False"));
      return false;
    }
    _owns_instance_mutex = true;
    entry::_boot_trace(QStringLiteral("instance.mutex primary after_wait"));
  }
  if (_claimed_listen_fd >= 0) {
    // The early claim already found no other server and listens.
    const int fd = std::exchange(_claimed_listen_fd, -1);
    if (_server->adopt(fd, _options.server_path)) {
      entry::_boot_trace(QStringLiteral("instance.ensure.primary"));
      return true;
    }
    ::close(fd);
  }
  const QString activation = QLatin1String(APP_INSTANCE_ACTIVATION_MESSAGE);
  if (entry::_send_activation_to_existing_instance(activation, 1200, _options.server_path)) {
    entry::_boot_trace(QStringLiteral("instance.ensure.secondary"));
    return false;
  }
  // Only the lock holder gets here, so the socket replaced is a stale one.
  own_names::free_socket_name(_options.server_path);
  if (_server->listen(_options.server_path)) {
    entry::_boot_trace(QStringLiteral("instance.ensure.primary"));
    return true;
  }
  if (entry::_send_activation_to_existing_instance(activation, 1200, _options.server_path)) {
    entry::_boot_trace(QStringLiteral("instance.ensure.secondary.after_remove"));
    return false;
  }
  entry::_boot_trace(QStringLiteral("instance.ensure.error"));
  throw InstanceServerError("instance_server_failed", INSTANCE_SERVER_FAILED);
}

void SingleInstanceBridge::close() {
  if (_server) _server->close();
  if (_claimed_listen_fd >= 0) ::close(std::exchange(_claimed_listen_fd, -1));
  if (_mutex_handle) {
    try {
      if (_mutex_handle->held()) _mutex_handle->unlock();
    } catch (...) {
    }
    _mutex_handle.reset();
  }
  _owns_instance_mutex = false;
}

void SingleInstanceBridge::_on_new_connection(Connection* socket) {
  if (!peer_is_this_user(socket)) {
    entry::_boot_trace(QStringLiteral("instance.peer.refused"));
    socket->abort();
    socket->deleteLater();
    return;
  }
  // One byte over the limit is enough to tell an oversize line.
  socket->set_read_buffer_size(_options.max_request_bytes + 1);
  new ReplyChannelHolder(socket);
  QObject::connect(socket, &Connection::ready_read, socket, [this, socket] { _consume_message(socket); });
  QObject::connect(socket, &Connection::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(_options.idle_timeout_ms, socket, [socket] {
    if (!handled(socket)) socket->abort();
  });
  QTimer::singleShot(0, socket, [this, socket] { _consume_message(socket); });
}

void SingleInstanceBridge::_consume_message(Connection* socket) {
  if (!socket || handled(socket) || socket->bytes_available() <= 0) return;
  if (socket->peek() == '{') {
    if (socket->can_read_line()) {
      const QByteArray line = socket->read_line(_options.max_request_bytes + 1);
      if (line.endsWith('\n'))
        _answer_request(socket, line);
      else
        _reply(socket, invalid_request_reply());
    } else if (socket->bytes_available() > _options.max_request_bytes) {
      _reply(socket, invalid_request_reply());
    }
    return;
  }
  const QString word = plain_word(socket->read_all());
  socket->setProperty(HANDLED_PROPERTY, true);
  send_reply(socket, reply_channel(socket), QByteArray(WORD_TAKEN_REPLY));
  if (word == QLatin1String(APP_INSTANCE_ACTIVATION_MESSAGE) && _on_activate) {
    entry::_boot_trace(QStringLiteral("instance.message.show_setup"));
    QTimer::singleShot(0, _server.get(),
                       [callback = _on_activate] { run_guarded(callback, "instance.activate_failed"); });
  } else if (word == QLatin1String(APP_INSTANCE_SHUTDOWN_MESSAGE) && _on_shutdown) {
    entry::_boot_trace(QStringLiteral("instance.message.quit"));
    QTimer::singleShot(0, _server.get(),
                       [callback = _on_shutdown] { run_guarded(callback, "instance.shutdown_failed"); });
  }
}

void SingleInstanceBridge::_answer_request(Connection* socket, const QByteArray& line) {
  Json reply;
  try {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(line);
    if (decoder.hasError()) throw InvalidRequestError("invalid_request", INVALID_REQUEST);
    // The helper refuses nesting deep enough to overflow the stack later.
    const std::optional<Json> request = json::try_parse(text.toStdString());
    if (!request) throw InvalidRequestError("invalid_request", INVALID_REQUEST);
    if (_on_later_request) {
      QPointer<Connection> target(socket);
      QPointer<unix_socket::Listener> server(_server.get());  // gone with the bridge
      auto answered = std::make_shared<bool>(false);
      // Outlives the socket when the client half-closed while it waits.
      std::shared_ptr<ReplyChannel> channel = reply_channel(socket);
      // Handled now: the idle limit is for callers that never asked.
      socket->setProperty(HANDLED_PROPERTY, true);
      const Answer answer = [this, server, target, answered, channel](const Json& later) {
        if (*answered || !server) return;
        *answered = true;
        if (target) {
          _reply(target, later);
        } else {
          send_reply(nullptr, channel, reply_bytes(later));
        }
      };
      if (_on_later_request(*request, answer)) return;
      socket->setProperty(HANDLED_PROPERTY, false);
    }
    reply = _on_request ? _on_request(*request) : Json{{"ok", false}, {"retry", true}};
  } catch (const InvalidRequestError&) {
    reply = invalid_request_reply();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("main", "instance.request_failed", "instance_request_failed", &e);
    reply = failed_request_reply();
  } catch (...) {
    diag_trace::trace_exception("main", "instance.request_failed", "instance_request_failed");
    reply = failed_request_reply();
  }
  _reply(socket, reply);
}

void SingleInstanceBridge::_reply(Connection* socket, const Json& reply) {
  socket->setProperty(HANDLED_PROPERTY, true);
  send_reply(socket, reply_channel(socket), reply_bytes(reply));
}

namespace entry {

bool _send_activation_to_existing_instance(const QString& message, int timeout_ms, const QString& server_path) {
  return send_word(message, timeout_ms, timeout_ms, server_path) == WordOutcome::Taken;
}

bool _claim_instance_name(const SingleInstanceBridge::Options& options) {
  try {
    std::lock_guard guard(claim_slot().lock);
    auto& slot = claim_slot().claim;
    if (slot) return slot->lock_path == options.lock_path;
    // What lies at the lock's name and is not a file of ours is moved
    // aside, for the notice at the end of the start.
    own_names::free_file_name(options.lock_path);
    auto lock = std::make_unique<FileLock>(options.lock_path);
    if (!lock->try_lock()) {
      _boot_trace(QStringLiteral("instance.claim secondary"));
      return false;
    }
    EarlyClaim claim{options.lock_path, options.server_path, std::move(lock), -1};
    // A server that answers without the lock is left to the bridge, which
    // hands the start over to it.
    if (!unix_socket::server_answers(options.server_path) && own_names::free_socket_name(options.server_path))
      claim.listen_fd = unix_socket::listen_at(options.server_path);
    _boot_trace(QStringLiteral("instance.claim primary listening=") + (claim.listen_fd >= 0 ? "True" : "False"));
    slot = std::move(claim);
    return true;
  } catch (const std::exception& e) {
    _boot_trace(QStringLiteral("instance.claim failed ") + QString::fromUtf8(e.what()));
    return false;
  }
}

bool _claimed_as_primary() {
  std::lock_guard guard(claim_slot().lock);
  return claim_slot().claim && claim_slot().claim->listen_fd >= 0;
}

void _release_instance_name_claim() {
  std::optional<EarlyClaim> claim;
  {
    std::lock_guard guard(claim_slot().lock);
    claim = std::exchange(claim_slot().claim, std::nullopt);
  }
  if (!claim || claim->listen_fd < 0) return;
  // Still under the lock, so the socket is ours to remove.
  ::close(claim->listen_fd);
  QFile::remove(claim->server_path);
}

}  // namespace entry
}  // namespace pv
