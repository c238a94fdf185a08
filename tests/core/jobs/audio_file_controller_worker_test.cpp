/*
 * Runs the audio-file controller's background worker end to end: jobs are put into the repository,
 * a worker thread takes them in turn, and a scripted engine answers for each segment. A test
 * usually builds the controller with make(), scripts the engine, starts the worker, and polls with
 * wait_until until the state it needs is reached. Outcomes are read from the job rows, the
 * published messages and the captured traces. Engine script and flags are shared with the worker
 * thread, so they are changed before the start, while the worker is idle, or under the engine's
 * mutex.
 */
#include <gtest/gtest.h>

#include <thread>

#include "controller_test_env.h"

namespace pv {
namespace {

PV_DECLARE_ERROR(ProviderError);

using testing::wait_until;
using testing::jobs::ControllerTest;
using testing::jobs::fake_plan;
using testing::jobs::ScriptedRecognizer;

class WorkerTest : public ControllerTest {
 protected:
  // A refused launch is reported here but does not stop the test, since EXPECT is not fatal; the
  // id is returned either way.
  QString launch_ready(const QString& name) {
    const QString id = queued_job(wav(name), "ready");
    EXPECT_TRUE(controller->launch_audio_file_job(id));
    return id;
  }
  // Tests join this with a condition on a status or a message, because it may also hold before the
  // worker has taken its first job.
  bool settled() { return worker_idle() && !controller->audio_file_transcription_inflight(); }
};

TEST_F(WorkerTest, JobsRunOneAfterAnotherAndReportInOrder) {
  make();
  // Two segments for each job, so two jobs make the four engine calls counted below and each text
  // reads "seg1 seg2".
  plan = fake_plan(2);
  const QString first = queued_job(wav("a.wav"));
  const QString second = queued_job(wav("b.wav"));
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && messages_of("audio_file_transcription").size() == 2; }));
  EXPECT_EQ(status(first), "completed");
  EXPECT_EQ(status(second), "completed");
  EXPECT_EQ(engine.call_list().size(), 4u);
  const auto results = messages_of("audio_file_transcription");
  EXPECT_EQ(results[0]["job_id"], first.toStdString());
  EXPECT_EQ(results[1]["job_id"], second.toStdString());
  EXPECT_EQ(results[0]["text"], "seg1 seg2");
  EXPECT_EQ(results[0]["result_saved"], true);
  EXPECT_EQ(results[0]["source_type"], "file");
  // Every result follows a snapshot that already shows its job completed.
  const auto all = messages();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].first != "audio_file_transcription") continue;
    // A result at index 0 would have no snapshot before it. The ASSERT also keeps i - 1 from
    // wrapping round, as size_t is unsigned.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(all[i - 1].first, "audio_file_jobs");
    // Stays false when the snapshot does not list the job at all, so a missing job fails the check
    // just as an unfinished one does.
    bool shown_completed = false;
    for (const Json& job : all[i - 1].second["jobs"])
      if (job["id"] == all[i].second["job_id"]) shown_completed = job["status"] == "completed";
    EXPECT_TRUE(shown_completed);
  }
  // Each "+" is closed by its "-" before the next job's "+", so the exclusions of two jobs never
  // overlap.
  EXPECT_EQ(engine.exclusions,
            (std::vector<QString>{"+audio_file:1", "-audio_file:1", "+audio_file:2", "-audio_file:2"}));
}

// A used-up quota costs only the job at the head: a fails, while b and c stay queued behind the
// pause. Once the quota is back, _ensure_job_worker() is enough to run them, and the pause is
// gone.
TEST_F(WorkerTest, QuotaExhaustedFailsTheHeadAndPausesTheQueue) {
  make();
  engine.cloud = true;
  engine.remote = true;
  settings.model_source = "cloud";
  quota_exhausted = true;
  const QString a = queued_job(wav("a.wav"));
  const QString b = queued_job(wav("b.wav"));
  const QString c = queued_job(wav("c.wav"));
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(a) == "failed"; }));
  EXPECT_EQ(repo->get(a)["error_code"], "quota_exceeded");
  EXPECT_EQ(status(b), "queued");
  EXPECT_EQ(status(c), "queued");
  EXPECT_TRUE(controller->cloud_quota_paused());
  // The quota is still used up here, so this call must start nothing; a worker would only spend b
  // and c on the same failure.
  controller->_ensure_job_worker();
  EXPECT_FALSE(controller->job_worker_running());

  quota_exhausted = false;
  controller->_ensure_job_worker();
  ASSERT_TRUE(wait_until([&] { return settled() && status(c) == "completed"; }));
  EXPECT_EQ(status(b), "completed");
  EXPECT_FALSE(controller->cloud_quota_paused());
}

