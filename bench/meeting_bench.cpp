// The figures check over a two-hour meeting: ten proposed charts against a
// transcript of about 120,000 characters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/meeting/chart_check.h"
#include "core/meeting/numbers.h"

namespace {

// The charts quote sentences of this transcript, so the two only make sense together.
struct Meeting {
  QString transcript;
  std::vector<pv::Json> charts;
};

Meeting make_meeting() {
  Meeting m;
  std::vector<std::string> sentences;
  std::string text;
  const char* fillers[] = {"On en reparlera la semaine prochaine, environ 3 personnes seront là.",
                           "Le client a demandé un devis pour vingt-cinq postes et deux mille licences.",
                           "Pour l'équipe marketing, le budget reste à 1 500 000 euros cette année.",
                           "Nous avons discuté du planning [00:12] et des congés de mars à avril."};
  int i = 0;
  // Counts UTF-8 bytes, where an accented letter takes two, so the transcript has somewhat fewer
  // characters than this. The last sentence may run past the limit.
  while (text.size() < 120000) {
    // The figures follow from the sentence's index, which lets a chart work out its values from
    // the place it quotes: sentence 5 holds 105, 205 and 305.
    const std::string s = "Nord fait " + std::to_string(100 + i) + ", Sud fait " + std::to_string(200 + i) +
                          " et Est fait " + std::to_string(300 + i) + ".";
    sentences.push_back(s);
    text += s + " " + fillers[i % 4] + " ";
    ++i;
  }
  m.transcript = QString::fromStdString(text);
  for (int k = 0; k < 10; ++k) {
    // Spreads the quotes evenly from the start to nine tenths of the meeting. With 600 sentences,
    // chart 3 would quote sentence 180 and carry 280, 380 and 480.
    const std::size_t at = sentences.size() * static_cast<std::size_t>(k) / 10;
    std::string quote = sentences[at];
    // Applies to charts 1, 4 and 7. The item label below stays "Sud", so only the quote departs
    // from the transcript.
    if (k % 3 == 1) quote.replace(quote.find("Sud"), 3, "Sad");  // found by block matching, not verbatim
    pv::Json c = {{"kind", k % 2 ? "bar" : "pie"}, {"title", "Ventes"}, {"unit", ""}, {"items", pv::Json::array()}};
    const int n = static_cast<int>(at);
    for (const auto& [label, value] :
         {std::pair{"Nord", 100 + n}, std::pair{"Sud", 200 + n}, std::pair{"Est", 300 + n}})
      c["items"].push_back({{"label", label}, {"value", value}, {"quote", quote}});
    m.charts.push_back(c);
  }
  return m;
}

void BM_SelectTenChartsTwoHourMeeting(benchmark::State& state) {
  const Meeting m = make_meeting();
  // The language is set apart from the call to select, so it would outlast this benchmark if it
  // were not set again after the loop.
  pv::chart_check::set_language("fr");
  std::size_t accepted = 0;
  for (auto _ : state) {
    auto [shown, rejected] = pv::chart_check::select(m.charts, m.transcript, 3);
    // Every pass gets the same input, so the last count stands for all. A changed counter tells
    // that the timing now covers different work.
    accepted = shown.size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  pv::chart_check::set_language();
}
BENCHMARK(BM_SelectTenChartsTwoHourMeeting)->Unit(benchmark::kMillisecond);

void BM_NumbersTwoHourMeeting(benchmark::State& state) {
  const Meeting m = make_meeting();
  // Normalised once before the loop, so only the search for numbers is timed.
  const std::u32string tn = pv::numbers::norm(pv::meeting::to_u32(m.transcript));
  for (auto _ : state) benchmark::DoNotOptimize(pv::numbers::numbers(tn));
}
BENCHMARK(BM_NumbersTwoHourMeeting)->Unit(benchmark::kMillisecond);

}  // namespace
