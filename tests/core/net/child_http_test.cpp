#include "core/net/child_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QFile>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/net/curl_library.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using Kind = HttpTransportError::Kind;

class PlainServer {
 public:
  PlainServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PlainServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// The program built with the tests runs each request.
std::shared_ptr<HttpSession> program_session() {
  return child_http::client(QStringLiteral(PV_PARLOVANCE_EXE))->create_session();
}

HttpTransportError failure_of(HttpSession& session, const HttpRequest& request) {
  try {
    session.send(request);
  } catch (const HttpTransportError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a transport error";
  return HttpTransportError(Kind::InvalidRequest, "none");
}

bool mapped_here(const char* library) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

TEST(ChildHttpTest, TheProgramSendsTheRequestAndThisProcessLoadsNoLibcurl) {
  PlainServer s;
  std::string seen_method, seen_body, seen_header;
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_header = req.get_header_value("X-Kind");
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content(std::string("\0\xff\x80reply", 8), "application/octet-stream");
  });
  HttpRequest request;
  request.method = "POST";
  request.url = s.url("/echo");
  request.headers = {{"X-Kind", "update"}, {"Content-Type", "application/json"}};
  request.body = QByteArray("{\"a\":\"\xc3\xa9\"}\n\0tail", 17);
  const HttpResponse response = program_session()->send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("x-answer").value_or(""), "42");
  EXPECT_EQ(response.body, QByteArray("\0\xff\x80reply", 8));
  EXPECT_EQ(response.url, s.url("/echo"));
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_header, "update");
  EXPECT_EQ(seen_body, std::string("{\"a\":\"\xc3\xa9\"}\n\0tail", 17));
  EXPECT_FALSE(curl_library::loaded());
  EXPECT_FALSE(mapped_here("libcurl"));
}

// The child's failures reach the caller as the in-process client gives them:
// the kind, and the cause a user can act on.
TEST(ChildHttpTest, TransportFailuresKeepTheirKindAndCause) {
  PlainServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  const int closed_port = [] {
    PlainServer gone;
    return gone.port;
  }();
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds read_timeout;
    Kind kind;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", 30s, Kind::ConnectionFailed,
       "connection_refused"},
      {"read time-out", s.url("/slow"), 500ms, Kind::Timeout, "timeout"},
      {"malformed address", "notaurl://x", 30s, Kind::InvalidRequest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.read_timeout = c.read_timeout;
    const HttpTransportError e = failure_of(*program_session(), request);
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_EQ(network_failure(e), c.cause);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(ChildHttpTest, CloseAndCancellationEndTheChildOfARequestInProgress) {
  PlainServer s;
  s.server.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(5s);
    res.set_content("late", "text/plain");
  });
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "is_cancelled");
    auto session = program_session();
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = s.url("/hang");
    if (!by_close) request.is_cancelled = [&] { return cancel.load(); };
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (by_close)
        session->close();
      else
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const HttpTransportError e = failure_of(*session, request);
    stopper.join();
    EXPECT_EQ(e.kind(), Kind::Cancelled);
    // Well before the server's answer would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  }
}

TEST(ChildHttpTest, AHelperThatGivesNoReplyAndStreamingHooksAreRefused) {
  struct Case {
    const char* name;
    QString program;
    bool streaming;
    Kind kind;
  };
  const Case cases[] = {
      {"a program without the mode", QStringLiteral("/bin/true"), false, Kind::TransferFailed},
      {"a program that fails", QStringLiteral("/bin/false"), false, Kind::TransferFailed},
      {"no program", QStringLiteral("/nonexistent/parlovance"), false, Kind::TransferFailed},
      {"a streamed body", QStringLiteral(PV_PARLOVANCE_EXE), true, Kind::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    if (c.streaming) request.on_body = [](const char*, size_t) { return true; };
    auto session = child_http::client(c.program)->create_session();
    EXPECT_EQ(failure_of(*session, request).kind(), c.kind);
  }
}

TEST(ChildHttpTest, TheRequestCrossesWhole) {
  HttpRequest request;
  request.method = "PUT";
  request.url = "https://example.test/a?b=c";
  request.headers = {{"A", "1"}, {"A", "2"}};
  request.body = QByteArray("\0\x01\xfe", 3);
  request.form = {{"file", QByteArray("\0data", 5), "a.ogg", "audio/ogg"}, {"field", "v", "", ""}};
  request.connect_timeout = 1234ms;
  request.read_timeout = 5678ms;
  request.follow_redirects = false;
  request.max_body_bytes = 99;
  const HttpRequest back = child_http::_decode_request(child_http::_encode_request(request));
  EXPECT_EQ(back.method, request.method);
  EXPECT_EQ(back.url, request.url);
  EXPECT_EQ(back.headers, request.headers);
  EXPECT_EQ(back.body, request.body);
  ASSERT_EQ(back.form.size(), 2u);
  EXPECT_EQ(back.form[0].data, request.form[0].data);
  EXPECT_EQ(back.form[0].filename, "a.ogg");
  EXPECT_EQ(back.form[0].content_type, "audio/ogg");
  EXPECT_EQ(back.form[1].name, "field");
  EXPECT_EQ(back.connect_timeout, request.connect_timeout);
  EXPECT_EQ(back.read_timeout, request.read_timeout);
  EXPECT_FALSE(back.follow_redirects);
  EXPECT_EQ(back.max_body_bytes, 99);
}

}  // namespace
}  // namespace pv
