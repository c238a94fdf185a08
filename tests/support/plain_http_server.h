#pragma once
// A plain HTTP server on 127.0.0.1 and a free port, for tests whose peer
// needs no TLS; routes go on `server` before or while it runs.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace pv::testing {

class PlainHttpServer {
 public:
  PlainHttpServer() {
    port = server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PlainHttpServer() {
    server.stop();
    _thread.join();
  }
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  int port = 0;

 private:
  std::thread _thread;
};

}  // namespace pv::testing
