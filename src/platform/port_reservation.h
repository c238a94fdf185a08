#pragma once
// A loopback TCP port held for a server child that we start on it. The
// socket is bound with SO_REUSEPORT and never listens: the child, which
// binds with SO_REUSEPORT too as the same user, takes the port, while no
// other program can bind it and no outgoing connection picks it as its
// own port, between our choice and the child's bind or across restarts.
namespace pv {

class PortReservation {
 public:
  PortReservation() = default;
  ~PortReservation();
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  // A fresh port on 127.0.0.1 chosen by the kernel; throws std::system_error.
  static PortReservation reserve_loopback();

  // 0 when nothing is held.
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

}  // namespace pv
