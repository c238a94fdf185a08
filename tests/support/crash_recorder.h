#pragma once
// Starts the crash-service layer with a client whose transport records
// envelopes instead of sending them, and takes it all down again.
#include <mutex>
#include <vector>

#include "core/crash/crash_client.h"
#include "core/crash/envelope_client.h"

namespace pv::testing {

class RecordingTransport : public EnvelopeTransport {
 public:
  using EnvelopeTransport::EnvelopeTransport;
  ~RecordingTransport() override { close(); }
  void capture_envelope(const Envelope& envelope) override;
  std::vector<Envelope> envelopes() const;

 private:
  mutable std::mutex _lock;  // guards _envelopes
  std::vector<Envelope> _envelopes;
};

class CrashRecorder {
 public:
  static constexpr const char* DSN = "https://public@o1.ingest.crash.parlovance.app/1";

  // Initialises desktop observability (true on success) over a recording
  // client; the process client and all hooks are reset on destruction.
  CrashRecorder();
  ~CrashRecorder();
  bool started() const { return _started; }

  std::shared_ptr<crash::Client> client() const;
  RecordingTransport& transport() const;
  // Events sent so far (error, message and follow-up events).
  std::vector<Json> events() const;
  std::vector<Json> transactions() const;
  // Counters flushed so far: {"name", "attributes" (plain values)}.
  std::vector<Json> metrics() const;
  // Counters named "parlovance.desktop.<name>".
  std::vector<Json> metrics(const std::string& name) const;

 private:
  std::vector<Json> items(const char* type) const;
  bool _started = false;
  crash::InitEntry _previous;
};

}  // namespace pv::testing
