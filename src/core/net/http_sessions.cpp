/*
 * Sends HTTP requests through libcurl and keeps sessions per thread. A CurlSession claims its
 * handle under a lock, then runs the transfer without it; libcurl's callbacks fill a Transfer on
 * the stack, call the request's hooks and stop the transfer on a cancel, a close, a silent
 * connection or an oversized body. perform then turns the outcome into an HttpResponse or an
 * HttpTransportError. ThreadLocalRequestsSessionPool gives each thread its own session when the
 * client can make them, and ties it to a token that ends with the thread, so thread exit or the
 * pool's close() closes it, whichever comes first.
 */
#include "core/net/http_sessions.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <cstring>

#include "core/common/openssl_library.h"
#include "core/net/curl_library.h"
#include "platform/dynamic_library.h"

namespace pv {
namespace {

// tolower is undefined for negative values other than EOF, hence the unsigned char casts for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// These become the error's code. connectivity_issue finds none of them in its word tables, so
// without another reason or status a transport failure is classified there by its message text.
const char* transport_code(HttpTransportError::Kind kind) {
  switch (kind) {
    case HttpTransportError::Kind::Timeout:
      return "http_timeout";
    case HttpTransportError::Kind::ConnectionFailed:
      return "http_connection_failed";
    case HttpTransportError::Kind::TransferFailed:
      return "http_transfer_failed";
    case HttpTransportError::Kind::Cancelled:
      return "http_cancelled";
    case HttpTransportError::Kind::InvalidRequest:
      return "http_invalid_request";
    case HttpTransportError::Kind::ResponseTooLarge:
      return "http_response_too_large";
  }
  return "http_transfer_failed";
}

std::mutex g_test_ca_mutex;
QByteArray g_test_ca_pem;

QByteArray extra_trusted_ca() {
  std::lock_guard lock(g_test_ca_mutex);
  return g_test_ca_pem;
}

// Adds the extra certificate authority to a connection's store, beside the
// system certificates libcurl loads. libcurl has loaded OpenSSL by now, so
// the tables name the copy it uses.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const QByteArray*>(user);
  try {
    const openssl_library::Crypto& crypto = openssl_library::crypto();
    const openssl_library::Ssl& ssl = openssl_library::ssl();
    // The BIO reads the bytes in place without copying them; they belong to the session, which
    // holds them for the whole transfer.
    BIO* bio = crypto.BIO_new_mem_buf(pem->constData(), static_cast<int>(pem->size()));
    if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
    X509_STORE* store = ssl.SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    while (X509* cert = crypto.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      crypto.X509_STORE_add_cert(store, cert);
      // The store holds its own reference to the certificate, so this one is dropped.
      crypto.X509_free(cert);
    }
    // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue; left there,
    // it could make a later TLS call on this thread look failed.
    crypto.ERR_clear_error();
    crypto.BIO_free(bio);
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;  // OpenSSL missing; an exception must not cross libcurl
  }
}

// Certificate and TLS handshake failures count as ConnectionFailed. An abort by a callback would
// land in the default, but perform checks the Transfer's flags before it asks here.
HttpTransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpTransportError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
    case CURLE_INTERFACE_FAILED:
      return HttpTransportError::Kind::ConnectionFailed;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpTransportError::Kind::InvalidRequest;
    default:
      return HttpTransportError::Kind::TransferFailed;
  }
}

// State of one transfer, shared between perform and the callbacks, which run on the sending
// thread; session_closed points at a flag that another thread may set. The flags record why a
// callback stopped the transfer, because curl's own code tells only that one did.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool headers_delivered = false;
  bool cancelled = false;
  bool read_timed_out = false;
  bool too_large = false;
  bool connected = false;
  qsizetype body_bytes = 0;
  std::chrono::steady_clock::time_point last_activity;
  // Minus one matches no real count, so the first check after connecting counts as activity.
  curl_off_t last_down = -1, last_up = -1;
  const std::atomic<bool>* session_closed = nullptr;
  CURL* handle = nullptr;
  const curl_library::Api* api = nullptr;
  std::exception_ptr failure;  // thrown by a hook; rethrown once curl returns
};

