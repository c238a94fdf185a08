#pragma once
// A loopback HTTPS server for tests, on 127.0.0.1 and a free port, with a
// certificate of the test authority (fakes/test_tls.h). Routes answer from a
// script (replies consumed in order, the last one repeating) or a handler;
// every request is recorded. Stand-ins for the program's peers build on it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace pv::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data request.
struct RecordedFormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;                    // empty for a multipart form: see form
  std::vector<RecordedFormPart> form;  // the parts in the order sent
  int remote_port = 0;                 // the same port for requests on one reused connection

  // Case-insensitive; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  // The values of every form part of that name, in order.
  std::vector<std::string> form_values(const std::string& name) const;
  // The form's part names in order.
  std::vector<std::string> form_names() const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  // Waits this long before answering (a slow reply); cut short when the
  // server stops.
  std::chrono::milliseconds delay{0};
  // Sends the status line and headers, then cuts the connection mid-body.
  bool drop_connection = false;
  // Sends the headers (promising the whole body) and this many bytes of the
  // body, then stalls until the server stops.
  std::optional<size_t> stall_after;
  // Sends the headers (promising the whole body) and this many bytes of the
  // body, then closes the connection: a transfer cut mid-way.
  std::optional<size_t> cut_after;
  // The oversized-reply switch: this many spaces follow the body (a JSON
  // body still parses), made as they are sent. With `chunked` the length is
  // not announced, so only the bytes that arrive tell the reply's size.
  size_t trailing_spaces = 0;
  bool chunked = false;

  static ScriptedReply json(int status, std::string body, Headers headers = {});
  static ScriptedReply text(int status, std::string body);
  // The reply padded with spaces to `total_bytes` of body.
  static ScriptedReply oversized(ScriptedReply reply, size_t total_bytes, bool chunked);
};

class HttpsTestServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  HttpsTestServer();
  virtual ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return _port; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  // Replies for method ("GET", "POST", ...) and path, in order; the last repeats.
  void script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
  void route(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Body bytes handed to the connection for replies to path, over every
  // request (a cut reply counts what it sent).
  size_t body_bytes_sent(const std::string& path) const;

  // Stops answering: slow replies are released, the port closes. A subclass
  // whose handlers read its own members calls it in its destructor.
  void stop();

 private:
  struct Route {
    std::vector<ScriptedReply> replies;
    size_t next = 0;
    Handler handler;
  };
  ScriptedReply reply_for(const RecordedRequest& request);
  void wait_delay(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::SSLServer> _server;
  std::thread _thread;
  int _port = 0;
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _stopping = false;
  std::map<std::pair<std::string, std::string>, Route> _routes;
  std::vector<RecordedRequest> _requests;
  std::map<std::string, size_t> _body_bytes_sent;
};

}  // namespace pv::fakes
