/*
 * Runs a cpp-httplib TLS server on its own thread and sends requests for the registered methods
 * through one path: record the request, let reply_for() choose a reply, wait out its delay, then
 * send the body plain, padded, stalled, cut or dropped. Worker threads and the test's thread share
 * the routes, recordings, byte counts and stop flag, which are guarded by _m. Code holding _m must
 * not call a method that takes it, because the mutex is not recursive. Routes can be set or
 * replaced while the server runs.
 */
#include "fakes/https_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "fakes/request_headers.h"
#include "fakes/test_tls.h"

namespace pv::fakes {
namespace {

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// matter because std::tolower is undefined for a negative char.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// With a repeated header, the first in the recorded order wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::form_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& part : form)
    if (part.name == name) out.push_back(part.content);
  return out;
}

std::vector<std::string> RecordedRequest::form_names() const {
  std::vector<std::string> out;
  for (const auto& part : form) out.push_back(part.name);
  return out;
}

ScriptedReply ScriptedReply::json(int status, std::string body, Headers headers) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedReply ScriptedReply::text(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// A 20-byte body with total_bytes 100 gets 80 spaces. A total at or below the body's size adds
// none and cuts nothing; the reply then goes out the plain way and chunked has no effect.
ScriptedReply ScriptedReply::oversized(ScriptedReply reply, size_t total_bytes, bool chunked) {
  reply.trailing_spaces = total_bytes > reply.body.size() ? total_bytes - reply.body.size() : 0;
  reply.chunked = chunked;
  return reply;
}

HttpsTestServer::HttpsTestServer() {
  const TestTls& tls = TestTls::instance();
  _server = std::make_unique<httplib::SSLServer>(tls.server_certificate(), tls.server_key());
  // The library reports an unusable certificate or key through is_valid(), not by throwing.
  if (!_server->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
  _server->set_keep_alive_max_count(1000);
  _server->set_keep_alive_timeout(2);
  auto answer = [this](RecordedRequest rec, const httplib::Request& req, httplib::Response& res) {
    // The library would cut every reply to a Range header by itself, even a
    // 200 (which a host that ignores ranges sends whole) and a 206 the reply
    // already cut. Replies say for themselves which bytes they carry.
    const_cast<httplib::Request&>(req).ranges.clear();
    rec.method = req.method;
    rec.path = req.path;
    rec.remote_port = req.remote_port;
    for (auto& [k, v] : pv::testing::sorted_headers(req.headers)) rec.headers.emplace_back(std::move(k), std::move(v));
    {
      // Recorded before the reply is chosen or delayed, so a test can see a request whose answer
      // is still pending. The block ends before reply_for(), which takes _m itself.
      std::lock_guard lock(_m);
      _requests.push_back(rec);
    }
    const ScriptedReply reply = reply_for(rec);
    wait_delay(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Copied because the content providers run after this handler has returned.
    const std::string path = req.path;
    auto count_sent = [this, path](size_t bytes) {
      std::lock_guard lock(_m);
      _body_bytes_sent[path] += bytes;
    };
    // The special endings are tried in order (drop, cut, stall, padding) and the first one set
    // wins. Status, headers and delay apply to each of them.
    if (reply.drop_connection) {
      // Promise a body, then fail to deliver it: the connection is closed.
      res.set_content_provider(1000, reply.content_type, [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    // With a 100-byte body and cut_after 40, the first call writes 40 bytes; the next arrives with
    // offset 40 and returns false, which makes the library close the connection 60 bytes short. A
    // cut at or past the body's end delivers it whole.
    if (reply.cut_after) {
      const std::string body = reply.body;
      const size_t sent = std::min(*reply.cut_after, body.size());
      res.set_content_provider(body.size(), reply.content_type,
                               [body, sent, count_sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= sent || !sink.write(body.data() + offset, sent - offset)) return false;
                                 count_sent(sent - offset);
                                 return true;
                               });
      return;
    }
    if (reply.stall_after) {
      const std::string body = reply.body;
      const size_t sent = std::min(*reply.stall_after, body.size());
      res.set_content_provider(body.size(), reply.content_type,
                               [this, body, sent, count_sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < sent) {
                                   if (!sink.write(body.data() + offset, sent - offset)) return false;
                                   count_sent(sent - offset);
                                   return true;
                                 }
                                 // The wait releases _m, so other requests go on meanwhile. It
                                 // ends on stop() or after 30 seconds, and false then closes the
                                 // connection.
                                 std::unique_lock lock(_m);
                                 _cv.wait_for(lock, std::chrono::seconds(30), [this] { return _stopping; });
                                 return false;
                               });
      return;
    }
    if (reply.trailing_spaces > 0) {
      const std::string body = reply.body;
      const size_t total = body.size() + reply.trailing_spaces;
      // Writes the bytes from offset on, at most one block at a time.
      auto write_from = [this, body, total](size_t offset, httplib::DataSink& sink) {
        // One shared block serves every padded reply, so memory does not grow with the total. A
        // 20-byte body padded to 100,000 goes out as 20, 65,536 and 34,444 bytes.
        static const std::string spaces(64 * 1024, ' ');
        if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
        {
          // Checked before each block of spaces, so a long transfer does not hold up stop().
          std::lock_guard lock(_m);
          if (_stopping) return false;
        }
        return sink.write(spaces.data(), std::min(spaces.size(), total - offset));
      };
      if (reply.chunked) {
        res.set_chunked_content_provider(reply.content_type,
                                         [write_from, total](size_t offset, httplib::DataSink& sink) {
                                           // A chunked reply has no announced length, so the
                                           // library keeps asking until done() is called. The test
                                           // also keeps total - offset in write_from from wrapping
                                           // below zero.
                                           if (offset >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           return write_from(offset, sink);
                                         });
      } else {
        res.set_content_provider(
            total, reply.content_type,
            [write_from](size_t offset, size_t, httplib::DataSink& sink) { return write_from(offset, sink); });
      }
      return;
    }
    count_sent(reply.body.size());
    res.set_content(reply.body, reply.content_type);
  };
  auto handle = [answer](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.body = req.body;
    answer(std::move(rec), req, res);
  };
  // Bodies are read here so that form parts keep the order they were sent in.
  auto handle_with_body = [answer](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    RecordedRequest rec;
    if (req.is_multipart_form_data()) {
      reader(
          // The part's type changed its name in cpp-httplib 0.23: either is taken.
          [&](const auto& part) {
            rec.form.push_back(RecordedFormPart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t size) {
            // A part's content may come in several pieces; each belongs to the part whose header
            // callback ran last.
            rec.form.back().content.append(data, size);
            return true;
          });
    } else {
      reader([&](const char* data, size_t size) {
        rec.body.append(data, size);
        return true;
      });
    }
    answer(std::move(rec), req, res);
  };
  // The pattern matches every path, which leaves the choice of route, and the 404 for an unknown
  // one, to reply_for().
  for (const char* pattern : {".*"}) {
    _server->Get(pattern, handle);
    _server->Post(pattern, handle_with_body);
    _server->Put(pattern, handle_with_body);
    _server->Delete(pattern, handle);
    _server->Patch(pattern, handle_with_body);
  }
  _port = _server->bind_to_any_port("127.0.0.1");
  if (_port <= 0) throw std::runtime_error("test HTTPS server could not bind");
  // Started last, so the throws above never leave a joinable thread behind. The loop below waits
  // because the library's stop() acts only on a running server.
  _thread = std::thread([this] { _server->listen_after_bind(); });
  while (!_server->is_running()) std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer() { stop(); }

// Waiting replies are woken before the join, which would otherwise last until their waits ran out.
// Setting the flag under _m keeps a waiter from missing the wake-up. A repeated call is harmless,
// but a handler must not call this: the join would wait for that handler's own worker.
void HttpsTestServer::stop() {
  {
    std::lock_guard lock(_m);
    _stopping = true;
  }
  _cv.notify_all();
  if (_server) _server->stop();
  if (_thread.joinable()) _thread.join();
}

std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(_port); }

// Replaces whatever the method and path had before, a handler included, and starts again at the
// first reply.
void HttpsTestServer::script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(_m);
  _routes[{method, path}] = Route{std::move(replies), 0, {}};
}

void HttpsTestServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(_m);
  _routes[{method, path}] = Route{{}, 0, std::move(handler)};
}

ScriptedReply HttpsTestServer::reply_for(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(_m);
    auto it = _routes.find({request.method, request.path});
    if (it == _routes.end()) return ScriptedReply::json(404, R"({"error":"no such route"})");
    Route& route = it->second;
    if (!route.handler) {
      if (route.replies.empty()) return ScriptedReply::json(500, R"({"error":"empty script"})");
      // Two replies are picked as 0, 1, 1, 1 and so on. The empty check above keeps size() - 1
      // from wrapping.
      const size_t i = std::min(route.next, route.replies.size() - 1);
      ++route.next;
      return route.replies[i];
    }
    // Copied so that it runs without _m: it may call requests() or script() on this server, and
    // replacing the route meanwhile does not disturb it. Handlers can run concurrently and must
    // guard their own state.
    handler = route.handler;
  }
  return handler(request);
}

// stop() only shortens the wait; the caller still goes on to build its reply.
void HttpsTestServer::wait_delay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(_m);
  _cv.wait_for(lock, delay, [this] { return _stopping; });
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(_m);
  return _requests;
}

std::vector<RecordedRequest> HttpsTestServer::requests_to(const std::string& path) const {
  std::lock_guard lock(_m);
  std::vector<RecordedRequest> out;
  for (const auto& r : _requests)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t HttpsTestServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(_m);
  const auto it = _body_bytes_sent.find(path);
  return it == _body_bytes_sent.end() ? 0 : it->second;
}

// Script positions and body byte counts stay as they are.
void HttpsTestServer::clear_requests() {
  std::lock_guard lock(_m);
  _requests.clear();
}

}  // namespace pv::fakes