// An exception must not unwind through libcurl: a callback keeps it and
// answers abort_value, which stops the transfer.
template <typename Result, typename Body>
Result guarded(Transfer* t, Result abort_value, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    t->failure = std::current_exception();
    return abort_value;
  }
}

// Returning n tells libcurl the line was taken; another count would abort the transfer.
// "Content-Type: text/html " is kept as "Content-Type" and "text/html". Repeated names stay
// separate entries, which HttpResponse::header joins.
size_t read_header(Transfer* t, const char* data, size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 1xx): start over.
    t->response.headers.clear();
    return n;
  }
  if (line.empty()) return n;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// The first piece of the body shows that the headers are complete, so on_headers runs here once,
// before any on_body. If no piece comes, perform calls on_headers at the end instead.
size_t read_body(Transfer* t, const char* data, size_t n) {
  if (!t->headers_delivered) {
    t->headers_delivered = true;
    long status = 0;
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    if (t->request->on_headers && !t->request->on_headers(t->response)) {
      t->cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const qsizetype limit = t->request->max_body_bytes;
  // Compared with what is left, before the piece is counted or delivered: with a limit of 1000 and
  // 900 bytes taken, 100 more fit and 101 fail. A limit of zero or less means none.
  if (limit > 0 && static_cast<qsizetype>(n) > limit - t->body_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_bytes += static_cast<qsizetype>(n);
  if (t->request->on_body) {
    if (!t->request->on_body(data, n)) {
      t->cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->response.body.append(data, static_cast<qsizetype>(n));
  return n;
}

// libcurl calls this during quiet spells too, so a cancel or a close() takes effect without data
// arriving. Returning 1 aborts the transfer.
int check_progress(Transfer* t, curl_off_t dlnow, curl_off_t ulnow) {
  if ((t->session_closed && t->session_closed->load()) || (t->request->is_cancelled && t->request->is_cancelled())) {
    t->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    // The read time-out runs from the moment the connection (TLS included)
    // is ready; until then the connect time-out applies.
    curl_off_t pretransfer = 0;
    t->api->easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    t->connected = true;
    t->last_activity = now;
  }
  // Movement in either direction restarts the clock: the read time-out bounds silence, not the
  // whole transfer. With 30 s allowed, a byte every 29 s keeps it going.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->request->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, size_t{0}, [&] { return read_header(t, data, size * count); });
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, size_t{CURL_WRITEFUNC_ERROR}, [&] { return read_body(t, data, size * count); });
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, 1, [&] { return check_progress(t, dlnow, ulnow); });
}

// A multipart form built with libcurl's MIME API. The part data is copied
// into the form, so the request may go away before the transfer ends.
class MimeForm {
 public:
  MimeForm(const curl_library::Api& api, CURL* handle, const std::vector<HttpFormPart>& parts)
      : _api(api), _handle(handle) {
    if (parts.empty()) return;
    _mime = _api.mime_init(handle);
    if (_mime == nullptr) throw HttpTransportError(HttpTransportError::Kind::TransferFailed, "curl_mime_init failed");
    for (const HttpFormPart& p : parts) {
      curl_mimepart* part = _api.mime_addpart(_mime);
      CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : _api.mime_name(part, p.name.c_str());
      if (rc == CURLE_OK) rc = _api.mime_data(part, p.data.constData(), static_cast<size_t>(p.data.size()));
      if (rc == CURLE_OK && !p.filename.empty()) rc = _api.mime_filename(part, p.filename.c_str());
      if (rc == CURLE_OK && !p.content_type.empty()) rc = _api.mime_type(part, p.content_type.c_str());
      if (rc != CURLE_OK) {
        // The destructor does not run for an object whose constructor threw, so the form is freed
        // here.
        _api.mime_free(_mime);
        _mime = nullptr;
        throw HttpTransportError(HttpTransportError::Kind::InvalidRequest,
                                 std::string("Cannot build form part: ") + _api.easy_strerror(rc));
      }
    }
  }
  // Detaches the form from the handle before freeing it.
  ~MimeForm() {
    if (_mime == nullptr) return;
    _api.easy_setopt(_handle, CURLOPT_MIMEPOST, nullptr);
    _api.mime_free(_mime);
  }
  MimeForm(const MimeForm&) = delete;
  MimeForm& operator=(const MimeForm&) = delete;
  curl_mime* get() const { return _mime; }

 private:
  const curl_library::Api& _api;
  CURL* _handle;
  curl_mime* _mime = nullptr;
};

// One libcurl handle, kept between requests so that connections can be reused. It serves one
// request at a time: a second send while one runs is refused, not queued. close() may come from
// another thread; it leaves a running transfer to stop itself and the handle to send's Release.
class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(QByteArray extra_ca) : _extra_ca(std::move(extra_ca)) {}
  ~CurlSession() override { _drop_handle(); }

  HttpResponse send(const HttpRequest& request) override {
    {
      std::lock_guard lock(_m);
      if (_closed) throw HttpTransportError(HttpTransportError::Kind::Cancelled, "HTTP session is closed");
      if (_busy) throw HttpTransportError(HttpTransportError::Kind::InvalidRequest, "HTTP session is in use");
      if (_handle == nullptr) {
        try {
          if (!_curl) _curl = curl_library::acquire();
        } catch (const LibraryLoadError& e) {
          throw HttpTransportError(HttpTransportError::Kind::TransferFailed, e.what());
        }
        _handle = _curl->easy_init();
      }
      if (_handle == nullptr)
        throw HttpTransportError(HttpTransportError::Kind::TransferFailed, "curl_easy_init failed");
      _busy = true;
    }
    // Runs on return and on throw alike. A close() that came during the transfer found _busy set
    // and left the handle, so it is dropped here.
    struct Release {
      CurlSession* s;
      ~Release() {
        std::lock_guard lock(s->_m);
        s->_busy = false;
        if (s->_closed) s->_drop_handle();
      }
    } release{this};
    return perform(request);
  }

  void close() override {
    std::lock_guard lock(_m);
    _closed = true;
    // Seen by check_progress, which takes no lock; the running transfer then ends with
    // Kind::Cancelled.
    _closed_flag = true;
    if (!_busy) _drop_handle();
  }

 private:
  // The handle, and with the last one the library (under _m or alone).
  void _drop_handle() {
    // easy_cleanup is code inside the library, so _curl may be let go only after this call.
    if (_handle != nullptr) _curl->easy_cleanup(_handle);
    _handle = nullptr;
    _curl.reset();
  }

  // Runs only after send has set _busy. Options are set anew for each request, as easy_reset
  // clears the last one's. An HTTP error status such as 500 is a normal reply; transport failures,
  // aborts and hook exceptions throw.
  HttpResponse perform(const HttpRequest& request) {
    CURL* h = _handle;
    _curl->easy_reset(h);  // keeps the connection cache
    Transfer t;
    t.request = &request;
    t.session_closed = &_closed_flag;
    t.handle = h;
    t.api = _curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {0};

    _curl->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
    // threads.
    _curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    _curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    _curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Credentials never follow a redirect to plain http.
    _curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect to a protocol refused above fails as CURLE_UNSUPPORTED_PROTOCOL, which kind_of
    // gives as InvalidRequest.
    _curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    _curl->easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // Bounds the connecting only. No total time-out is set; once connected, check_progress watches
    // for silence.
    _curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    _curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    _curl->easy_setopt(h, CURLOPT_USERAGENT, "Parlovance/" PARLOVANCE_VERSION);
    _curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    _curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_extra_ca.isEmpty()) {
      _curl->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      _curl->easy_setopt(h, CURLOPT_SSL_CTX_DATA, &_extra_ca);
    }
    _curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    _curl->easy_setopt(h, CURLOPT_HEADERDATA, &t);
    _curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    _curl->easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl leaves the progress callback off by default; without this a close() or a read
    // time-out would go unnoticed.
    _curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    _curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    _curl->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // A length announced above the limit fails before any of the body comes.
    if (request.max_body_bytes > 0)
      _curl->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));

    std::string method = request.method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    const bool sends_form = !request.form.empty();
    // An empty POST, PUT or PATCH still sends a body of length zero. A form takes the place of
    // request.body when both are set.
    const bool sends_body =
        !sends_form && (!request.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (method == "GET" && !sends_form) {
      _curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      _curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      // Changes only the method word; for a PUT the body options below still drive the sending.
      // POST needs nothing here, as those options select it themselves.
      _curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sends_body) {
      // The explicit size lets a body contain zero bytes. libcurl does not copy POSTFIELDS, so
      // request.body must stay unchanged until easy_perform returns.
      _curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      _curl->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
    }
    // Built before the header list, so a throw from here leaves no list to free; destroyed when
    // perform ends, after the transfer is over.
    const MimeForm form(*_curl, h, request.form);
    if (sends_form) _curl->easy_setopt(h, CURLOPT_MIMEPOST, form.get());

    // Effective headers: a later one replaces an earlier one of the same name.
    HttpHeaders effective;
    // "Accept: a" followed by "accept: b" leaves only "accept: b", at the later position.
    for (const auto& [name, value] : request.headers) {
      auto same = [&](const auto& h2) { return iequals(h2.first, name); };
      effective.erase(std::remove_if(effective.begin(), effective.end(), same), effective.end());
      effective.emplace_back(name, value);
    }
    auto has = [&](std::string_view name) {
      return std::any_of(effective.begin(), effective.end(), [&](const auto& h2) { return iequals(h2.first, name); });
    };
    curl_slist* list = nullptr;
    for (const auto& [name, value] : effective) {
      // To libcurl "Name:" removes a header, while "Name;" sends it with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = _curl->slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no invented form content type.
    list = _curl->slist_append(list, "Expect:");
    if (sends_body && !has("Content-Type")) list = _curl->slist_append(list, "Content-Type:");
    _curl->easy_setopt(h, CURLOPT_HTTPHEADER, list);

    const CURLcode rc = _curl->easy_perform(h);
    // Detached first, so that the handle, which outlives this call, holds no pointer to the freed
    // list.
    _curl->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    _curl->slist_free_all(list);
    // A hook's own exception comes before curl's code, which would say only that a callback
    // aborted.
    if (t.failure) std::rethrow_exception(t.failure);

    if (rc != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? error_buffer : _curl->easy_strerror(rc);
      // The operating system's reason ("Connection refused") is what tells
      // an offline machine apart; curl's own text does not always carry it.
      long os_errno = 0;
      _curl->easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        const std::string os_text = std::strerror(static_cast<int>(os_errno));
        if (message.find(os_text) == std::string::npos) message += " (" + os_text + ")";
      }
      // A callback that stopped the transfer left curl with a general abort code, so the flags are
      // asked before kind_of. For an oversized body, CURLE_FILESIZE_EXCEEDED is the announced
      // length and too_large the counted one.
      if (t.read_timed_out) {
        throw HttpTransportError(HttpTransportError::Kind::Timeout,
                                 "Read timed out after " + std::to_string(request.read_timeout.count()) + " ms");
      }
      if (t.cancelled) throw HttpTransportError(HttpTransportError::Kind::Cancelled, "Request cancelled");
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        throw HttpTransportError(HttpTransportError::Kind::ResponseTooLarge,
                                 "Reply body larger than " + std::to_string(request.max_body_bytes) + " bytes");
      }
      const auto kind = kind_of(rc);
      HttpTransportError error(kind, message, kind == HttpTransportError::Kind::Timeout && !t.connected);
      // network_failure reads this attribute back. A refused port gives "connection_refused" here.
      if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        error.attributes()["failure"] = "host_not_found";
      else if (rc == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED)
        error.attributes()["failure"] = "connection_refused";
      throw error;
    }
    long status = 0;
    _curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    char* effective_url = nullptr;
    _curl->easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    if (effective_url != nullptr) t.response.url = effective_url;
    // A reply without a body, such as one to HEAD or a 204, did not go through read_body, so
    // on_headers gets its one call here; a false still counts as a cancel.
    if (!t.headers_delivered && request.on_headers && !request.on_headers(t.response))
      throw HttpTransportError(HttpTransportError::Kind::Cancelled, "Request cancelled");
    return std::move(t.response);
  }

  // Taken when the session is made, so the SSL callback has a stable address and a later
  // set_extra_trusted_ca_for_tests reaches new sessions only.
  const QByteArray _extra_ca;
  std::mutex _m;  // guards _handle, _busy and _closed
  CURL* _handle = nullptr;
  std::shared_ptr<const curl_library::Api> _curl;  // while _handle lives
  bool _busy = false;
  bool _closed = false;
  std::atomic<bool> _closed_flag{false};  // read by the transfer's progress callback
};

