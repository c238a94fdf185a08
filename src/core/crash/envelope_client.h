#pragma once
// Our own client of a Sentry-compatible crash-reporting service: envelopes
// (headers, then items of header and payload) and the HTTP transport that
// sends them in the background.
#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/net/http_sessions.h"

class QThread;

namespace pv {

struct EnvelopeItem {
  Json headers = Json::object();  // "type", "length", ...
  QByteArray payload;
};

struct Envelope {
  Json headers = Json::object();
  std::vector<EnvelopeItem> items;

  // Throws pv::Error("invalid_envelope") on malformed bytes.
  static Envelope parse(const QByteArray& bytes);
  QByteArray serialize() const;
  void add_event(const Json& event);
  // The event of the first "event" item; nullopt for transactions, sessions.
  std::optional<Json> event() const;
};

// The endpoint and authentication header of a DSN
// "<scheme>://<public key>@<host>[:port]/[path/]<project>"; nullopt when it
// does not have that shape.
struct DsnTarget {
  std::string envelope_url;
  std::string auth_header;
};
std::optional<DsnTarget> parse_dsn(const std::string& dsn);

// gzip framing of uploads (the "transport_compression_algo" option).
QByteArray gzip_compress(const QByteArray& data);
// Throws pv::Error("gunzip_failed") on a broken stream or beyond limit bytes.
QByteArray gzip_decompress(const QByteArray& data, qsizetype limit);

// The service answers an envelope with its id: a reply longer than this is
// none of its, and the send counts as failed.
inline constexpr qsizetype ENVELOPE_REPLY_MAX_BYTES = 64 << 10;

// Sends envelopes on its own thread, one at a time, and reports each HTTP
// response to on_response. Subclasses must call close() in their destructor
// so no hook runs on a half-destroyed object.
class EnvelopeTransport {
 public:
  // requests: the HTTP road of the sends; empty: in this process.
  explicit EnvelopeTransport(const Json& options, RequestsProvider requests = {});
  virtual ~EnvelopeTransport();
  EnvelopeTransport(const EnvelopeTransport&) = delete;
  EnvelopeTransport& operator=(const EnvelopeTransport&) = delete;

  // Queues an envelope for sending and returns at once.
  virtual void capture_envelope(const Envelope& envelope);
  // Called on the sending thread after each send that got an HTTP response.
  virtual void on_response(int status, const Envelope* envelope);

  // Waits until the queue is empty and nothing is in flight; false on time-out.
  bool flush(double timeout_seconds);
  // Stops the sending thread; envelopes still queued are dropped.
  void close();

  const Json& options() const { return _options; }
  std::string dsn() const;

 private:
  void run();

  Json _options;
  RequestsProvider _requests;
  std::optional<DsnTarget> _target;
  std::mutex _lock;  // guards the queue, the flags and the thread handle
  std::condition_variable _wake;
  std::deque<Envelope> _queue;
  bool _in_flight = false;
  bool _closed = false;
  std::unique_ptr<QThread> _thread;
};

}  // namespace pv
