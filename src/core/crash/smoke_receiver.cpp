/*
 * Runs a small HTTP server on the loopback interface that stores the crash events posted to it.
 * The constructor opens the listening socket and a wake pipe and then starts serve, which gives
 * every accepted connection its own thread running handle. handle reads one request, unpacks the
 * envelope and records its event under _lock, the mutex that events, attempts and set_reject also
 * take. stop ends serve through the pipe, joins the server thread before the request threads, and
 * closes the descriptors last.
 */
#include "core/crash/smoke_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <cerrno>

#include "core/common/error.h"
#include "core/crash/envelope_client.h"

namespace pv::smoke_desktop_sentry {
namespace {

constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
constexpr qsizetype MAX_BODY_BYTES = 16 * 1024 * 1024;
constexpr int READ_TIMEOUT_MS = 10000;

// Reads until the connection has given `want` bytes after the headers; false
// on a closed or silent connection.
bool read_some(int fd, QByteArray& buffer) {
  // Makes one receive of at most 8192 bytes, so callers loop until they hold what they need. A
  // poll result of 0 is the 10-second timeout.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, READ_TIMEOUT_MS) <= 0) return false;
  char chunk[8192];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, n);
  return true;
}

void send_all(int fd, const QByteArray& data) {
  qsizetype sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop over sent. MSG_NOSIGNAL turns a peer
    // that hung up into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data.constData() + sent, static_cast<size_t>(data.size() - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += n;
  }
}

// name must be given in lower case, because only the received side is lowered. A missing header
// gives an empty array, which handle's number conversion then rejects.
QByteArray header_value(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
  }
  return {};
}

}  // namespace

LoopbackReceiver::LoopbackReceiver() {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listen_fd, 16) != 0 || ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(_wake, O_CLOEXEC) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    if (_listen_fd >= 0) ::close(_listen_fd);
    throw pv::Error("receiver_unavailable", "The loopback receiver cannot listen.", Json{{"errno", err}});
  }
  _port = ntohs(address.sin_port);
  _server = std::thread([this] { serve(); });
}

LoopbackReceiver::~LoopbackReceiver() { stop(); }

void LoopbackReceiver::stop() {
  if (_server.joinable()) {
    const char byte = 1;
    (void)!::write(_wake[1], &byte, 1);
    _server.join();
  }
  // The list is swapped out so that the joins run without _threads_lock. serve has ended by now,
  // so no thread can be added.
  std::list<std::thread> threads;
  {
    std::lock_guard guard(_threads_lock);
    threads.swap(_threads);
  }
  for (auto& t : threads) t.join();
  for (int* fd : {&_listen_fd, &_wake[0], &_wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void LoopbackReceiver::serve() {
  for (;;) {
    pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so a stop wins over a connection that is still waiting.
    if (fds[1].revents) return;
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(_threads_lock);
    _threads.emplace_back([this, fd] {
      try {
        handle(fd);
      } catch (...) {
        // A request that cannot be read is dropped without an answer.
      }
      ::close(fd);
    });
  }
}

void LoopbackReceiver::handle(int fd) {
  QByteArray buffer;
  qsizetype header_end = -1;
  while ((header_end = buffer.indexOf("\r\n\r\n")) < 0) {
    if (buffer.size() > MAX_HEADER_BYTES || !read_some(fd, buffer)) return;
  }
  const QList<QByteArray> lines = buffer.left(header_end).split('\n');
  const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
  if (request_line.value(0) != "POST") {
    send_all(fd, "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  bool ok = false;
  const qsizetype length = header_value(lines, "content-length").toLongLong(&ok);
  if (!ok || length < 0 || length > MAX_BODY_BYTES) return;
  // Part of the body may have come in with the headers; the 4 skips the blank line's "\r\n\r\n".
  QByteArray body = buffer.mid(header_end + 4);
  while (body.size() < length)
    if (!read_some(fd, body)) return;
  body.truncate(length);
  if (header_value(lines, "content-encoding") == "gzip") body = gzip_decompress(body, MAX_BODY_BYTES);
  const std::optional<Json> event = Envelope::parse(body).event();
  int status = 200;
  {
    // One lock covers the choice of status and both records, so a set_reject call falls wholly
    // before or after this request. A refused event shows up in _attempts with 503 but not in
    // _events.
    std::lock_guard guard(_lock);
    status = _reject ? 503 : 200;
    if (event) {
      _attempts.push_back(Json{{"event_id", json::member(*event, "event_id")}, {"http_status", status}});
      if (status == 200) _events.push_back(*event);
    }
  }
  send_all(fd, QByteArray("HTTP/1.0 ") + (status == 200 ? "200 OK" : "503 Service Unavailable") +
                   "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

void LoopbackReceiver::set_reject(bool reject) {
  std::lock_guard guard(_lock);
  _reject = reject;
}

Json LoopbackReceiver::events() const {
  std::lock_guard guard(_lock);
  return _events;
}

Json LoopbackReceiver::attempts() const {
  std::lock_guard guard(_lock);
  return _attempts;
}

}  // namespace pv::smoke_desktop_sentry
