// The meetings page on the UI thread: opening a ready two-hour meeting (1,500
// segments, six charts with their dark copies on disk) and exporting its
// report as PDF, which blocks the interface while it runs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "core/meeting/meeting_page_ports.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/meetings/setup_meetings_page_widget.h"

namespace {

using pv::Json;

// Widgets need a QApplication, and a process may have only one, so every benchmark calls this
// first and later calls do nothing. argc and argv are static because Qt keeps referring to them. A
// QT_QPA_PLATFORM that is already set wins over offscreen.
void ensure_app() {
  static int argc = 1;
  static char name[] = "meetings_page_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// Keeps the records in memory and never announces a change: connect_changed returns an empty
// connection and drops the callback. Fill records before the page reads them.
class Meetings : public pv::MeetingListPort {
 public:
  // Returns a copy, so each call by the page also pays for copying all segments of the meeting.
  Json list() override { return records; }
  QString add_file(const QString&) override { return {}; }
  void retry(const QString&) override {}
  void remove(const QString&) override {}
  QMetaObject::Connection connect_changed(QObject*, std::function<void()>) override { return {}; }
  Json records = Json::array();
};

// Answers the save dialog with a fixed path and every question with yes, so an export runs through
// with nobody at the screen.
class SaveTo : public pv::FileDialogProvider {
 public:
  explicit SaveTo(QString path) : _path(std::move(path)) {}
  QString get_save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return _path; }
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return true; }

 private:
  QString _path;
};

// Keyed by a chart's status: the charts below have "constaté" and so get "Verified".
const pv::chart_render::Badges BADGES{{"constaté", "Verified"}, {"décidé", "Decided"}, {"objectif", "Target"}};

// Six charts drawn once into folder, light and dark, and the record.
Json two_hour_meeting(const QString& folder) {
  Json charts = Json::array();
  Json images = Json::array();
  const char* kinds[] = {"line", "bar", "pie", "kpi", "bar", "line"};
  for (int n = 1; n <= 6; ++n) {
    Json items = Json::array();
    for (int i = 0; i < 6; ++i)
      items.push_back({{"label", "Team " + std::to_string(i + 1)}, {"value", 1200.5 * (i + 1)}});
    charts.push_back({{"kind", kinds[n - 1]},
                      {"title", "Budget " + std::to_string(n)},
                      {"unit", "€"},
                      {"status", "constaté"},
                      {"items", items}});
    // The number starts at 1 in file names and titles, hence the n - 1 when picking the kind.
    const QString light = QDir(folder).filePath(QStringLiteral("chart_%1.png").arg(n));
    pv::chart_render::render(charts.back(), "Steering committee", light, BADGES, true);
    // The dark copy lies beside the light one, chart_1-dark.png next to chart_1.png. The record
    // lists only the light path, so the dark file is tied to it by name alone.
    pv::chart_render::render(charts.back(), "Steering committee",
                             QDir(folder).filePath(QStringLiteral("chart_%1-dark.png").arg(n)), BADGES, true, false,
                             true);
    images.push_back(light);
  }
  // 1,500 segments 4.8 s apart fill the 7200 s of the record. The text holds angle brackets, which
  // must not be taken for markup.
  Json segments = Json::array();
  for (int i = 0; i < 1500; ++i)
    segments.push_back({{"start", i * 4.8}, {"text", "We discussed the budget and agreed on the next steps <ok>."}});
  Json decisions = Json::array();
  for (int i = 0; i < 12; ++i) decisions.push_back("Decision number " + std::to_string(i + 1));
  // The id is 32 times the letter a; the benchmarks open the meeting by the same string, so change
  // both together.
  return {{"id", std::string(32, 'a')},
          {"created_at", "2026-03-02T09:15:00+00:00"},
          {"title", "Steering committee"},
          {"source", "live"},
          {"status", "ready"},
          {"duration", 7200},
          {"language", "en"},
          {"summary", {{"title", "Steering committee"}, {"overview", "A long meeting."}, {"decisions", decisions}}},
          {"segments", segments},
          {"charts", charts},
          {"chart_images", images}};
}

// The page gets a plain pointer to meetings, which must outlive it; callers declare meetings
// first. The fixed size keeps the layout work equal between runs.
std::unique_ptr<pv::SetupMeetingsPageWidget> make_page(Meetings& meetings) {
  pv::SetupMeetingsPageArgs args;
  args.meeting_controller = &meetings;
  args.translate = [](const QString& key) { return key; };
  auto page = std::make_unique<pv::SetupMeetingsPageWidget>(std::move(args));
  page->resize(675, 620);
  return page;
}

// Arguments: dark theme (0 or 1), chart cards shown (6, or 0 to see the
// share of decoding their PNG files).
void BM_OpenReadyMeeting(benchmark::State& state) {
  ensure_app();
  pv::theme::apply_ui_theme(state.range(0) ? "dark" : "light");
  QTemporaryDir dir;
  Meetings meetings;
  meetings.records.push_back(two_hour_meeting(dir.path()));
  // Only the image paths go; the chart data stays in the record, so the difference to the run with
  // six cards is the cost of the pictures.
  if (state.range(1) == 0) meetings.records[0]["chart_images"] = Json::array();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration opens the meeting on a new page, so nothing a page built earlier can shorten
    // the measured call. Only open_meeting is timed.
    auto page = make_page(meetings);
    page->refresh();
    state.ResumeTiming();
    page->open_meeting(QString(32, 'a'));
    state.PauseTiming();
    page.reset();
    // No event loop runs here, so objects released with deleteLater would wait and pile up over
    // the iterations. This deletes them now, outside the timed part.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  // The theme outlasts the benchmark, and a dark run would otherwise colour whatever follows.
  pv::theme::apply_ui_theme("light");
}
BENCHMARK(BM_OpenReadyMeeting)->Args({0, 6})->Args({1, 6})->Args({0, 0})->Unit(benchmark::kMillisecond);

void BM_ExportReportPdf(benchmark::State& state) {
  ensure_app();
  QTemporaryDir dir;
  Meetings meetings;
  meetings.records.push_back(two_hour_meeting(dir.path()));
  // Set before the export, which would otherwise have to ask for a path. Cleared at the end,
  // because the path lies in a folder that goes away with dir.
  pv::setup_widgets::set_file_dialog_provider(std::make_shared<SaveTo>(dir.filePath("report.pdf")));
  auto page = make_page(meetings);
  page->open_meeting(QString(32, 'a'));
  // Every pass exports to the same path, so the size read afterwards is that of the last one; it
  // is 0 if no file was written.
  for (auto _ : state) page->_download_summary();
  state.counters["pdf_bytes"] = double(QFileInfo(dir.filePath("report.pdf")).size());
  pv::setup_widgets::set_file_dialog_provider(nullptr);
}
BENCHMARK(BM_ExportReportPdf)->Unit(benchmark::kMillisecond);

}  // namespace
