#include "core/crash/crash_client.h"

#include <QSysInfo>
#include <chrono>
#include <random>

#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/crash/desktop_observability.h"

namespace pv::crash {
namespace {

constexpr std::size_t DEFAULT_MAX_BREADCRUMBS = 100;
constexpr std::size_t EXCEPTION_CHAIN_LIMIT = 8;
constexpr std::size_t METRIC_BATCH = 100;

std::mutex g_lock;  // guards g_process_client, g_root, g_last_event_id and g_init
std::shared_ptr<Client> g_process_client;
std::optional<std::string> g_last_event_id;
InitEntry g_init;
// The scope of threads that entered none: shared, so under g_lock.
Scope g_root;

thread_local std::shared_ptr<Scope> t_scope;

std::string random_hex(std::size_t bytes) {
  std::string raw;
  try {
    raw = digest::random_bytes(static_cast<int>(bytes)).toStdString();
  } catch (const Error&) {
    raw.assign(bytes, '\0');
    std::random_device rd;
    for (char& c : raw) c = static_cast<char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// A copy of the calling thread's effective scope.
Scope effective_scope() {
  if (t_scope) return *t_scope;
  std::lock_guard guard(g_lock);
  return g_root;
}

std::size_t max_breadcrumbs(const Json& values) {
  const Json& v = json::member(values, "max_breadcrumbs");
  return v.is_number_unsigned() || v.is_number_integer()
             ? static_cast<std::size_t>(std::max<long long>(0, v.get<long long>()))
             : DEFAULT_MAX_BREADCRUMBS;
}

std::string text_option(const Json& values, const char* key) {
  const Json& v = json::member(values, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

Json exception_values(const std::exception& error) {
  std::vector<const std::exception*> chain;
  std::vector<std::exception_ptr> holders;  // keeps causes alive
  const std::exception* current = &error;
  while (current && chain.size() < EXCEPTION_CHAIN_LIMIT) {
    if (std::find(chain.begin(), chain.end(), current) != chain.end()) break;
    chain.push_back(current);
    holders.push_back(error_cause(*current));
    current = held_exception(holders.back());
  }
  Json values = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::exception* e = *it;
    Json value = {{"type", error_class_name(*e)},
                  {"value", e->what()},
                  {"mechanism", Json{{"type", "generic"}, {"handled", true}}}};
    if (const auto* pe = dynamic_cast<const pv::Error*>(e)) {
      const std::string unit = desktop_observability::source_unit_name(pe->where().file_name());
      value["module"] = unit;
      std::string file = pe->where().file_name();
      Json frame = {{"filename", file},
                    {"abs_path", file},
                    {"function", desktop_observability::bare_function_name(pe->where().function_name())},
                    {"module", unit},
                    {"lineno", pe->where().line()},
                    {"in_app", !unit.empty()}};
      value["stacktrace"] = Json{{"frames", Json::array({frame})}};
    }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

std::string new_event_id() { return random_hex(16); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- scopes ----

IsolatedScope::IsolatedScope() : _scope(std::make_shared<Scope>(effective_scope())), _previous(t_scope) {
  t_scope = _scope;
}

IsolatedScope::~IsolatedScope() { t_scope = _previous; }

void IsolatedScope::set_tag(const std::string& key, const Json& value) { _scope->tags[key] = value; }
void IsolatedScope::set_context(const std::string& name, const Json& value) { _scope->contexts[name] = value; }
void IsolatedScope::set_fingerprint(const Json& fingerprint) { _scope->fingerprint = fingerprint; }
void IsolatedScope::set_transaction_name(const std::string& name) { _scope->transaction = name; }
void IsolatedScope::bind_client(std::shared_ptr<Client> client) { _scope->client = std::move(client); }

std::shared_ptr<Scope> current_scope_copy() { return std::make_shared<Scope>(effective_scope()); }

ScopeBinding::ScopeBinding(std::shared_ptr<Scope> scope) : _previous(t_scope) { t_scope = std::move(scope); }
ScopeBinding::~ScopeBinding() { t_scope = _previous; }

void add_breadcrumb(const Json& breadcrumb) {
  Json crumb = breadcrumb;
  if (!crumb.contains("timestamp")) crumb["timestamp"] = now_seconds();
  const std::shared_ptr<Client> client = current_client();
  const std::size_t limit = client ? max_breadcrumbs(client->options().values) : DEFAULT_MAX_BREADCRUMBS;
  auto push = [&](Scope& s) {
    s.breadcrumbs.push_back(crumb);
    while (s.breadcrumbs.size() > limit) s.breadcrumbs.pop_front();
  };
  if (t_scope) {
    push(*t_scope);
    return;
  }
  std::lock_guard guard(g_lock);
  push(g_root);
}

// ---- process client ----

std::shared_ptr<Client> current_client() {
  if (t_scope && t_scope->client) return t_scope->client;
  std::lock_guard guard(g_lock);
  return g_process_client;
}

void set_process_client(std::shared_ptr<Client> client) {
  std::lock_guard guard(g_lock);
  g_process_client = std::move(client);
}

std::optional<std::string> last_event_id() {
  std::lock_guard guard(g_lock);
  return g_last_event_id;
}

InitEntry replace_init_entry(InitEntry entry) {
  std::lock_guard guard(g_lock);
  InitEntry previous = g_init;
  g_init = std::move(entry);
  return previous;
}

InitEntry current_init_entry() {
  std::lock_guard guard(g_lock);
  return g_init;
}

bool init(ClientOptions options) {
  InitEntry entry = current_init_entry();
  return entry ? entry(std::move(options)) : default_init(std::move(options));
}

bool default_init(ClientOptions options) {
  set_process_client(std::make_shared<Client>(std::move(options)));
  return true;
}

// ---- client ----

Client::Client(ClientOptions options) : _options(std::move(options)) {
  if (!_options.values.is_object()) _options.values = Json::object();
  _transport =
      _options.transport ? _options.transport(_options.values) : std::make_unique<EnvelopeTransport>(_options.values);
}

Client::~Client() { close(); }

void Client::apply_scope(Json& event, const Scope& scope) const {
  Json tags = scope.tags;
  if (event.contains("tags") && event["tags"].is_object())
    for (auto it = event["tags"].begin(); it != event["tags"].end(); ++it) tags[it.key()] = it.value();
  if (!tags.empty()) event["tags"] = std::move(tags);
  Json contexts = scope.contexts;
  if (event.contains("contexts") && event["contexts"].is_object())
    for (auto it = event["contexts"].begin(); it != event["contexts"].end(); ++it) contexts[it.key()] = it.value();
  if (!contexts.empty()) event["contexts"] = std::move(contexts);
  if (!event.contains("fingerprint") && !scope.fingerprint.is_null()) event["fingerprint"] = scope.fingerprint;
  if (!event.contains("transaction") && !scope.transaction.empty()) event["transaction"] = scope.transaction;
  if (!event.contains("breadcrumbs")) {
    Json values = Json::array();
    const std::size_t limit = max_breadcrumbs(_options.values);
    const std::size_t skip = scope.breadcrumbs.size() > limit ? scope.breadcrumbs.size() - limit : 0;
    for (std::size_t i = skip; i < scope.breadcrumbs.size(); ++i) values.push_back(scope.breadcrumbs[i]);
    event["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
}

std::optional<std::string> Client::capture_event(Json event, const std::exception* error) {
  {
    std::lock_guard guard(_lock);
    if (_closed) return std::nullopt;
  }
  if (!event.is_object()) return std::nullopt;
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
  if (!event.contains("level")) event["level"] = "error";
  event["platform"] = "native";
  for (const char* key : {"release", "environment", "server_name"})
    if (!event.contains(key) && !text_option(_options.values, key).empty())
      event[key] = text_option(_options.values, key);
  event["sdk"] = Json{{"name", "parlovance.crash"}, {"version", PARLOVANCE_VERSION}};
  if (error && !event.contains("exception")) event["exception"] = Json{{"values", exception_values(*error)}};
  apply_scope(event, effective_scope());

  if (_options.before_send) {
    try {
      event = _options.before_send(std::move(event), error);
    } catch (...) {
      return std::nullopt;  // a failing hook drops the event
    }
    if (!event.is_object()) return std::nullopt;
  }
  const Json& id = json::member(event, "event_id");
  std::string event_id = id.is_string() ? id.get<std::string>() : std::string();
  Envelope envelope;
  envelope.headers = Json{{"event_id", event_id}, {"sent_at", now_seconds()}};
  envelope.add_event(event);
  send(envelope);
  {
    std::lock_guard guard(g_lock);
    g_last_event_id = event_id;
  }
  return event_id;
}

std::optional<std::string> Client::capture_exception(const std::exception& error) {
  return capture_event(Json::object(), &error);
}

std::optional<std::string> Client::capture_message(const std::string& message, const std::string& level) {
  return capture_event(Json{{"message", message}, {"level", level}});
}

void Client::add_breadcrumb(const Json& breadcrumb) { crash::add_breadcrumb(breadcrumb); }

void Client::count(const std::string& name, double value, const Json& attributes) {
  if (json::member(_options.values, "enable_metrics") != Json(true)) return;
  Json typed = Json::object();
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    const Json& v = it.value();
    const char* type = v.is_boolean()                                    ? "boolean"
                       : v.is_number_integer() || v.is_number_unsigned() ? "integer"
                       : v.is_number()                                   ? "double"
                                                                         : "string";
    typed[it.key()] = Json{{"value", v.is_primitive() ? v : Json(v.dump())}, {"type", type}};
  }
  bool full = false;
  {
    std::lock_guard guard(_lock);
    if (_closed) return;
    _metrics.push_back(Json{{"timestamp", now_seconds()},
                            {"name", name},
                            {"type", "counter"},
                            {"value", value},
                            {"attributes", std::move(typed)}});
    full = _metrics.size() >= METRIC_BATCH;
  }
  if (full) send_metrics();
}

void Client::send_metrics() {
  Json items;
  {
    std::lock_guard guard(_lock);
    items = std::exchange(_metrics, Json::array());
  }
  if (items.empty()) return;
  Envelope envelope;
  envelope.items.push_back({Json{{"type", "trace_metric"},
                                 {"item_count", items.size()},
                                 {"content_type", "application/vnd.sentry.items.trace-metric+json"}},
                            QByteArray::fromStdString(Json{{"items", items}}.dump())});
  send(envelope);
}

std::shared_ptr<Transaction> Client::start_transaction(const std::string& name, const std::string& op) {
  auto tx = std::make_shared<Transaction>();
  tx->_client = weak_from_this();
  tx->_name = name;
  tx->_op = op;
  tx->_trace_id = random_hex(16);
  tx->_span_id = random_hex(8);
  tx->_start = now_seconds();
  double rate = 0.0;
  if (_options.traces_sampler) {
    try {
      rate = _options.traces_sampler(Json{{"transaction_context", Json{{"name", name}, {"op", op}}}});
    } catch (...) {
      rate = 0.0;
    }
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  tx->_sampled = rate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
  return tx;
}

void Transaction::set_status(const std::string& status) { _status = status; }

void Transaction::finish() {
  if (std::exchange(_finished, true) || !_sampled) return;
  auto client = _client.lock();
  if (!client) return;
  Json trace = {{"trace_id", _trace_id}, {"span_id", _span_id}, {"op", _op}};
  if (!_status.empty()) trace["status"] = _status;
  Json event = {{"type", "transaction"},
                {"event_id", new_event_id()},
                {"transaction", _name},
                {"start_timestamp", _start},
                {"timestamp", now_seconds()},
                {"platform", "native"},
                {"contexts", Json{{"trace", trace}}},
                {"spans", Json::array()}};
  for (const char* key : {"release", "environment"})
    if (!text_option(client->_options.values, key).empty()) event[key] = text_option(client->_options.values, key);
  if (client->_options.before_send_transaction) {
    try {
      event = client->_options.before_send_transaction(std::move(event));
    } catch (...) {
      return;
    }
    if (!event.is_object()) return;
  }
  Envelope envelope;
  envelope.headers = Json{{"event_id", event["event_id"]}};
  envelope.items.push_back({Json{{"type", "transaction"}}, QByteArray::fromStdString(event.dump())});
  client->send(envelope);
}

void Client::send_session(bool init, const std::string& status) {
  Json session;
  {
    std::lock_guard guard(_lock);
    if (_session.is_null()) return;
    _session["init"] = init;
    _session["status"] = status;
    _session["timestamp"] = now_seconds();
    session = _session;
  }
  Envelope envelope;
  envelope.items.push_back({Json{{"type", "session"}}, QByteArray::fromStdString(session.dump())});
  send(envelope);
}

void Client::start_session() {
  {
    std::lock_guard guard(_lock);
    if (_closed) throw pv::Error("client_closed", "The crash client is closed.");
    _session = Json{{"sid", random_hex(16)},
                    {"started", now_seconds()},
                    {"errors", 0},
                    {"attrs", Json{{"release", text_option(_options.values, "release")},
                                   {"environment", text_option(_options.values, "environment")}}}};
  }
  send_session(true, "ok");
}

void Client::end_session() {
  send_session(false, "exited");
  std::lock_guard guard(_lock);
  _session = Json();
}

void Client::send(const Envelope& envelope) {
  if (_transport) _transport->capture_envelope(envelope);
}

bool Client::flush(double timeout_seconds) {
  send_metrics();
  return _transport ? _transport->flush(timeout_seconds) : true;
}

void Client::close() {
  {
    std::lock_guard guard(_lock);
    if (_closed) return;
  }
  const Json& timeout = json::member(_options.values, "shutdown_timeout");
  flush(timeout.is_number() ? timeout.get<double>() : 2.0);
  {
    std::lock_guard guard(_lock);
    _closed = true;
  }
  if (_transport) _transport->close();
}

}  // namespace pv::crash
