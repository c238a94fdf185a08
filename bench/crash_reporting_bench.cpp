// Cost of crash reporting on the callers' threads: forwarding a trace event
// that only becomes a breadcrumb, and filtering one error event.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "core/common/error.h"
#include "core/crash/crash_client.h"
#include "core/crash/desktop_observability.h"
#include "core/diagnostics/diag_trace.h"

namespace obs = pv::desktop_observability;
using pv::Json;

namespace {

// Drops every envelope: only the caller's side is measured.
class DroppingTransport : public pv::EnvelopeTransport {
 public:
  using EnvelopeTransport::EnvelopeTransport;
  // Closes while this class is still whole: once the base destructor runs, a virtual call no
  // longer reaches the override below.
  ~DroppingTransport() override { close(); }
  void capture_envelope(const pv::Envelope&) override {}
};

struct Started {
  // Lives as long as the static Started, so the trace directory outlasts the benchmarks that write
  // to it.
  QTemporaryDir dir;
  Started() {
    qputenv(pv::diag_trace::_TRACE_DIR_ENV, dir.path().toUtf8());
    // Set before the initialization below. The options go on to default_init unchanged except for
    // the transport.
    pv::crash::replace_init_entry([](pv::crash::ClientOptions options) {
      options.transport = [](const Json& values) { return std::make_unique<DroppingTransport>(values); };
      return pv::crash::default_init(std::move(options));
    });
    obs::initialize_desktop_observability("https://key@o1." PARLOVANCE_CRASH_INGEST_DOMAIN "/1", "1.21", "bench");
  }
};

// The function-local static is built on the first call only, so either benchmark can run alone or
// first, and both share one client.
void started() { static Started s; }

void BM_ForwardBreadcrumbOnly(benchmark::State& state) {
  started();
  // Built outside the loop, so the cost of making the JSON is not measured.
  const Json payload = {{"phase", "stream_open"}, {"samplerate", 16000}, {"channels", 1}, {"text", "private"}};
  for (auto _ : state) obs::forward_diagnostic_event("audio_engine", "capture.stream.open_failed", payload);
}
BENCHMARK(BM_ForwardBreadcrumbOnly);

void BM_BeforeSendErrorEvent(benchmark::State& state) {
  started();
  PV_DECLARE_ERROR(BenchError);
  const BenchError cause("disk_full", "private", Json{{"errno", 28}});
  // The cause travels as an exception_ptr, giving the filter a chain of two errors, each with its
  // own private message.
  const BenchError error("write_failed", "private", Json::object(), std::make_exception_ptr(cause));
  Json crumbs = Json::array();
  for (int i = 0; i < 50; ++i)
    crumbs.push_back(Json{{"category", "parlovance.main"}, {"message", "stage"}, {"data", {{"stage", "boot"}}}});
  // Const and reused, so each iteration starts from the same unfiltered event, with its 50
  // breadcrumbs and one stack frame.
  const Json event = {
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"level", "error"},
      {"tags", {{"parlovance.component", "history"}, {"parlovance.operation", "write"}}},
      {"breadcrumbs", {{"values", crumbs}}},
      {"exception",
       {{"values", Json::array({Json{{"type", "BenchError"},
                                     {"value", "private"},
                                     {"stacktrace", {{"frames", Json::array({Json{{"filename", "/a/b.cpp"}}})}}}}})}}}};
  for (auto _ : state) benchmark::DoNotOptimize(obs::_before_send(event, &error));
}
BENCHMARK(BM_BeforeSendErrorEvent);

}  // namespace
