/*
 * Runs an httplib server on its own thread and answers each posted envelope with the next scripted
 * reply. Handler, script and records meet under _lock. Shutting down has an order: stalled
 * handlers are woken first, then the server is stopped, then its thread is joined.
 */
#include "fakes/fake_crash_service.h"

#include <httplib.h>

namespace pv::fakes {

FakeCrashService::FakeCrashService() : _server(std::make_unique<httplib::Server>()) {
  _server->Post(R"(/api/([0-9]+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    Received entry;
    entry.path = req.path;
    entry.gzip = req.get_header_value("Content-Encoding") == "gzip";
    Reply reply = Reply::Accept;
    try {
      // httplib inflates gzip bodies itself when built with zlib; accept both.
      QByteArray body = QByteArray::fromStdString(req.body);
      if (body.startsWith("\x1f\x8b")) body = gzip_decompress(body, 16 * 1024 * 1024);
      entry.body = body;
      entry.envelope = Envelope::parse(body);
    } catch (...) {
      // A body that cannot be unpacked or parsed is neither recorded nor charged to the script.
      res.status = 400;
      return;
    }
    {
      std::lock_guard guard(_lock);
      reply = _script.front();
      // The last reply stays in place: {Reject, Accept} answers 503, 200, 200 and so on.
      if (_script.size() > 1) _script.erase(_script.begin());
      entry.answered = reply == Reply::Accept ? 200 : reply == Reply::Reject ? 503 : 0;
      _received.push_back(entry);
    }
    if (reply == Reply::Stall) {
      std::unique_lock guard(_lock);
      // Waiting releases _lock, so other requests and received() go on during a stall.
      _stopped.wait(guard, [this] { return _stopping; });
    }
    // A stall ends, when the server stops, like a close: no answer at all.
    if (reply == Reply::Stall || reply == Reply::Close) {
      // One byte is promised and the provider returns false, which makes httplib drop the
      // connection.
      res.set_content_provider(1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = entry.answered;
    res.set_content("{}", "application/json");
  });
  _port = _server->bind_to_any_port("127.0.0.1");
  _thread = std::thread([this] { _server->listen_after_bind(); });
  while (!_server->is_running()) std::this_thread::yield();
}

FakeCrashService::~FakeCrashService() { stop(); }

void FakeCrashService::stop() {
  {
    std::lock_guard guard(_lock);
    _stopping = true;
  }
  _stopped.notify_all();
  _server->stop();
  // The joinable() check lets the destructor call stop() again after a test has done so.
  if (_thread.joinable()) _thread.join();
}

std::string FakeCrashService::dsn(const std::string& project) const {
  return "http://public@127.0.0.1:" + std::to_string(_port) + "/" + project;
}

void FakeCrashService::script(std::vector<Reply> replies) {
  std::lock_guard guard(_lock);
  // An empty script is ignored, because the handler takes front() without checking.
  if (!replies.empty()) _script = std::move(replies);
}

std::vector<FakeCrashService::Received> FakeCrashService::received() const {
  std::lock_guard guard(_lock);
  return _received;
}

std::vector<Json> FakeCrashService::events() const {
  std::vector<Json> out;
  for (const auto& r : received())
    if (auto event = r.envelope.event()) out.push_back(*event);
  return out;
}

}  // namespace pv::fakes
