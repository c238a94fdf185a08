#pragma once
// A small blocking HTTP/1.1 client for the program's own loopback children
// (recognition server, language-model server). One request per connection,
// no proxy, no redirects, no credentials from the environment. Another
// thread may cancel a request in flight: cancel() shuts the socket down
// under the lock that guards its registration.
#include <QByteArray>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pv {

// code: "invalid_request" (text that cannot go on the wire; nothing sent),
// "connect_failed" (refused or unreachable), "connect_timeout",
// "connection_closed" (reset or closed before any response byte),
// "read_timeout", "write_failed", "write_timeout", "incomplete_response",
// "protocol_error", "response_too_large", "cancelled". A request that
// outlives its total time-out fails with the time-out code of the phase it
// was in.
PV_DECLARE_ERROR(LoopbackHttpError);

namespace loopback_http {

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

struct Request {
  QByteArray method = "GET";
  int port = 0;             // on 127.0.0.1
  QByteArray target = "/";  // path and query, sent as given (no spaces or control characters)
  Headers headers;          // Host, Content-Length and Connection are added; no CR, LF or NUL
  // Send the headers exactly as given after Host, in their order (the
  // caller gives Content-Length), with no Connection header.
  bool exact_headers = false;
  QByteArray body;
  double connect_timeout = 2.0;  // seconds to establish the connection
  double read_timeout = 2.0;     // longest silence while waiting for the response
  double write_timeout = 30.0;   // longest stall while sending the request
  // Longest time for the whole exchange, connecting to the last byte; a
  // server that trickles its reply cannot hold the request past it. 0: the
  // connect, write and read time-outs together.
  double total_timeout = 0.0;
  qsizetype max_response_bytes = 64 * 1024 * 1024;
  // Called once connected, before any byte is sent, with the local (client)
  // port of the connection; whatever it throws ends the request unsent.
  std::function<void(int local_port)> before_send;
  // While the reply is awaited: asked after every check_every seconds of
  // silence; false ends the wait at once as a read time-out (a server seen
  // frozen need not be waited for to the end of read_timeout).
  std::function<bool()> still_answering;
  // Asked first at each of those checks: true (the server is still at
  // work) starts the silence, and the whole exchange's time-out, again, so
  // a slow answer is waited for as long as it is being worked on.
  std::function<bool()> making_progress;
  double check_every = 0.0;
};

struct Response {
  int status = 0;
  QByteArray reason;
  Headers headers;
  QByteArray body;
  // First header of that name (case-insensitive); empty when absent.
  QByteArray header(const QByteArray& name) const;
};

// True for the failures that mean "nobody answered": the connection was
// refused, not made in time, or closed before a response began.
bool is_connection_failure(const LoopbackHttpError& error);

}  // namespace loopback_http

class LoopbackHttpClient {
 public:
  LoopbackHttpClient() = default;
  LoopbackHttpClient(const LoopbackHttpClient&) = delete;
  LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

  // Sends the request and reads the whole response; throws LoopbackHttpError.
  loopback_http::Response send(const loopback_http::Request& request);
  // Any thread: ends the request in flight, and refuses later ones until
  // reset(), with "cancelled".
  void cancel();
  void reset();
  bool cancelled() const;

 private:
  int _register_socket();
  void _release_socket(int fd);
  [[noreturn]] void _fail(const char* code, const std::string& message) const;

  mutable std::mutex _lock;  // guards _fd and _cancelled
  int _fd = -1;
  bool _cancelled = false;
};

}  // namespace pv
