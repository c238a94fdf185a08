// Chart cards and the meeting report: one card of each kind in the dark
// colours (the meetings page draws those on the UI thread) and a PDF report
// with three cards.
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "core/meeting/chart_render.h"
#include "core/meeting/export.h"

namespace {

using pv::Json;

// Painting text needs a GUI application; the offscreen platform needs no display.
void ensure_app() {
  static int argc = 1;
  static char name[] = "chart_render_bench";
  static char* argv[] = {name, nullptr};
  // Made on the first call and kept for the process, with argc and argv static because it refers
  // to them all its life. A QT_QPA_PLATFORM that is already set wins over offscreen.
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

Json chart(const char* kind, int n) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    // Values rise in equal steps: three items give 1200.5, 2401 and 3601.5.
    items.push_back({{"label", "Agence " + std::to_string(i + 1)}, {"value", 1200.5 * (i + 1)}});
  }
  return {{"kind", kind}, {"title", "Résultat par agence"}, {"unit", "€"}, {"status", "constaté"}, {"items", items}};
}

const pv::chart_render::Badges BADGES{{"constaté", "Constaté"}, {"décidé", "Décidé"}, {"objectif", "Objectif"}};

void BM_RenderCard(benchmark::State& state, const char* kind, int items) {
  ensure_app();
  QTemporaryDir dir;
  // Built outside the loop, so that only render is timed; the passes write to the same path.
  const Json c = chart(kind, items);
  const QString path = dir.filePath("chart_1-dark.png");
  for (auto _ : state) pv::chart_render::render(c, "Comité de pilotage", path, BADGES, false, false, true);
  // The size of the last pass's file; QFileInfo gives 0 when there is none, so a zero here means
  // no card was written.
  state.counters["png_bytes"] = double(QFileInfo(path).size());
}
// The second macro argument becomes part of the benchmark's name, and the rest are passed on as
// kind and items.
BENCHMARK_CAPTURE(BM_RenderCard, line, "line", 12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderCard, bar, "bar", 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderCard, pie, "pie", 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderCard, kpi, "kpi", 2)->Unit(benchmark::kMillisecond);

void BM_MeetingPdf(benchmark::State& state) {
  ensure_app();
  QTemporaryDir dir;
  QStringList paths;
  const char* kinds[] = {"line", "bar", "pie"};
  // The cards are drawn ahead of the loop, in the order line, bar, pie, so the figure covers the
  // PDF and not their rendering.
  for (int i = 0; i < 3; ++i) {
    paths << dir.filePath(QStringLiteral("chart_%1.png").arg(i + 1));
    pv::chart_render::render(chart(kinds[i], 6), "Comité", paths.last(), BADGES, false, true);
  }
  Json topics = Json::array();
  // Five topics of four points with two details apiece: 20 points and 40 details for the report.
  for (int t = 0; t < 5; ++t) {
    Json points = Json::array();
    for (int p = 0; p < 4; ++p) points.push_back({{"text", "Point de discussion"}, {"details", {"Détail", "Autre"}}});
    topics.push_back({{"heading", "Sujet " + std::to_string(t)}, {"points", points}});
  }
  const Json summary = {{"title", "Comité de pilotage"},
                        {"overview", "Point mensuel."},
                        {"topics", topics},
                        {"decisions", {"Budget validé"}},
                        {"open_questions", {"Quel prestataire ?"}}};
  const pv::meeting_export::Labels labels{{"meeting", "Réunion"},    {"exported", "Exporté le"}, {"overview", "Vue"},
                                          {"charts", "Graphiques"},  {"decisions", "Décisions"}, {"actions", "Actions"},
                                          {"questions", "Questions"}};
  // Nothing reads the result, so DoNotOptimize keeps it from being discarded; summary and paths
  // are the same in every pass.
  for (auto _ : state) benchmark::DoNotOptimize(pv::meeting_export::build_meeting_pdf(summary, paths, labels));
}
BENCHMARK(BM_MeetingPdf)->Unit(benchmark::kMillisecond);

}  // namespace