class CurlHttpClient final : public HttpClient {
 public:
  std::shared_ptr<HttpSession> create_session() override { return std::make_shared<CurlSession>(extra_trusted_ca()); }
  // Without a session: one request on a session of its own.
  HttpResponse send(const HttpRequest& request) override { return create_session()->send(request); }
};

}  // namespace

// Two Vary lines with A and B give "A, B". No value means the header is absent; a header sent
// empty gives an empty string.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    out = out ? *out + ", " + value : value;
  }
  return out;
}

HttpTransportError::HttpTransportError(Kind kind, std::string message, bool while_connecting,
                                       std::source_location where)
    : Error(transport_code(kind), std::move(message), Json::object(), nullptr, where),
      _kind(kind),
      _while_connecting(while_connecting) {}

// Walks from the outer error down its causes, and the first HttpTransportError decides: its
// "failure" word if it has one, else "timeout" for a time-out of either sort. Anything else gives
// an empty string.
std::string network_failure(const std::exception& error) {
  const std::exception* current = &error;
  // A bounded walk: a chain of causes is short, a cycle would not be.
  for (int depth = 0; current && depth < 16; ++depth) {
    if (const auto* transport = dynamic_cast<const HttpTransportError*>(current)) {
      const Json& failure = transport->attributes().value("failure", Json());
      if (failure.is_string()) return failure.get<std::string>();
      return transport->kind() == HttpTransportError::Kind::Timeout ? "timeout" : "";
    }
    current = held_exception(error_cause(*current));
  }
  return "";
}

