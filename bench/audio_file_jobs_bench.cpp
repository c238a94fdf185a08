// The audio-file job pipeline's own overhead against a recognizer that
// answers at once: per segment (checkpoint, normalisation, progress), and a
// whole 2-hour file of 60 local segments end to end through the worker. The
// converter's time (ffmpeg decoding the compressed file) is reported apart.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/jobs/audio_file_controller.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"
#include "platform/process.h"

namespace {

using namespace pv;

// A segment's answer: a few sentences with word timings.
Json instant_answer() {
  // Builds 12 sentences of 10 words on a scale that starts at 0 with the segment. Sentence s fills
  // the slot from s * 10 seconds, so the last one ends at 119.8, inside the 120 seconds that
  // plan_of gives a segment to own.
  Json words = Json::array();
  Json segments = Json::array();
  QString text;
  for (int s = 0; s < 12; ++s) {
    Json segment_words = Json::array();
    QString sentence;
    for (int w = 0; w < 10; ++w) {
      // Word 4 of sentence 3 is "word34" and runs from 33.6 to 34.4. A sentence's last word ends
      // 8.9 seconds into its slot, before the sentence's own end at 9.8.
      const double start = s * 10.0 + w * 0.9;
      const QString word = QStringLiteral("word%1").arg(s * 10 + w);
      segment_words.push_back({{"word", word}, {"start", start}, {"end", start + 0.8}});
      sentence += (w ? " " : "") + word;
    }
    segments.push_back(
        {{"text", sentence + "."}, {"start", s * 10.0}, {"end", s * 10.0 + 9.8}, {"words", segment_words}});
    text += sentence + ". ";
  }
  return Json{{"text", text.trimmed()}, {"language", "en"}, {"segments", segments}};
}

// Ignores both arguments of transcribe_audio_file and returns a copy of an answer built once with
// the object. The remote and cloud queries both return false, so the segments count as local, and
// no live inference claims priority over the file.
class InstantRecognizer : public AudioFileRecognizer {
 public:
  Json transcribe_audio_file(const QString&, std::optional<double>) override { return answer; }
  bool cancel_file_transcription() override { return false; }
  bool live_inference_priority_active() override { return false; }
  QString active_inference_mode() const override { return QStringLiteral("audio_file"); }
  bool uses_remote_transcription() const override { return false; }
  bool uses_cloud_transcription() const override { return false; }
  Json local_transcription_choice(const QString&) const override { return Json::object(); }
  std::exception_ptr local_runtime_error() const override { return nullptr; }
  bool is_recording() override { return false; }
  void begin_translation_preload_exclusion(const QString&) override {}
  void end_translation_preload_exclusion(const QString&) override {}
  Json answer = instant_answer();
};

// Redirects the data and configuration directories of the whole process, so it has to exist before
// anything reads them from the environment. The variables stay set after the object has gone,
// while QTemporaryDir removes the directory; declare it ahead of the stores that keep files there,
// so that it is destroyed after them.
struct Scratch {
  Scratch() {
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"})
      ::setenv(name, dir.path().toUtf8().constData(), 1);
  }
  QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
  QTemporaryDir dir;
};

// Segment 1 owns 120 to 240 but its end is 241.5, 1.5 seconds into segment 2. Sixty segments give
// 7200 seconds, the 2 hours of the other benchmark. The paths are only names to InstantRecognizer,
// which never opens them.
Json plan_of(int segments) {
  Json list = Json::array();
  for (int i = 0; i < segments; ++i) {
    list.push_back({{"index", i},
                    {"path", QStringLiteral("/plan/seg%1.wav").arg(i)},
                    {"start_seconds", i * 120.0},
                    {"end_seconds", (i + 1) * 120.0 + 1.5},
                    {"owned_start_seconds", i * 120.0},
                    {"owned_end_seconds", (i + 1) * 120.0}});
  }
  return Json{{"schema_version", 4},       {"duration_seconds", segments * 120.0},
              {"source_signature", "sig"}, {"segment_seconds", 120.0},
              {"overlap_seconds", 1.5},    {"cleanup_dir", ""},
              {"segments", list}};
}

// Checkpoint, normalisation and progress of each segment of a 60-segment
// job; the recognizer costs nothing. Argument 0 leaves the job store out, so
// only the controller's own steps remain.
void BM_SegmentOverhead(benchmark::State& state) {
  const bool with_store = state.range(0) != 0;
  constexpr int SEGMENTS = 60;
  Scratch scratch;
  // Needed for argument 0 too, because the untimed steps create, start and delete a job row in
  // both cases; only the controller's pointer to it differs.
  AudioFileJobRepository repo(scratch.path("jobs.db"));
  InstantRecognizer recognizer;
  AudioFileControllerDeps deps;
  deps.audio_engine = &recognizer;
  deps.job_repository = with_store ? &repo : nullptr;
  deps.task_queue = [](const QString&, const Json&) {};
  deps.build_segment_plan = [](const QString&, bool, const QString&) { return plan_of(SEGMENTS); };
  AudioFileController controller(std::move(deps));
  audio_file_support::PreparedAudio prepared;
  prepared.prepared_path = "/plan/source.wav";
  double elapsed_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QString id = QString::fromStdString(repo.create(Json{{"source_value", "/plan/source.wav"}})["id"]);
    const std::int64_t request = controller._begin_audio_file_transcription_request("/plan/source.wav");
    controller._set_request_job_id(request, id);
    repo.mark_started(id, "prepare");
    state.ResumeTiming();
    // This timer starts after ResumeTiming and is read before PauseTiming, so ms_per_segment
    // leaves out the cost of those two calls as well as the job's setup.
    QElapsedTimer timer;
    timer.start();
    benchmark::DoNotOptimize(controller._transcribe_prepared_audio_file(request, prepared));
    elapsed_ms += timer.nsecsElapsed() * 1e-6;
    state.PauseTiming();
    repo.cancel(id);
    repo.delete_job(id);
    controller.finalize_background_result(request);
    // The clock must run again when a pass ends, as the next one begins by pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * SEGMENTS);
  // Three passes make 180 segments, so 90 ms in all would show as 0.5.
  state.counters["ms_per_segment"] = elapsed_ms / (state.iterations() * SEGMENTS);
}
BENCHMARK(BM_SegmentOverhead)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// A 2-hour Ogg Opus file: converted (reported as converter_s), then run as
// a job through the worker with 60 local segments, history staging
// included (reported as own_work_s).
void BM_TwoHourFileEndToEnd(benchmark::State& state) {
  Scratch scratch;
  const QString ogg = scratch.path("two-hours.ogg");
  ChildProcess encode;
  encode.start({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                "sine=frequency=330:duration=7200:sample_rate=16000", "-ac", "1", "-c:a", "libopus", "-b:a", "16k",
                ogg});
  encode.wait_for(-1);
  auto history = HistoryService::from_environment();
  InstantRecognizer recognizer;
  double converter_s = 0, own_s = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const auto prepared = audio_file_support::prepare_audio_file_for_whisper(ogg);
    converter_s += timer.nsecsElapsed() * 1e-9;

    AudioFileJobRepository repo(scratch.path("jobs.db"));
    // The queue callback holds these by reference and may run on the worker's thread, so they are
    // declared before the controller and destroyed after it.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    AudioFileControllerDeps deps;
    deps.audio_engine = &recognizer;
    deps.job_repository = &repo;
    deps.history_service = history.get();
    deps.task_queue = [&](const QString& kind, const Json&) {
      if (kind != "audio_file_transcription") return;
      // Set under the lock, so the change cannot slip in between the waiter's test of the flag and
      // its sleep, where the notification would be lost.
      std::lock_guard guard(lock);
      finished = true;
      done.notify_all();
    };
    AudioFileController controller(std::move(deps));
    timer.restart();
    const QString id = QString::fromStdString(repo.create(Json{{"source_value", prepared.prepared_path}})["id"]);
    controller.resume_pending_jobs();
    {
      std::unique_lock guard(lock);
      // Returns at once when the job finished before the wait began, and sleeps again after a
      // spurious wake.
      done.wait(guard, [&] { return finished; });
    }
    own_s += timer.nsecsElapsed() * 1e-9;
    // The flag says only that a message of that kind was queued, not how the job went; the stored
    // status decides.
    if (repo.get(id)["status"] != "completed") state.SkipWithError("job did not complete");
    audio_file_support::cleanup_prepared_audio(prepared);
  }
  state.counters["converter_s"] = converter_s / state.iterations();
  state.counters["own_work_s"] = own_s / state.iterations();
}
BENCHMARK(BM_TwoHourFileEndToEnd)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
