#include "core/net/child_http.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "platform/process.h"

namespace pv::child_http {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpTransportError::Kind;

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

[[noreturn]] void throw_failure(const Json& error) {
  HttpTransportError failure(kind_from(error.value("kind", std::string())), error.value("message", std::string()),
                             error.value("while_connecting", false));
  // What network_failure reads: the cause the user can act on.
  if (const Json& cause = error.value("failure", Json()); cause.is_string()) failure.attributes()["failure"] = cause;
  throw failure;
}

Json reply_json(const HttpResponse& response) {
  return Json{{"status", response.status}, {"headers", headers_json(response.headers)}, {"url", response.url}};
}

void read_reply(const Json& reply, HttpResponse& response) {
  response.status = reply.value("status", 0);
  response.headers = headers_from(reply.value("headers", Json()));
  response.url = reply.value("url", std::string());
}

// The child's reply is a stream of frames: a kind byte, the payload's length
// (four bytes, least significant first) and the payload. Headers come as
// soon as the reply's are in, the body in the pieces it arrives in, and one
// last frame says how the request ended.
constexpr char HEADERS_FRAME = 'H';
constexpr char BODY_FRAME = 'B';
constexpr char END_FRAME = 'E';
constexpr qsizetype FRAME_HEAD = 5;
// Far above any piece the child sends: a longer one is not ours.
constexpr quint32 MAX_FRAME = 64u << 20;
// The most body the child gathers into one frame.
constexpr qsizetype BODY_BATCH = 256 << 10;

bool write_frame(char kind, const char* data, size_t size) {
  const auto length = static_cast<quint32>(size);
  char head[FRAME_HEAD] = {kind, static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                           static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
  size_t done = 0;
  const size_t total = sizeof head + size;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < sizeof head) parts[count++] = {head + done, sizeof head - done};
    const size_t body_done = done > sizeof head ? done - sizeof head : 0;
    if (size > body_done) parts[count++] = {const_cast<char*>(data) + body_done, size - body_done};
    const ssize_t n = ::writev(STDOUT_FILENO, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_frame(char kind, const QByteArray& payload) {
  return write_frame(kind, payload.constData(), static_cast<size_t>(payload.size()));
}

// The child's output on its way from the child's reader thread to the
// requesting thread. Bounded: a caller slower than the line holds the child
// back instead of filling memory.
class Inbox {
 public:
  enum class Took { Bytes, Nothing, Ended };

  void put(const QByteArray& chunk) {
    std::unique_lock lock(_m);
    _room.wait(lock, [&] { return _queued < LIMIT || _abandoned; });
    if (_abandoned) return;
    _queued += chunk.size();
    _chunks.push_back(chunk);
    _ready.notify_one();
  }
  void close() {
    std::lock_guard lock(_m);
    _closed = true;
    _ready.notify_one();
  }
  // Appends what came to out, waiting at most slice for something.
  Took take(QByteArray& out, Clock::duration slice) {
    std::unique_lock lock(_m);
    _ready.wait_for(lock, slice, [&] { return !_chunks.empty() || _closed; });
    if (_chunks.empty()) return _closed ? Took::Ended : Took::Nothing;
    for (const QByteArray& chunk : _chunks) out.append(chunk);
    _chunks.clear();
    _queued = 0;
    _room.notify_one();
    return Took::Bytes;
  }
  // The requester is gone: the reader drops the rest and never waits.
  void abandon() {
    std::lock_guard lock(_m);
    _abandoned = true;
    _chunks.clear();
    _room.notify_all();
  }

 private:
  static constexpr qsizetype LIMIT = 4 << 20;
  std::mutex _m;  // guards everything below
  std::condition_variable _ready, _room;
  std::deque<QByteArray> _chunks;
  qsizetype _queued = 0;
  bool _closed = false;
  bool _abandoned = false;
};

[[noreturn]] void cancelled() { throw HttpTransportError(Kind::Cancelled, "Request cancelled"); }

class ChildSession : public HttpSession {
 public:
  ChildSession(QString program, std::chrono::milliseconds quiet_margin)
      : _program(std::move(program)), _quiet_margin(quiet_margin) {}

  HttpResponse send(const HttpRequest& request) override {
    if (_closed) throw HttpTransportError(Kind::Cancelled, "HTTP session is closed");
    const auto inbox = std::make_shared<Inbox>();
    ChildProcess child;
    ChildProcess::Options options;
    options.stdin_pipe = true;
    options.capture_stderr = false;
    options.keep_output = false;
    options.on_stdout = [inbox](const QByteArray& chunk) { inbox->put(chunk); };
    options.on_output_closed = [inbox] { inbox->close(); };
    try {
      child.start({_program, QString::fromLatin1(CHILD_SWITCH)}, options);
    } catch (const std::system_error& e) {
      throw HttpTransportError(Kind::TransferFailed, std::string("The request helper did not start: ") + e.what());
    }
    // However the request ends, the child is gone and reaped with it.
    struct End {
      ChildSession& session;
      ChildProcess& child;
      Inbox& inbox;
      ~End() {
        {
          std::lock_guard guard(session._lock);
          session._running = nullptr;
        }
        child.kill();
        inbox.abandon();
        child.wait_for(5.0);
      }
    } end{*this, child, *inbox};
    {
      std::lock_guard guard(_lock);
      _running = &child;
    }
    if (_closed) cancelled();
    HttpRequest bounded = request;
    if (!bounded.on_body && bounded.max_body_bytes <= 0) bounded.max_body_bytes = HELD_REPLY_MAX_BYTES;
    child.write_stdin(_encode_request(bounded));
    child.close_stdin();
    return receive(bounded, child, *inbox);
  }

  void close() override {
    _closed = true;
    std::lock_guard guard(_lock);
    if (_running) _running->kill();
  }

 private:
  // Reads the child's frames and hands them to the request's hooks on this
  // thread, in order, until the last one.
  HttpResponse receive(const HttpRequest& request, ChildProcess& child, Inbox& inbox) {
    HttpResponse response;
    QByteArray buffer;
    bool any_frame = false, headers_seen = false;
    // The child keeps the bound too; this holds when it does not.
    const qsizetype limit = request.max_body_bytes;
    qsizetype body_bytes = 0;
    auto last_bytes = Clock::now();
    while (true) {
      const Inbox::Took took = inbox.take(buffer, POLL_SLICE);
      if (took == Inbox::Took::Bytes) last_bytes = Clock::now();
      qsizetype offset = 0;
      while (buffer.size() - offset >= FRAME_HEAD) {
        const auto* head = reinterpret_cast<const unsigned char*>(buffer.constData() + offset);
        const quint32 length = head[1] | (head[2] << 8) | (head[3] << 16) | (quint32(head[4]) << 24);
        if (length > MAX_FRAME)
          throw HttpTransportError(Kind::TransferFailed, "The request helper gave no readable reply");
        if (buffer.size() - offset - FRAME_HEAD < static_cast<qsizetype>(length)) break;
        const char* payload = buffer.constData() + offset + FRAME_HEAD;
        offset += FRAME_HEAD + length;
        any_frame = true;
        if (head[0] == static_cast<unsigned char>(BODY_FRAME)) {
          if (limit > 0 && static_cast<qsizetype>(length) > limit - body_bytes)
            throw HttpTransportError(Kind::ResponseTooLarge,
                                     "Reply body larger than " + std::to_string(limit) + " bytes");
          body_bytes += static_cast<qsizetype>(length);
          if (!request.on_body)
            response.body.append(payload, length);
          else if (!request.on_body(payload, length))
            cancelled();
          continue;
        }
        const std::optional<Json> value = json::try_parse(std::string_view(payload, length));
        if (!value || !value->is_object())
          throw HttpTransportError(Kind::TransferFailed, "The request helper gave no readable reply");
        if (const Json& error = value->value("error", Json()); error.is_object()) throw_failure(error);
        read_reply(*value, response);
        const bool last = head[0] == static_cast<unsigned char>(END_FRAME);
        if (!headers_seen && request.on_headers && !request.on_headers(response)) cancelled();
        headers_seen = true;
        if (last) return response;
      }
      buffer.remove(0, offset);
      if (_closed || (request.is_cancelled && request.is_cancelled())) cancelled();
      if (took == Inbox::Took::Ended) {
        const std::optional<int> status = child.wait_for(5.0);
        if (_closed) cancelled();
        if (any_frame)
          throw HttpTransportError(Kind::TransferFailed, "The request helper ended before the reply was complete");
        if (status.value_or(-1) != 0)
          throw HttpTransportError(Kind::TransferFailed,
                                   "The request helper ended with status " + std::to_string(status.value_or(-1)));
        throw HttpTransportError(Kind::TransferFailed, "The request helper gave no readable reply");
      }
      // libcurl in the child keeps the request's own time-outs; this only
      // catches a child that stopped answering altogether.
      const auto quiet_limit =
          any_frame ? request.read_timeout + _quiet_margin : request.connect_timeout + request.read_timeout + _quiet_margin;
      if (Clock::now() - last_bytes > quiet_limit)
        throw HttpTransportError(Kind::Timeout, "The request helper did not finish in time");
    }
  }

  QString _program;
  std::chrono::milliseconds _quiet_margin;
  std::atomic<bool> _closed{false};
  std::mutex _lock;  // guards _running
  ChildProcess* _running = nullptr;
};

class ChildClient : public HttpClient {
 public:
  ChildClient(QString program, std::chrono::milliseconds quiet_margin)
      : _program(std::move(program)), _quiet_margin(quiet_margin) {}
  std::shared_ptr<HttpSession> create_session() override {
    return std::make_shared<ChildSession>(_program, _quiet_margin);
  }
  HttpResponse send(const HttpRequest& request) override { return ChildSession(_program, _quiet_margin).send(request); }

 private:
  QString _program;
  std::chrono::milliseconds _quiet_margin;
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

std::shared_ptr<HttpClient> client(const QString& program, std::chrono::milliseconds quiet_margin) {
  return std::make_shared<ChildClient>(program, quiet_margin);
}

RequestsProvider requests_provider(const QString& program) {
  return [program] { return client(program); };
}

int run_child() {
  // A requester that went away ends the transfer through a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // A larger pipe takes more of the body per wake of the requester.
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  Json outcome;
  try {
    HttpRequest request = _decode_request(read_all_stdin());
    request.on_headers = [](const HttpResponse& response) {
      return write_frame(HEADERS_FRAME, dump(reply_json(response)));
    };
    // Pieces read in one pass of libcurl go out as one frame: libcurl asks
    // is_cancelled after each pass, before it waits for the line again, so
    // nothing that arrived is held back.
    QByteArray pending;
    pending.reserve(BODY_BATCH);
    auto flush = [&pending] {
      const bool written = pending.isEmpty() || write_frame(BODY_FRAME, pending);
      pending.resize(0);  // keeps its room
      return written;
    };
    request.on_body = [&](const char* data, size_t size) {
      pending.append(data, static_cast<qsizetype>(size));
      return pending.size() < BODY_BATCH || flush();
    };
    request.is_cancelled = [&] { return !flush(); };
    const HttpResponse response = http_sessions::default_requests()->send(request);
    if (!flush()) return 1;
    outcome = reply_json(response);
  } catch (const HttpTransportError& e) {
    outcome = error_json(e.kind(), e.message(), e.while_connecting(), e.attributes().value("failure", Json()));
  } catch (const std::exception& e) {
    outcome = error_json(Kind::TransferFailed, e.what(), false, Json());
  }
  if (!write_frame(END_FRAME, dump(outcome))) return 1;
  // The requester reads the outcome from the frame; the status tells one
  // who ran the child by hand.
  return outcome.contains("error") ? REQUEST_FAILED_EXIT : 0;
}

}  // namespace pv::child_http