// Two troubles that concern the engine and not a single file: first a runtime error, then a
// missing model. Both fail the queued jobs before the recognizer is asked, which the empty call
// list at the end shows.
TEST_F(WorkerTest, UnusableEngineOrMissingModelFailsEveryQueuedJob) {
  // Shared with the callback that moves into the controller, so the test can make the model go
  // missing later without building a new controller.
  auto missing = std::make_shared<bool>(false);
  AudioFileControllerDeps d = deps();
  d.local_model_error = [missing] {
    return *missing ? std::pair<QString, QStringList>{"Model missing", {"base"}} : std::pair<QString, QStringList>{};
  };
  make(std::move(d));
  engine.runtime_error = std::make_exception_ptr(Error("runtime_missing"));
  QStringList ids;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) ids << queued_job(wav(name));
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(ids.last()) == "failed"; }));
  for (const QString& id : ids) EXPECT_EQ(repo->get(id)["error_code"], "transcription_engine_unavailable");

  // Cleared so that the next job can fail only on the model check, whose text must then appear in
  // its error_message.
  engine.runtime_error = nullptr;
  *missing = true;
  const QString d1 = queued_job(wav("d.wav"));
  controller->_ensure_job_worker();
  ASSERT_TRUE(wait_until([&] { return settled() && status(d1) == "failed"; }));
  EXPECT_EQ(repo->get(d1)["error_message"], "Model missing");
  EXPECT_TRUE(engine.call_list().empty());
}

// A GPU memory failure ends a and raises the local-choice pause, so b is not tried. Calling
// _ensure_job_worker() does not lift this pause; set_local_choice_paused(false) has to come first.
TEST_F(WorkerTest, LocalChoiceStopsTheQueueUntilSettled) {
  make();
  // The return type is spelled out because the body only throws: without it the lambda would be
  // deduced to return void, not Json.
  engine.push([](const QString&) -> Json {
    auto failure = std::make_exception_ptr(LocalWhisperInferenceError("gpu_out_of_memory"));
    std::rethrow_exception(failure);
  });
  const QString a = queued_job(wav("a.wav"));
  const QString b = queued_job(wav("b.wav"));
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(a) == "failed"; }));
  EXPECT_EQ(repo->get(a)["error_code"], "gpu_out_of_memory");
  EXPECT_TRUE(controller->local_choice_paused());
  EXPECT_EQ(status(b), "queued");
  controller->_ensure_job_worker();
  EXPECT_FALSE(controller->job_worker_running());

  controller->set_local_choice_paused(false);
  controller->_ensure_job_worker();
  ASSERT_TRUE(wait_until([&] { return settled() && status(b) == "completed"; }));
}

