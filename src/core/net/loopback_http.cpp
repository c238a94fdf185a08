#include "core/net/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Deadline = std::chrono::time_point<Clock, Seconds>;

// Far above any real response head: a head that never ends is cut off here
// rather than at the body limit.
constexpr qsizetype MAX_RESPONSE_HEAD_BYTES = 64 * 1024;
// A hexadecimal size and perhaps a few extensions.
constexpr qsizetype MAX_CHUNK_SIZE_LINE_BYTES = 1024;

int millis(double seconds) {
  if (seconds <= 0) return 0;
  const double ms = seconds * 1000.0;
  return ms > 1e9 ? 1000000000 : static_cast<int>(ms + 0.5);
}

Deadline after(double seconds) { return Clock::now() + Seconds(std::max(0.0, seconds)); }

// Waits for events on fd for up to `seconds`, never past `deadline`; false
// on time-out.
bool wait_for(int fd, short events, double seconds, Deadline deadline) {
  pollfd p{fd, events, 0};
  const Deadline until = std::min(after(seconds), deadline);
  for (;;) {
    const int rc = ::poll(&p, 1, millis(Seconds(until - Clock::now()).count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

bool iequals(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The characters of a method or header name (ASCII, whatever the locale).
bool is_token(const QByteArray& text) {
  static constexpr std::string_view OTHERS = "!#$%&'*+-.^_`|~";
  if (text.isEmpty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && OTHERS.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A space or control character would end the request line early.
bool is_target(const QByteArray& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

// CR or LF would start a header line of the value's choosing; NUL cuts it.
bool is_header_value(const QByteArray& text) {
  return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// Refuses text that would change the request's shape on the wire.
void check_request_text(const loopback_http::Request& request) {
  if (!is_token(request.method)) throw LoopbackHttpError("invalid_request", "invalid request method");
  if (!is_target(request.target)) throw LoopbackHttpError("invalid_request", "invalid request target");
  for (const auto& [key, value] : request.headers) {
    if (!is_token(key)) throw LoopbackHttpError("invalid_request", "invalid header name");
    if (!is_header_value(value))
      throw LoopbackHttpError("invalid_request", "invalid value of header " + key.toStdString());
  }
}

}  // namespace

namespace loopback_http {

QByteArray Response::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

bool is_connection_failure(const LoopbackHttpError& error) {
  const std::string& code = error.code();
  return code == "connect_failed" || code == "connect_timeout" || code == "connection_closed";
}

}  // namespace loopback_http

void LoopbackHttpClient::_fail(const char* code, const std::string& message) const {
  // A shut-down socket shows up as any of these failures: report the cause.
  if (cancelled()) throw LoopbackHttpError("cancelled", "request cancelled");
  throw LoopbackHttpError(code, message);
}

bool LoopbackHttpClient::cancelled() const {
  std::lock_guard guard(_lock);
  return _cancelled;
}

void LoopbackHttpClient::cancel() {
  std::lock_guard guard(_lock);
  _cancelled = true;
  if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

void LoopbackHttpClient::reset() {
  std::lock_guard guard(_lock);
  _cancelled = false;
}

int LoopbackHttpClient::_register_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw LoopbackHttpError("connect_failed", std::string("socket: ") + std::strerror(errno));
  std::lock_guard guard(_lock);
  if (_cancelled) {
    ::close(fd);
    throw LoopbackHttpError("cancelled", "request cancelled");
  }
  _fd = fd;
  return fd;
}

void LoopbackHttpClient::_release_socket(int fd) {
  std::lock_guard guard(_lock);
  if (_fd == fd) _fd = -1;
  ::close(fd);
}

loopback_http::Response LoopbackHttpClient::send(const loopback_http::Request& request) {
  if (request.port <= 0 || request.port > 65535) throw LoopbackHttpError("connect_failed", "invalid port");
  check_request_text(request);
  const double total = request.total_timeout > 0
                           ? request.total_timeout
                           : request.connect_timeout + request.write_timeout + request.read_timeout;
  Deadline deadline = after(total);
  const auto timed_out = [&](const char* code, const char* what) {
    _fail(code, Clock::now() >= deadline ? std::string("request not complete within its total time-out") : what);
  };
  const int fd = _register_socket();
  struct Closer {
    LoopbackHttpClient* self;
    int fd;
    ~Closer() { self->_release_socket(fd); }
  } closer{this, fd};

  // ---- connect ----
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(request.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) _fail("connect_failed", std::strerror(errno));
    if (!wait_for(fd, POLLOUT, request.connect_timeout, deadline))
      timed_out("connect_timeout", "connection not established in time");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) _fail("connect_failed", std::strerror(err));
  }
  if (cancelled()) _fail("cancelled", "request cancelled");
  if (request.before_send) {
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
      _fail("connect_failed", std::string("getsockname: ") + std::strerror(errno));
    request.before_send(ntohs(local.sin_port));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // ---- request ----
  QByteArray head = request.method + ' ' + (request.target.isEmpty() ? QByteArray("/") : request.target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(request.port) + "\r\n";
  if (request.exact_headers) {
    for (const auto& [key, value] : request.headers)
      if (!iequals(key, "host")) head += key + ": " + value + "\r\n";
    head += "\r\n";
  } else {
    for (const auto& [key, value] : request.headers) {
      if (iequals(key, "host") || iequals(key, "content-length") || iequals(key, "connection")) continue;
      head += key + ": " + value + "\r\n";
    }
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT")
      head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
  }
  for (const QByteArray* part : {static_cast<const QByteArray*>(&head), &request.body}) {
    const char* p = part->constData();
    qsizetype left = part->size();
    while (left > 0) {
      const ssize_t n = ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(fd, POLLOUT, request.write_timeout, deadline))
          timed_out("write_timeout", "request not accepted in time");
        continue;
      }
      // The server may answer early and close (an error status before the
      // body): read what it said.
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
      _fail("write_failed", std::strerror(errno));
    }
  }

  // ---- response ----
  // Bytes before `pos` are parsed; searches resume where the last one
  // stopped, so a reply that arrives in small pieces costs linear time.
  QByteArray data;
  qsizetype pos = 0;
  qsizetype received = 0;
  bool eof = false;
  const auto readable = [&]() {
    const bool watched = request.still_answering || request.making_progress;
    if (!watched || request.check_every <= 0) return wait_for(fd, POLLIN, request.read_timeout, deadline);
    Deadline silence_ends = std::min(after(request.read_timeout), deadline);
    for (;;) {
      if (wait_for(fd, POLLIN, request.check_every, silence_ends)) return true;
      if (request.making_progress && request.making_progress()) {
        silence_ends = after(request.read_timeout);
        deadline = std::max(deadline, silence_ends);
        continue;
      }
      if (Clock::now() >= silence_ends) return false;
      if (request.still_answering && !request.still_answering()) return false;
    }
  };
  auto read_more = [&]() {
    if (eof) return false;
    if (!readable()) timed_out("read_timeout", "no response in time");
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        data.append(buffer, n);
        received += n;
        if (data.size() - pos > request.max_response_bytes) _fail("response_too_large", "response too large");
        return true;
      }
      if (n == 0) {
        eof = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ECONNRESET && received == 0) _fail("connection_closed", "connection reset before the response");
      _fail("incomplete_response", std::strerror(errno));
    }
  };
  // Finds the next `marker` at or after `pos`, reading while it is missing;
  // fails once `limit` bytes hold no marker.
  auto read_until = [&](QByteArrayView marker, qsizetype limit, const char* code, const char* too_long,
                        const char* closed) {
    qsizetype from = pos;
    for (;;) {
      const qsizetype found = data.indexOf(marker, from);
      if (found >= 0) {
        if (found - pos > limit) _fail(code, too_long);
        return found;
      }
      if (data.size() - pos > limit) _fail(code, too_long);
      from = std::max(pos, data.size() - marker.size() + 1);
      if (!read_more()) {
        if (received == 0) _fail("connection_closed", "connection closed before the response");
        _fail("incomplete_response", closed);
      }
    }
  };

  const qsizetype header_end = read_until("\r\n\r\n", MAX_RESPONSE_HEAD_BYTES, "response_too_large",
                                          "response head too large", "connection closed inside the response head");
  loopback_http::Response response;
  const QList<QByteArray> lines = data.left(header_end).split('\n');
  const QList<QByteArray> status_line = lines.front().trimmed().split(' ');
  bool ok = false;
  if (status_line.size() >= 2 && status_line[0].startsWith("HTTP/1.")) response.status = status_line[1].toInt(&ok);
  if (!ok || response.status < 100 || response.status > 999) _fail("protocol_error", "invalid status line");
  response.reason = lines.front().trimmed().mid(status_line[0].size() + status_line[1].size() + 2);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    response.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
  }
  data.remove(0, header_end + 4);

  const bool no_body =
      request.method == "HEAD" || response.status < 200 || response.status == 204 || response.status == 304;
  if (no_body) return response;

  if (iequals(response.header("transfer-encoding"), "chunked")) {
    QByteArray body;
    for (;;) {
      const qsizetype line_end = read_until("\r\n", MAX_CHUNK_SIZE_LINE_BYTES, "protocol_error",
                                            "chunk size line too long", "connection closed inside a chunk size");
      const QByteArray size_text = data.mid(pos, line_end - pos).split(';').front().trimmed();
      const qsizetype size = size_text.toLongLong(&ok, 16);
      if (!ok || size < 0) _fail("protocol_error", "invalid chunk size");
      // The body as a whole keeps to the limit, and size + 2 cannot overflow.
      if (size > request.max_response_bytes - body.size()) _fail("response_too_large", "response too large");
      pos = line_end + 2;
      if (size == 0) break;  // trailers are not needed
      while (data.size() - pos < size + 2)
        if (!read_more()) _fail("incomplete_response", "connection closed inside a chunk");
      body.append(data.constData() + pos, size);
      pos += size + 2;
      // Parsed bytes go once they outweigh the rest: the buffer stays small
      // without moving it for every chunk.
      if (pos > data.size() - pos) {
        data.remove(0, pos);
        pos = 0;
      }
    }
    response.body = body;
    return response;
  }

  const QByteArray length_text = response.header("content-length");
  if (!length_text.isEmpty()) {
    const qsizetype length = length_text.toLongLong(&ok);
    if (!ok || length < 0) _fail("protocol_error", "invalid content length");
    if (length > request.max_response_bytes) _fail("response_too_large", "response too large");
    while (data.size() < length)
      if (!read_more()) _fail("incomplete_response", "connection closed inside the body");
    response.body = data.left(length);
    return response;
  }
  while (read_more()) {
  }
  response.body = data;
  return response;
}

}  // namespace pv
