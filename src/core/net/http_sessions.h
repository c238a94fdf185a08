#pragma once
// Outgoing HTTPS for every network service: the HTTP client (libcurl, one
// easy handle per session, connections kept open and reused), its request and
// reply records, and ThreadLocalRequestsSessionPool, which hands each calling
// thread a session of its own.
#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

// One part of a multipart/form-data body.
struct HttpFormPart {
  std::string name;
  QByteArray data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none given
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", "HEAD", ...
  std::string url;
  HttpHeaders headers;  // sent in this order; a later header replaces an earlier one of the same name
  QByteArray body;      // sent when not empty or when the method is POST/PUT/PATCH
  // When not empty the body is this multipart/form-data form instead, parts
  // in this order (libcurl builds it and sets the content type).
  std::vector<HttpFormPart> form;
  std::chrono::milliseconds connect_timeout{10'000};  // connection and TLS handshake
  std::chrono::milliseconds read_timeout{30'000};     // longest wait for any further data
  bool follow_redirects = true;
  // Largest reply body accepted, as decoded; a longer one fails the request
  // (HttpTransportError::Kind::ResponseTooLarge). 0: no limit.
  qsizetype max_body_bytes = 0;
  // Polled during the transfer; true cancels it (HttpTransportError::Kind::Cancelled).
  std::function<bool()> is_cancelled;
  // Called once the final reply's headers are in, before its body; returning
  // false cancels the transfer.
  std::function<bool(const HttpResponse&)> on_headers;
  // Receives the body as it arrives instead of HttpResponse::body; returning
  // false cancels the transfer.
  std::function<bool(const char* data, size_t size)> on_body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final reply, in arrival order
  QByteArray body;
  std::string url;  // the final address after redirects

  // Case-insensitive header lookup; repeated headers are joined with ", ".
  std::optional<std::string> header(std::string_view name) const;
  std::string text() const { return body.toStdString(); }
};

// A transport failure: no usable reply. code() is "http_timeout",
// "http_connection_failed", "http_transfer_failed", "http_cancelled",
// "http_invalid_request" or "http_response_too_large"; what() is the
// client's own text.
class HttpTransportError : public Error {
 public:
  enum class Kind { Timeout, ConnectionFailed, TransferFailed, Cancelled, InvalidRequest, ResponseTooLarge };

  HttpTransportError(Kind kind, std::string message, bool while_connecting = false,
                     std::source_location where = std::source_location::current());
  std::string class_name() const override { return "HttpTransportError"; }
  Kind kind() const noexcept { return _kind; }
  bool while_connecting() const noexcept { return _while_connecting; }

 private:
  Kind _kind;
  bool _while_connecting;
};

// The cause of a failed request that its user can act on: "host_not_found",
// "connection_refused", "timeout", or "" for any other; read from the first
// HttpTransportError in error's chain of causes.
std::string network_failure(const std::exception& error);

// One session: sends requests, keeps its connections for the next ones.
// A session belongs to one thread at a time. close() may come from any
// thread: a transfer in progress on the session is cancelled.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
  virtual void close() {}
};

// The entry point a pool's provider yields. A client that offers no session
// factory is handed out itself as every thread's session and is never closed
// by a pool.
class HttpClient : public HttpSession {
 public:
  virtual bool has_session_factory() const { return true; }
  virtual std::shared_ptr<HttpSession> create_session() = 0;
};

using RequestsProvider = std::function<std::shared_ptr<HttpClient>()>;

class ThreadLocalRequestsSessionPool {
 public:
  explicit ThreadLocalRequestsSessionPool(RequestsProvider requests_provider);
  ~ThreadLocalRequestsSessionPool();
  ThreadLocalRequestsSessionPool(const ThreadLocalRequestsSessionPool&) = delete;
  ThreadLocalRequestsSessionPool& operator=(const ThreadLocalRequestsSessionPool&) = delete;

  // The calling thread's session, created on its first call; a thread's
  // sessions are closed as it ends, and dropped here. Throws
  // pv::Error("http_session_pool_closed", "HTTP session pool is closed")
  // once closed; provider and factory failures reach the caller.
  std::shared_ptr<HttpSession> client();
  // Closes every session this pool created; later client() calls fail.
  void close();

  // Calls the session's close, swallowing any failure.
  static void _close_client(const std::shared_ptr<HttpSession>& client) noexcept;

  // Sessions still owned (created and not yet closed), for tests.
  size_t owned_client_count() const;

 private:
  // Ends with its thread, and closes the sessions made for it then: their
  // connections, and libcurl with the last of them, do not wait for the
  // pool's next use.
  struct ThreadToken {
    std::vector<std::weak_ptr<HttpSession>> sessions;
    ~ThreadToken();
  };
  struct Owned {
    std::weak_ptr<ThreadToken> thread;
    std::shared_ptr<HttpSession> session;
  };
  struct Slot {
    std::weak_ptr<ThreadToken> thread;
    std::shared_ptr<HttpSession> client;
  };

  static const std::shared_ptr<ThreadToken>& current_thread();
  static bool same_thread(const std::weak_ptr<ThreadToken>& a, const std::shared_ptr<ThreadToken>& b);
  std::vector<std::shared_ptr<HttpSession>> _prune_finished_threads_locked();

  RequestsProvider _requests_provider;
  mutable std::mutex _lock;  // guards everything below and session creation
  std::vector<Slot> _local;
  std::vector<Owned> _owned_clients;
  bool _closed = false;
};

namespace http_sessions {

// The process-wide libcurl client (system certificate store), set up on first
// use and safe to call from several threads at once.
std::shared_ptr<HttpClient> default_requests();
// The provider network services use unless they are given another one.
RequestsProvider default_requests_provider();

// Test-only seam: a PEM certificate authority that clients created from now
// on trust in addition to the system store; empty clears it. Only test code
// calls this; no setting or environment variable reaches it.
void set_extra_trusted_ca_for_tests(const QByteArray& pem);

}  // namespace http_sessions
}  // namespace pv
