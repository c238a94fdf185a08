/*
 * Drives jobs through the repository's run operations: queueing, starting, progress, completion,
 * failure, retry, resuming and deletion. Most tests place a job in a chosen status with job_in,
 * adjust columns by SQL where no operation would give that state, call the repository and compare
 * the returned record or the stored rows. Later tests follow checkpoints, whose results are stored
 * one per row and joined again on reading. Resetting and reopening the repository stands for an
 * application restart.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>

#include "jobs_test_env.h"

namespace pv {
namespace {

using namespace audio_file_jobs;
using testing::jobs::JobsTest;

// The position of a status here is its column in the transition table below; reordering one
// without the other shifts every expectation.
const std::array<const char*, 8> STATUSES = {"ready",     "queued", "preparing",   "transcribing",
                                             "completed", "failed", "interrupted", "canceled"};

class RunsTest : public JobsTest {};

// Every operation from every status: the status afterwards, "deleted", or
// "!" and the refusal code.
TEST_F(RunsTest, StatusTransitionsAndRefusals) {
  open();
  using Run = std::function<void(AudioFileJobRepository&, const QString&)>;
  // One row of the table. An operation that does not apply either leaves the status alone, as
  // queue_ready_job does, or refuses with a code, as unqueue_job does.
  struct Op {
    const char* name;
    Run run;
    std::array<const char*, 8> after;  // in the order of STATUSES
  } ops[] = {
      {"queue_ready_job",
       [](auto& r, auto& id) { r.queue_ready_job(id); },
       {"queued", "queued", "preparing", "transcribing", "completed", "failed", "interrupted", "canceled"}},
      {"unqueue_job",
       [](auto& r, auto& id) { r.unqueue_job(id); },
       {"!audio_file_job_not_queued", "ready", "!audio_file_job_not_queued", "!audio_file_job_not_queued",
        "!audio_file_job_not_queued", "!audio_file_job_not_queued", "!audio_file_job_not_queued",
        "!audio_file_job_not_queued"}},
      {"mark_started",
       [](auto& r, auto& id) { r.mark_started(id, "prepare"); },
       {"!audio_file_job_not_queued", "preparing", "!audio_file_job_not_queued", "!audio_file_job_not_queued",
        "!audio_file_job_not_queued", "!audio_file_job_not_queued", "!audio_file_job_not_queued",
        "!audio_file_job_not_queued"}},
      {"update_progress",
       [](auto& r, auto& id) { r.update_progress(id, "transcribe", 50); },
       {"ready", "queued", "transcribing", "transcribing", "completed", "failed", "interrupted", "canceled"}},
      {"complete",
       [](auto& r, auto& id) {
         r.complete(id, Json{{"text", "done"}});
       },
       {"ready", "queued", "completed", "completed", "completed", "failed", "interrupted", "canceled"}},
      {"save_checkpoint",
       [](auto& r, auto& id) {
         // A checkpoint is accepted while a job is queued, preparing, transcribing or canceled; in
         // the other four statuses it is locked.
         r.save_checkpoint(id, Json{{"completed", Json::array()}});
       },
       {"!audio_file_job_checkpoint_locked", "queued", "preparing", "transcribing", "!audio_file_job_checkpoint_locked",
        "!audio_file_job_checkpoint_locked", "!audio_file_job_checkpoint_locked", "canceled"}},
      {"save_checkpoint_entry",
       [](auto& r, auto& id) {
         r.save_checkpoint_entry(id, Json{{"schema_version", 4}}, 0, Json{{"text", "a"}});
       },
       {"!audio_file_job_checkpoint_locked", "queued", "preparing", "transcribing", "!audio_file_job_checkpoint_locked",
        "!audio_file_job_checkpoint_locked", "!audio_file_job_checkpoint_locked", "canceled"}},
      {"fail",
       [](auto& r, auto& id) { r.fail(id, "boom", "It broke."); },
       {"ready", "failed", "failed", "failed", "completed", "failed", "interrupted", "canceled"}},
      {"cancel",
       [](auto& r, auto& id) { r.cancel(id); },
       {"canceled", "canceled", "canceled", "canceled", "completed", "failed", "canceled", "canceled"}},
      {"interrupt",
       [](auto& r, auto& id) { r.interrupt(id); },
       {"ready", "queued", "interrupted", "interrupted", "completed", "failed", "interrupted", "canceled"}},
      {"resume_interrupted",
       [](auto& r, auto&) { r.resume_interrupted(); },
       {"ready", "queued", "preparing", "transcribing", "completed", "failed", "queued", "canceled"}},
      {"retry",
       [](auto& r, auto& id) { r.retry(id); },
       {"!audio_file_job_not_retryable", "!audio_file_job_not_retryable", "!audio_file_job_not_retryable",
        "!audio_file_job_not_retryable", "!audio_file_job_not_retryable", "queued", "queued", "queued"}},
      {"delete",
       [](auto& r, auto& id) { r.delete_job(id); },
       {"deleted", "deleted", "!audio_file_job_active", "!audio_file_job_active", "deleted", "deleted", "deleted",
        "deleted"}},
  };
  for (const Op& op : ops) {
    for (size_t s = 0; s < STATUSES.size(); ++s) {
      const QString id = job_in(STATUSES[s]);
      // A completed job whose result has no text may be retried, so it needs some text here for
      // retry to be refused. The status condition leaves the other seven cases untouched.
      sql("UPDATE audio_file_jobs SET result_json = '{\"text\":\"earlier\"}' WHERE id = ? AND status = 'completed'",
          {id});
      // The code is empty when nothing was thrown; only then is the status read back.
      const std::string code = error_code([&] { op.run(*repo, id); });
      std::string outcome;
      if (!code.empty()) {
        outcome = "!" + code;
      } else {
        // Read by SQL, since get throws for a missing job, while an empty answer here simply means
        // deleted.
        const auto found = rows("SELECT status FROM audio_file_jobs WHERE id = ?", {id});
        outcome = found.empty() ? "deleted" : found[0][0].to_text().toStdString();
      }
      EXPECT_EQ(outcome, op.after[s]) << op.name << " from " << STATUSES[s];
      // resume_interrupted acts on all interrupted jobs, so a leftover from an earlier round could
      // blur the next one.
      sql("DELETE FROM audio_file_jobs");
    }
  }
}

TEST_F(RunsTest, MissingJobsAnswerPerOperation) {
  open();
  // Operations that demand a certain status answer for a missing job with the same code as for a
  // wrong status, so callers cannot tell the two apart. The others report not found, and delete
  // only returns false. An empty id is treated like an unknown one.
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string code;
  } cases[] = {
      {"get", [&] { repo->get("nope"); }, "not_found:audio_file_job_not_found"},
      {"mark_started", [&] { repo->mark_started("nope", "prepare"); }, "audio_file_job_not_queued"},
      {"update_progress", [&] { repo->update_progress("nope", "prepare", 5); }, "not_found:audio_file_job_not_found"},
      {"complete",
       [&] {
         repo->complete("nope", Json{{"text", "x"}});
       },
       "not_found:audio_file_job_not_found"},
      {"save_checkpoint", [&] { repo->save_checkpoint("nope", Json()); }, "audio_file_job_checkpoint_locked"},
      {"save_checkpoint_entry", [&] { repo->save_checkpoint_entry("nope", Json::object(), 0, Json::object()); },
       "audio_file_job_checkpoint_locked"},
      {"fail", [&] { repo->fail(""); }, "not_found:audio_file_job_not_found"},
      {"cancel", [&] { repo->cancel(""); }, "not_found:audio_file_job_not_found"},
      {"interrupt", [&] { repo->interrupt(""); }, "not_found:audio_file_job_not_found"},
      {"retry", [&] { repo->retry(""); }, "audio_file_job_not_retryable"},
      {"delete", [&] { EXPECT_FALSE(repo->delete_job("")); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_code(c.run), c.code) << c.name;
  // An empty table is no error for the calls that take no id.
  EXPECT_FALSE(repo->next_queued().has_value());
  EXPECT_EQ(repo->resume_interrupted(), 0);
}

TEST_F(RunsTest, NextQueuedTakesTheLowestSortOrder) {
  open();
  // Creation order matters: two of these get the same sort_order below, and the tie goes to the
  // one added first.
  const QString five = job_in("queued"), three = job_in("queued"), three_later = job_in("queued");
  job_in("ready");
  sql("UPDATE audio_file_jobs SET sort_order = 5 WHERE id = ?", {five});
  sql("UPDATE audio_file_jobs SET sort_order = 3 WHERE id IN (?, ?)", {three, three_later});
  // Its sort_order of 0 would win, but next_queued passes over jobs of this source type.
  sql("INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at, sort_order) "
      "VALUES ('meeting', 'meeting', '/m', 'queued', 'c', 'u', 0)");
  EXPECT_EQ(repo->next_queued()->at("id"), three.toStdString());
  // Starting a job takes it out of the queue, which lets the second of the tied pair come up.
  repo->mark_started(three, "prepare");
  EXPECT_EQ(repo->next_queued()->at("id"), three_later.toStdString());
}

// With nothing queued the worker ends and the store is quiet: no file of
// it stays open; the next job opens it again.
TEST_F(RunsTest, AnEmptyQueueLetsTheStoreGoAndTheNextJobOpensItAgain) {
  // Lists what this process holds open, by following the links in /proc/self/fd, so it works on
  // Linux only. Matching a part of the name also catches the -wal and -shm files SQLite keeps
  // beside the database.
  const auto open_names = [] {
    QString names;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      const QString target = QFile::symLinkTarget(fds.filePath(fd));
      if (target.contains(QLatin1String("audio-file-jobs.db"))) names += target + u' ';
    }
    return names;
  };
  open();
  const QString done = job_in("completed");
  EXPECT_FALSE(open_names().isEmpty());
  // Finding nothing queued is what closes the store; the check before it shows that the files were
  // open until then.
  EXPECT_FALSE(repo->next_queued().has_value());
  // Compared as text, so a failure prints the names still open.
  EXPECT_EQ(open_names().toStdString(), "");
  const QString queued = job_in("queued");
  EXPECT_EQ(repo->next_queued()->at("id"), queued.toStdString());
  // A job stored before the closing is still readable through the reopened store.
  EXPECT_EQ(repo->get(done).at("status"), "completed");
}

TEST_F(RunsTest, StartAndProgressWithTheTimeLeft) {
  open();
  // The stage is trimmed and lowercased, and only "transcribe" gives the status transcribing. The
  // default "prepare" replaces an empty stage before trimming, so three spaces end up as an empty
  // stage.
  struct StartCase {
    const char* stage;
    const char* status;
    const char* stored_stage;
  } starts[] = {{" Transcribe ", "transcribing", "transcribe"},
                {"", "preparing", "prepare"},
                {"   ", "preparing", ""},
                {" Warmup ", "preparing", "warmup"}};
  for (const auto& c : starts) {
    const QString id = job_in("queued");
    // Leftovers of an earlier run: starting must keep the checkpoint and the retry count but clear
    // the result and the error.
    sql("UPDATE audio_file_jobs SET checkpoint_json = '{\"k\":1}', retry_count = 1, result_json = '{\"x\":1}', "
        "error_code = 'e' WHERE id = ?",
        {id});
    const Json job = repo->mark_started(id, c.stage);
    EXPECT_EQ(job["status"], c.status) << c.stage;
    EXPECT_EQ(job["stage"], c.stored_stage) << c.stage;
    EXPECT_EQ(job["has_checkpoint"], true);
    EXPECT_EQ(job["retry_count"], 1);
    EXPECT_EQ(job["result"], Json::object());
    EXPECT_EQ(job["error_code"], "");
    EXPECT_EQ(job["started_at"], job["updated_at"]);
  }

  const QString id = job_in("queued");
  const QString started = QString::fromStdString(repo->mark_started(id, "prepare")["started_at"]);
  Json p = repo->update_progress(id, "prepare", 50);
  // Comparing the whole object also proves that the answer carries no other fields. Half of the
  // prepare stage is only 4 % of the job, and there is no estimate yet.
  EXPECT_EQ(p, (Json{{"id", id.toStdString()},
                     {"status", "preparing"},
                     {"stage", "prepare"},
                     {"progress", 4},
                     {"started_at", started.toStdString()},
                     {"progress_applied", true},
                     {"eta_seconds", nullptr}}));
  clock.advance(100);
  // Half of the transcribe stage is 54 % overall; the percentage passed in is that of the stage,
  // not of the job.
  p = repo->update_progress(id, " Transcribe", 50);
  EXPECT_EQ(p["status"], "transcribing");
  EXPECT_EQ(p["progress"], 54);
  EXPECT_EQ(p["eta_seconds"], 85);  // 100 s for 54 %: 46 % takes 85 s more
  // Reading the job gives the same estimate as the progress call did.
  EXPECT_EQ(repo->get(id)["eta_seconds"], 85);
  // Never backwards, never 100 before completion.
  EXPECT_EQ(repo->update_progress(id, "transcribe", 0)["progress"], 54);
  EXPECT_EQ(repo->update_progress(id, "transcribe", 100)["progress"], 99);
  // Stage and status may go back to an earlier phase while the progress stays at its highest
  // value.
  p = repo->update_progress(id, "prepare", 10);
  EXPECT_EQ(p["status"], "preparing");
  EXPECT_EQ(p["progress"], 99);
  // An unknown stage is stored in lowercase and counts as preparing.
  p = repo->update_progress(id, "Upload", 10);
  EXPECT_EQ(p["status"], "preparing");
  EXPECT_EQ(p["stage"], "upload");

  // Progress that arrives after a cancel is ignored without an error: the answer shows the stored
  // state, and progress_applied tells the worker that nothing was written.
  repo->cancel(id);
  p = repo->update_progress(id, "transcribe", 100);
  EXPECT_EQ(p["progress_applied"], false);
  EXPECT_EQ(p["status"], "canceled");
  EXPECT_EQ(p["stage"], "");
  EXPECT_EQ(p["progress"], 99);

  // A canceled job at 40 % started 100 s ago still carries an estimate.
  sql("UPDATE audio_file_jobs SET progress = 40 WHERE id = ?", {id});
  clock.advance(0);
  // Set relative to the test clock: 40 % in 100 s leaves 60 %, so 100 * 60 / 40 = 150 s.
  sql("UPDATE audio_file_jobs SET started_at = ? WHERE id = ?",
      {_utc_iso(clock.wall_now() - std::chrono::seconds(100)), id});
  EXPECT_EQ(repo->get(id)["eta_seconds"], 150);
}

TEST_F(RunsTest, CompletionStoresAFilteredResult) {
  open();
  const QString id = job_in("transcribing", Json{{"source_name", "Stored name"}});
  sql("UPDATE audio_file_jobs SET checkpoint_json = '{\"k\":1}' WHERE id = ?", {id});
  // Moves the clock so that the completion time can be told from the start of the day.
  clock.advance(30);
  // Holds one case for each filter: the _private key and the top-level byte string are dropped,
  // while nested data is kept. The blank source_name stays in the result but does not replace the
  // name stored with the job.
  Json result{{"text", "Hello."},
              {"_private", "drop me"},
              {"raw", Json::binary({1, 2, 3})},
              {"nested", {{"keep", 1}}},
              {"source_name", "  "}};
  const Json job = repo->complete(id, result);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["stage"], "");
  EXPECT_EQ(job["completed_at"], job["updated_at"]);
  EXPECT_EQ(job["completed_at"], "2025-01-31T00:00:30+00:00");
  EXPECT_EQ(job["has_checkpoint"], false);
  // The result gave no duration, so 0.0 is stored.
  EXPECT_EQ(job["duration_seconds"], 0.0);
  EXPECT_EQ(job["source_name"], "Stored name");
  EXPECT_EQ(job["result"], (Json{{"text", "Hello."}, {"nested", {{"keep", 1}}}, {"source_name", "  "}}));
  EXPECT_EQ(result["_private"], "drop me");  // the caller's record is untouched

  // A long name is cut; a nested byte string fails without writing.
  const QString other = job_in("preparing");
  // The name is trimmed before it is cut to 240. Cutting first would spend one place on the
  // leading space and leave 239 letters.
  EXPECT_EQ(repo->complete(other, Json{{"text", "x"},
                                       {"source_name", " " + std::string(300, 'a')},
                                       {"duration_seconds", 61.5}})["source_name"],
            std::string(240, 'a'));
  const QString bad = job_in("transcribing");
  // Only top-level byte strings are filtered out; one further down cannot be stored. The job must
  // stay transcribing, so that it can still be completed or failed.
  EXPECT_THROW(repo->complete(bad, Json{{"text", "x"}, {"nested", {{"raw", Json::binary({1})}}}}), Error);
  EXPECT_EQ(repo->get(bad)["status"], "transcribing");
}

// A partial result keeps the checkpoint and may be retried, so the rest of
// the recording can still be recognised; a whole result may not.
TEST_F(RunsTest, PartialCompletionStaysRetryableWithItsCheckpoint) {
  open();
  const QString id = job_in("transcribing");
  const Json checkpoint{{"schema_version", 4}, {"completed", Json::array({Json{{"index", 0}}})}};
  repo->save_checkpoint(id, checkpoint);
  // partial_until_seconds is what marks the result as partial; without it, completion would drop
  // the checkpoint.
  Json job = repo->complete(id, Json{{"text", "First half."}, {"partial_until_seconds", 120.0}});
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["checkpoint"], checkpoint);
  EXPECT_EQ(job["result"]["text"], "First half.");
  // The retry must hand over the checkpoint unchanged, or the next run would start again from the
  // beginning.
  job = repo->retry(id);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["checkpoint"], checkpoint);
  EXPECT_EQ(job["retry_count"], 1);

  // Text made only of spaces counts as no result, so this job may be retried even without
  // partial_until_seconds.
  const QString empty = job_in("transcribing");
  repo->complete(empty, Json{{"text", "  "}});
  EXPECT_EQ(repo->retry(empty)["status"], "queued");

  const QString whole = job_in("transcribing");
  repo->complete(whole, Json{{"text", "All of it."}});
  EXPECT_EQ(error_code([&] { repo->retry(whole); }), "audio_file_job_not_retryable");
}

TEST_F(RunsTest, CheckpointsAndRetries) {
  open();
  const QString id = job_in("canceled");
  EXPECT_EQ(repo->save_checkpoint(id, Json{{"a", 1}})["checkpoint"], (Json{{"a", 1}}));
  // Saving a null value removes the checkpoint.
  EXPECT_EQ(repo->save_checkpoint(id, Json())["has_checkpoint"], false);

  // A retry keeps the checkpoint except after "no_result", where the saved results led to nothing
  // and the run starts afresh.
  struct Retry {
    const char* status;
    const char* error_code;
    bool checkpoint_kept;
  } retries[] = {{"failed", "no_result", false},
                 {"failed", "boom", true},
                 {"interrupted", "app_interrupted", true},
                 {"canceled", "", true}};
  for (const Retry& r : retries) {
    const QString job = job_in(r.status);
    // Fills each column a retry has to reset, so that a forgotten one shows up below.
    sql("UPDATE audio_file_jobs SET error_code = ?, checkpoint_json = '{\"k\":1}', progress = 60, "
        "result_json = '{\"text\":\"p\"}', retry_count = 2, completed_at = 'x', started_at = 's' WHERE id = ?",
        {r.error_code, job});
    const Json after = repo->retry(job);
    EXPECT_EQ(after["status"], "queued");
    EXPECT_EQ(after["has_checkpoint"], r.checkpoint_kept) << r.error_code;
    // A retry counts as a new attempt and starts from zero progress; resume_interrupted, in the
    // next test, keeps both values.
    EXPECT_EQ(after["retry_count"], 3);
    EXPECT_EQ(after["progress"], 0);
    EXPECT_EQ(after["result"], Json::object());
    EXPECT_EQ(after["error_code"], "");
    EXPECT_EQ(after["completed_at"], "");
    EXPECT_EQ(after["started_at"], "");
  }
}

TEST_F(RunsTest, FailCancelInterruptAndResume) {
  open();
  const QString id = job_in("transcribing");
  sql("UPDATE audio_file_jobs SET progress = 40, started_at = 's', checkpoint_json = '{\"k\":1}' WHERE id = ?", {id});
  // Code and message are cut to 120 and 1000 characters. The message limit counts characters, not
  // bytes: é takes two bytes in UTF-8, so a byte limit would keep only half as many.
  Json job = repo->fail(id, QString(130, 'c'), QString(1100, QChar(u'é')));
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error_code"], std::string(120, 'c'));
  EXPECT_EQ(QString::fromStdString(job["error_message"]), QString(1000, QChar(u'é')));
  // Failing keeps progress, start time and checkpoint, so it stays visible how far the run got and
  // a retry can go on from there.
  EXPECT_EQ(job["progress"], 40);
  EXPECT_EQ(job["started_at"], "s");
  EXPECT_EQ(job["has_checkpoint"], true);
  EXPECT_NE(job["completed_at"], "");
  // Both the code and the message may be left out.
  EXPECT_EQ(repo->fail(job_in("queued"))["error_code"], "");

  const QString preparing = job_in("preparing");
  job = repo->interrupt(preparing);
  EXPECT_EQ(job["error_code"], "app_interrupted");
  // An interrupted job has not ended, so it gets no completion time; it can still be canceled or
  // resumed.
  EXPECT_EQ(job["completed_at"], "");
  EXPECT_EQ(repo->cancel(preparing)["status"], "canceled");

  const QString a = job_in("interrupted"), b = job_in("interrupted");
  // Gives both jobs the traces of a run that was cut short, to tell what resuming keeps from what
  // it clears.
  sql("UPDATE audio_file_jobs SET progress = 30, retry_count = 1, checkpoint_json = '{\"k\":1}', error_code = "
      "'app_interrupted', started_at = 's' WHERE id IN (?, ?)",
      {a, b});
  // An interrupted job of another source type, which resuming must neither count nor change.
  sql("INSERT INTO audio_file_jobs (id, source_type, source_value, status, created_at, updated_at) "
      "VALUES ('m', 'meeting', '/m', 'interrupted', 'c', 'u')");
  EXPECT_EQ(repo->resume_interrupted(), 2);
  for (const QString& resumed : {a, b}) {
    job = repo->get(resumed);
    EXPECT_EQ(job["status"], "queued");
    // Resuming continues the same attempt: progress, retry count and checkpoint stay, while the
    // error and the start time are cleared.
    EXPECT_EQ(job["progress"], 30);
    EXPECT_EQ(job["retry_count"], 1);
    EXPECT_EQ(job["has_checkpoint"], true);
    EXPECT_EQ(job["error_code"], "");
    EXPECT_EQ(job["started_at"], "");
  }
  EXPECT_EQ(repo->get("m")["status"], "interrupted");
  // The jobs are queued now, so a second call finds nothing to do.
  EXPECT_EQ(repo->resume_interrupted(), 0);

  const QString queued = job_in("queued");
  EXPECT_TRUE(repo->delete_job(queued));
  // Deleting a job twice is harmless; the return value tells whether a row was removed.
  EXPECT_FALSE(repo->delete_job(queued));
}

// Results saved one by one read back as the whole record, in its key order.
TEST_F(RunsTest, CheckpointEntriesBuildTheRecord) {
  open();
  const QString id = job_in("transcribing");
  // "completed" stands in the middle, so joining the rows must put the list back in its place and
  // not at the end.
  const Json head{{"transcription_context", {{"provider", "local"}, {"model_id", "base"}}},
                  {"schema_version", 4},
                  {"completed", Json::array()},
                  {"segment_count", 3}};
  const auto entry = [](const char* text) { return Json{{"text", text}, {"end", 120.5}}; };
  // Each result goes to the place after those already stored: 0, then 1, then 2.
  for (const char* text : {"one", "two", "three"})
    repo->save_checkpoint_entry(id, head, repo->get(id)["checkpoint"]["completed"].size(), entry(text));
  Json expected = head;
  expected["completed"] = Json::array({entry("one"), entry("two"), entry("three")});
  // Comparing the dumped text also checks the order of the keys.
  EXPECT_EQ(repo->get(id)["checkpoint"].dump(), expected.dump());

  // A run that starts over writes from an earlier place: later results go.
  repo->save_checkpoint_entry(id, head, 1, entry("again"));
  expected["completed"] = Json::array({entry("one"), entry("again")});
  EXPECT_EQ(repo->get(id)["checkpoint"], expected);
  // Queued by SQL so that next_queued returns the job: it must join the rows just as get does.
  sql("UPDATE audio_file_jobs SET status = 'queued' WHERE id = ?", {id});
  EXPECT_EQ(repo->next_queued().value()["checkpoint"], expected);

  // A refused save writes nothing, and the next operation still works.
  sql("UPDATE audio_file_jobs SET status = 'failed' WHERE id = ?", {id});
  EXPECT_EQ(error_code([&] { repo->save_checkpoint_entry(id, head, 2, entry("late")); }),
            "audio_file_job_checkpoint_locked");
  EXPECT_EQ(repo->get(id)["checkpoint"], expected);
}

// Results stored in rows of their own go with their job and with its
// checkpoint; a partial result keeps them for the rest.
TEST_F(RunsTest, CheckpointEntriesFollowTheirJob) {
  open();
  // Counts by job, because jobs of earlier cases may still be in the table.
  const auto entry_rows = [&](const QString& id) {
    return rows("SELECT COUNT(*) FROM audio_file_job_segments WHERE job_id = ?", {id})[0][0].to_int();
  };
  // Each case starts with two stored results; rows_left is how many remain after its steps.
  struct Case {
    const char* name;
    std::function<void(const QString&)> end;
    std::int64_t rows_left;
  } cases[] = {
      {"complete",
       [&](const QString& id) {
         repo->complete(id, Json{{"text", "all"}});
       },
       0},
      {"partial complete",
       [&](const QString& id) {
         // Same call as above but marked partial, so the results stay for a later retry.
         repo->complete(id, Json{{"text", "half"}, {"partial_until_seconds", 60.0}});
       },
       2},
      {"fail", [&](const QString& id) { repo->fail(id, "boom"); }, 2},
      {"retry after no result",
       [&](const QString& id) {
         // Failing alone would leave both rows; it is the retry after this error code that drops
         // them.
         repo->fail(id, ERROR_NO_RESULT);
         repo->retry(id);
       },
       0},
      {"delete",
       [&](const QString& id) {
         // A transcribing job refuses deletion, so it has to be canceled first.
         repo->cancel(id);
         repo->delete_job(id);
       },
       0},
      {"empty checkpoint", [&](const QString& id) { repo->save_checkpoint(id, Json()); }, 0},
      {"checkpoint without results",
       [&](const QString& id) {
         // The new checkpoint replaces the old one as a whole; having no "completed" list, it
         // leaves no rows.
         repo->save_checkpoint(id, Json{{"a", 1}});
       },
       0},
      {"prune",
       [&](const QString& id) {
         // A partial result keeps its rows on completion, so only the pruning after it can be what
         // removes them.
         repo->complete(id, Json{{"text", "half"}, {"partial_until_seconds", 60.0}});
         repo->prune_terminal_jobs(0);
       },
       0},
  };
  for (const Case& c : cases) {
    const QString id = job_in("transcribing");
    // Saving a whole checkpoint also splits its list into rows, not only save_checkpoint_entry.
    repo->save_checkpoint(id, Json{{"completed", Json::array({Json{{"i", 0}}, Json{{"i", 1}}})}});
    ASSERT_EQ(entry_rows(id), 2) << c.name;
    c.end(id);
    EXPECT_EQ(entry_rows(id), c.rows_left) << c.name;
  }
}

// Files written before results had rows of their own keep the whole
// checkpoint in one record: it moves into rows when the store opens.
TEST_F(RunsTest, CheckpointsOfEarlierFilesMoveIntoRows) {
  open();
  const QString id = job_in("transcribing");
  // Written out by hand, because the text must come back exactly: key order, 360.0 with its
  // decimal, the accented letter and NaN, which standard JSON does not allow.
  const std::string stored =
      R"({"transcription_context":{"provider":"local","model_id":"base"},"schema_version":4,)"
      R"("duration_seconds":360.0,"source_signature":"sig","segment_count":3,"segment_seconds":120.0,)"
      R"("overlap_seconds":0.0,"completed":[{"text":"première","end":120.0},{"text":"two","end":NaN}]})";
  // Goes around the repository, so the list sits in the job's own record with no rows beside it,
  // as in an earlier file.
  sql("UPDATE audio_file_jobs SET checkpoint_json = ? WHERE id = ?", {QString::fromStdString(stored), id});
  const Json before = _json_loads(QString::fromStdString(stored), Json());
  repo.reset();
  open();
  const auto column = [&] {
    return rows("SELECT checkpoint_json FROM audio_file_jobs WHERE id = ?", {id})[0][0].to_text().toStdString();
  };
  EXPECT_EQ(_json_dumps(repo->get(id)["checkpoint"]), stored);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_file_job_segments WHERE job_id = ?", {id})[0][0].to_int(), 2);
  // The record keeps an empty list, which marks where the rows belong among the other keys.
  EXPECT_NE(column().find(R"("completed":[])"), std::string::npos) << column();
  // Opening the store also turns a job that was still transcribing into an interrupted one.
  EXPECT_EQ(repo->get(id)["status"], "interrupted");

  // The resumed run adds to what was moved; opening again changes nothing.
  sql("UPDATE audio_file_jobs SET status = 'transcribing' WHERE id = ?", {id});
  // The head passed in still contains the two moved results; only the new one may be added, at
  // place 2.
  repo->save_checkpoint_entry(id, before, 2, Json{{"text", "three"}});
  repo.reset();
  open();
  const Json after = repo->get(id)["checkpoint"];
  // Exactly three: neither the filled head nor the second opening may store a result twice.
  ASSERT_EQ(after["completed"].size(), 3u);
  EXPECT_EQ(after["completed"][0], before["completed"][0]);
  EXPECT_EQ(after["completed"][2]["text"], "three");
}

// A long run saves a checkpoint after every segment; the write-ahead log
// must be folded back rather than grow, and be gone once nothing is open.
TEST_F(RunsTest, WriteAheadLogStaysSmallOverManyCheckpoints) {
  open();
  const QString id = job_in("transcribing");
  Json completed = Json::array();
  // Each save carries at least 40 * 100 = 4000 bytes of text. Over 200 saves that makes 800000
  // bytes, about three times the limit of 262144 checked below, so a log that only grew would be
  // noticed.
  for (int i = 0; i < 40; ++i) completed.push_back(Json{{"index", i}, {"text", std::string(100, 'w')}});
  // Builds a new QFileInfo for each call, since one object may keep an old size. A missing file
  // has size 0.
  const auto wal_size = [&] { return QFileInfo(db_path() + "-wal").size(); };
  for (int i = 0; i < 200; ++i) repo->save_checkpoint(id, Json{{"completed", completed}, {"step", i}});
  // Measured while the store is still open, before closing can clear the log.
  EXPECT_LT(wal_size(), 256 * 1024);
  repo->complete(id, Json{{"text", "done"}});
  // Closing the last connection lets SQLite fold the log back and remove it, so the size reads 0.
  repo.reset();
  EXPECT_EQ(wal_size(), 0);
}

}  // namespace
}  // namespace pv
