// The setup window on the UI thread: a home tab refresh over a history of
// 100,000 usage events (figures and the year of activity) and a theme
// rebuild of the whole shell with the pages that exist.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>

#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/history/history_text.h"
#include "core/history/sqlite_storage.h"
#include "support/fake_settings.h"
#include "ui/foundations/theme.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

// Times a home tab refresh, the history reads on their own, and switching a shown window between
// dark and light. The first call for the history fills a temporary SQLite file with EVENTS rows,
// and later calls in the process share it. Benchmarks that build widgets call ensure_app first,
// since a QWidget needs a QApplication.
constexpr int EVENTS = 100000;

void ensure_app() {
  // QApplication keeps references to argc and argv, so they are static and outlive this call.
  static int argc = 1;
  static char name[] = "setup_window_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  (void)app;
}

using Settings = testing::FakeSettings;

struct History {
  // Declared before service so that it is destroyed after it: the directory is removed once the
  // service has gone.
  QTemporaryDir dir;
  std::unique_ptr<HistoryService> service;
  History() {
    const QString db = QDir(dir.path()).filePath("history.db");
    { HistoryRepository create(db); }
    sqlite_storage::connect_sqlite(db).use([&](ClosingConnection& c) {
      // One transaction around all the inserts; otherwise SQLite would commit each of the 100,000
      // rows by itself.
      c.execute("BEGIN");
      for (int i = 0; i < EVENTS; ++i) {
        // Two years of events, newest last.
        const auto created = std::chrono::system_clock::now() - std::chrono::minutes((EVENTS - i) * 10);
        c.execute(
            "INSERT INTO usage_savings (id, created_at, source_type, word_count, standardized_words, duration_seconds, "
            "saved_seconds) VALUES (?, ?, ?, 60, 60.0, 20.0, 70.0)",
            {history::new_uuid_hex(), history::_utc_iso(created), i % 9 == 0 ? "file" : "ptt"});
      }
      c.execute("COMMIT");
    });
    service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(db));
  }
};

History& history() {
  static History h;
  return h;
}

void BM_HomeTabRefresh(benchmark::State& state) {
  ensure_app();
  Settings settings;
  SetupSettingsPageArgs args;
  args.auth_manager = &settings;
  args.history_service = history().service.get();
  args.translate = [](const QString& key) { return key; };
  SetupSettingsPageWidget page(std::move(args));
  for (auto _ : state) page._refresh_time_saved_panel();
}
BENCHMARK(BM_HomeTabRefresh)->Unit(benchmark::kMillisecond);

// The three history reads of a refresh alone, to tell the store's share.
void BM_HomeTabHistoryReads(benchmark::State& state) {
  HistoryService& service = *history().service;
  const int year = QDate::currentDate().year();
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.usage_savings_summary());
    benchmark::DoNotOptimize(service.first_usage_year());
    benchmark::DoNotOptimize(service.daily_usage_savings_between(QDate(year, 1, 1), QDate(year, 12, 31)));
  }
}
BENCHMARK(BM_HomeTabHistoryReads)->Unit(benchmark::kMillisecond);

void BM_ThemeRebuild(benchmark::State& state) {
  ensure_app();
  Settings settings;
  SetupWindowHost host;
  host.has_controller = true;
  host.history_service = [] { return history().service.get(); };
  SetupWindowWidget window(settings, host);
  window.show();
  // Taken once, before timing, and passed to each rebuild, so the cost of grabbing stays out of
  // the figure.
  const QPixmap snapshot = window.grab();
  bool dark = false;
  for (auto _ : state) {
    // Flipped on each pass, starting with dark, so that every rebuild follows a real change of
    // theme.
    dark = !dark;
    theme::apply_ui_theme(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    window.rebuild_for_theme(snapshot);
    state.PauseTiming();
    // No event loop runs here, so objects given to deleteLater would pile up from pass to pass.
    // They are destroyed with the clock paused.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThemeRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pv
