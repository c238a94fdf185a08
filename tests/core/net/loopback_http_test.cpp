#include "core/net/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes/hostile_http_server.h"
#include "support/plain_http_server.h"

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

using LoopbackServer = testing::PlainHttpServer;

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

// A reply that takes many times the silence allowed is waited for while
// the peer is said to be at work, and ends one silence after it stops.
TEST(LoopbackHttpTest, ASilenceAtWorkIsWaitedForAndOneAtRestIsNot) {
  LoopbackServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("done", "text/plain");
  });
  struct Case {
    const char* why;
    int working_checks;  // checks answered "at work"; then at rest
    const char* outcome;
  } cases[] = {{"at work throughout", 1000, "done"}, {"at rest after a while", 3, "read_timeout"}};
  for (const Case& c : cases) {
    LoopbackHttpClient client;
    Request request;
    request.port = s.port;
    request.target = "/slow";
    request.read_timeout = 0.3;
    request.total_timeout = 0.5;
    request.check_every = 0.05;
    int checks = 0;
    request.making_progress = [&] { return ++checks <= c.working_checks; };
    std::string outcome;
    try {
      outcome = client.send(request).body.toStdString();
    } catch (const LoopbackHttpError& e) {
      outcome = e.code();
    }
    EXPECT_EQ(outcome, c.outcome) << c.why;
  }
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

namespace pv {
namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A server that never ends its head or a chunk-size line, or that trickles
// its body, costs the client little CPU and ends by the client's own limit.
TEST(LoopbackHttpTest, HostileServersEndByTheClientsLimits) {
  using Mode = fakes::HostileHttpServer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    const char* code;
    double total_timeout;
  };
  const Case cases[] = {
      {"endless head", Mode::EndlessHead, "response_too_large", 0},
      {"endless chunk size", Mode::EndlessChunkSize, "protocol_error", 0},
      {"one byte a second", Mode::Trickle, "read_timeout", 2},
  };
  for (const Case& c : cases) {
    fakes::HostileHttpServer server(c.mode);
    LoopbackHttpClient client;
    Request request;
    request.port = server.port();
    request.read_timeout = 5;  // longer than any pause the server makes
    request.total_timeout = c.total_timeout;
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = thread_cpu_seconds();
    EXPECT_EQ(failure_code(client, request), c.code) << c.name;
    const double cpu = thread_cpu_seconds() - cpu_started;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(cpu, 1.0) << c.name;
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << c.name;
    if (c.total_timeout > 0) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(1900)) << c.name;
    }
  }
}

// Text that would end a line early never reaches the wire: the request is
// refused before a connection is made.
TEST(LoopbackHttpTest, RefusesLineBreaksInTheRequestHead) {
  SilentListener raw;
  struct Case {
    const char* name;
    QByteArray method;
    QByteArray target;
    loopback_http::Headers headers;
  };
  const QByteArray nul("a\0b", 3);
  const Case cases[] = {
      {"LF in target", "GET", "/x\nX-Injected: 1", {}},
      {"CR in target", "GET", "/x\r", {}},
      {"space in target", "GET", "/x HTTP/1.0", {}},
      {"NUL in target", "GET", "/" + nul, {}},
      {"CRLF in value", "GET", "/", {{"X-Tag", "a\r\nX-Injected: 1"}}},
      {"LF in value", "GET", "/", {{"X-Tag", "a\nb"}}},
      {"NUL in value", "GET", "/", {{"X-Tag", nul}}},
      {"CRLF in name", "GET", "/", {{"X-Injected: 1\r\nX-Tag", "a"}}},
      {"colon in name", "GET", "/", {{"X-Tag:", "a"}}},
      {"empty name", "GET", "/", {{"", "a"}}},
      {"space in method", "GET / HTTP/1.1\r\nX:", "/", {}},
  };
  LoopbackHttpClient client;
  for (const Case& c : cases) {
    for (const bool exact : {false, true}) {
      Request request;
      request.method = c.method;
      request.port = raw.port;
      request.target = c.target;
      request.headers = c.headers;
      request.exact_headers = exact;
      EXPECT_EQ(failure_code(client, request), "invalid_request") << c.name;
    }
  }
  // Nothing connected, so nothing was sent.
  pollfd p{raw.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// A reply that arrives a byte at a time, line ends split over reads.
TEST(LoopbackHttpTest, ReadsAReplyThatArrivesAByteAtATime) {
  SilentListener raw;
  std::thread peer([&] {
    const int fd = ::accept(raw.fd, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Tag: t\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
    for (const char c : reply) {
      ::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // shapes the traffic
    }
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  LoopbackHttpClient client;
  Request request;
  request.port = raw.port;
  const auto response = client.send(request);
  EXPECT_EQ(response.header("x-tag"), "t");
  EXPECT_EQ(response.body, "abcde");
  peer.join();
}

}  // namespace
}  // namespace pv
