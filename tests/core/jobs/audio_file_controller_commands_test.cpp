/*
 * Exercises the audio file controller command by command, from staging and launching jobs to
 * cancelling, removing, saving a live capture and shutting down. Each test calls make() before it
 * touches the controller; a test that needs other dependencies edits the result of deps() and
 * hands it over there. The fixture's switches (engine, recording, updates, the quota and
 * activation flags) set the situation, and queued_job plants a job in a chosen status without
 * going through staging. Outcomes are then read from four places: the stored jobs, the published
 * messages, the reports in page.finished and the traces. A silent refusal is therefore checked as
 * carefully as a reported one.
 */
#include <gtest/gtest.h>

#include "controller_test_env.h"
#include "core/media/audio_file_segments.h"

namespace pv {
namespace {

using testing::jobs::ControllerTest;
using testing::jobs::fake_plan;

class CommandsTest : public ControllerTest {};

// Four inputs give two jobs: the padded path is trimmed and then equals the first, and the empty
// one is dropped. The format is stored in lower case whatever the caller wrote.
TEST_F(CommandsTest, StagingKeepsDistinctPathsInOrderAndStartsNothing) {
  make();
  ASSERT_TRUE(controller->stage_audio_file_jobs({"/m/a.wav", "  /m/a.wav ", "", "/m/b.mp3"}, "SRT"));
  const Json jobs = repo->list();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["source_value"], "/m/a.wav");
  EXPECT_EQ(jobs[0]["source_name"], "a.wav");
  EXPECT_EQ(jobs[1]["source_name"], "b.mp3");
  EXPECT_EQ(jobs[0]["status"], "ready");
  EXPECT_EQ(jobs[0]["export_format"], "srt");
  EXPECT_EQ(kinds(), std::vector<QString>{"audio_file_jobs"});
  EXPECT_FALSE(controller->job_worker_running());

