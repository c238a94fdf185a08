// The history list's hot paths: selecting a long recording (on page workers
// the record read and its transcript line on the record's times, then the
// speech timeline read from the WAV and the line re-timed on it), one frame of the playing card at device ratio 2
// (strip only), and a refresh of 250 rows of which one changed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <cmath>
#include <ctime>

#include "core/history/history_media.h"
#include "core/history/history_service.h"
#include "core/transcript/word_timing.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_list_view.h"
#include "ui/history/history_transcript.h"
#include "ui/history/setup_history_page_widget.h"

namespace {

using namespace pv;

QApplication& app() {
  static int argc = 1;
  static char name[] = "history_page_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

constexpr int SAMPLE_RATE = 16000;
constexpr int TWO_HOURS = 7200;

// A 16-bit mono WAV of speech-like bursts and pauses.
QString long_wav(const QTemporaryDir& dir) {
  const QString path = dir.filePath(QStringLiteral("long.wav"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  const qint64 samples = static_cast<qint64>(SAMPLE_RATE) * TWO_HOURS;
  const auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  file.write("RIFF" + u32(static_cast<quint32>(36 + samples * 2)) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
             u32(SAMPLE_RATE) + u32(SAMPLE_RATE * 2) + u16(2) + u16(16) + "data" +
             u32(static_cast<quint32>(samples * 2)));
  std::vector<qint16> block(SAMPLE_RATE);
  for (int second = 0; second < TWO_HOURS; ++second) {
    const bool voiced = second % 5 != 4;
    for (int i = 0; i < SAMPLE_RATE; ++i)
      block[static_cast<std::size_t>(i)] =
          voiced ? static_cast<qint16>(8000 * std::sin(i * 0.05) * std::sin(i * 0.0007)) : static_cast<qint16>(i % 7);
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<qint64>(block.size() * 2));
  }
  return path;
}

Json long_record() {
  QStringList words;
  Json segments = Json::array();
  for (int segment = 0; segment < 1000; ++segment) {
    QStringList part;
    Json timed = Json::array();
    const double start = segment * 7.2;
    for (int w = 0; w < 20; ++w) {
      const QString word = QStringLiteral("word%1").arg((segment * 20 + w) % 97);
      part << word;
      timed.push_back({{"text", word.toStdString()}, {"start", start + w * 0.3}, {"end", start + w * 0.3 + 0.25}});
    }
    words << part;
    segments.push_back(
        {{"text", part.join(' ').toStdString()}, {"start", start}, {"end", start + 6.5}, {"words", timed}});
  }
  return {
      {"id", "long"}, {"text", words.join(' ').toStdString()}, {"duration_seconds", TWO_HOURS}, {"segments", segments}};
}

// The page's calls over a real store; every item's recording is the WAV.
class StoreWithRecording : public HistoryPageService {
 public:
  StoreWithRecording(HistoryService& service, QString wav) : _service(service), _wav(std::move(wav)) {}
  Json list(const QString& query) override { return _service.list(query); }
  Json get(const QString& item_id) override { return _service.get(item_id); }
  bool delete_item(const QString&) override { return false; }
  QString audio_path(const QString&) override { return _wav; }

 private:
  HistoryService& _service;
  QString _wav;
};

// CPU time of the calling thread, so waiting for workers is not counted.
double ui_thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Selecting the long item on the page, after a refresh so nothing is kept.
// Time is the UI thread's; worker_ms is from the selection until the
// record's line and then the re-timed line are in place, delivery_ms the UI
// thread's CPU time taking the workers' results in meanwhile.
void select_long_item(benchmark::State& state, bool on_workers) {
  app();
  QTemporaryDir dir;
  const QString wav = long_wav(dir);
  HistoryService service(std::make_unique<HistoryRepository>(dir.filePath(QStringLiteral("history.db"))));
  Json payload = long_record();
  payload.erase("id");
  payload["ok"] = true;
  const QString long_id = QString::fromStdString(service.record_transcription(payload)["id"].get<std::string>());
  const QString short_id = QString::fromStdString(
      service.record_transcription(Json{{"ok", true}, {"text", "short"}, {"duration_seconds", 2}})["id"]
          .get<std::string>());
  PageWorkers workers;
  SetupHistoryPageOptions options;
  options.history_service = std::make_shared<StoreWithRecording>(service, wav);
  if (on_workers) {
    options.run_worker = [&workers](QObject* page, const QString& name, std::function<QString()> work,
                                    std::function<void(const QString&)> deliver) {
      workers.start<QString>(page, name, std::move(work), std::move(deliver));
    };
  }
  SetupHistoryPageWidget page(std::move(options));
  page.resize(860, 600);
  page.show();
  page._refresh_history();
  double worker_ms = 0.0;
  double delivery_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    page._select_history_item(short_id);
    page._refresh_history();
    state.ResumeTiming();
    page._select_history_item(long_id);
    state.PauseTiming();
    QElapsedTimer waited;
    waited.start();
    const double handled_from = ui_thread_cpu_ms();
    while (page._pending_record_reads() > 0 || page._pending_speech_reads() > 0)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker_ms += static_cast<double>(waited.nsecsElapsed()) / 1e6;
    delivery_ms += ui_thread_cpu_ms() - handled_from;
    state.ResumeTiming();
  }
  state.counters["worker_ms"] = benchmark::Counter(worker_ms, benchmark::Counter::kAvgIterations);
  state.counters["delivery_ms"] = benchmark::Counter(delivery_ms, benchmark::Counter::kAvgIterations);
  workers.join_all();
}

void BM_SelectLongRecording(benchmark::State& state) { select_long_item(state, true); }
BENCHMARK(BM_SelectLongRecording)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same page without workers reads the record and timeline on the UI thread.
void BM_SelectLongRecordingWithoutWorkers(benchmark::State& state) { select_long_item(state, false); }
BENCHMARK(BM_SelectLongRecordingWithoutWorkers)->Unit(benchmark::kMillisecond)->Iterations(5);

// Going back to an item whose timeline the page still holds.
void BM_ReselectCachedRecording(benchmark::State& state) {
  app();
  QTemporaryDir dir;
  const std::optional<SpeechTimeline> cached(SpeechTimeline(history_media::history_speech_frames(long_wav(dir))));
  const Json record = long_record();
  HistoryListView view({});
  for (auto _ : state) {
    view.set_transcript(std::nullopt);
    view.set_transcript(std::optional<Json>(record), [&cached](const QString&) { return cached; });
    benchmark::DoNotOptimize(view.transcript());
  }
}
BENCHMARK(BM_ReselectCachedRecording)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parts of a selection: reading the timeline and building the line over
// it, reading the record and building the line on its own times.
void BM_SpeechTimelineOfTwoHours(benchmark::State& state) {
  QTemporaryDir dir;
  const QString wav = long_wav(dir);
  for (auto _ : state) benchmark::DoNotOptimize(history_media::history_speech_frames(wav));
}
BENCHMARK(BM_SpeechTimelineOfTwoHours)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TranscriptLineOf20000Words(benchmark::State& state) {
  QTemporaryDir dir;
  const SpeechTimeline speech(history_media::history_speech_frames(long_wav(dir)));
  const Json record = long_record();
  for (auto _ : state) benchmark::DoNotOptimize(HistoryTranscriptLine(record, &speech));
}
BENCHMARK(BM_TranscriptLineOf20000Words)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading the long record back from the store.
void BM_StoreGetOf20000Words(benchmark::State& state) {
  QTemporaryDir dir;
  HistoryService service(std::make_unique<HistoryRepository>(dir.filePath(QStringLiteral("history.db"))));
  Json payload = long_record();
  payload.erase("id");
  payload["ok"] = true;
  const QString id = QString::fromStdString(service.record_transcription(payload)["id"].get<std::string>());
  for (auto _ : state) benchmark::DoNotOptimize(service.get(id));
}
BENCHMARK(BM_StoreGetOf20000Words)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UntimedTranscriptLineOf20000Words(benchmark::State& state) {
  const Json record = long_record();
  for (auto _ : state) benchmark::DoNotOptimize(HistoryTranscriptLine(record));
}
BENCHMARK(BM_UntimedTranscriptLineOf20000Words)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlayingStripFrameAtRatio2(benchmark::State& state) {
  app();
  HistoryListModel model;
  Json waveform = Json::array();
  for (int i = 0; i < 72; ++i) waveform.push_back(0.2 + 0.7 * std::abs(std::sin(i * 0.3)));
  const Json record = long_record();
  Json summary = {
      {"id", "long"}, {"title", "Long"}, {"has_audio", true}, {"waveform", waveform}, {"duration_seconds", 7200}};
  model.set_records(Json::array({summary}));
  HistoryListView view({});
  view.setModel(&model);
  view.resize(860, 400);
  view.set_transcript(std::optional<Json>(record));
  view.sync_playback_clock("long", 3600000, 7200000, 1.0, true);
  view.set_waveform_animation_active(true);
  view.show();
  QImage image(view.viewport()->size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(view.visualRect(model.index(0, 0)));
  // The region the frame tick repaints: the playing card's strip alone.
  const QRegion strip(g.waveform.united(g.transcript).toAlignedRect());
  for (auto _ : state) view.viewport()->render(&image, strip.boundingRect().topLeft(), strip);
}
BENCHMARK(BM_PlayingStripFrameAtRatio2)->Unit(benchmark::kMicrosecond);

void BM_RefreshOneChangedOf250(benchmark::State& state) {
  app();
  HistoryListModel model;
  Json records = Json::array();
  for (int i = 0; i < 250; ++i) {
    Json waveform = Json::array();
    for (int b = 0; b < 72; ++b) waveform.push_back(((i + b) % 10) / 10.0);
    records.push_back({{"id", QStringLiteral("item-%1").arg(i).toStdString()},
                       {"title", QStringLiteral("Title %1").arg(i).toStdString()},
                       {"created_at", "2025-03-01T12:00:00+00:00"},
                       {"duration_seconds", i},
                       {"has_audio", true},
                       {"waveform", waveform},
                       {"excerpt", ""}});
  }
  model.set_records(records);
  int flip = 0;
  for (auto _ : state) {
    records[125]["title"] = (++flip % 2) ? "changed" : "Title 125";
    model.set_records(records);
  }
}
BENCHMARK(BM_RefreshOneChangedOf250)->Unit(benchmark::kMillisecond);

}  // namespace
