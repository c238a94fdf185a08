// History store at scale: 100,000 items of realistic length (dictations of a
// sentence to long recordings, with timed words), searched, listed, counted.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <random>

#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/history/history_text.h"

namespace {

using namespace pv;

constexpr int ITEMS = 100000;

// Word list with a skewed (Zipf-like) choice, so that common words are
// everywhere and rare words in a handful of items.
const std::vector<QString>& vocabulary() {
  static const std::vector<QString> words = [] {
    std::vector<QString> w = {"the",   "and",    "meeting", "project", "today",    "we",       "need",
                              "to",    "review", "the",     "budget",  "for",      "next",     "quarter",
                              "café",  "résumé", "plan",    "team",    "customer", "deadline", "update",
                              "notes", "call",   "email",   "schedule"};
    for (int i = 0; i < 2000; ++i) w.push_back("word" + QString::number(i));
    return w;
  }();
  return words;
}

QString make_text(std::mt19937& rng, int target_chars) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto& words = vocabulary();
  QString text;
  while (text.size() < target_chars) {
    const double x = u(rng);
    const auto index = static_cast<size_t>(static_cast<double>(words.size()) * x * x * x);
    text += words[std::min(index, words.size() - 1)] + ' ';
  }
  return text.trimmed() + '.';
}

Json make_segments(const QString& text) {
  Json segment = Json::object();
  segment["start"] = 0.0;
  segment["end"] = text.size() / 15.0;
  segment["text"] = text;
  Json words = Json::array();
  double t = 0.0;
  for (const QString& w : text.split(' ')) {
    words.push_back(Json{{"text", w}, {"start", t}, {"end", t + 0.3}});
    t += 0.35;
  }
  segment["words"] = words;
  return Json::array({segment});
}

struct Store {
  QTemporaryDir dir;
  QString db;
  std::unique_ptr<HistoryRepository> repo;

  Store() {
    dir.setAutoRemove(std::getenv("PV_BENCH_KEEP") == nullptr);
    ::setenv("LOCALAPPDATA", QFile::encodeName(dir.path()).constData(), 1);
    db = QDir(dir.path()).filePath("history.db");
    // A store kept by an earlier run (PV_BENCH_KEEP) is used again as it is.
    if (const char* kept = std::getenv("PV_BENCH_STORE"); kept != nullptr && QFile::exists(kept)) {
      db = QString::fromLocal8Bit(kept);
      repo = std::make_unique<HistoryRepository>(db);
      return;
    }
    repo = std::make_unique<HistoryRepository>(db);
    std::mt19937 rng(42);
    std::lognormal_distribution<double> length(5.8, 0.9);  // median ~330 characters
    Json waveform = Json::array();
    for (int i = 0; i < 72; ++i) waveform.push_back(0.5);
    const QString waveform_json = history::column_json(waveform);
    sqlite_storage::connect_sqlite(db).use([&](ClosingConnection& c) {
      for (int i = 0; i < ITEMS; ++i) {
        const QString text = make_text(rng, std::clamp(static_cast<int>(length(rng)), 20, 6000));
        const QString created = history::_utc_iso(std::chrono::system_clock::now() - std::chrono::minutes(ITEMS - i));
        c.execute(
            "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, text, "
            "segments_json, audio_filename, waveform_json, search_text) VALUES (?, ?, 'ptt', '', ?, ?, ?, ?, ?, ?, ?)",
            {history::new_uuid_hex(), "Transcription", created, text.size() / 15.0, text,
             history::column_json(make_segments(text)), "", waveform_json, history::_search_text(text, "")});
        c.execute(
            "INSERT INTO usage_savings (id, created_at, source_type, word_count, standardized_words, duration_seconds, "
            "saved_seconds) VALUES (?, ?, 'ptt', ?, ?, ?, ?)",
            {history::new_uuid_hex(), created, text.size() / 6, text.size() / 5.0, text.size() / 15.0, 3.0});
      }
      c.execute(std::string("UPDATE usage_savings_totals SET event_count = ") + std::to_string(ITEMS));
    });
    // Rows written behind the repository's back get their title keys when
    // the file is next opened, as after a write by an older build.
    repo = std::make_unique<HistoryRepository>(db);
    // A rare word in a handful of items.
    for (int i = 0; i < 3; ++i) repo->add(Json{{"text", "the zanzibar quarterly numbers"}});
    if (!dir.autoRemove()) std::fprintf(stderr, "database kept at %s\n", qPrintable(db));
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_Insert(benchmark::State& state) {
  Store& s = store();
  std::mt19937 rng(7);
  for (auto _ : state) {
    const QString text = make_text(rng, 400);
    benchmark::DoNotOptimize(
        s.repo->add(Json{{"text", text}, {"source_type", "ptt"}, {"segments", make_segments(text)}}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SearchCommonWord(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.repo->list("meeting"));
}
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);

void BM_SearchRareWord(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.repo->list("ZANZIBAR"));
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);

// A word in a few percent of the items, and a two-letter query in none.
void BM_SearchMidWord(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.repo->list("word400 "));
}
BENCHMARK(BM_SearchMidWord)->Unit(benchmark::kMillisecond);

void BM_SearchShortQuery(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.repo->list("qz"));
}
BENCHMARK(BM_SearchShortQuery)->Unit(benchmark::kMillisecond);

// Every kind of query (aim: each within 20 ms): one and two letters found
// nowhere, in a few old items or everywhere, prefixes, accents and case,
// words of every frequency, a long phrase, and the largest page.
struct Query {
  const char* text;
  std::int64_t limit;
};
const Query QUERIES[] = {
    {"q", 250},        {"z", 250},          {"qz", 250},        {"ж", 250},          {"é", 250},
    {"zz", 250},       {"k.", 250},         {"wor", 250},       {"word4", 250},      {"word1999", 250},
    {"word400", 1000}, {"RÉSUMÉ", 250},     {"resume plan", 250}, {"CAFE", 1000},    {"zanzibar q", 250},
    {"nowhere at all", 250},
    {"the budget for next quarter we need to review the meeting notes and the customer email today", 250},
};

void BM_SearchQueries(benchmark::State& state) {
  Store& s = store();
  const Query& q = QUERIES[state.range(0)];
  std::size_t found = 0;
  for (auto _ : state) found = s.repo->list(QString::fromUtf8(q.text), q.limit).size();
  state.SetLabel(std::string("\"") + q.text + "\" limit " + std::to_string(q.limit) + ": " + std::to_string(found));
}
BENCHMARK(BM_SearchQueries)->DenseRange(0, std::size(QUERIES) - 1)->Unit(benchmark::kMillisecond);

void BM_ListNewest50(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.repo->list("", 50));
}
BENCHMARK(BM_ListNewest50)->Unit(benchmark::kMillisecond);

