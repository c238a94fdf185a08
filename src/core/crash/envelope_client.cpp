/*
 * Reads and writes the line-based envelope format, derives the service address from a DSN, and
 * sends queued envelopes from one background thread. capture_envelope() queues a copy and starts
 * the thread on first use; run() takes the envelopes in order, serializes and optionally
 * compresses each, posts it and hands the status to on_response(). _lock guards the queue and
 * flags but is released during a send. flush() and run() wait on the same condition variable, and
 * close() ends both waits.
 */
#include "core/crash/envelope_client.h"

#include <zlib.h>

#include <QThread>
#include <QUrl>
#include <chrono>

#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/thread_name.h"
#include "core/net/http_sessions.h"

namespace pv {
namespace {

constexpr const char* SENDER_THREAD_NAME = "ParlovanceCrashTransport";

std::string compact(const Json& value) {
  json_writer::Options o = json_writer::compact();
  o.ensure_ascii = false;
  return json_writer::dump(value, o);
}

// The next line of bytes from pos (without its line feed); pos moves past it.
QByteArray take_line(const QByteArray& bytes, qsizetype& pos) {
  // For "ab\ncd" the first call returns "ab" and moves pos from 0 to 3; the second finds no line
  // feed, returns "cd" and sets pos to the size, 5, which ends the loop in parse().
  const qsizetype end = bytes.indexOf('\n', pos);
  const qsizetype stop = end < 0 ? bytes.size() : end;
  QByteArray line = bytes.mid(pos, stop - pos);
  pos = end < 0 ? bytes.size() : end + 1;
  return line;
}

Json parse_header(const QByteArray& line) {
  auto parsed = json::try_parse(line.toStdString());
  if (!parsed || !parsed->is_object()) throw pv::Error("invalid_envelope", "Envelope header is not a JSON object.");
  return *parsed;
}

bool gzip_requested(const Json& options) {
  return json::member(json::member(options, "_experiments"), "transport_compression_algo") == Json("gzip");
}

}  // namespace

QByteArray gzip_compress(const QByteArray& data) {
  z_stream stream{};
  // 15 + 16 asks zlib for its largest window with a gzip wrapper rather than a zlib one.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw pv::Error("gzip_failed", "The gzip stream cannot be started.");
  // deflateBound() gives room for the worst case, so a single deflate() call with Z_FINISH can
  // reach the stream end; any other result is an error.
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw pv::Error("gzip_failed", "The gzip stream did not end.");
  return out;
}

QByteArray gzip_decompress(const QByteArray& data, qsizetype limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw pv::Error("gunzip_failed", "The gzip stream cannot be read.");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  QByteArray out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, static_cast<qsizetype>(sizeof buffer - stream.avail_out));
    // Stops once the output passes limit, at most one 16384-byte buffer beyond it. The second test
    // catches truncated input: all bytes are used, the buffer has room left and the end was not
    // reached, so another round would make no progress.
    if (out.size() > limit || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) break;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || out.size() > limit) throw pv::Error("gunzip_failed", "The gzip stream is not valid.");
  return out;
}

