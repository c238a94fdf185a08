#pragma once
// A loopback HTTP peer that misbehaves on purpose, for the limits of the
// loopback client: it reads a request head, then answers in one of a few
// hostile ways until the client gives up or the server stops. One
// raw-socket thread serves one connection at a time; the destructor stops
// and joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pv::fakes {

class HostileHttpServer {
 public:
  enum class Mode {
    EndlessHead,       // a status line, then one header line that never ends
    EndlessChunkSize,  // a chunked reply whose first size line never ends
    Trickle,           // a head that promises a 10-byte body, then one byte per interval
  };

  explicit HostileHttpServer(Mode mode, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~HostileHttpServer();
  HostileHttpServer(const HostileHttpServer&) = delete;
  HostileHttpServer& operator=(const HostileHttpServer&) = delete;

  int port() const { return _port; }
  // Bytes of response written on connections so far.
  long long bytes_sent() const { return _sent.load(); }

 private:
  void serve();
  void answer(int fd);
  bool send_all(int fd, const char* data, size_t size);
  bool stopping();

  const Mode _mode;
  const std::chrono::milliseconds _interval;
  int _listen_fd = -1;
  int _port = 0;
  std::atomic<long long> _sent{0};
  std::mutex _lock;  // guards _stopping and _connection_fd
  std::condition_variable _wake;
  bool _stopping = false;
  int _connection_fd = -1;
  std::thread _thread;
};

}  // namespace pv::fakes