void BM_Statistics(benchmark::State& state) {
  Store& s = store();
  const QDate today = QDate::currentDate();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.repo->usage_savings_summary());
    benchmark::DoNotOptimize(s.repo->first_usage_year());
    benchmark::DoNotOptimize(
        s.repo->daily_usage_savings_between(QDate(today.year(), 1, 1), QDate(today.year(), 12, 31)));
  }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond);

// The start after a clean close (aim: 30 ms), and after a crash, when the
// whole file is read once to check it.
void BM_ServiceStartup(benchmark::State& state) {
  Store& s = store();
  s.repo.reset();
  { HistoryService warm(std::make_unique<HistoryRepository>(s.db)); }
  for (auto _ : state) {
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(s.db));
    benchmark::DoNotOptimize(service.get());
  }
  s.repo = std::make_unique<HistoryRepository>(s.db);
}
BENCHMARK(BM_ServiceStartup)->Unit(benchmark::kMillisecond);

void BM_ServiceStartupAfterCrash(benchmark::State& state) {
  Store& s = store();
  s.repo.reset();
  for (auto _ : state) {
    QFile::remove(s.db + ".clean-close");
    auto service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(s.db));
    benchmark::DoNotOptimize(service.get());
  }
  s.repo = std::make_unique<HistoryRepository>(s.db);
}
BENCHMARK(BM_ServiceStartupAfterCrash)->Unit(benchmark::kMillisecond);

// A history cut short by a crash (at a tenth, half and nine tenths of its
// file), checked and salvaged from the start, as the next start does.
void BM_SalvageOfACutHistory(benchmark::State& state) {
  Store& s = store();
  s.repo.reset();
  // Its own folder: a salvage sets copies and recordings aside beside it.
  QDir folder(QFileInfo(s.db).dir().filePath("cut"));
  const QString cut = folder.filePath("history.db");
  for (auto _ : state) {
    state.PauseTiming();
    folder.removeRecursively();
    folder.mkpath(".");
    QFile::copy(s.db, cut);
    QFile::resize(cut, QFileInfo(cut).size() * state.range(0) / 10 / 4096 * 4096);
    state.ResumeTiming();
    HistoryRepository repo(cut, "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED);
    if (repo.salvage_pending())
      repo.run_salvage();
    else
      repo.run_integrity_check();
    benchmark::DoNotOptimize(repo.count());
  }
  folder.removeRecursively();
  s.repo = std::make_unique<HistoryRepository>(s.db);
}
BENCHMARK(BM_SalvageOfACutHistory)->Arg(1)->Arg(5)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
