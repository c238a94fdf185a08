#include "core/net/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pv {
namespace {

using loopback_http::Request;

// A bare listening socket on 127.0.0.1; a connection completes in the
// backlog without anybody accepting or answering it.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

std::string failure_code(LoopbackHttpClient& client, const Request& request) {
  try {
    client.send(request);
  } catch (const LoopbackHttpError& e) {
    return e.code();
  }
  return "no failure";
}

TEST(LoopbackHttpTest, ReadsStatusHeadersAndBodiesOfEveryFraming) {
  LoopbackServer s;
  s.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  s.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset < 6)
        sink.write(offset == 0 ? "abc" : "def", 3);
      else
        sink.done();
      return true;
    });
  });
  s.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body + "|" + req.get_header_value("X-Tag"), "text/plain");
  });
  LoopbackHttpClient client;
  Request get;
  get.port = s.port;
  auto response = client.send(get);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "missing");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  get.target = "/chunked";
  EXPECT_EQ(client.send(get).body, "abcdef");
  Request post;
  post.method = "POST";
  post.port = s.port;
  post.target = "/echo";
  post.headers = {{"X-Tag", "t1"}};
  post.body = QByteArray(300000, 'x');
  response = client.send(post);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, QByteArray(300000, 'x') + "|t1");
}

TEST(LoopbackHttpTest, ChunkedBodiesKeepToTheResponseLimit) {
  LoopbackServer s;
  s.server.Get("/many", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset < 3000)
        sink.write(std::string(300, 'x').data(), 300);
      else
        sink.done();
      return true;
    });
  });
  LoopbackHttpClient client;
  Request request;
  request.port = s.port;
  request.target = "/many";
  EXPECT_EQ(client.send(request).body.size(), 3000);
  request.max_response_bytes = 1000;
  EXPECT_EQ(failure_code(client, request), "response_too_large");

  // A chunk size no body can have.
  SilentListener raw;
  std::thread peer([&] {
    const int fd = ::accept(raw.fd, nullptr, nullptr);
    const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  request.port = raw.port;
  request.read_timeout = 5;
  request.max_response_bytes = 64 * 1024 * 1024;
  EXPECT_EQ(failure_code(client, request), "response_too_large");
  peer.join();
}

TEST(LoopbackHttpTest, SeparatesConnectionFailuresFromSilence) {
  LoopbackHttpClient client;
  Request request;
  SilentListener closed_port;
  request.port = closed_port.port;
  ::close(closed_port.fd);
  closed_port.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::string refused = failure_code(client, request);
  EXPECT_EQ(refused, "connect_failed");

  SilentListener silent;
  request.port = silent.port;
  request.read_timeout = 0.2;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_code(client, request), "read_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Accepted and closed before a byte of response.
  std::thread closer([&] {
    const int peer = ::accept(silent.fd, nullptr, nullptr);  // the connection left in the backlog
    const int next = ::accept(silent.fd, nullptr, nullptr);
    ::close(next);
    ::close(peer);
  });
  request.read_timeout = 5;
  EXPECT_EQ(failure_code(client, request), "connection_closed");
  closer.join();

  for (const char* code : {"connect_failed", "connect_timeout", "connection_closed"})
    EXPECT_TRUE(loopback_http::is_connection_failure(LoopbackHttpError(code)));
  for (const char* code : {"read_timeout", "incomplete_response", "cancelled"})
    EXPECT_FALSE(loopback_http::is_connection_failure(LoopbackHttpError(code)));
}

TEST(LoopbackHttpTest, AnotherThreadCancelsARequestInFlight) {
  SilentListener silent;
  LoopbackHttpClient client;
  Request request;
  request.port = silent.port;
  request.read_timeout = 30;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_code(client, request), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  canceller.join();
  EXPECT_EQ(failure_code(client, request), "cancelled");  // until reset
  client.reset();
  request.read_timeout = 0.1;
  EXPECT_EQ(failure_code(client, request), "read_timeout");
}

TEST(LoopbackHttpTest, ACheckAfterConnectingCanStopTheRequestUnsent) {
  LoopbackServer server;
  int requests = 0;
  server.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  LoopbackHttpClient client;
  Request request;
  request.port = server.port;
  int seen_port = 0;
  request.before_send = [&](int local_port) { seen_port = local_port; };
  EXPECT_EQ(client.send(request).body, "ok");
  EXPECT_GT(seen_port, 0);
  EXPECT_NE(seen_port, server.port);
  request.before_send = [](int) { throw std::runtime_error("not ours"); };
  EXPECT_THROW(client.send(request), std::runtime_error);
  EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// The request head exactly as given: Host first, then the caller's headers
// in their order, nothing added.
TEST(LoopbackHttpTest, ExactHeadersGoOutAsGiven) {
  SilentListener raw;
  std::string received;
  std::thread peer([&] {
    const int fd = ::accept(raw.fd, nullptr, nullptr);
    char buffer[4096];
    while (received.find("\r\n\r\nbody") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  LoopbackHttpClient client;
  Request request;
  request.method = "POST";
  request.port = raw.port;
  request.target = "/private/inference";
  request.exact_headers = true;
  request.headers = {{"Accept-Encoding", "identity"}, {"Content-Length", "4"}, {"Content-Type", "text/plain"}};
  request.body = "body";
  EXPECT_EQ(client.send(request).body, "{}");
  peer.join();
  EXPECT_EQ(received, "POST /private/inference HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port) +
                          "\r\nAccept-Encoding: identity\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nbody");
}

}  // namespace
}  // namespace pv
