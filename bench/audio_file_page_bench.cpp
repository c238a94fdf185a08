// A progress snapshot of 250 jobs (the repository's list limit) in which
// one job moved: the page's failure signatures, the in-place row update and
// the repaint of the visible rows.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"

namespace {

using pv::Json;

void ensure_app() {
  // QApplication keeps references to argc and argv for as long as it lives, so they are static.
  static int argc = 1;
  static char name[] = "audio_file_page_bench";
  static char* argv[] = {name, nullptr};
  // Initialised on the first call only, and never deleted. The 0 passed to setenv leaves a
  // platform already chosen in the environment as it is.
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  (void)app;
}

Json snapshot(int moved_progress) {
  Json jobs = Json::array();
  for (int i = 0; i < 250; ++i) {
    // Only job 0 depends on the argument: snapshot(2) and snapshot(3) differ in its progress, 2 or
    // 3, and its eta, 118 or 117. The rest are fixed by i: job 3 is ready at 0, job 4 completed at
    // 100.
    const bool running = i == 0;
    jobs.push_back({{"id", "job-" + std::to_string(i)},
                    {"status", running ? "transcribing" : (i % 3 ? "completed" : "ready")},
                    {"stage", running ? "transcribe" : ""},
                    {"progress", running ? moved_progress : (i % 3 ? 100 : 0)},
                    {"eta_seconds", running ? Json(120 - moved_progress) : Json()},
                    {"export_format", i % 2 ? "srt" : "txt"},
                    {"source_name", "Recording of the weekly meeting " + std::to_string(i) + ".mp3"},
                    {"source_value", "/home/user/Recordings/Recording " + std::to_string(i) + ".mp3"},
                    {"updated_at", "2026-01-01T10:00:00"},
                    {"retry_count", 0},
                    {"error_code", ""},
                    {"error_message", ""}});
  }
  return jobs;
}

void BM_ProgressSnapshotOf250Jobs(benchmark::State& state) {
  ensure_app();
  pv::SetupAudioFilePageWidget page(nullptr, [](const QString& key) { return key; });
  page.resize(760, 600);
  pv::AudioFileJobsList* list = page.audio_file_jobs_panel_widget->list_widget;
  page.audio_file_jobs_panel_widget->show();
  // Fills the list before timing starts, so the loop measures changes to jobs the page already
  // has.
  page.on_audio_file_jobs_changed(snapshot(1));
  QImage target(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  const Json snapshots[] = {snapshot(2), snapshot(3)};
  int turn = 0;
  for (auto _ : state) {
    // turn goes 1, 0, 1 and so on, so the page gets progress 3, then 2, and never the same
    // snapshot twice running.
    page.on_audio_file_jobs_changed(snapshots[turn ^= 1]);
    QPainter painter(&target);
    list->viewport()->render(&painter);
  }
}
BENCHMARK(BM_ProgressSnapshotOf250Jobs)->Unit(benchmark::kMillisecond);

}  // namespace
