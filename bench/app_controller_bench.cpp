// The application controller over its real services with the window
// doubles of the tests: construction up to "app.init.done" (on an empty home
// and with a year of history), and a burst of 1,000 file-job progress items
// through the result pump on the real clock.
// Aims: construction under 500 ms, and within 300 ms with a year of history
// (the idle bubble is shown at its end); no pass longer than 8 ms plus one item, the whole burst drained
// within 50 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/history/history_repository.h"
#include "main/app_controller_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void ensure_application() {
  static int argc = 1;
  static char name[] = "app_controller_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// The tests' fixture, driven by hand.
struct Rig : pv::testing::AppControllerTest {
  void TestBody() override {}
  using AppControllerTest::build;
  using AppControllerTest::controller;
  using AppControllerTest::drain;
  using AppControllerTest::SetUp;
  using AppControllerTest::stages;
  using AppControllerTest::TearDown;
};

// Construction up to "app.init.done"; `prepare` fills the home first.
void measure_construction(benchmark::State& state, const std::function<void()>& prepare) {
  ensure_application();
  double worst = 0;
  for (auto _ : state) {
    Rig rig;
    rig.SetUp();
    prepare();
    const auto start = Clock::now();
    rig.build();
    const double elapsed = ms_since(start);
    if (!rig.stages.contains("app.init.done")) state.SkipWithError("no app.init.done");
    state.SetIterationTime(elapsed / 1000.0);
    worst = std::max(worst, elapsed);
    rig.controller->_threads.join_all();
    rig.TearDown();
  }
  state.counters["worst_ms"] = worst;
}

void BM_ConstructionToInitDone(benchmark::State& state) {
  measure_construction(state, [] {});
}
BENCHMARK(BM_ConstructionToInitDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A year of daily use: 100,000 history items and their usage events, made
// once and copied into each start's home before the clock runs.
QString year_of_history() {
  static QTemporaryDir dir;
  static const QString file = [] {
    const QString db = QDir(dir.path()).filePath("history.db");
    { pv::HistoryRepository repo(db); }
    pv::sqlite_storage::connect_sqlite(db).use([](pv::ClosingConnection& c) {
      c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
          "SELECT 'item' || i, 'Transcription', 'ptt', '', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', "
          "'-' || (100000 - i) || ' minutes'), printf('%.330c', 'w'), printf('%.330c', 'w') || char(10) FROM n");
      c.execute(
          "INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) "
          "SELECT 'history:' || id, created_at, 'ptt', 3 FROM transcriptions");
    });
    // The next open brings the search side and slots in step, as after an
    // upgrade; the copies then open as after an ordinary session.
    { pv::HistoryRepository repo(db); }
    return db;
  }();
  return file;
}

void BM_ConstructionWithYearOfHistory(benchmark::State& state) {
  ensure_application();
  const QString source = year_of_history();
  measure_construction(state, [&] {
    const QString target = pv::HistoryRepository::default_path(QString());
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!QFile::copy(source, target)) state.SkipWithError("history copy failed");
    // The session before this start ended with a clean close.
    { pv::HistoryRepository closed(target); }
  });
}
BENCHMARK(BM_ConstructionWithYearOfHistory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ThousandProgressItems(benchmark::State& state) {
  ensure_application();
  Rig rig;
  rig.SetUp();
  pv::AppController& c = rig.build();
  rig.drain();
  c.services.clock = nullptr;  // the real monotonic clock
  double worst_pass = 0, worst_total = 0, worst_item = 0;
  int passes = 0;
  for (auto _ : state) {
    // One item alone: the cost the budget may overrun by.
    c._background_tasks_results->put("audio_file_progress",
                                     pv::Json{{"job_id", "job"}, {"stage", "transcribe"}, {"overall_progress", 1}});
    const auto one = Clock::now();
    c._drain_background_tasks();
    worst_item = std::max(worst_item, ms_since(one));

    for (int i = 0; i < 1000; ++i)
      c._background_tasks_results->put(
          "audio_file_progress",
          pv::Json{{"job_id", "job"}, {"stage", "transcribe"}, {"overall_progress", i / 10}, {"eta_seconds", 12.5}});
    const auto start = Clock::now();
    passes = 0;
    while (!c._background_tasks_results->empty()) {
      const auto pass = Clock::now();
      c._drain_background_tasks();
      worst_pass = std::max(worst_pass, ms_since(pass));
      ++passes;
    }
    const double total = ms_since(start);
    worst_total = std::max(worst_total, total);
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["worst_pass_ms"] = worst_pass;
  state.counters["worst_item_ms"] = worst_item;
  state.counters["worst_total_ms"] = worst_total;
  state.counters["passes"] = passes;
  rig.TearDown();
}
BENCHMARK(BM_ThousandProgressItems)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
