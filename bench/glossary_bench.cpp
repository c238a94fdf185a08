// Spelling corrections of a 3-hour transcript (about 30,000 words) with the
// largest glossary in force (2000 pairs: a chosen glossary over the general).
#include <benchmark/benchmark.h>

#include <QStringList>
#include <random>

#include "core/common/cache_registry.h"
#include "core/glossary/glossary_corrections.h"

namespace {

using pv::GlossaryPairs;

const QStringList kSyllables{"ka",  "lo",  "mi", "ne",  "tor", "vash", "quin", "bel", "ro", "sa", "dra",
                             "fen", "gal", "hu", "jex", "pri", "stu",  "wo",   "zel", "é",  "ün", "ça"};

QString word(std::mt19937& rng, int syllables) {
  QString w;
  for (int i = 0; i < syllables; ++i) w += kSyllables[static_cast<qsizetype>(rng() % kSyllables.size())];
  return w;
}

GlossaryPairs make_glossary(std::mt19937& rng) {
  GlossaryPairs pairs;
  for (int i = 0; i < 2000; ++i) {
    QString source = word(rng, 2 + static_cast<int>(rng() % 3));
    for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) source += " " + word(rng, 2);
    pairs.emplace_back(source, source.toUpper());
  }
  return pairs;
}

QString make_transcript(std::mt19937& rng, const GlossaryPairs& pairs) {
  QStringList words;
  words.reserve(30000);
  while (words.size() < 30000) {
    if (rng() % 20 == 0) {
      words += pairs[rng() % pairs.size()].first;  // a glossary term, as heard
    } else {
      QString w = word(rng, 1 + static_cast<int>(rng() % 3));
      if (rng() % 12 == 0) w += rng() % 2 ? "." : ",";
      words += w;
    }
  }
  return words.join(' ');
}

struct Fixture {
  Fixture() : rng(42), pairs(make_glossary(rng)), text(make_transcript(rng, pairs)) {}
  std::mt19937 rng;
  GlossaryPairs pairs;
  QString text;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The usual case: the glossary in force is unchanged, its plan is cached.
void BM_CorrectionsCachedPlan(benchmark::State& state) {
  const auto& f = fixture();
  pv::glossary::apply_glossary_corrections(f.text, f.pairs);
  for (auto _ : state) benchmark::DoNotOptimize(pv::glossary::apply_glossary_corrections(f.text, f.pairs));
  state.SetItemsProcessed(state.iterations() * 30000);
}
BENCHMARK(BM_CorrectionsCachedPlan)->Unit(benchmark::kMillisecond);

// The first dictation after a glossary change: the plan is built as well.
void BM_CorrectionsFreshPlan(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    pv::cache_registry::reset_all();
    benchmark::DoNotOptimize(pv::glossary::apply_glossary_corrections(f.text, f.pairs));
  }
}
BENCHMARK(BM_CorrectionsFreshPlan)->Unit(benchmark::kMillisecond);

}  // namespace
