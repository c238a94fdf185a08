#include "core/net/child_http.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "platform/process.h"

namespace pv::child_http {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpTransportError::Kind;

// Beyond the request's own bounds: the child's start and its exit.
constexpr auto CHILD_MARGIN = std::chrono::seconds(10);
constexpr auto POLL_SLICE = std::chrono::milliseconds(25);

std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }
QByteArray unb64(const Json& value) {
  return value.is_string() ? QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())) : QByteArray();
}

Json headers_json(const HttpHeaders& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

HttpHeaders headers_from(const Json& value) {
  HttpHeaders out;
  if (!value.is_array()) return out;
  for (const Json& pair : value)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return out;
}

constexpr std::pair<Kind, const char*> KIND_NAMES[] = {{Kind::Timeout, "timeout"},
                                                       {Kind::ConnectionFailed, "connection_failed"},
                                                       {Kind::TransferFailed, "transfer_failed"},
                                                       {Kind::Cancelled, "cancelled"},
                                                       {Kind::InvalidRequest, "invalid_request"},
                                                       {Kind::ResponseTooLarge, "response_too_large"}};

const char* kind_name(Kind kind) {
  for (const auto& [k, name] : KIND_NAMES)
    if (k == kind) return name;
  return "transfer_failed";
}

Kind kind_from(const std::string& name) {
  for (const auto& [k, n] : KIND_NAMES)
    if (name == n) return k;
  return Kind::TransferFailed;
}

QByteArray dump(const Json& value) { return json_writer::dump_bytes(value) + '\n'; }

HttpResponse decode_reply(const QByteArray& text) {
  const std::optional<Json> reply = json::try_parse(text.toStdString());
  if (!reply || !reply->is_object())
    throw HttpTransportError(Kind::TransferFailed, "The request helper gave no readable reply");
  if (const Json& error = reply->value("error", Json()); error.is_object()) {
    HttpTransportError failure(kind_from(error.value("kind", std::string())), error.value("message", std::string()),
                               error.value("while_connecting", false));
    // What network_failure reads: the cause the user can act on.
    if (const Json& cause = error.value("failure", Json()); cause.is_string()) failure.attributes()["failure"] = cause;
    throw failure;
  }
  HttpResponse response;
  response.status = reply->value("status", 0);
  response.headers = headers_from(reply->value("headers", Json()));
  response.body = unb64(reply->value("body", Json()));
  response.url = reply->value("url", std::string());
  return response;
}

class ChildSession : public HttpSession {
 public:
  explicit ChildSession(QString program) : _program(std::move(program)) {}

  HttpResponse send(const HttpRequest& request) override {
    if (request.on_headers || request.on_body)
      throw HttpTransportError(Kind::InvalidRequest, "A request run apart cannot stream its reply");
    if (_closed) throw HttpTransportError(Kind::Cancelled, "HTTP session is closed");
    HelperRun run;
    try {
      run = run_helper(
          _program, CHILD_SWITCH, _encode_request(request),
          request.connect_timeout + request.read_timeout + CHILD_MARGIN,
          [&] { return _closed || (request.is_cancelled && request.is_cancelled()); },
          [this](ChildProcess* child) {
            std::lock_guard guard(_lock);
            _running = child;
          });
    } catch (const std::system_error& e) {
      throw HttpTransportError(Kind::TransferFailed, std::string("The request helper did not start: ") + e.what());
    }
    if (run.end == HelperRun::End::Stopped || _closed) throw HttpTransportError(Kind::Cancelled, "Request cancelled");
    if (run.end == HelperRun::End::TimedOut)
      throw HttpTransportError(Kind::Timeout, "The request helper did not finish in time");
    if (run.status != 0 && run.output.trimmed().isEmpty())
      throw HttpTransportError(Kind::TransferFailed,
                               "The request helper ended with status " + std::to_string(run.status));
    return decode_reply(run.output);
  }

  void close() override {
    _closed = true;
    std::lock_guard guard(_lock);
    if (_running) _running->kill();
  }

 private:
  QString _program;
  std::atomic<bool> _closed{false};
  std::mutex _lock;  // guards _running
  ChildProcess* _running = nullptr;
};

class ChildClient : public HttpClient {
 public:
  explicit ChildClient(QString program) : _program(std::move(program)) {}
  std::shared_ptr<HttpSession> create_session() override { return std::make_shared<ChildSession>(_program); }
  HttpResponse send(const HttpRequest& request) override { return ChildSession(_program).send(request); }

 private:
  QString _program;
};

Json error_json(Kind kind, const std::string& message, bool while_connecting, const Json& failure) {
  Json error{{"kind", kind_name(kind)}, {"message", message}, {"while_connecting", while_connecting}};
  if (failure.is_string()) error["failure"] = failure;
  return Json{{"error", error}};
}

}  // namespace

