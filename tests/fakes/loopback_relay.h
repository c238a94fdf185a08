#pragma once
// Relays TCP connections made to 127.0.0.1:<port> to 127.0.0.1:<target>,
// byte for byte (TLS passes through untouched): a loopback host on a free
// port reached at an address fixed before it started. One thread, joined on
// destruction.
#include <string>
#include <thread>

namespace pv::fakes {

class LoopbackRelay {
 public:
  LoopbackRelay(int port, int target);
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  // Empty when it listens; otherwise why not (the port is taken, ...).
  const std::string& error() const { return _error; }

 private:
  void run();

  const int _target;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  std::string _error;
  std::thread _thread;
};

}  // namespace pv::fakes