Envelope Envelope::parse(const QByteArray& bytes) {
  Envelope envelope;
  qsizetype pos = 0;
  envelope.headers = parse_header(take_line(bytes, pos));
  while (pos < bytes.size()) {
    const QByteArray header_line = take_line(bytes, pos);
    if (header_line.trimmed().isEmpty()) continue;
    EnvelopeItem item;
    item.headers = parse_header(header_line);
    // With a length the payload may itself contain line feeds, and the one that closes it is not
    // counted; without a length the payload ends at the next line feed.
    if (item.headers.contains("length")) {
      const Json& length = item.headers["length"];
      if (!length.is_number_unsigned() && !length.is_number_integer())
        throw pv::Error("invalid_envelope", "Envelope item length is not an integer.");
      const auto n = length.get<long long>();
      if (n < 0 || pos + n > bytes.size()) throw pv::Error("invalid_envelope", "Envelope item is truncated.");
      item.payload = bytes.mid(pos, n);
      pos += n;
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    } else {
      item.payload = take_line(bytes, pos);
    }
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

QByteArray Envelope::serialize() const {
  QByteArray out = QByteArray::fromStdString(compact(headers));
  out += '\n';
  for (const auto& item : items) {
    Json h = item.headers;
    // Recomputed from the payload, so a length carried over from parse() or set by a caller cannot
    // disagree with it.
    h["length"] = item.payload.size();
    out += QByteArray::fromStdString(compact(h));
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

void Envelope::add_event(const Json& event) {
  items.push_back({Json{{"type", "event"}}, QByteArray::fromStdString(compact(event))});
}

std::optional<Json> Envelope::event() const {
  for (const auto& item : items) {
    if (!item.headers.contains("type") || item.headers["type"] != "event") continue;
    auto parsed = json::try_parse(item.payload.toStdString());
    if (parsed && parsed->is_object()) return parsed;
    // The first item of type "event" decides; if its payload is no JSON object, later ones are not
    // tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<DsnTarget> parse_dsn(const std::string& dsn) {
  const QUrl url(QString::fromStdString(dsn), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty() ||
      url.userName().isEmpty())
    return std::nullopt;
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  // For the path "/a/7/" the trailing slash is gone by now, slash is 2, project "7" and prefix
  // "/a", giving "/a/api/7/envelope/". For "/7" slash is 0 and the prefix is empty.
  const qsizetype slash = path.lastIndexOf('/');
  const QString project = path.mid(slash + 1);
  if (project.isEmpty()) return std::nullopt;
  const QString prefix = slash > 0 ? path.left(slash) : QString();
  QString base = url.scheme() + "://" + url.host();
  if (url.port() > 0) base += ":" + QString::number(url.port());
  DsnTarget target;
  target.envelope_url = (base + prefix + "/api/" + project + "/envelope/").toStdString();
  target.auth_header = "Sentry sentry_version=7, sentry_key=" + url.userName().toStdString() +
                       ", sentry_client=parlovance-desktop/" PARLOVANCE_VERSION;
  return target;
}

// dsn() reads _options, so _options must stay declared ahead of _target in the class: members are
// initialised in declaration order. Without a valid DSN, _target is empty and run() discards
// envelopes unsent.
EnvelopeTransport::EnvelopeTransport(const Json& options, RequestsProvider requests)
    : _options(options.is_object() ? options : Json::object()),
      _requests(std::move(requests)),
      _target(parse_dsn(dsn())) {}

EnvelopeTransport::~EnvelopeTransport() { close(); }

std::string EnvelopeTransport::dsn() const {
  auto it = _options.find("dsn");
  return it != _options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void EnvelopeTransport::capture_envelope(const Envelope& envelope) {
  std::lock_guard guard(_lock);
  if (_closed) return;
  _queue.push_back(envelope);
  if (!_thread) {
    _thread.reset(QThread::create([this] { run(); }));
    _thread->setObjectName(QString::fromLatin1(SENDER_THREAD_NAME));
    _thread->start();
  }
  _wake.notify_all();
}

void EnvelopeTransport::on_response(int, const Envelope*) {}

bool EnvelopeTransport::flush(double timeout_seconds) {
  std::unique_lock guard(_lock);
  // A failed send also leaves the queue, and close() satisfies the wait too, so true does not mean
  // that the service accepted anything.
  return _wake.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                        [this] { return _closed || (_queue.empty() && !_in_flight); });
}

void EnvelopeTransport::close() {
  std::unique_ptr<QThread> thread;
  {
    std::lock_guard guard(_lock);
    _closed = true;
    _queue.clear();
    // The handle is taken out under the lock but waited for without it, since run() needs _lock to
    // finish. A second call, such as the base destructor's after a subclass's, finds no handle and
    // returns.
    thread = std::move(_thread);
    _wake.notify_all();
  }
  if (thread) thread->wait();
}

void EnvelopeTransport::run() {
  thread_name::set_current_thread_name(QString::fromLatin1(SENDER_THREAD_NAME));
  std::shared_ptr<HttpSession> session;
  for (;;) {
    Envelope next;
    {
      std::unique_lock guard(_lock);
      _wake.wait(guard, [this] { return _closed || !_queue.empty(); });
      if (_closed) break;
      next = std::move(_queue.front());
      _queue.pop_front();
      // Set under the same lock as the pop, so flush() cannot see an empty queue and miss the
      // envelope still being sent.
      _in_flight = true;
    }
    try {
      if (_target) {
        if (!session) session = (_requests ? _requests() : http_sessions::default_requests())->create_session();
        HttpRequest request;
        request.method = "POST";
        request.url = _target->envelope_url;
        request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", _target->auth_header}};
        request.body = next.serialize();
        if (gzip_requested(_options)) {
          request.body = gzip_compress(request.body);
          request.headers.emplace_back("Content-Encoding", "gzip");
        }
        request.read_timeout = std::chrono::seconds(20);
        request.max_body_bytes = ENVELOPE_REPLY_MAX_BYTES;
        // Tells the session that close() was called. It takes _lock, so send() must be called
        // without holding it.
        request.is_cancelled = [this] {
          std::lock_guard guard(_lock);
          return _closed;
        };
        const HttpResponse response = session->send(request);
        on_response(response.status, &next);
      }
    } catch (...) {
      // No reply, or the hook failed: the envelope stays wherever a
      // subclass kept it.
    }
    {
      // Reached after failures too, or flush() would wait until its time-out. on_response() has
      // finished by now, so flush() covers the hook as well.
      std::lock_guard guard(_lock);
      _in_flight = false;
    }
    _wake.notify_all();
  }
  if (session) session->close();
}

}  // namespace pv
