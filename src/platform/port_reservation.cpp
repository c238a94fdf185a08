/*
 * Holds a loopback port by owning a socket that is bound but never listens, and closes it on
 * destruction. Moves hand over descriptor and port together, so one object at most closes a given
 * socket.
 */
#include "platform/port_reservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace pv {

PortReservation::~PortReservation() {
  if (_fd >= 0) ::close(_fd);
}

PortReservation::PortReservation(PortReservation&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _port(std::exchange(other._port, 0)) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  // Without this check a self-move would close the very socket it is meant to keep.
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
    _port = std::exchange(other._port, 0);
  }
  return *this;
}

PortReservation PortReservation::reserve_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int yes = 1;
  sockaddr_in address{};
  // The port stays 0 from the initialiser, which lets the kernel choose one; getsockname then
  // reads it back into address.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  PortReservation held;
  held._fd = fd;
  held._port = ntohs(address.sin_port);
  return held;
}

}  // namespace pv
