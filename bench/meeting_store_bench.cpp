// Listing the meeting store as the meetings page does on every change: 100
// completed meetings, each with a one-hour transcript (720 segments).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "core/meeting/meeting_store.h"

namespace {

// Fills the store before the timed loop and then only lists it, so the time grows with the 72,000
// stored segments and not with the cost of creating them.
void BM_ListHundredOneHourMeetings(benchmark::State& state) {
  QTemporaryDir dir;
  // dir is declared first and so outlives the store that works inside it.
  pv::MeetingStore store(dir.filePath("meetings"));
  pv::Json segments = pv::Json::array();
  // The last segment runs from 3595 to 3599.8 s, inside the duration of 3600 given below.
  for (int i = 0; i < 720; ++i)
    segments.push_back({{"start", i * 5.0},
                        {"end", i * 5.0 + 4.8},
                        {"text", "Nous avons constaté une hausse de " + std::to_string(i) + " commandes ce mois-ci."}});
  const pv::Json result = {{"ok", true},
                           {"language", "fr"},
                           {"duration", 3600.0},
                           {"segments", segments},
                           {"summary", {{"title", "Réunion"}, {"overview", "Point mensuel"}}},
                           {"charts", pv::Json::array()},
                           {"chart_images", pv::Json::array()}};
  for (int m = 0; m < 100; ++m) {
    const pv::Json record = store.create("live", "", "/m/capture.ogg");
    // Completing needs the id that create gave the record; all the meetings share one result.
    store.complete(QString::fromStdString(record["id"].get<std::string>()), result);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.list());
}
BENCHMARK(BM_ListHundredOneHourMeetings)->Unit(benchmark::kMillisecond);

}  // namespace
