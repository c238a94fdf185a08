/*
 * Serves local stream sockets in two styles over the same path helpers. A Client blocks its thread
 * in short poll slices against one deadline per connect or write. A Listener and its Connections
 * run from socket notifiers in the event loop: each accepted descriptor becomes a Connection,
 * which gathers input in one buffer and holds unsent output in another. In Client, Connection and
 * Listener alike, a descriptor of -1 means closed, and loops test it again after signals because
 * slots may close the object.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace pv::unix_socket {
namespace {

using Clock = std::chrono::steady_clock;

// How often a connect to a server with a full queue is tried again.
constexpr int FULL_QUEUE_RETRY_MS = 10;

std::optional<sockaddr_un> address_of(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  sockaddr_un address{};
  // The size test keeps one byte for the closing zero, which the zeroed struct supplies: with
  // Linux's 108-byte sun_path, 107 encoded bytes fit and 108 are refused.
  if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
  return address;
}

// Stop is asked this often during a wait.
constexpr int STOP_SLICE_MS = 100;

// The end of a wait of timeout_ms (negative: none).
std::optional<Clock::time_point> deadline_after(int timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// The next slice of a wait; 0 once it is over.
int next_slice(const std::optional<Clock::time_point>& deadline, const Client::Stop& stop) {
  if (stop && stop()) return 0;
  if (!deadline) return STOP_SLICE_MS;
  const long long left =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count());
  return static_cast<int>(stop ? std::min<long long>(left, STOP_SLICE_MS) : left);
}

// Waits for events on fd; false on time-out.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

QString errno_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

int listen_at(const QString& path) {
  const auto address = address_of(path);
  if (!address) {
    errno = ENAMETOOLONG;
    return -1;
  }
  ::unlink(address->sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The mode is set between bind, which creates the file, and listen, before which connects are
  // refused: nobody gets in under the wider mode.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(address->sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 50) != 0) {
    // close may overwrite errno, which the caller reads for the reason.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool server_answers(const QString& path) {
  const auto address = address_of(path);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // This is a real connection: a server that accepts it sees a peer that leaves without sending a
  // byte.
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const bool answers = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answers;
}

// ---- Client ----

Client::~Client() { close(); }

void Client::close() {
  if (_fd >= 0) ::close(std::exchange(_fd, -1));
}

Client::Connect Client::connect(const QString& path, int timeout_ms, const Stop& stop) {
  close();
  _at_end = false;
  const auto address = address_of(path);
  if (!address) {
    _error = QStringLiteral("Invalid name");
    return Connect::NO_SERVER;
  }
  const auto deadline = deadline_after(timeout_ms);
  while (true) {
    // Each try takes a fresh socket, since the failed one is closed below.
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0) {
      _error = errno_text(errno);
      return Connect::FAILED;
    }
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return Connect::CONNECTED;
    // Saved before close(), which may change errno.
    const int error = errno;
    close();
    _error = errno_text(error);
    if (error == ENOENT || error == ECONNREFUSED) return Connect::NO_SERVER;
    // A full queue: its server is there but busy.
    if (error != EAGAIN && error != EINTR) return Connect::FAILED;
    const int slice = next_slice(deadline, stop);
    if (slice <= 0) return Connect::NO_SERVER;
    // Sleeps rather than polls, as a refused socket has no event to announce room in the queue.
    // The slice caps the sleep near the deadline.
    QThread::msleep(std::min(slice, FULL_QUEUE_RETRY_MS));
  }
}

bool Client::write_all(const QByteArray& bytes, int timeout_ms, const Stop& stop) {
  // One deadline covers the whole write; progress does not extend it. On false, part of the bytes
  // may already have been sent.
  const auto deadline = deadline_after(timeout_ms);
  const char* data = bytes.constData();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  while (left > 0) {
    if (_fd < 0) return false;
    const ssize_t n = ::send(_fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int slice = next_slice(deadline, stop);
      if (slice > 0) {
        // The result is not needed: the next send shows whether there is room, and next_slice()
        // whether time is up.
        wait_for(_fd, POLLOUT, slice);
        continue;
      }
      _error = QStringLiteral("Socket operation timed out");
      return false;
    }
    // The peer has gone: nothing more will come either.
    if (errno == EPIPE || errno == ECONNRESET) _at_end = true;
    _error = errno_text(errno);
    return false;
  }
  return true;
}

// Empty means a time-out, a closed client or the end; at_end() tells the end from the others.
QByteArray Client::read_some(int timeout_ms) {
  if (_fd < 0 || _at_end) return {};
  if (!wait_for(_fd, POLLIN, timeout_ms)) return {};
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) return QByteArray(buffer, n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {};
    if (n < 0) _error = errno_text(errno);
    // Reached on 0 bytes (an orderly close) and on a hard error, which alone sets the error text.
    _at_end = true;
    return {};
  }
}

// ---- Connection ----

Connection::Connection(int fd, QObject* parent) : QObject(parent), _fd(fd) {
  _read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  _write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  // An idle socket is nearly always writable, so this notifier would wake the loop without pause.
  // It is on only while output is stuck.
  _write->setEnabled(false);
  connect(_read.get(), &QSocketNotifier::activated, this, &Connection::_on_readable);
  connect(_write.get(), &QSocketNotifier::activated, this, &Connection::_on_writable);
}

Connection::~Connection() {
  // The notifiers go before the descriptor they watch is closed.
  _read.reset();
  _write.reset();
  if (_fd >= 0) ::close(_fd);
}

void Connection::set_read_buffer_size(qint64 bytes) { _read_limit = std::max<qint64>(0, bytes); }

// Without a newline this returns whatever is buffered, so ask can_read_line() first for whole
// lines. From "ab\ncd", a max_bytes of 10 gives "ab\n"; 2 gives "ab" and leaves the newline for
// the next call.
QByteArray Connection::read_line(qint64 max_bytes) {
  const qsizetype newline = _in.indexOf('\n');
  qsizetype take = newline >= 0 ? newline + 1 : _in.size();
  take = std::min<qsizetype>(take, static_cast<qsizetype>(std::max<qint64>(0, max_bytes)));
  const QByteArray line = _in.left(take);
  _in.remove(0, take);
  // Room was made, so reading resumes if a full buffer had stopped it, but not once closing has
  // begun.
  if (_fd >= 0 && !_closing) _read->setEnabled(true);
  return line;
}

QByteArray Connection::read_all() {
  const QByteArray all = std::exchange(_in, QByteArray());
  if (_fd >= 0 && !_closing) _read->setEnabled(true);
  return all;
}

void Connection::write(const QByteArray& bytes) {
  if (_fd < 0 || bytes.isEmpty()) return;
  _out += bytes;
  // A failed send closes the connection in here, so disconnected may be emitted before write
  // returns.
  _send_pending();
}

void Connection::disconnect_from_peer() {
  if (_fd < 0) return;
  _closing = true;
  _read->setEnabled(false);
  if (_out.isEmpty()) _close();
}

void Connection::abort() {
  _out.clear();
  _close();
}

void Connection::_on_readable() {
  bool got = false, ended = false;
  char buffer[65536];
  while (_fd >= 0) {
    qint64 room = sizeof buffer;
    // With a limit of 100 and 70 bytes waiting, at most 30 are read. A limit lowered below what
    // waits makes this negative, which counts as full.
    if (_read_limit > 0) room = std::min<qint64>(room, _read_limit - _in.size());
    if (room <= 0) {
      // Full: the rest waits in the socket until this is read.
      _read->setEnabled(false);
      break;
    }
    const ssize_t n = ::recv(_fd, buffer, static_cast<std::size_t>(room), MSG_DONTWAIT);
    if (n > 0) {
      _in.append(buffer, n);
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    ended = true;  // closed by the other side, or broken
    break;
  }
  // Emitted once per wake and before the close, so the slot gets the last bytes first. It may
  // itself close the connection, hence the second test of _fd.
  if (got) emit ready_read();
  if (ended && _fd >= 0) _close();
}

void Connection::_on_writable() { _send_pending(); }

void Connection::_send_pending() {
  while (_fd >= 0 && !_out.isEmpty()) {
    const ssize_t n = ::send(_fd, _out.constData(), static_cast<std::size_t>(_out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      _out.remove(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The unsent rest stays in _out; _on_writable() comes back here when the socket has room.
      _write->setEnabled(true);
      return;
    }
    abort();
    return;
  }
  if (_fd < 0) return;
  _write->setEnabled(false);
  // The last byte is out, so a close that disconnect_from_peer() put off happens now.
  if (_closing) _close();
}

void Connection::_close() {
  // Makes repeated closes harmless: disconnected is emitted once, with _fd already -1, so its
  // slots see connected() as false.
  if (_fd < 0) return;
  // Notifiers are only switched off: this may run inside their own signal.
  _read->setEnabled(false);
  _write->setEnabled(false);
  ::close(std::exchange(_fd, -1));
  emit disconnected();
}

// ---- Listener ----

Listener::Listener(QObject* parent) : QObject(parent) {}

Listener::~Listener() { close(); }

bool Listener::adopt(int fd, const QString& path) {
  close();
  // Also carries a failed listen_at() through listen() as false.
  if (fd < 0) return false;
  // Accepting drains the queue until it would block.
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  _fd = fd;
  _path = path;
  _notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(_notifier.get(), &QSocketNotifier::activated, this, &Listener::_on_readable);
  return true;
}

bool Listener::listen(const QString& path) { return adopt(listen_at(path), path); }

void Listener::close() {
  // Switched off, not destroyed, since a slot of accepted may call this within the notifier's
  // signal.
  if (_notifier) _notifier->setEnabled(false);
  if (_fd < 0) return;
  ::close(std::exchange(_fd, -1));
  QFile::remove(std::exchange(_path, QString()));
}

void Listener::_on_readable() {
  while (_fd >= 0) {
    const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: none left; anything else: tried again on the next wake
    }
    // The slot may close the listener, which ends the loop. A connection left with this parent is
    // destroyed along with the listener.
    emit accepted(new Connection(fd, this));
  }
}

}  // namespace pv::unix_socket
