#pragma once
// The crash service on loopback HTTP: POST "/api/<project>/envelope/", body
// plain or gzip. Every envelope is recorded; the reply follows a script
// (consumed in order, the last one repeating): 200, 503, a stall until the
// server stops, or a connection closed without an answer.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json.h"
#include "core/crash/envelope_client.h"

namespace httplib {
class Server;
}

namespace pv::fakes {

class FakeCrashService {
 public:
  enum class Reply { Accept, Reject, Stall, Close };
  struct Received {
    std::string path;
    bool gzip = false;
    Envelope envelope;
    QByteArray body;   // as sent, gzip undone
    int answered = 0;  // the status sent; 0 for a stall or close
  };

  FakeCrashService();
  ~FakeCrashService();
  FakeCrashService(const FakeCrashService&) = delete;
  FakeCrashService& operator=(const FakeCrashService&) = delete;

  int port() const { return _port; }
  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string dsn(const std::string& project = "1") const;
  void script(std::vector<Reply> replies);
  std::vector<Received> received() const;
  // The events of received envelopes, in arrival order.
  std::vector<Json> events() const;
  void stop();

 private:
  std::unique_ptr<httplib::Server> _server;
  std::thread _thread;
  int _port = 0;
  mutable std::mutex _lock;  // guards everything below
  std::condition_variable _stopped;
  bool _stopping = false;
  std::vector<Reply> _script = {Reply::Accept};
  std::vector<Received> _received;
};

}  // namespace pv::fakes