TEST_F(WorkerTest, FailureOutsideTheRunEndsTheJobAndStopsTheWorker) {
  make();
  engine.exclusion_fails = true;
  const QString a = queued_job(wav("a.wav"));
  const QString b = queued_job(wav("b.wav"));
  controller->resume_pending_jobs();
  // The per-job clean-up cancels the run it left active; the later
  // "worker_failure" then finds nothing to change.
  ASSERT_TRUE(wait_until([&] { return settled() && status(a) == "canceled"; }));
  EXPECT_EQ(status(b), "queued");  // left for the next start of the worker
  const auto failed = traces.named("audio_file.job_worker_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["error_type"], "Error");
  EXPECT_TRUE(messages_of("audio_file_transcription").empty());

  engine.exclusion_fails = false;
  controller->_ensure_job_worker();
  ASSERT_TRUE(wait_until([&] { return settled() && status(b) == "completed"; }));
}

// Four threads call _ensure_job_worker() 50 times each, 200 calls in all, while six jobs wait.
// With two workers at once, two scripted answers could overlap and most would rise above 1.
TEST_F(WorkerTest, NeverTwoWorkers) {
  make();
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 6; ++i) {
    engine.push([&](const QString& p) {
      // ++inside gives the number of calls under way including this one: 1 for a lone worker, 2 if
      // another call is still between its ++ and its --.
      most = std::max(most.load(), ++inside);
      // Lets other threads run while inside is raised, which makes an overlap more likely to show.
      std::this_thread::yield();
      --inside;
      return ScriptedRecognizer::answer(p);
    });
  }
  QStringList ids;
  for (int i = 0; i < 6; ++i) ids << queued_job(wav(QStringLiteral("f%1.wav").arg(i)));
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t)
    starters.emplace_back([&] {
      for (int k = 0; k < 50; ++k) controller->_ensure_job_worker();
    });
  for (auto& t : starters) t.join();
  ASSERT_TRUE(wait_until([&] { return settled() && status(ids.last()) == "completed"; }));
  EXPECT_EQ(most, 1);
  for (const QString& id : ids) EXPECT_EQ(status(id), "completed");
  // Six calls for six jobs: none was run twice by competing starts.
  EXPECT_EQ(engine.call_list().size(), 6u);
}

TEST_F(WorkerTest, MediaFailureAndWorkerEndStates) {
  make();
  const QString missing = queued_job(path("media/nothing.mp3"));
  const QString emptied = queued_job(wav("silent.wav"));
  // The one scripted answer reaches the silent job, because the job before it fails on its missing
  // source without calling the engine.
  engine.push([](const QString&) { return Json{{"text", ""}, {"segments", Json::array()}}; });
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(emptied) == "failed"; }));
  EXPECT_EQ(repo->get(missing)["error_code"], "source_missing");
  // Silence is the no-speech outcome, told in words.
  EXPECT_EQ(repo->get(emptied)["error_code"], "no_result");
  // Only the missing file is a failure; silence is not.
  const auto failed = traces.named("audio_file.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["stage"], "prepare");
}

// A WAV that ends before its header does is bad media, not an interrupted
// transcription that could be retried.
TEST_F(WorkerTest, WavCutInsideItsHeaderFailsAsInvalidMedia) {
  make();
  QDir().mkpath(path("media"));
  const QString empty = queued_job(write_file("media/empty.wav", ""));
  // The length is passed because the data holds zero bytes, where a plain C string would end. The
  // 16 bytes are 4 for RIFF, 4 for the size, 4 for WAVE and 4 for the chunk name, so the file
  // stops before the format chunk's own size and fields.
  const QString cut = queued_job(write_file("media/cut.wav", QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16)));
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(empty) == "failed" && status(cut) == "failed"; }));
  EXPECT_EQ(repo->get(empty)["error_code"], "invalid_media");
  EXPECT_EQ(repo->get(cut)["error_code"], "invalid_media");
  EXPECT_TRUE(engine.call_list().empty());
}

// The first of three segments is answered and the second stalls until the cancel. The job ends as
// canceled with one segment in its checkpoint, and selecting its result still gives that segment's
// text.
TEST_F(WorkerTest, UserPauseOfTheRunningJobPublishesNothing) {
  make();
  plan = fake_plan(3);
  engine.push([](const QString&) { return ScriptedRecognizer::answer("one"); });
  engine.push_stall();
  const QString id = launch_ready("a.wav");
  // Canceling only once the second request has stalled means the first segment is already done, so
  // the count of 1 below does not depend on timing.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(engine.m);
    return engine.stalled;
  }));
  EXPECT_TRUE(controller->cancel_audio_file_transcription(id));
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(status(id), "canceled");
  EXPECT_TRUE(messages_of("audio_file_transcription").empty());
  EXPECT_EQ(repo->get(id)["checkpoint"]["completed"].size(), 1u);
  EXPECT_EQ(controller->select_audio_file_job_result(id)["text"], "one");
}