  // With nothing left after trimming, staging answers false but tells the page nothing, unlike a
  // real refusal.
  clear_messages();
  EXPECT_FALSE(controller->stage_audio_file_jobs({}));
  EXPECT_FALSE(controller->stage_audio_file_jobs({" ", ""}));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(page.finished.empty());
}

// The start check covers the batch as a whole and comes before any row is written, so two files
// give one report, not two.
TEST_F(CommandsTest, StagingRefusedForOneFileCreatesNoJob) {
  make();
  engine.recording = true;
  EXPECT_FALSE(controller->stage_audio_file_jobs({"/m/a.wav", "/m/b.wav"}));
  EXPECT_EQ(repo->list().size(), 0u);
  ASSERT_EQ(page.finished.size(), 1u);
  EXPECT_EQ(page.finished[0]["error_code"], "recording_active");
}

TEST_F(CommandsTest, StagingRollsBackWhenACreationFails) {
  make();
  // The trigger counts the rows present before each insert: the first two see 0 and 1 and pass,
  // the third sees 2 and aborts. Two rows therefore exist when the failure comes, and the empty
  // list below proves that they were taken back.
  sql("CREATE TRIGGER third_fails BEFORE INSERT ON audio_file_jobs "
      "WHEN (SELECT count(*) FROM audio_file_jobs) >= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_FALSE(controller->stage_audio_file_jobs({"/m/a.wav", "/m/b.wav", "/m/c.wav"}));
  EXPECT_EQ(repo->list().size(), 0u);
  ASSERT_EQ(page.finished.size(), 1u);
  // The report names the first path of the batch, although c.wav is the one that failed. The whole
  // object is compared, so an added or missing field fails the test too.
  EXPECT_EQ(
      page.finished[0],
      (Json{{"ok", false}, {"file_path", "/m/a.wav"}, {"error", "T:audio_file_start_queue_storage"}, {"error_code", "queue_storage"}}));
  EXPECT_EQ(traces.named("audio_file.jobs_stage_failed").size(), 1u);
  EXPECT_TRUE(messages().empty());
}

// The page is told each cause in its own words, never only that an error
// occurred.
TEST_F(CommandsTest, AdmissionRefusesInItsOrder) {
  struct Case {
    bool locked, recording, pending, activation, cloud_quota;
    QString source;
    QString code;
    std::string told;
  };
  // Rows with two causes at once fix the order of the checks. The first is locked and also has no
  // source, and the update wins; the third is both recording and pending, and the recording wins.
  // The last row has no cause and must be accepted.
  const Case cases[] = {
      {true, false, false, false, false, "", "update_required", "T:audio_file_start_update_required"},
      {false, false, false, false, false, "", "empty_source", "T:audio_file_start_empty_source"},
      {false, true, true, false, false, "/a.wav", "recording_active", "T:audio_file_start_recording_active"},
      {false, false, true, false, false, "/a.wav", "runtime_busy", "T:audio_file_start_runtime_busy"},
      {false, false, false, true, false, "/a.wav", "runtime_busy", "T:audio_file_start_runtime_busy"},
      {false, false, false, false, true, "/a.wav", "quota_exceeded", "T:audio_file_live_quota_exhausted_message"},
      {false, false, false, false, false, "/a.wav", "", ""},
  };
  make();
  // Each pass assigns every switch again, so no case inherits a cause from the one before it.
  for (const Case& c : cases) {
    page.finished.clear();
    updates.locked = c.locked;
    engine.recording = c.recording;
    // Zero stands for no pending recording.
    recording.pending = c.pending ? 7 : 0;
    activation_running = c.activation;
    engine.cloud = c.cloud_quota;
    quota_exhausted = c.cloud_quota;
    const bool accepted = controller->_validate_audio_file_transcription_start(c.source);
    EXPECT_EQ(accepted, c.code.isEmpty()) << c.code.toStdString();
    if (!c.code.isEmpty()) {
      ASSERT_EQ(page.finished.size(), 1u);
      EXPECT_EQ(page.finished[0]["error_code"], c.code.toStdString());
      EXPECT_EQ(page.finished[0]["error"], c.told);
    }
  }
  // With own-key or local recognition the cloud quota refuses nothing.
  engine.cloud = false;
  quota_exhausted = true;
  EXPECT_TRUE(controller->_validate_audio_file_transcription_start("/a.wav"));
}

TEST_F(CommandsTest, LaunchRefusalsReportOnlyWhatTheUserCanActOn) {
  struct Case {
    QString status;
    std::function<void()> arrange;
    QString reported_code;  // "" when nothing reaches the page
    QString cause;          // what the command line is told; "" when a question holds the job
  };
  // The flags are shared because the callbacks move into the controller, which belongs to the
  // fixture and outlives this test body. The arrange functions may capture by reference, as they
  // run only inside the loop.
  auto offer_shown = std::make_shared<bool>(false);
  auto model_missing = std::make_shared<bool>(false);
  auto preflight_ok = std::make_shared<bool>(true);
  AudioFileControllerDeps d = deps();
  // A pair of empty values means that no model is missing.
  d.local_model_error = [model_missing] {
    return *model_missing ? std::pair<QString, QStringList>{"Install the model", {"base"}}
                          : std::pair<QString, QStringList>{};
  };
  // The answer says whether the user was shown the install question. The retry data must carry the
  // job's id, or the installer could not tell which job to launch afterwards.
  d.offer_local_model_install = [offer_shown](const QStringList&, const QString&, const Json& retry) {
    EXPECT_TRUE(retry.contains("job_id"));
    return *offer_shown;
  };
  make(std::move(d));
  // Set after make(), since it is a member of the controller that make() creates.
  controller->local_transcription_preflight = [preflight_ok](const QString&) { return *preflight_ok; };
  // The first three are refused for their status alone. A missing model appears twice: when the
  // install question is shown the launch stays silent, and when it is not, the page gets the
  // error. A busy runtime also stays off the page, but its cause is kept for the command line.
  const Case cases[] = {
      {"queued", [] {}, "", ""},
      {"preparing", [] {}, "", ""},
      {"transcribing", [] {}, "", ""},
      {"ready", [&] { activation_running = true; }, "", "runtime_busy"},
      {"ready", [&] { *model_missing = true, *offer_shown = true; }, "", ""},
      {"ready", [&] { *model_missing = true; }, "local_transcription_model_missing",
       "local_transcription_model_missing"},
      {"ready", [&] { engine.runtime_error = std::make_exception_ptr(Error("runtime_missing")); },
       "transcription_engine_unavailable", "transcription_engine_unavailable"},
      {"failed", [&] { *preflight_ok = false; }, "", ""},
      {"canceled", [&] { engine.cloud = true, quota_exhausted = true; }, "quota_exceeded", "quota_exceeded"},
  };
  for (const Case& c : cases) {
    const QString id = queued_job("/m/talk.wav", c.status);
    // Reset before arrange() runs: the runtime error of the seventh case, for example, would
    // otherwise still stand in the eighth, which must fail on the preflight alone.
    activation_running = false;
    *model_missing = *offer_shown = false;
    *preflight_ok = true;
    engine.runtime_error = nullptr;
    engine.cloud = quota_exhausted = false;
    c.arrange();
    // Cleared after the job is planted, so that what is checked below comes from the launch only.
    page.finished.clear();
    clear_messages();
    EXPECT_FALSE(controller->launch_audio_file_job(id)) << c.status.toStdString();
    // A refused launch leaves the stored status as it was, so the job can be launched again once
    // the cause is gone.
    EXPECT_EQ(status(id), c.status);
    EXPECT_EQ(controller->last_start_error_code(), c.cause) << c.status.toStdString();
    if (c.reported_code.isEmpty()) {
      EXPECT_TRUE(page.finished.empty()) << c.status.toStdString();
    } else {
      ASSERT_EQ(page.finished.size(), 1u);
      EXPECT_EQ(page.finished[0]["error_code"], c.reported_code.toStdString());
      EXPECT_EQ(page.finished[0]["file_path"], "/m/talk.wav");
    }
    EXPECT_TRUE(messages().empty());
  }
  // An id that matches no job is a failure rather than a refusal, and it accounts for the single
  // trace; the refusals above leave none.
  EXPECT_FALSE(controller->launch_audio_file_job("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(traces.named("audio_file.job_launch_failed").size(), 1u);
  EXPECT_FALSE(controller->job_worker_running());
}

TEST_F(CommandsTest, CompletedJobWithPartialResultCanRunAgain) {
  make();
  controller->set_local_choice_paused(true);  // launch clears it
  const QString full = queued_job("/m/full.wav", "preparing");
  repo->complete(full, Json{{"text", "all of it"}});
  const QString partial = queued_job(wav("part.wav"), "preparing");
  // Only partial_until_seconds sets this result apart from the full one: it marks a text that
  // stops early, here at 120 seconds, and makes the completed job launchable again.
  repo->complete(partial, Json{{"text", "the start"}, {"partial_until_seconds", 120.0}});
  EXPECT_FALSE(controller->launch_audio_file_job(full));
  plan = fake_plan(1);
  // The blanks around the id are deliberate: launch has to trim it before the lookup.
  EXPECT_TRUE(controller->launch_audio_file_job(" " + partial + " "));
  EXPECT_FALSE(controller->local_choice_paused());
  // Launch returns while the worker still runs, so both the idle worker and the final status are
  // awaited before the result is read.
  ASSERT_TRUE(testing::wait_until([&] { return worker_idle() && status(partial) == "completed"; }));
  // The new text replaces "the start"; it is not appended to it.
  EXPECT_EQ(repo->get(partial)["result"]["text"], "seg1");
}

TEST_F(CommandsTest, CancelMovesQueuedBackAndStopsTheRunningJob) {
  make();
  const QString queued = queued_job("/m/q.wav");
  // A queued job has done no work yet, so cancelling returns it to ready instead of marking it
  // canceled.
  EXPECT_TRUE(controller->cancel_audio_file_transcription(queued));
  EXPECT_EQ(status(queued), "ready");
  for (const char* s : {"ready", "completed", "failed"})
    EXPECT_FALSE(controller->cancel_audio_file_transcription(queued_job("/m/x.wav", s)));
  EXPECT_FALSE(controller->cancel_audio_file_transcription());

  const QString running = queued_job("/m/r.wav");
  const std::int64_t request = running_request(running);
  engine.cancel_answer = false;                                       // remote modes cannot interrupt
  EXPECT_FALSE(controller->cancel_audio_file_transcription(queued));  // not the running job
  // The cancel holds although the engine could not interrupt: the job is marked and the active
  // request cleared at once, and the trace records that the request itself was not stopped.
  EXPECT_TRUE(controller->cancel_audio_file_transcription(running));
  EXPECT_EQ(status(running), "canceled");
  EXPECT_EQ(controller->active_request_id(), 0);
  EXPECT_FALSE(controller->audio_file_transcription_inflight());
  const auto traced = traces.named("audio_file.cancel_requested");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].payload["request_interrupted"], false);
  // The mark is consumed once, by the first test that sees it.
  EXPECT_TRUE(controller->_is_audio_file_request_cancelled(request, "before_prepare"));
  EXPECT_FALSE(controller->_is_audio_file_request_cancelled(request, "before_prepare"));
  EXPECT_EQ(traces.named("audio_file.cancelled_before_prepare").size(), 1u);
}

TEST_F(CommandsTest, RequestIdsAndFinalising) {
  make();
  // The extension comes from the file name after either kind of separator, in lower case. A name
  // such as .wav, with nothing before its dot, counts as having none.
  EXPECT_EQ(controller->_begin_audio_file_transcription_request("C:\\media\\Talk.MP3"), 1);
  EXPECT_EQ(controller->_begin_audio_file_transcription_request("/x/.wav"), 2);
  const auto started = traces.named("audio_file.start_requested");
  EXPECT_EQ(started[0].payload["extension"], ".mp3");
  EXPECT_EQ(started[1].payload["extension"], "");

  // An id other than the active one is turned away and leaves request 2 in place.
  EXPECT_FALSE(controller->finalize_background_result(0));
  EXPECT_EQ(controller->active_request_id(), 2);
  controller->cancel_audio_file_transcription();
  // A request can be finalised once; the second call finds nothing to close.
  EXPECT_TRUE(controller->finalize_background_result(2));
  EXPECT_FALSE(controller->finalize_background_result(2));
}

TEST_F(CommandsTest, ResultOfACanceledJobMergesItsFinishedSegments) {
  make();
  // The plan has three segments and the loop below finishes two, "part 1." and "part 2.". The
  // merged text must hold just those, joined by a space.
  const Json plan2 = fake_plan(3);
  Json completed = Json::array();
  for (int i = 0; i < 2; ++i) {
    completed.push_back(audio_file_segments::normalize_audio_segment_result(
        testing::jobs::ScriptedRecognizer::answer(QStringLiteral("part %1.").arg(i + 1)), plan2["segments"][i]));
  }
  const Json checkpoint = audio_file_segments::build_audio_segment_checkpoint(plan2, completed);
  const QString canceled = queued_job("/m/c.wav");
  repo->save_checkpoint(canceled, checkpoint);
  repo->cancel(canceled);
  const Json result = controller->select_audio_file_job_result(canceled);
  EXPECT_EQ(result["text"], "part 1. part 2.");
  EXPECT_EQ(result["job_id"], canceled.toStdString());
  EXPECT_EQ(result["source_name"], "c.wav");
  EXPECT_EQ(result["segments"].size(), 2u);

  const QString interrupted = queued_job("/m/i.wav");
  repo->save_checkpoint(interrupted, checkpoint);
  // The same checkpoint under another status yields an empty object: the merge is offered for the
  // canceled job, not for any job that has a checkpoint.
  sql("UPDATE audio_file_jobs SET status = 'interrupted' WHERE id = ?", {interrupted});
  EXPECT_EQ(controller->select_audio_file_job_result(interrupted), Json::object());
  EXPECT_EQ(controller->select_audio_file_job_result("missing"), Json::object());
}

TEST_F(CommandsTest, RemovingAnActiveJobWhoseCancelIsRefusedKeepsIt) {
  make();
  // Only the stored status says transcribing; no request was begun for it here, so the cancel that
  // removal relies on has nothing to stop.
  const QString id = queued_job("/m/a.wav", "transcribing");
  EXPECT_FALSE(controller->remove_audio_file_job(id));
  EXPECT_EQ(status(id), "transcribing");
  // The refused removal must not leave its mark behind, or the job would later be treated as gone.
  EXPECT_FALSE(controller->_job_removed(id));
  const QString queued = queued_job("/m/b.wav");
  EXPECT_TRUE(controller->remove_audio_file_job(queued));
  EXPECT_THROW(repo->get(queued), AudioFileJobNotFoundError);
}

TEST_F(CommandsTest, PendingWorkAndQuotaPauseAnswers) {
  make();
  EXPECT_FALSE(controller->has_pending_audio_file_work());
  queued_job("/m/a.wav");
  EXPECT_TRUE(controller->has_pending_audio_file_work());
  // The pause hides queued jobs from this answer, but a request in progress counts even while
  // paused, as the next lines show.
  controller->set_local_choice_paused(true);
  EXPECT_FALSE(controller->has_pending_audio_file_work());
  controller->_begin_audio_file_transcription_request("/m/a.wav");
  EXPECT_TRUE(controller->has_pending_audio_file_work());
  EXPECT_FALSE(controller->cloud_quota_paused());
  // The request is closed and the pause lifted after the table goes, so the last answer has to
  // come from the failing query. It is false, with one trace, and no exception escapes.
  sql("DROP TABLE audio_file_jobs");
  controller->finalize_background_result(1);
  controller->set_local_choice_paused(false);
  EXPECT_FALSE(controller->has_pending_audio_file_work());
  EXPECT_EQ(traces.named("audio_file.jobs_busy_check_failed").size(), 1u);
}

TEST_F(CommandsTest, LiveCaptureBecomesOneReadyJob) {
  make();
  const auto capture_wav = [] {
    const QString p = history_media::create_live_capture_wav_path();
    WavWriter writer(p, 1, 2, 16000);
    // At 16000 mono frames of two bytes each per second, 32000 bytes make one second of sound.
    writer.write_frames(QByteArray(32000, '\x10'));
    writer.close();
    return p;
  };
  FailedLiveCapture capture{capture_wav(), "system_audio", {}};
  // The call writes the new job's id into the capture. The second call below finds it there and
  // answers true without adding a job, so a repeated save is harmless.
  EXPECT_EQ(controller->preserve_live_capture(capture, 4), std::optional<bool>(true));
  ASSERT_FALSE(capture.recovery_job_id.isEmpty());
  const Json job = repo->get(capture.recovery_job_id);
  EXPECT_EQ(job["status"], "ready");
  EXPECT_TRUE(QString::fromStdString(job["source_name"]).startsWith("T:history_live_system_audio_title \u2014 "));
  EXPECT_EQ(controller->preserve_live_capture(capture, 4), std::optional<bool>(true));
  EXPECT_EQ(repo->list().size(), 1u);

  FailedLiveCapture cancelled_first{capture_wav(), "micro", {}};
  // The answers are used in order, one for each check: {true} cancels at the first, {false, true}
  // passes the first and cancels at the second. Both give nullopt, which is neither kept nor
  // failed, and the list still holds one job.
  recording.cancelled_answers = {true};
  EXPECT_EQ(controller->preserve_live_capture(cancelled_first, 5), std::nullopt);
  FailedLiveCapture cancelled_between{capture_wav(), "micro", {}};
  recording.cancelled_answers = {false, true};
  EXPECT_EQ(controller->preserve_live_capture(cancelled_between, 6), std::nullopt);
  EXPECT_EQ(repo->list().size(), 1u);
}

TEST_F(CommandsTest, WithoutARepositoryEveryCommandIsInert) {
  AudioFileControllerDeps d = deps();
  d.job_repository = nullptr;
  make(std::move(d));
  EXPECT_EQ(controller->list_audio_file_jobs(), Json::array());
  EXPECT_FALSE(controller->stage_audio_file_jobs({"/m/a.wav"}));
  // The refusal still has a cause for whoever asked.
  EXPECT_EQ(controller->last_start_error_code(), "queue_storage");
  EXPECT_FALSE(controller->launch_audio_file_job("x"));
  EXPECT_EQ(controller->select_audio_file_job_result("x"), Json::object());
  EXPECT_FALSE(controller->remove_audio_file_job("x"));
  EXPECT_FALSE(controller->has_pending_audio_file_work());
  FailedLiveCapture capture{"/tmp/x.wav", "micro", {}};
  // False says that the capture was not kept; nullopt is reserved for a cancelled one.
  EXPECT_EQ(controller->preserve_live_capture(capture, 1), std::optional<bool>(false));
  controller->resume_pending_jobs();
  controller->prepare_shutdown();
  EXPECT_FALSE(controller->job_worker_running());
  EXPECT_TRUE(messages().empty());
  // A repository that was never supplied is not a failure, so no trace is left, in contrast to the
  // dropped table in the next test.
  EXPECT_TRUE(traces.named("audio_file.jobs_snapshot_failed").empty());
}

TEST_F(CommandsTest, FailingListPublishesNoSnapshot) {
  make();
  sql("DROP TABLE audio_file_jobs");
  controller->_publish_jobs_snapshot();
  // Publishing an empty list here would look the same as having no jobs, so a failed read sends no
  // message.
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(traces.named("audio_file.jobs_snapshot_failed").size(), 1u);
}

TEST_F(CommandsTest, ShutdownWithoutARequestMarksNothingAndResumeRequeues) {
  make();
  const QString id = queued_job("/m/a.wav", "transcribing");
  controller->prepare_shutdown();
  EXPECT_EQ(status(id), "transcribing");
  EXPECT_EQ(kinds(), std::vector<QString>{"audio_file_jobs"});
  // Resume takes an interrupted job back into the queue; the shutdown above left it transcribing
  // because no request was active.
  repo->interrupt(id);
  controller->set_local_choice_paused(true);  // keeps the worker from taking the job
  controller->resume_pending_jobs();
  EXPECT_EQ(status(id), "queued");
}

}  // namespace
}  // namespace pv
