/*
 * Replaces the crash layer's init entry with one that builds a client over an in-memory transport,
 * so tests can read back the envelopes it was handed. The constructor installs the replacement and
 * then initialises observability. The readers all go through the current process client to its
 * transport and parse the payloads stored there. The destructor detaches the hooks before it
 * closes and clears the client.
 */
#include "support/crash_recorder.h"

#include "core/crash/desktop_observability.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::testing {

namespace obs = desktop_observability;

void RecordingTransport::capture_envelope(const Envelope& envelope) {
  std::lock_guard guard(_lock);
  _envelopes.push_back(envelope);
}

std::vector<Envelope> RecordingTransport::envelopes() const {
  std::lock_guard guard(_lock);
  return _envelopes;
}

CrashRecorder::CrashRecorder() {
  obs::_reset_flags();
  // Installed before initialisation runs, so that the client it sets up is the one with the
  // recording transport. The earlier entry is kept for the destructor.
  _previous = crash::replace_init_entry([](crash::ClientOptions options) {
    options.transport = [](const Json& values) { return std::make_unique<RecordingTransport>(values); };
    crash::set_process_client(std::make_shared<crash::Client>(std::move(options)));
    return true;
  });
  _started = obs::initialize_desktop_observability(DSN, "1.21", "test");
}

CrashRecorder::~CrashRecorder() {
  desktop_diagnostics::stop_diagnostics();
  diag_trace::set_forward_hook(nullptr);
  monitored_operation::set_reporter(nullptr);
  obs::_reset_flags();
  obs::_reset_error_keys();
  obs::set_clock(nullptr);
  crash::replace_init_entry(_previous);
  // The local pointer keeps the client alive through close(), whoever else lets go of it.
  if (auto c = client()) c->close();
  crash::set_process_client(nullptr);
}

std::shared_ptr<crash::Client> CrashRecorder::client() const { return crash::current_client(); }

RecordingTransport& CrashRecorder::transport() const {
  // The cast is unchecked: it holds only while the process client is set and is the one built in
  // the constructor.
  return *static_cast<RecordingTransport*>(client()->transport());
}

std::vector<Json> CrashRecorder::items(const char* type) const {
  std::vector<Json> out;
  for (const Envelope& e : transport().envelopes())
    for (const EnvelopeItem& item : e.items)
      if (item.headers.value("type", "") == type) out.push_back(json::parse(item.payload));
  return out;
}

std::vector<Json> CrashRecorder::events() const { return items("event"); }
std::vector<Json> CrashRecorder::transactions() const { return items("transaction"); }

std::vector<Json> CrashRecorder::metrics() const {
  // Counters can still be waiting in the client, so they are pushed to the transport before its
  // envelopes are read.
  client()->flush(1.0);
  std::vector<Json> out;
  for (const Json& batch : items("trace_metric")) {
    for (const Json& m : batch["items"]) {
      Json attributes = Json::object();
      // Each attribute arrives wrapped: {"kind": {"value": "x"}} becomes {"kind": "x"}.
      for (auto it = m["attributes"].begin(); it != m["attributes"].end(); ++it)
        attributes[it.key()] = it.value()["value"];
      out.push_back(Json{{"name", m["name"]}, {"attributes", attributes}});
    }
  }
  return out;
}

std::vector<Json> CrashRecorder::metrics(const std::string& name) const {
  std::vector<Json> out;
  for (const Json& m : metrics())
    if (m["name"] == "parlovance.desktop." + name) out.push_back(m["attributes"]);
  return out;
}

}  // namespace pv::testing
