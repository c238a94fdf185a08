#pragma once
// The self-test's loopback crash receiver: HTTP/1.0 on 127.0.0.1 and a port
// the system chooses, one joined thread per request. It records the event
// of every envelope and answers 200, or 503 while told to refuse.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/json.h"

namespace pv::smoke_desktop_sentry {

class LoopbackReceiver {
 public:
  // Binds and starts serving; throws pv::Error when it cannot listen.
  LoopbackReceiver();
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  int port() const { return _port; }
  void set_reject(bool reject);
  // Accepted events, in arrival order.
  Json events() const;
  // {"event_id", "http_status"} of every envelope that carried an event.
  Json attempts() const;
  // Stops serving and joins every thread.
  void stop();

 private:
  void serve();
  void handle(int fd);

  int _listen_fd = -1;
  int _wake[2] = {-1, -1};
  int _port = 0;
  std::thread _server;
  std::mutex _threads_lock;  // guards _threads
  std::list<std::thread> _threads;
  mutable std::mutex _lock;  // guards _events, _attempts and _reject
  Json _events = Json::array();
  Json _attempts = Json::array();
  bool _reject = false;
};

}  // namespace pv::smoke_desktop_sentry
