// One diagnostics trace record, as the dictation's road writes a dozen of
// them between the key's release and the text.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "core/diagnostics/diag_trace.h"

namespace {

void BM_TraceEvent(benchmark::State& state) {
  QTemporaryDir dir;
  qputenv(pv::diag_trace::_TRACE_DIR_ENV, dir.path().toUtf8());
  const pv::Json payload = {{"session_id", 12}, {"state", "transcribing"}, {"frame_count", 37},
                            {"model_id", "ggml-small-q8_0"}, {"path", "/home/user/.local/share/x.wav"}};
  for (auto _ : state) pv::diag_trace::trace_event("audio_engine", "live_transcription.state_changed", payload);
  qunsetenv(pv::diag_trace::_TRACE_DIR_ENV);
}
BENCHMARK(BM_TraceEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
