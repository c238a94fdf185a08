#pragma once
// Our own client of a Sentry-compatible crash service: options and hooks,
// thread-local scopes, captures, breadcrumbs, counters, transactions and
// release-health sessions. Captures only build and queue envelopes; the
// transport uploads them on its own thread.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json.h"
#include "core/crash/envelope_client.h"

namespace pv::crash {

// Returns the event to send, or null to drop it. error: the exception the
// event was made from, if any.
using BeforeSend = std::function<Json(Json event, const std::exception* error)>;
using BeforeSendTransaction = std::function<Json(Json event)>;
// Probability in [0, 1] from {"transaction_context": {"name", "op"}, "parent_sampled"}.
using TracesSampler = std::function<double(const Json& sampling_context)>;
using TransportFactory = std::function<std::unique_ptr<EnvelopeTransport>(const Json& values)>;

struct ClientOptions {
  // The plain option values by their names ("dsn", "release", "environment",
  // "server_name", "max_breadcrumbs", "enable_metrics", "_experiments", ...).
  Json values = Json::object();
  BeforeSend before_send;
  BeforeSendTransaction before_send_transaction;
  TracesSampler traces_sampler;
  TransportFactory transport;  // an EnvelopeTransport over the DSN when empty
};

class Client;

// One scope's data; copied when an isolated scope is entered.
struct Scope {
  Json tags = Json::object();
  Json contexts = Json::object();
  Json fingerprint;  // null: none
  std::string transaction;
  std::deque<Json> breadcrumbs;
  std::shared_ptr<Client> client;  // bound client, else the process client
};

// Enters a copy of the calling thread's current scope and restores the
// previous one when destroyed. Changes inside never reach other scopes.
class IsolatedScope {
 public:
  IsolatedScope();
  ~IsolatedScope();
  IsolatedScope(const IsolatedScope&) = delete;
  IsolatedScope& operator=(const IsolatedScope&) = delete;

  Scope& scope() { return *_scope; }
  void set_tag(const std::string& key, const Json& value);
  void set_context(const std::string& name, const Json& value);
  void set_fingerprint(const Json& fingerprint);
  void set_transaction_name(const std::string& name);
  void bind_client(std::shared_ptr<Client> client);

 private:
  std::shared_ptr<Scope> _scope;
  std::shared_ptr<Scope> _previous;
};

// The calling thread's current scope (a copy), for carrying it to a thread
// the caller starts; bind it there with ScopeBinding.
std::shared_ptr<Scope> current_scope_copy();
class ScopeBinding {
 public:
  explicit ScopeBinding(std::shared_ptr<Scope> scope);
  ~ScopeBinding();
  ScopeBinding(const ScopeBinding&) = delete;
  ScopeBinding& operator=(const ScopeBinding&) = delete;

 private:
  std::shared_ptr<Scope> _previous;
};

// A performance transaction; sent when finished if it was sampled.
class Transaction {
 public:
  void set_status(const std::string& status);
  void finish();
  bool sampled() const { return _sampled; }

 private:
  friend class Client;
  std::weak_ptr<Client> _client;
  std::string _name;
  std::string _op;
  std::string _status;
  std::string _trace_id;
  std::string _span_id;
  double _start = 0;
  bool _sampled = false;
  bool _finished = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return _options; }
  EnvelopeTransport* transport() const { return _transport.get(); }

  // Each returns the queued event's identifier, or nullopt when the hook
  // dropped it or the client is closed. Any thread; never uploads inline.
  std::optional<std::string> capture_event(Json event, const std::exception* error = nullptr);
  std::optional<std::string> capture_exception(const std::exception& error);
  std::optional<std::string> capture_message(const std::string& message, const std::string& level);

  void add_breadcrumb(const Json& breadcrumb);
  // Adds to a counter sent with the next flush (when metrics are enabled).
  void count(const std::string& name, double value, const Json& attributes);

  std::shared_ptr<Transaction> start_transaction(const std::string& name, const std::string& op);
  void start_session();
  void end_session();

  bool flush(double timeout_seconds);
  void close();

 private:
  friend class Transaction;
  void send(const Envelope& envelope);
  void apply_scope(Json& event, const Scope& scope) const;
  void send_session(bool init, const std::string& status);
  void send_metrics();

  ClientOptions _options;
  std::unique_ptr<EnvelopeTransport> _transport;
  std::mutex _lock;  // guards the session, the metric buffer and _closed
  Json _session;     // null: none
  Json _metrics = Json::array();
  bool _closed = false;
};

// ---- the process-wide client ----

// The client of the calling thread's scope, else the process client.
std::shared_ptr<Client> current_client();
void set_process_client(std::shared_ptr<Client> client);
// The most recent event identifier any client queued (not dropped ones).
std::optional<std::string> last_event_id();
// Adds a breadcrumb to the calling thread's current scope.
void add_breadcrumb(const Json& breadcrumb);

// The initialise entry: builds a client from options and makes it the
// process client. Replaceable (the self-test points it elsewhere for one
// call); returns the previous entry.
using InitEntry = std::function<bool(ClientOptions options)>;
InitEntry replace_init_entry(InitEntry entry);
InitEntry current_init_entry();
bool init(ClientOptions options);
// What init does without a replacement entry.
bool default_init(ClientOptions options);

// ---- helpers shared with the transport and tests ----

// 32 lower-case hex digits.
std::string new_event_id();
// Seconds since the epoch, as a real number.
double now_seconds();

}  // namespace pv::crash