// --- ThreadLocalRequestsSessionPool ---------------------------------------

ThreadLocalRequestsSessionPool::ThreadLocalRequestsSessionPool(RequestsProvider requests_provider)
    : _requests_provider(std::move(requests_provider)) {}

ThreadLocalRequestsSessionPool::~ThreadLocalRequestsSessionPool() { close(); }

const std::shared_ptr<ThreadLocalRequestsSessionPool::ThreadToken>& ThreadLocalRequestsSessionPool::current_thread() {
  // Lives exactly as long as the thread: an expired weak reference means the
  // thread has ended, and a new thread never gets an old thread's token.
  thread_local const std::shared_ptr<ThreadToken> token = std::make_shared<ThreadToken>();
  return token;
}

// Compares the control blocks the pointers share, which also works when the weak one has expired.
bool ThreadLocalRequestsSessionPool::same_thread(const std::weak_ptr<ThreadToken>& a,
                                                 const std::shared_ptr<ThreadToken>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The sessions of ended threads, which their threads closed as they ended.
std::vector<std::shared_ptr<HttpSession>> ThreadLocalRequestsSessionPool::_prune_finished_threads_locked() {
  // The caller holds _lock. The sessions are handed back instead of destroyed here, so that ending
  // them can wait until the lock is released.
  std::vector<std::shared_ptr<HttpSession>> expired;
  std::vector<Owned> kept;
  for (auto& pair : _owned_clients) {
    if (pair.thread.expired()) {
      expired.push_back(std::move(pair.session));
    } else {
      kept.push_back(std::move(pair));
    }
  }
  _owned_clients = std::move(kept);
  std::erase_if(_local, [](const Slot& s) { return s.thread.expired(); });
  return expired;
}

// Gives the calling thread the session it already has, or makes one through the provider. Provider
// and session factory run under _lock, so other threads wait for them; what they throw is kept and
// rethrown once the lock is released.
std::shared_ptr<HttpSession> ThreadLocalRequestsSessionPool::client() {
  // Let go after the lock: the last reference ends the session.
  std::vector<std::shared_ptr<HttpSession>> ended;
  std::shared_ptr<HttpSession> result;
  std::exception_ptr failure;
  {
    std::lock_guard lock(_lock);
    if (_closed) throw Error("http_session_pool_closed", "HTTP session pool is closed");
    ended = _prune_finished_threads_locked();
    const auto& me = current_thread();
    for (const auto& slot : _local)
      if (same_thread(slot.thread, me)) result = slot.client;
    if (!result) {
      try {
        std::shared_ptr<HttpClient> entry = _requests_provider();
        if (!entry) throw Error("http_client_unavailable", "HTTP client provider returned nothing");
        if (entry->has_session_factory()) {
          result = entry->create_session();
          if (!result) throw Error("http_client_unavailable", "HTTP session factory returned nothing");
          _owned_clients.push_back(Owned{me, result});
          // The token refers to the session weakly: at the thread's end it closes the session if
          // that still exists.
          me->sessions.push_back(result);
        } else {
          // A client without a session factory serves as the session itself. It is not entered in
          // _owned_clients, so the pool does not close it.
          result = entry;
        }
        _local.push_back(Slot{me, result});
      } catch (...) {
        failure = std::current_exception();
        result.reset();
      }
    }
  }
  ended.clear();
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Takes the sessions out under the lock and closes them after it, so a slow close holds up no
// other call. A second call returns at once, so the destructor may follow an explicit close.
void ThreadLocalRequestsSessionPool::close() {
  std::vector<std::shared_ptr<HttpSession>> to_close;
  {
    std::lock_guard lock(_lock);
    if (_closed) return;
    _closed = true;
    // An ended thread closed its own sessions.
    for (auto& pair : _owned_clients)
      if (!pair.thread.expired()) to_close.push_back(std::move(pair.session));
    _owned_clients.clear();
    // Later calls are refused, so no slot is read again.
    _local.clear();
  }
  for (const auto& session : to_close) _close_client(session);
}

ThreadLocalRequestsSessionPool::ThreadToken::~ThreadToken() {
  // Runs as the thread ends. Sessions already gone come back as null, which _close_client skips.
  for (const auto& session : sessions) _close_client(session.lock());
}

// Reached from destructors, where an escaping exception would end the program, so failures are
// swallowed.
void ThreadLocalRequestsSessionPool::_close_client(const std::shared_ptr<HttpSession>& client) noexcept {
  if (!client) return;
  try {
    client->close();
  } catch (...) {
  }
}

// Sessions of ended threads still count until the next client() call prunes them.
size_t ThreadLocalRequestsSessionPool::owned_client_count() const {
  std::lock_guard lock(_lock);
  return _owned_clients.size();
}

// --- process-wide client --------------------------------------------------

namespace http_sessions {

std::shared_ptr<HttpClient> default_requests() {
  // Built on first use and shared from then on. The client holds no handle itself, so libcurl is
  // loaded by a session's first send, not here.
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlHttpClient>();
  return client;
}

RequestsProvider default_requests_provider() { return &default_requests; }

void set_extra_trusted_ca_for_tests(const QByteArray& pem) {
  std::lock_guard lock(g_test_ca_mutex);
  g_test_ca_pem = pem;
}

}  // namespace http_sessions
}  // namespace pv
