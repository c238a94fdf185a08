#pragma once
// An HTTP client for tests that hands every request to the real client and
// keeps a copy of it (so tests see time-outs and headers as sent), or fails
// it with a scripted transport failure instead of sending it.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/net/http_sessions.h"

namespace pv::fakes {

class RecordingHttpClient : public HttpClient {
 public:
  std::shared_ptr<HttpSession> create_session() override;
  HttpResponse send(const HttpRequest& request) override { return create_session()->send(request); }

  // Fails every later request with this kind of transport failure; nullopt
  // sends them again.
  void fail_with(std::optional<HttpTransportError::Kind> kind);
  std::vector<HttpRequest> sent() const;

 private:
  class Session;
  mutable std::mutex _m;  // guards _sent and _fail_with
  std::vector<HttpRequest> _sent;
  std::optional<HttpTransportError::Kind> _fail_with;
};

}  // namespace pv::fakes