// Quit while the job waits in each place: the run stops at once, publishes
// nothing, and the job stays interrupted with its checkpoint; the next start
// resumes at the next segment without recognising any segment twice.
TEST_F(WorkerTest, QuitDuringEachStageLeavesTheJobResumable) {
  // Where the run stands when quit comes: inside an engine request, waiting while dictation goes
  // on, or waiting to repeat a failed request.
  enum Stage { Recognising, LiveWait, RetryWait };
  for (const Stage stage : {Recognising, LiveWait, RetryWait}) {
    SCOPED_TRACE(stage);
    make();
    // The engine outlives each pass of the loop, so calls and script left over from the previous
    // stage are dropped first.
    engine.calls.clear();
    engine.script.clear();
    clear_messages();
    plan = fake_plan(5);
    engine.remote = stage == RetryWait;
    settings.model_source = stage == RetryWait ? "cloud" : "local";
    std::atomic<bool> reached{false};
    // Two segments finish in each stage, and the third scripted step makes the difference:
    // Recognising stalls on it, LiveWait answers it and then turns dictation on, RetryWait fails
    // it. So LiveWait ends with 3 finished segments and the others with 2.
    for (int i = 0; i < 2; ++i)
      engine.push([](const QString& p) { return ScriptedRecognizer::answer(QFileInfo(p).baseName()); });
    if (stage == Recognising) {
      engine.push_stall();
    } else if (stage == LiveWait) {
      engine.push([&](const QString& p) {
        std::lock_guard lock(engine.m);
        engine.live_polls = 1 << 30;  // dictation from now on
        return ScriptedRecognizer::answer(QFileInfo(p).baseName());
      });
    } else {
      engine.push_failure(ProviderError("provider_busy"));
    }
    // The sleep hook gets a plain pointer to this controller, so it does not read the fixture's
    // smart pointer, which the test thread resets and replaces.
    AudioFileController* running = controller.get();
    on_sleep = [&, running](double) {
      reached = true;
      // The retry wait holds here until quit stops it, as a real wait would.
      if (stage == RetryWait) {
        while (!running->_stop_requested()) std::this_thread::yield();
      }
    };
    const QString id = launch_ready(QStringLiteral("long%1.wav").arg(stage));
    // The sleep hook raises reached for the two waits and the engine raises stalled for
    // Recognising, so one condition serves all three stages.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(engine.m);
      return reached.load() || engine.stalled;
    }));
    controller->prepare_shutdown();
    EXPECT_FALSE(controller->job_worker_running());
    EXPECT_EQ(status(id), "interrupted");
    EXPECT_EQ(repo->get(id)["error_code"], "app_interrupted");
    const size_t done = stage == LiveWait ? 3u : 2u;
    EXPECT_EQ(repo->get(id)["checkpoint"]["completed"].size(), done);
    EXPECT_TRUE(messages_of("audio_file_transcription").empty());

    // Next start: the checkpoint is resumed after the finished segments.
    on_sleep = nullptr;
    {
      // Ends the dictation, drops the unused script and clears the marks of the quit, so the
      // resumed run meets a normal engine. With calls emptied, the list later holds the resumed
      // run's requests alone.
      std::lock_guard lock(engine.m);
      engine.live_polls = 0;
      engine.stalled = false;
      engine.cancelled = false;
      engine.script.clear();
      engine.calls.clear();
    }
    make();
    controller->resume_pending_jobs();
    ASSERT_TRUE(wait_until([&] { return settled() && status(id) == "completed"; }));
    std::vector<QString> expected;
    // Only segments after the checkpoint may be requested: seg3 to seg5 when done is 2, seg4 and
    // seg5 when it is 3.
    for (size_t n = done + 1; n <= 5; ++n) expected.push_back(QStringLiteral("/plan/seg%1.wav").arg(n));
    EXPECT_EQ(engine.call_list(), expected);
    EXPECT_EQ(repo->get(id)["result"]["text"], "seg1 seg2 seg3 seg4 seg5");
    controller.reset();
  }
}

