/*
 * Each session wraps a real one and shares its client's request list and failure setting, both
 * under the client's mutex.
 */
#include "fakes/recording_http_client.h"

namespace pv::fakes {

class RecordingHttpClient::Session : public HttpSession {
 public:
  Session(RecordingHttpClient& owner, std::shared_ptr<HttpSession> real) : _owner(owner), _real(std::move(real)) {}
  HttpResponse send(const HttpRequest& request) override {
    {
      std::lock_guard lock(_owner._m);
      // Recorded before the failure check, so sent() also lists requests that were failed.
      _owner._sent.push_back(request);
      if (_owner._fail_with) throw HttpTransportError(*_owner._fail_with, "scripted transport failure");
    }
    // The lock is released by now, so a slow request holds up neither sent() nor other sessions.
    return _real->send(request);
  }
  void close() override { _real->close(); }

 private:
  // A plain reference: the client must outlive its sessions.
  RecordingHttpClient& _owner;
  std::shared_ptr<HttpSession> _real;
};

std::shared_ptr<HttpSession> RecordingHttpClient::create_session() {
  return std::make_shared<Session>(*this, http_sessions::default_requests()->create_session());
}

void RecordingHttpClient::fail_with(std::optional<HttpTransportError::Kind> kind) {
  std::lock_guard lock(_m);
  _fail_with = kind;
}

std::vector<HttpRequest> RecordingHttpClient::sent() const {
  std::lock_guard lock(_m);
  return _sent;
}

}  // namespace pv::fakes
