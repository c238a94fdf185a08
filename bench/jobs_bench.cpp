// Audio-file job database under a long run: 10,000 checkpoint saves of one
// job, as a long recording saves one after every segment. The cost of a save
// must stay flat, and the write-ahead log must not keep growing.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "core/jobs/audio_file_jobs.h"

namespace {

using namespace pv;

constexpr int SAVES = 10000;
constexpr int WINDOW = 1000;

// A checkpoint of a few kilobytes: finished segments with their texts.
Json checkpoint_of(int step) {
  Json completed = Json::array();
  for (int i = 0; i < 24; ++i)
    completed.push_back(
        Json{{"index", i},
             {"start", i * 30.0},
             {"end", i * 30.0 + 30.0},
             {"text", "segment text of about one sentence, repeated for size " + std::to_string(step)}});
  return Json{{"completed", completed}, {"step", step}};
}

double mean_ms(const std::vector<double>& ms, size_t from, size_t count) {
  return std::accumulate(ms.begin() + static_cast<long>(from), ms.begin() + static_cast<long>(from + count), 0.0) /
         static_cast<double>(count);
}

void BM_CheckpointSaves(benchmark::State& state) {
  for (auto _ : state) {
    QTemporaryDir dir;
    ::setenv("LOCALAPPDATA", QFile::encodeName(dir.path()).constData(), 1);
    const QString db = QDir(dir.path()).filePath("audio-file-jobs.db");
    std::vector<double> ms;
    ms.reserve(SAVES);
    qint64 wal_open = 0;
    {
      AudioFileJobRepository repo(db);
      const QString id = QString::fromStdString(repo.create(Json{{"source_value", "/media/talk.mp3"}})["id"]);
      repo.queue_ready_job(id);
      repo.mark_started(id, "transcribe");
      for (int i = 0; i < SAVES; ++i) {
        const Json checkpoint = checkpoint_of(i);
        const auto begin = std::chrono::steady_clock::now();
        repo.save_checkpoint(id, checkpoint);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      }
      wal_open = QFileInfo(db + "-wal").size();
      repo.complete(id, Json{{"text", "done"}});
    }
    state.counters["first_1000_mean_ms"] = mean_ms(ms, 0, WINDOW);
    state.counters["last_1000_mean_ms"] = mean_ms(ms, SAVES - WINDOW, WINDOW);
    state.counters["wal_bytes_after_saves"] = static_cast<double>(wal_open);
    state.counters["wal_bytes_after_close"] = static_cast<double>(QFileInfo(db + "-wal").size());
  }
}
BENCHMARK(BM_CheckpointSaves)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
