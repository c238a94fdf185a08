// The application picker's search over 1,000 applications (one keystroke)
// and the glossary page's list reset with 1,000 pairs, offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "core/glossary/glossary_service.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_picker.h"
#include "ui/glossary/setup_prompt_page.h"

namespace {

using namespace pv;

// The static local runs its initialiser on the first call alone, so both benchmarks share one
// application object, which is never deleted. argc and argv are static because QApplication keeps
// referring to them for its whole life.
void ensure_app() {
  static QApplication* app = [] {
    // Must come before the constructor, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "modes_glossary_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

void BM_PickerSearchKeystroke(benchmark::State& state) {
  ensure_app();
  ApplicationCatalog catalog(nullptr, nullptr);
  for (int i = 0; i < 1000; ++i)
    catalog.apps.push_back(
        {{"id", "app" + std::to_string(i)}, {"name", "Application Straße " + std::to_string(i)}, {"executable", ""}});
  ApplicationPicker picker(Json::array(), {}, &catalog, [](const QString& key) { return key; });
  bool longer = false;
  for (auto _ : state) {
    // Setting a line edit to the text it already holds signals no change, so two queries take
    // turns. The names are spelled with ß, the queries with ss.
    picker.search->setText(longer ? QStringLiteral("strasse 1") : QStringLiteral("strasse "));
    longer = !longer;
  }
}
BENCHMARK(BM_PickerSearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_GlossaryListReset(benchmark::State& state) {
  ensure_app();
  auto service = std::make_shared<GlossaryService>(GlossaryService::in_memory());
  Json pairs = Json::array();
  for (int i = 0; i < 1000; ++i)
    pairs.push_back({{"source", "heard " + std::to_string(i)}, {"target", "written " + std::to_string(i)}});
  service->replace_entries("general", pairs);
  SetupPromptPage page(
      make_glossary_page_service(service), [](const QString& key) { return key; }, [] {});
  page.resize(800, 600);
  page.show();
  for (auto _ : state) {
    // Timed along with the reset: each round reads the 1,000 pairs from the service again.
    page._rewrite_pairs = std::make_shared<GlossaryEntries>(page.glossary_service->get_entries("general"));
    page._reset_rewrite_list();
    // Runs the events the reset left pending inside the timed round, instead of letting them pile
    // up.
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_GlossaryListReset)->Unit(benchmark::kMillisecond);

}  // namespace