// prepare_shutdown() waits for the worker no longer than the bound, here 0.2 s, then traces the
// timeout and leaves the job interrupted. The answer that arrives later must neither change that
// status nor publish a result.
TEST_F(WorkerTest, WorkerThatMissesTheShutdownBoundIsJoinedBeforeTheControllerGoes) {
  AudioFileControllerDeps d = deps();
  d.worker_join_timeout_seconds = 0.2;
  make(std::move(d));
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  // A request that ignores the cut until the test lets it go.
  engine.push([&](const QString& p) {
    // Tells the test that the worker is inside the request, so the quit is sure to meet it there.
    entered = true;
    while (!release) std::this_thread::yield();
    return ScriptedRecognizer::answer(p);
  });
  const QString id = launch_ready("a.wav");
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  controller->prepare_shutdown();
  EXPECT_EQ(traces.named("audio_file.job_worker_join_timeout").size(), 1u);
  EXPECT_EQ(status(id), "interrupted");
  // Must come before reset(): the controller joins the worker there, and a request still held
  // would keep that join waiting for ever.
  release = true;
  controller.reset();  // joins the late worker
  EXPECT_EQ(status(id), "interrupted");
  EXPECT_TRUE(messages_of("audio_file_transcription").empty());
}

// Quit just as the worker takes the next job, before the job is known as
// the running one: quit cannot mark it, so the worker's own clean-up must
// leave it interrupted, and the next start resumes it.
TEST_F(WorkerTest, QuitAsTheWorkerTakesAJobLeavesItInterruptedAndResumable) {
  make();
  plan = fake_plan(2);
  std::atomic<bool> taken{false};
  AudioFileController* running = controller.get();
  traces.on_event([&, running](const testing::CapturedTrace& event) {
    // exchange() returns the old value, so only the first start_requested event is held; other
    // events and later starts pass straight through.
    if (event.event != "audio_file.start_requested" || taken.exchange(true)) return;
    // Held here, between taking the job and registering it, until quit
    // has raised its stop.
    while (!running->_stop_requested()) std::this_thread::yield();
  });
  const QString id = launch_ready("a.wav");
  ASSERT_TRUE(wait_until([&] { return taken.load(); }));
  controller->prepare_shutdown();
  // Taken off before make() replaces the controller that the hook points to.
  traces.on_event(nullptr);
  EXPECT_FALSE(controller->job_worker_running());
  EXPECT_EQ(status(id), "interrupted");
  EXPECT_TRUE(engine.call_list().empty());
  EXPECT_TRUE(messages_of("audio_file_transcription").empty());

  make();
  controller->resume_pending_jobs();
  ASSERT_TRUE(wait_until([&] { return settled() && status(id) == "completed"; }));
  EXPECT_EQ(repo->get(id)["result"]["text"], "seg1 seg2");
}

// A job queued while the worker is deciding to end (its launch finds the
// worker still running and starts nothing) is run by that same worker.
TEST_F(WorkerTest, AJobQueuedAsTheWorkerRunsOutOfJobsStillRuns) {
  AudioFileControllerDeps d = deps();
  std::atomic<int> drained{0};
  QString late;
  d.on_queue_drained = [&] {
    // Only the first drain adds a job. Without this guard each drain would queue another one and
    // the worker would never run out.
    if (drained++ > 0) return;
    late = queued_job(wav("late.wav"));
    controller->_ensure_job_worker();  // as a real queue call does
  };
  make(std::move(d));
  const QString first = launch_ready("first.wav");
  // The first drain queues the late job and the second comes after it has run, so waiting for two
  // drains keeps the test from looking too early.
  ASSERT_TRUE(wait_until([&] { return settled() && drained.load() >= 2; }, 10000));
  EXPECT_EQ(status(first), "completed");
  EXPECT_EQ(status(late), "completed");
  EXPECT_EQ(messages_of("audio_file_transcription").size(), 2u);
}

}  // namespace
}  // namespace pv