QByteArray _encode_request(const HttpRequest& request) {
  Json form = Json::array();
  for (const HttpFormPart& part : request.form)
    form.push_back(Json{{"name", part.name},
                        {"data", b64(part.data)},
                        {"filename", part.filename},
                        {"content_type", part.content_type}});
  return dump(Json{{"method", request.method},
                   {"url", request.url},
                   {"headers", headers_json(request.headers)},
                   {"body", b64(request.body)},
                   {"form", form},
                   {"connect_timeout_ms", request.connect_timeout.count()},
                   {"read_timeout_ms", request.read_timeout.count()},
                   {"follow_redirects", request.follow_redirects},
                   {"max_body_bytes", request.max_body_bytes}});
}

HttpRequest _decode_request(const QByteArray& text) {
  const std::optional<Json> value = json::try_parse(text.toStdString());
  if (!value || !value->is_object()) throw HttpTransportError(Kind::InvalidRequest, "No readable request");
  HttpRequest request;
  request.method = value->value("method", std::string("GET"));
  request.url = value->value("url", std::string());
  request.headers = headers_from(value->value("headers", Json()));
  request.body = unb64(value->value("body", Json()));
  if (const Json& form = value->value("form", Json()); form.is_array())
    for (const Json& part : form)
      request.form.push_back(HttpFormPart{part.value("name", std::string()), unb64(part.value("data", Json())),
                                          part.value("filename", std::string()),
                                          part.value("content_type", std::string())});
  request.connect_timeout = std::chrono::milliseconds(value->value("connect_timeout_ms", 10'000LL));
  request.read_timeout = std::chrono::milliseconds(value->value("read_timeout_ms", 30'000LL));
  request.follow_redirects = value->value("follow_redirects", true);
  request.max_body_bytes = value->value("max_body_bytes", qsizetype{0});
  return request;
}

QByteArray read_all_stdin() {
  QByteArray data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, n);
  }
  return data;
}

bool write_all_stdout(const QByteArray& bytes) {
  return std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) ==
             static_cast<size_t>(bytes.size()) &&
         std::fflush(stdout) == 0;
}

HelperRun run_helper(const QString& program, const char* mode, const QByteArray& input, Clock::duration limit,
                     const std::function<bool()>& should_stop, const std::function<void(ChildProcess*)>& running) {
  ChildProcess child;
  ChildProcess::Options options;
  options.stdin_pipe = true;
  options.capture_stderr = false;
  child.start({program, QString::fromLatin1(mode)}, options);
  if (running) running(&child);
  struct Forget {
    const std::function<void(ChildProcess*)>& running;
    ~Forget() {
      if (running) running(nullptr);
    }
  } forget{running};
  child.write_stdin(input);
  child.close_stdin();
  const auto deadline = Clock::now() + limit;
  HelperRun run;
  std::optional<int> status;
  while (!(status = child.wait_for(std::chrono::duration<double>(POLL_SLICE).count()))) {
    const bool stop = should_stop && should_stop();
    if (stop || Clock::now() >= deadline) {
      child.kill();
      child.wait_for(5.0);
      run.end = stop ? HelperRun::End::Stopped : HelperRun::End::TimedOut;
      return run;
    }
  }
  run.status = *status;
  run.output = child.stdout_data();
  return run;
}

std::shared_ptr<HttpClient> client(const QString& program) { return std::make_shared<ChildClient>(program); }

RequestsProvider requests_provider(const QString& program) {
  return [program] { return client(program); };
}

int run_child() {
  Json outcome;
  try {
    const HttpRequest request = _decode_request(read_all_stdin());
    const HttpResponse response = http_sessions::default_requests()->send(request);
    outcome = Json{{"status", response.status},
                   {"headers", headers_json(response.headers)},
                   {"body", b64(response.body)},
                   {"url", response.url}};
  } catch (const HttpTransportError& e) {
    outcome = error_json(e.kind(), e.message(), e.while_connecting(), e.attributes().value("failure", Json()));
  } catch (const std::exception& e) {
    outcome = error_json(Kind::TransferFailed, e.what(), false, Json());
  }
  return write_all_stdout(dump(outcome)) ? 0 : 1;
}

}  // namespace pv::child_http
