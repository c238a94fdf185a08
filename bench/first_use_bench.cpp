// What a user waits for the first time they do something, each run in a
// new process (first_use_probe) so that nothing is warm from an earlier run:
// - the setup window's first opening on the home page against a later one,
//   the longest stall of the event loop while the user then reads, each
//   other page's first visit, the resident memory before the window, after
//   every page and once closed, and the opening after that close;
// - the first press of a dictation to the capture running, against a later
//   press, a few seconds after the engine started;
// - the history player's first recording against a later one, from the
//   press to its first sound at the sink (and to its first position), cold
//   and warm, how long the first load held the UI and how long the
//   preparation held it while the user reads;
// - the instructions the window's first opening and a prepared playback
//   run, under callgrind, where wall time is too noisy to compare.
// Beside each, the same with what readies it left out: every page built at
// the window's making, a press at once after the engine's start, a player
// not prepared.
// Each figure is the median of the runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <vector>

#include "platform/process.h"
#include "private_x_server.h"

namespace {

using namespace pv;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The probe's "name=value" pairs, or an empty map when it failed.
QMap<QString, QString> run_probe(const QStringList& arguments) {
  ChildProcess probe;
  probe.start(QStringList{QStringLiteral(PV_FIRST_USE_PROBE_EXE)} + arguments);
  if (probe.wait_for(60.0) != 0) return {};
  QMap<QString, QString> values;
  for (const QByteArray& pair : probe.stdout_data().trimmed().split(' ')) {
    const int at = pair.indexOf('=');
    if (at > 0) values[QString::fromUtf8(pair.left(at))] = QString::fromUtf8(pair.mid(at + 1));
  }
  return values;
}

// Runs the probe once per iteration and reports the median of each figure.
void measure(benchmark::State& state, const QStringList& arguments, const QStringList& figures) {
  std::map<QString, std::vector<double>> samples;
  for (auto _ : state) {
    const QMap<QString, QString> values = run_probe(arguments);
    if (values.isEmpty()) {
      state.SkipWithError("the probe failed");
      return;
    }
    for (const QString& figure : figures) samples[figure].push_back(values.value(figure).toDouble());
    state.SetIterationTime(values.value(figures.first()).toDouble() / 1000.0);
  }
  for (const QString& figure : figures) {
    const double value = median(samples[figure]);
    state.counters[figure.toStdString()] = value;
    std::fprintf(stderr, "%s %s: %.1f\n", qPrintable(arguments.join(' ')), qPrintable(figure), value);
  }
}

void BM_SetupWindowFirstOpening(benchmark::State& state) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QStringList arguments{"window"};
  if (state.range(0) == 0) arguments << "eager";
  measure(state, arguments,
          {"first_ms", "later_ms", "reading_stall_ms", "slowest_first_visit_ms", "visit_settings_ms", "visit_model_ms",
           "visit_history_ms", "visit_assistant_ms", "visit_prompt_ms", "visit_audio_file_ms", "visit_meetings_ms",
           "resident_before_mib", "resident_visited_mib", "resident_closed_mib", "anon_before_mib", "anon_visited_mib",
           "anon_closed_mib", "reopened_ms"});
  xvfb.stop(2.0);
}
// 1: pages at their first visit; 0: every page at the window's making.
BENCHMARK(BM_SetupWindowFirstOpening)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// range(0): how long after the engine's start the first press comes, ms.
void BM_FirstPressToCapture(benchmark::State& state) {
  measure(state, {"press", QString::number(state.range(0))}, {"first_press_ms", "later_press_ms"});
}
BENCHMARK(BM_FirstPressToCapture)->Arg(3000)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// range(0) 1: the player prepared first, as the history page has it;
// range(1) 1: cold, the files the first player opens out of the page cache;
// range(2) 1: the recording through the playback module, as before the
// player played PCM WAV itself.
// From the press to the first sound at the sink.
void BM_FirstHistoryPlayback(benchmark::State& state) {
  QStringList arguments{"playback"};
  if (state.range(0) == 1) arguments << "prepared";
  if (state.range(1) == 1) arguments << "cold";
  if (state.range(2) == 1) arguments << "module";
  measure(state, arguments,
          {"first_sound_ms", "later_sound_ms", "first_play_ms", "later_play_ms", "first_load_and_play_calls_ms",
           "prepare_stall_ms", "resident_after_mib", "anon_after_mib"});
}
BENCHMARK(BM_FirstHistoryPlayback)
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Args({0, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// The instructions a first use runs on the UI thread under callgrind, which
// counts the same whatever else the machine does: the window's first
// opening (its build, layout and first paint) and a prepared player's first
// load and play calls, as the probe marks them.
void BM_FirstUseInstructions(benchmark::State& state) {
  static const QStringList cases[] = {{"window"}, {"playback", "prepared"}};
  const QStringList& arguments = cases[state.range(0)];
  state.SetLabel(arguments.join(' ').toStdString());
  ChildProcess xvfb;
  if (arguments.first() == QLatin1String("window")) {
    if (!bench::start_private_x_server(xvfb)) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  const QString out = QStringLiteral("/tmp/first_use_callgrind.%1.out").arg(::getpid());
  double instructions = 0;
  for (auto _ : state) {
    ChildProcess valgrind;
    valgrind.start(QStringList{"valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out,
                               QStringLiteral(PV_FIRST_USE_PROBE_EXE)} +
                   arguments);
    if (valgrind.wait_for(600.0) != 0) {
      state.SkipWithError("the probe failed under callgrind");
      break;
    }
    // "==pid== Collected : N" on its standard error, once for the probe and
    // once for each child it forked; the probe's is the largest.
    instructions = 0;
    for (const QByteArray& line : valgrind.stderr_data().split('\n'))
      if (const int at = line.indexOf("Collected :"); at >= 0)
        instructions = std::max(instructions, line.mid(at + 11).trimmed().toDouble());
    state.SetIterationTime(1);
  }
  ::unlink(QFile::encodeName(out).constData());
  state.counters["instructions_millions"] = instructions / 1e6;
  std::fprintf(stderr, "%s: %.1f million instructions\n", qPrintable(arguments.join(' ')), instructions / 1e6);
  if (xvfb.pid() > 0) xvfb.stop(2.0);
}
BENCHMARK(BM_FirstUseInstructions)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

}  // namespace
