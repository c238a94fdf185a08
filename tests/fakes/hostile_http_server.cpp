#include "fakes/hostile_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pv::fakes {

HostileHttpServer::HostileHttpServer(Mode mode, std::chrono::milliseconds interval) : _mode(mode), _interval(interval) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listen_fd, 4) != 0 || ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (_listen_fd >= 0) ::close(_listen_fd);
    throw std::runtime_error("hostile test server could not listen");
  }
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { serve(); });
}

HostileHttpServer::~HostileHttpServer() {
  {
    std::lock_guard guard(_lock);
    _stopping = true;
    // Wakes a blocked accept, send or recv.
    ::shutdown(_listen_fd, SHUT_RDWR);
    if (_connection_fd >= 0) ::shutdown(_connection_fd, SHUT_RDWR);
  }
  _wake.notify_all();
  _thread.join();
  ::close(_listen_fd);
}

bool HostileHttpServer::stopping() {
  std::lock_guard guard(_lock);
  return _stopping;
}

void HostileHttpServer::serve() {
  while (!stopping()) {
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    {
      std::lock_guard guard(_lock);
      _connection_fd = fd;
      if (_stopping) ::shutdown(fd, SHUT_RDWR);
    }
    answer(fd);
    {
      std::lock_guard guard(_lock);
      _connection_fd = -1;
    }
    ::close(fd);
  }
}

bool HostileHttpServer::send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client has gone
    _sent += n;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void HostileHttpServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }

  if (_mode == Mode::Trickle) {
    // Short enough that a client without a total time-out still ends, late.
    constexpr int BODY_BYTES = 10;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    for (int i = 0; i < BODY_BYTES; ++i) {
      std::unique_lock lock(_lock);
      if (_wake.wait_for(lock, _interval, [this] { return _stopping; })) return;
      lock.unlock();
      if (!send_all(fd, "x", 1)) return;
    }
    return;
  }

  const std::string_view head = _mode == Mode::EndlessHead ? "HTTP/1.1 200 OK\r\nX-Filler: "
                                                           : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Header text or hexadecimal digits, never the line end the client waits for.
  const std::string filler(16384, _mode == Mode::EndlessHead ? 'a' : '0');
  if (!send_all(fd, head.data(), head.size())) return;
  while (send_all(fd, filler.data(), filler.size())) {
  }
}

}  // namespace pv::fakes
