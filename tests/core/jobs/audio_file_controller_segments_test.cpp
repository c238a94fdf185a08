#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <ctime>

#include "controller_test_env.h"
#include "core/media/audio_file_segments.h"

namespace pv {
namespace {

PV_DECLARE_ERROR(ProviderError);

using testing::jobs::ControllerTest;
using testing::jobs::fake_plan;
using testing::jobs::ScriptedRecognizer;

class SegmentsTest : public ControllerTest {
 protected:
  // A running request whose job is transcribing.
  std::int64_t start(const QString& source = "/m/talk.wav") {
    job_id = queued_job(source);
    return running_request(job_id, source);
  }
  Json run(std::int64_t request) {
    audio_file_support::PreparedAudio prepared;
    prepared.prepared_path = "/m/talk.wav";
    return controller->_transcribe_prepared_audio_file(request, prepared);
  }
  // A checkpoint of the first `done` segments of the current plan.
  void store_checkpoint(int done, const QString& provider = "local", const QString& model = "base") {
    Json with_context = plan;
    with_context["transcription_context"] = Json{{"provider", provider}, {"model_id", model}};
    Json completed = Json::array();
    for (int i = 0; i < done; ++i) {
      completed.push_back(audio_file_segments::normalize_audio_segment_result(
          ScriptedRecognizer::answer(QStringLiteral("kept%1").arg(i + 1)), plan["segments"][i]));
    }
    repo->save_checkpoint(job_id, audio_file_segments::build_audio_segment_checkpoint(with_context, completed));
  }
  void go_remote(const QString& source = "cloud") {
    engine.remote = true;
    settings.model_source = source;
  }
  std::vector<int> transcribe_progress() {
    std::vector<int> out;
    for (const Json& m : messages_of("audio_file_progress"))
      if (m["stage"] == "transcribe") out.push_back(m["progress"].get<int>());
    return out;
  }
  static std::exception_ptr local_failure(const std::string& code, const Json& diagnostics) {
    auto failure = std::make_exception_ptr(LocalWhisperInferenceError(code, "read", "local failure " + code));
    audio_engine_inference::attach_failure_diagnostics(failure, diagnostics);
    return failure;
  }
  void push_rethrow(std::exception_ptr failure) {
    engine.push([failure](const QString&) -> Json { std::rethrow_exception(failure); });
  }

