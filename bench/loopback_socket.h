#pragma once
// A TCP socket on the loopback address at a port the kernel picks, for the
// benchmarks' peers and idle connections.
#include <netinet/in.h>
#include <sys/socket.h>

namespace pv::bench {

// The socket, bound and listening with backlog (not listening with 0);
// address gets its port. -1 when the kernel refused.
inline int loopback_socket(int backlog, sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  if (backlog > 0) ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return fd;
}

}  // namespace pv::bench