  QString job_id;
};

TEST_F(SegmentsTest, EmptyPlanMakesNoRequestAndMergesNothing) {
  make();
  plan = fake_plan(0);
  const Json merged = run(start());
  EXPECT_EQ(merged["text"], "");
  EXPECT_TRUE(engine.call_list().empty());
  EXPECT_EQ(transcribe_progress(), std::vector<int>{0});
  const auto started = traces.named("audio_file.whisper_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["segment_count"], 1);
  EXPECT_EQ(started[0].payload["resumed_segment_count"], 0);
}

TEST_F(SegmentsTest, EverySegmentIsCheckpointedAndAMatchingCheckpointIsResumed) {
  make();
  plan = fake_plan(3);
  const std::int64_t request = start();
  store_checkpoint(1);
  const Json merged = run(request);
  EXPECT_EQ(engine.call_list(), (std::vector<QString>{"/plan/seg2.wav", "/plan/seg3.wav"}));
  EXPECT_EQ(merged["text"], "kept1 seg2 seg3");
  // 67 falls within 0.1 s of 33 on the still clock: throttled.
  EXPECT_EQ(transcribe_progress(), (std::vector<int>{33, 100}));
  EXPECT_EQ(repo->get(job_id)["checkpoint"]["completed"].size(), 3u);
  EXPECT_EQ(engine.timeouts[0], std::nullopt);  // local: the engine's own time-out

  // Whole plan in the checkpoint: no request at all.
  engine.calls.clear();
  clear_messages();
  const std::int64_t again = start();
  store_checkpoint(3);
  EXPECT_EQ(run(again)["text"], "kept1 kept2 kept3");
  EXPECT_TRUE(engine.call_list().empty());
  EXPECT_EQ(transcribe_progress(), std::vector<int>{100});
}

TEST_F(SegmentsTest, CheckpointOfAnotherModelIsIgnored) {
  make();
  plan = fake_plan(2);
  const std::int64_t request = start();
  store_checkpoint(2, "local", "large");
  EXPECT_EQ(run(request)["text"], "seg1 seg2");
  EXPECT_EQ(engine.call_list().size(), 2u);
  EXPECT_EQ(repo->get(job_id)["checkpoint"]["transcription_context"]["model_id"], "base");
}

TEST_F(SegmentsTest, CloudFailureAfterRetryDeliversWhatIsDone) {
  make();
  go_remote();
  plan = fake_plan(5);
  const std::int64_t request = start();
  store_checkpoint(2, "cloud", "");
  engine.push_failure(ProviderError("provider_busy", "busy"));
  engine.push_failure(ProviderError("provider_busy", "still busy"));
  const double before = clock.monotonic_seconds();
  const Json merged = run(request);
  EXPECT_EQ(merged["partial_until_seconds"], 120.0);
  EXPECT_EQ(merged["partial_error_code"], "provider_busy");
  EXPECT_EQ(merged["partial_error"], "T:cloud_provider_busy");
  EXPECT_EQ(merged["text"], "kept1 kept2");
  EXPECT_EQ(engine.call_list().size(), 2u);
  EXPECT_EQ(engine.timeouts[0], std::optional<double>(960));
  EXPECT_NEAR(clock.monotonic_seconds() - before, 10.0, 0.2);
  const auto partial = traces.named("audio_file.partial_delivered");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].payload["segment_number"], 3);
  EXPECT_EQ(partial[0].payload["segment_count"], 5);
}

TEST_F(SegmentsTest, FailuresThatEndTheRequest) {
  struct Case {
    const char* name;
    bool remote;
    int done;  // segments finished before the failing one
    std::vector<std::exception_ptr> failures;
    size_t calls;
    bool retry_traced;
    QString provider_code;
  };
  const Json recovered{{"recovery_ready", true}};
  const Json not_recovered{{"recovery_ready", false}};
  const Case cases[] = {
      {"cloud, nothing done",
       true,
       0,
       {std::make_exception_ptr(ProviderError("provider_busy")),
        std::make_exception_ptr(ProviderError("quota_exceeded"))},
       2,
       true,
       "quota_exceeded"},
      {"local connection lost, server not back",
       false,
       0,
       {local_failure("local_transcription_connection_failed", not_recovered)},
       1,
       false,
       "local_transcription_connection_failed"},
      {"local retry fails too, never partial",
       false,
       1,
       {local_failure("local_transcription_connect_timeout", recovered),
        local_failure("local_transcription_failed", recovered)},
       3,
       true,
       "local_transcription_failed"},
      {"local plain failure", false, 0, {local_failure("gpu_out_of_memory", recovered)}, 1, false, "gpu_out_of_memory"},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.remote = c.remote;
    settings.model_source = c.remote ? "cloud" : "local";
    plan = fake_plan(2);
    engine.calls.clear();
    traces.clear();
    const std::int64_t request = start();
    for (int i = 0; i < c.done; ++i) engine.push([](const QString&) { return ScriptedRecognizer::answer("ok"); });
    for (const auto& f : c.failures) push_rethrow(f);
    try {
      run(request);
      ADD_FAILURE() << "no failure";
    } catch (const _AudioFileSegmentTranscriptionError& e) {
      EXPECT_EQ(e.provider_code(), c.provider_code);
    }
    EXPECT_EQ(engine.call_list().size(), c.calls);
    EXPECT_EQ(traces.named("audio_file.segment_retry_started").size(), c.retry_traced ? 1u : 0u);
    EXPECT_TRUE(traces.named("audio_file.partial_delivered").empty());
  }
}

TEST_F(SegmentsTest, LiveDictationPreemptsWithoutLimit) {
  make();
  plan = fake_plan(1);
  const std::int64_t request = start();
  for (int i = 0; i < 3; ++i) engine.push_failure(AudioFileTranscriptionPreempted());
  engine.live_polls = 4;  // the first wait sees dictation for four polls
  EXPECT_EQ(run(request)["text"], "seg1");
  EXPECT_EQ(engine.call_list().size(), 4u);
  const auto yielded = traces.named("audio_file.yielding_to_live_transcription");
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_EQ(yielded[0].payload["phase"], "before_segment_1");
}

TEST_F(SegmentsTest, CancelDuringTheRemoteRetryWaitEndsWithinAStep) {
  make();
  go_remote("byok_openai");
  plan = fake_plan(1);
  const std::int64_t request = start();
  engine.push_failure(ProviderError("openai_rate_limited"));
  int sleeps = 0;
  on_sleep = [&](double) {
    if (++sleeps == 5) controller->cancel_audio_file_transcription();
  };
  const double before = clock.monotonic_seconds();
  EXPECT_THROW(run(request), _AudioFileJobCancelled);
  EXPECT_LT(clock.monotonic_seconds() - before, 0.6);
  EXPECT_EQ(traces.named("audio_file.cancelled_before_segment_1_retry").size(), 1u);
  EXPECT_EQ(engine.call_list().size(), 1u);
  EXPECT_EQ(status(job_id), "canceled");
}

TEST_F(SegmentsTest, CanceledJobStillTakesTheCheckpointOfTheSegmentInFlight) {
  make();
  plan = fake_plan(2);
  const std::int64_t request = start();
  engine.push([&](const QString&) {
    controller->cancel_audio_file_transcription();
    return ScriptedRecognizer::answer("first");
  });
  EXPECT_THROW(run(request), _AudioFileJobCancelled);
  EXPECT_EQ(repo->get(job_id)["checkpoint"]["completed"].size(), 1u);
  EXPECT_EQ(engine.call_list().size(), 1u);
}

TEST_F(SegmentsTest, FailedCheckpointEndsTheRequest) {
  make();
  plan = fake_plan(2);
  const std::int64_t request = start();
  repo->fail(job_id, "x");  // a failed job refuses checkpoints
  EXPECT_THROW(run(request), _AudioFileCheckpointError);
}

// An answer of a few kilobytes, as a two-minute segment with word timings gives.
Json long_answer(const QString& text) {
  Json answer = ScriptedRecognizer::answer(text);
  for (int s = 0; s < 40; ++s)
    answer["segments"].push_back({{"text", QStringLiteral("sentence %1 of the segment, spoken at length").arg(s)},
                                  {"start", 3.0 + s},
                                  {"end", 3.8 + s}});
  return answer;
}

// This thread's CPU time: what the controller's own work costs, whatever the
// disk or the other tests running beside it make the wall clock say.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The controller's own work between two segments must not grow with the
// segments already done: a long file would otherwise slow down as it goes.
TEST_F(SegmentsTest, OwnWorkPerSegmentStaysFlatAsTheJobGrows) {
  make();
  constexpr int SEGMENTS = 150;
  plan = fake_plan(SEGMENTS);
  const std::int64_t request = start();
  std::vector<double> entered, left;
  for (int i = 0; i < SEGMENTS; ++i)
    engine.push([&](const QString& path) {
      entered.push_back(thread_cpu_ms());
      Json answer = long_answer(QFileInfo(path).completeBaseName());
      left.push_back(thread_cpu_ms());
      return answer;
    });
  run(request);
  ASSERT_EQ(entered.size(), static_cast<size_t>(SEGMENTS));
  std::vector<double> gaps_ms;
  for (int i = 1; i < SEGMENTS; ++i) gaps_ms.push_back(entered[i] - left[i - 1]);
  // The cheapest of a window is what the work costs; dearer ones were preempted.
  const double first = *std::min_element(gaps_ms.begin(), gaps_ms.begin() + 10);
  const double last = *std::min_element(gaps_ms.end() - 10, gaps_ms.end());
  EXPECT_LT(last, 3 * first + 2.0) << "first " << first << " ms, last " << last << " ms";
  // Saving a segment costs far less than recognising it.
  EXPECT_LT(last, 50.0) << "last " << last << " ms";
  EXPECT_EQ(repo->get(job_id)["checkpoint"]["completed"].size(), static_cast<size_t>(SEGMENTS));
}

// The database files copied while a job runs are what a kill -9 leaves: the
// job opens as interrupted and its next run recognises only what was not saved.
TEST_F(SegmentsTest, CrashCopyMidJobResumesFromTheLastSavedSegment) {
  make();
  constexpr int SEGMENTS = 6, SAVED = 4;
  plan = fake_plan(SEGMENTS);
  const std::int64_t request = start();
  const QString crashed = path("crashed/audio-file-jobs.db");
  QDir().mkpath(path("crashed"));
  for (int i = 0; i < SEGMENTS; ++i)
    engine.push([&, i](const QString& p) {
      if (i == SAVED)
        for (const char* suffix : {"", "-wal"})
          if (QFileInfo::exists(db_path() + suffix)) QFile::copy(db_path() + suffix, crashed + suffix);
      return ScriptedRecognizer::answer(QFileInfo(p).completeBaseName());
    });
  run(request);

  controller.reset();
  repo = std::make_unique<AudioFileJobRepository>(crashed, "prod", clock);
  Json job = repo->get(job_id);
  EXPECT_EQ(job["status"], "interrupted");
  EXPECT_EQ(job["checkpoint"]["completed"].size(), static_cast<size_t>(SAVED));
  EXPECT_EQ(repo->resume_interrupted(), 1);
  engine.calls.clear();
  make();
  const std::int64_t again = running_request(job_id);
  EXPECT_EQ(run(again)["text"], "seg1 seg2 seg3 seg4 seg5 seg6");
  EXPECT_EQ(engine.call_list(), (std::vector<QString>{"/plan/seg5.wav", "/plan/seg6.wav"}));
  EXPECT_EQ(repo->get(job_id)["checkpoint"]["completed"].size(), static_cast<size_t>(SEGMENTS));
}

TEST_F(SegmentsTest, TimeoutMarkersInAnyCase) {
  const std::pair<const char*, bool> cases[] = {{"Read Timed Out", true},      {"ReadTimeout", true},
                                                {"connectTIMEOUT", true},      {"request timed out after 30 s", true},
                                                {"connection refused", false}, {"", false}};
  for (const auto& [text, expected] : cases) {
    const Error error("x", text);
    EXPECT_EQ(audio_file_controller::_is_timeout_error(&error), expected) << text;
  }
  EXPECT_FALSE(audio_file_controller::_is_timeout_error(nullptr));
}

TEST_F(SegmentsTest, DefaultPlansFollowWhereRecognitionRuns) {
  const QString source = wav("short.wav", 2.0);
  const Json local = audio_file_controller::default_segment_plan(source, false, "local");
  const Json cloud = audio_file_controller::default_segment_plan(source, true, "cloud");
  const Json byok = audio_file_controller::default_segment_plan(source, true, "byok_openai");
  EXPECT_EQ(local["segment_seconds"], 120.0);
  EXPECT_EQ(cloud["segment_seconds"], 300.0);
  EXPECT_EQ(cloud["overlap_seconds"], 1.5);
  EXPECT_EQ(byok["overlap_seconds"], 0.0);
  for (const Json& p : {local, cloud, byok}) EXPECT_EQ(p["segments"].size(), 1u);
}

}  // namespace
}  // namespace pv
