#include <gtest/gtest.h>

#include <cerrno>

#include "controller_test_env.h"
#include "core/media/wav_reader.h"

namespace pv {
namespace {

PV_DECLARE_ERROR(ProviderError);

using testing::jobs::ControllerTest;

class ProgressTest : public ControllerTest {
 protected:
  std::int64_t start() {
    job_id = queued_job("/m/talk.wav");
    return running_request(job_id);
  }
  // (stage, progress, overall) of every progress message so far.
  std::vector<std::tuple<std::string, int, int>> sent() {
    std::vector<std::tuple<std::string, int, int>> out;
    for (const Json& m : messages_of("audio_file_progress"))
      out.emplace_back(m["stage"], m["progress"].get<int>(), m["overall_progress"].get<int>());
    return out;
  }
  int stored_progress() { return repo->get(job_id)["progress"].get<int>(); }
  QString job_id;
};

TEST_F(ProgressTest, ReportsAreMonotoneAndThrottled) {
  make();
  const std::int64_t request = start();
  controller->_publish_audio_file_progress(request, " Prepare ", 100);
  controller->_publish_audio_file_progress(request, "transcribe", 0);  // a stage change: written and sent
  EXPECT_EQ(stored_progress(), 8);
  controller->_publish_audio_file_progress(request, "transcribe", 40);
  controller->_publish_audio_file_progress(request, "transcribe", 40);  // repeated: dropped
  controller->_publish_audio_file_progress(request, "transcribe", 35);  // lower: dropped
  clock.advance(0.05);
  controller->_publish_audio_file_progress(request, "transcribe", 41);  // within 0.1 s: not sent
  clock.advance(0.06);
  controller->_publish_audio_file_progress(request, "transcribe", 42);  // sent, not written (< 0.75 s)
  EXPECT_EQ(stored_progress(), 8);
  clock.advance(0.7);
  controller->_publish_audio_file_progress(request, "transcribe", 43);  // written now
  EXPECT_EQ(stored_progress(), 47);
  const std::vector<std::tuple<std::string, int, int>> expected = {
      {"prepare", 100, 8}, {"transcribe", 0, 8}, {"transcribe", 42, 46}, {"transcribe", 43, 47}};
  EXPECT_EQ(sent(), expected);
}

TEST_F(ProgressTest, ServerProgressMapsOntoTheSegmentInFlight) {
  make();
  const std::int64_t request = start();
  controller->_publish_audio_file_progress(request, "transcribe", 0);
  struct Case {
    int completed, total, server;
    int stage, overall;
  };
  const Case cases[] = {{2, 4, 50, 62, 64}, {3, 4, 100, 99, 98}};
  for (const Case& c : cases) {
    clear_messages();
    clock.advance(1.0);
    controller->_set_request_segment_progress(request, c.completed, c.total);
    controller->on_whisper_inference_progress(c.server);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], std::make_tuple(std::string("transcribe"), c.stage, c.overall));
  }
  // Other modes and idle times are ignored.
  for (const QString mode : {"cloud_audio_file", "byok_audio_file", "live"}) {
    engine.mode = mode;
    controller->on_whisper_inference_progress(100);
  }
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ProgressTest, TimeLeftAppearsAfterPreparationAndThreeSeconds) {
  make();
  const std::int64_t request = start();
  controller->_publish_audio_file_progress(request, "prepare", 100);
  EXPECT_TRUE(messages_of("audio_file_progress")[0]["eta_seconds"].is_null());
  clock.advance(60);
  controller->_publish_audio_file_progress(request, "transcribe", 35);  // overall 40
  const Json last = messages_of("audio_file_progress").back();
  EXPECT_EQ(last["overall_progress"], 40);
  EXPECT_EQ(last["eta_seconds"], 90);
}

TEST_F(ProgressTest, JobThatLeftItsRunGetsNoMoreMessages) {
  make();
  const std::int64_t request = start();
  controller->_publish_audio_file_progress(request, "prepare", 0);
  repo->cancel(job_id);
  clear_messages();
  controller->_publish_audio_file_progress(request, "transcribe", 10);
  EXPECT_TRUE(messages().empty());
  // The state was forgotten: the next report is written (and refused) again.
  controller->_publish_audio_file_progress(request, "transcribe", 20);
  EXPECT_TRUE(messages().empty());
}

class ResultsTest : public ControllerTest {};

TEST_F(ResultsTest, ErrorMapGivesEveryPublicCode) {
  make();
  struct Case {
    std::function<std::exception_ptr()> make;
    QString stage, code, text;
  };
  const auto segment = [](bool timed_out, const char* code) {
    return [=] { return std::make_exception_ptr(_AudioFileSegmentTranscriptionError(timed_out, "detail", code)); };
  };
  const auto media = [](const char* message) {
    return [=] { return std::make_exception_ptr(AudioFileSupportError(message)); };
  };
  const auto plain = [](const char* message) {
    return [=] { return std::make_exception_ptr(Error("runtime", message)); };
  };
  const Case cases[] = {
      {[] { return std::make_exception_ptr(_AudioFileCheckpointError("disk")); }, "worker", "queue_storage",
       "T:generic_error"},
      {segment(false, " GPU_Out_Of_Memory "), "worker", "gpu_out_of_memory", "T:local_model_memory_insufficient"},
      {segment(false, "local_model_too_slow"), "worker", "local_model_too_slow", "T:local_model_too_slow"},
      {segment(true, "quota_exceeded"), "worker", "quota_exceeded", "T:audio_file_live_quota_exhausted_message"},
      {segment(false, "provider_busy"), "worker", "provider_busy", "T:cloud_provider_busy"},
      {segment(false, "openai_key_invalid"), "worker", "openai_key_invalid", "T:model_byok_key_invalid"},
      {segment(true, "local_transcription_timeout"), "worker", "transcription_timeout",
       "T:audio_file_transcription_timeout"},
      {segment(false, "local_transcription_failed"), "worker", "transcription_failed", "T:generic_error"},
      {segment(false, ""), "worker", "transcription_segment_failed", "T:generic_error"},
      {media("Unsupported media format."), "prepare", "unsupported_media", "T:generic_error"},
      {media("Audio file not found."), "prepare", "source_missing", "T:generic_error"},
      {media("The prepared audio file is unavailable."), "prepare", "source_missing", "T:generic_error"},
      {media("Media file has no audio track."), "prepare", "audio_track_missing", "T:generic_error"},
      {media("The prepared audio track is empty."), "prepare", "audio_track_missing", "T:generic_error"},
      {media("Media converter is missing. Install it."), "prepare", "media_converter_missing", "T:generic_error"},
      {media("Invalid media file."), "prepare", "invalid_media", "T:generic_error"},
      {media("No audio file selected."), "prepare", "media_prepare_failed", "T:generic_error"},
      {media("The prepared audio cannot be split within the cloud upload limit."), "prepare", "media_prepare_failed",
       "T:generic_error"},
      {plain("Local whisper server unavailable"), "worker", "transcription_engine_unavailable", "T:generic_error"},
      {plain("No transcription returned by Whisper."), "worker", "empty_transcription", "T:generic_error"},
      {plain("Invalid transcription returned by Whisper."), "worker", "transcription_interrupted", "T:generic_error"},
      {[] { return std::make_exception_ptr(WavEndOfFileError("wav_eof", "unexpected end of file")); }, "worker",
       "invalid_media", "T:generic_error"},
      {[] { return std::make_exception_ptr(WavEndOfFileError("wav_eof", "unexpected end of file")); }, "prepare",
       "invalid_media", "T:generic_error"},
      // Out of space: neither bad media nor a failed step to retry at once.
      {media("Media conversion failed: No space left on device."), "prepare", "disk_full", "T:audio_file_disk_full"},
      {[] {
         return std::make_exception_ptr(_AudioFileCheckpointError(
             "disk", std::make_exception_ptr(Error("atomic_write_failed", "write", Json{{"errno", ENOSPC}}))));
       },
       "worker", "disk_full", "T:audio_file_disk_full"},
  };
  for (const Case& c : cases) {
    const std::exception_ptr failure = c.make();
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      const auto [code, text] = controller->_public_audio_file_error(&e, c.stage);
      EXPECT_EQ(code, c.code) << e.what();
      EXPECT_EQ(text, c.text) << e.what();
    }
  }
}

TEST_F(ResultsTest, SegmentErrorKeepsATrimmedDetailAndALowerCaseCode) {
  const _AudioFileSegmentTranscriptionError e(true, "  read timed out \n", " Provider_Busy ");
  EXPECT_STREQ(e.what(), "read timed out");
  EXPECT_EQ(e.provider_code(), "provider_busy");
  EXPECT_TRUE(e.timed_out());
}

TEST_F(ResultsTest, SuccessPayloadShapes) {
  make();
  Json no_text{{"text", "  "},
               {"duration", 0},
               {"segments", Json::array({{{"text", "a"}, {"start", 0.0}, {"end", 12.5}},
                                         {{"text", "b"}, {"start", 12.5}, {"end", 30.0}}})}};
  Json payload = controller->_build_audio_file_success_payload(3, "/m/a.wav", std::nullopt, no_text);
  EXPECT_EQ(payload["ok"], false);
  EXPECT_EQ(payload["error_code"], "no_result");
  EXPECT_EQ(payload["error"], "T:no_result_message");
  EXPECT_EQ(payload["duration_seconds"], 30.0);
  EXPECT_EQ(payload["used_ffmpeg"], false);

  no_text["duration"] = "abc";
  no_text["partial_until_seconds"] = nullptr;
  payload = controller->_build_audio_file_success_payload(3, "/m/a.wav", std::nullopt, no_text);
  EXPECT_EQ(payload["duration_seconds"], 30.0);
  EXPECT_FALSE(payload.contains("partial_until_seconds"));

  const Json partial{{"text", "the start"},
                     {"partial_until_seconds", 240.0},
                     {"partial_error_code", "quota_exceeded"},
                     {"partial_error", "Quota used up"}};
  payload = controller->_build_audio_file_success_payload(3, "/m/a.wav", std::nullopt, partial);
  EXPECT_EQ(payload["ok"], true);
  EXPECT_EQ(payload["partial_until_seconds"], 240.0);
  EXPECT_EQ(payload["partial_error_code"], "quota_exceeded");
  EXPECT_EQ(payload["partial_error"], "Quota used up");

  // Empty text without segments is how the recognition server answers silence.
  payload = controller->_build_audio_file_success_payload(3, "/m/a.wav", std::nullopt, Json{{"text", ""}});
  EXPECT_EQ(payload["ok"], false);
  EXPECT_EQ(payload["error_code"], "no_result");
  EXPECT_THROW(controller->_build_audio_file_success_payload(3, "/m/a.wav", std::nullopt, Json{{"text", 5}}), Error);
}

TEST_F(ResultsTest, LocalEngineFailureOffersAChoiceAndPausesTheQueue) {
  make();
  const QString source = wav("a.wav");
  for (const bool remote : {true, false}) {
    engine.remote = remote;
    controller->_publish_audio_file_error(
        9, source,
        std::make_exception_ptr(_AudioFileSegmentTranscriptionError(true, "slow", "local_transcription_timeout")),
        "worker");
    const Json result = messages_of("audio_file_transcription").back();
    EXPECT_EQ(result["error_code"], "transcription_timeout");
    if (remote) {
      EXPECT_EQ(result["local_choice"], Json::object());
      EXPECT_FALSE(controller->local_choice_paused());
    } else {
      EXPECT_EQ(result["local_choice"]["code"], "local_transcription_timeout");
      EXPECT_EQ(result["local_choice"]["saved"], true);
      EXPECT_EQ(result["local_choice"]["action"], "file");
      EXPECT_TRUE(controller->local_choice_paused());
    }
  }
}

class HandOffTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    history = HistoryService::from_environment();
  }
  void TearDown() override {
    history->close();
    ControllerTest::TearDown();
  }
  AudioFileController& make_with_history() {
    AudioFileControllerDeps d = deps();
    d.history_service = history.get();
    d.history_operation_completed = [this](const Json&, std::exception_ptr) { ++history_done; };
    d.usage_saving_completed = [this](const Json&, std::exception_ptr) { ++usage_done; };
    return make(std::move(d));
  }
  Json staged(const QString& source) {
    Json payload{
        {"ok", true}, {"text", "hello"}, {"source_type", "file"}, {"file_path", source}, {"source_name", "a.wav"}};
    audio_file_support::PreparedAudio prepared;
    prepared.prepared_path = source;
    controller->_attach_history_audio(payload, prepared);
    return payload;
  }
  QString media_file(const Json& payload) {
    return history->media_store().resolve(QString::fromStdString(payload["_history_audio_filename"]));
  }
  std::unique_ptr<HistoryService> history;
  std::atomic<int> history_done{0}, usage_done{0};
};

TEST_F(HandOffTest, HistoryKeepsTheRecordingOnlyWhenAllowed) {
  make_with_history();
  const Json payload = staged(wav("a.wav"));
  ASSERT_TRUE(payload.contains("_history_audio_filename"));
  EXPECT_FALSE(staged(wav("empty.wav", 0.0)).contains("_history_audio_filename"));
  const QString huge = path("media/huge.wav");
  QFile file(huge);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_TRUE(file.resize(history_media::MAX_HISTORY_AUDIO_BYTES + 1));  // sparse
  file.close();
  EXPECT_FALSE(staged(huge).contains("_history_audio_filename"));

  settings.history_enabled = false;
  controller->record_history(payload);
  ASSERT_TRUE(testing::wait_until([&] { return usage_done == 1; }));
  EXPECT_FALSE(QFileInfo::exists(media_file(payload)));
  EXPECT_EQ(history_done, 0);

  settings.history_enabled = true;
  const Json kept = staged(wav("b.wav"));
  controller->record_history(kept);
  ASSERT_TRUE(testing::wait_until([&] { return history_done == 1 && usage_done == 2; }));
  EXPECT_EQ(history->count(), 1);
  EXPECT_TRUE(QFileInfo::exists(media_file(kept)));

  for (const Json& refused : {Json(nullptr), Json{{"ok", false}, {"text", "x"}}, Json{{"ok", true}, {"text", "  "}}})
    controller->record_history(refused);
  EXPECT_EQ(usage_done, 2);
}

TEST_F(HandOffTest, ResultOfACanceledJobIsDroppedWithItsRecording) {
  make_with_history();
  const QString id = queued_job(wav("a.wav"));
  const std::int64_t request = running_request(id);
  const Json payload = [&] {
    Json p = staged(wav("a.wav"));
    p["request_id"] = request;
    return p;
  }();
  repo->cancel(id);
  clear_messages();
  controller->_publish_audio_file_result(payload);
  EXPECT_EQ(kinds(), std::vector<QString>{"audio_file_jobs"});
  EXPECT_FALSE(QFileInfo::exists(media_file(payload)));
  EXPECT_EQ(status(id), "canceled");
}

TEST_F(HandOffTest, ResultIsSavedOnlyWhenTheJobTookIt) {
  make();
  const Json job = repo->create(Json{{"source_value", "/m/a.wav"}, {"source_name", "Meeting notes"}});
  const QString id = QString::fromStdString(job["id"]);
  const std::int64_t request = running_request(id);
  clear_messages();
  controller->_publish_audio_file_result(
      Json{{"ok", true}, {"text", "hi"}, {"request_id", request}, {"source_name", "a.wav"}});
  // The snapshot with the final status comes before the result.
  EXPECT_EQ(kinds(), (std::vector<QString>{"audio_file_jobs", "audio_file_transcription"}));
  const Json result = messages_of("audio_file_transcription")[0];
  EXPECT_EQ(result["result_saved"], true);
  EXPECT_EQ(result["source_name"], repo->get(id)["source_name"]);
  EXPECT_EQ(result["job_id"], id.toStdString());
  EXPECT_EQ(status(id), "completed");

  // A job that left its run another way does not take the result.
  const QString failed = queued_job("/m/b.wav");
  const std::int64_t second = running_request(failed);
  repo->fail(failed, "worker_failure");
  clear_messages();
  controller->_publish_audio_file_result(Json{{"ok", true}, {"text", "hi"}, {"request_id", second}});
  EXPECT_EQ(kinds(), std::vector<QString>{"audio_file_jobs"});
  EXPECT_EQ(status(failed), "failed");
}

TEST_F(HandOffTest, BalloonOnlyWhenTheWindowIsOutOfSight) {
  make();
  struct Case {
    bool window, visible, minimized, shown;
  };
  const Case cases[] = {
      {true, true, false, false}, {true, true, true, true}, {true, false, false, true}, {false, false, false, false}};
  const Json ok{{"ok", true}, {"text", "hello"}, {"source_name", ""}, {"file_path", "D:\\rec\\meeting.wav"}};
  for (const Case& c : cases) {
    tray->messages.clear();
    std::unique_ptr<testing::jobs::FakeWindow> keep = std::move(window);
    if (c.window) {
      window = std::make_unique<testing::jobs::FakeWindow>();
      window->visible = c.visible;
      window->minimized = c.minimized;
    }
    controller->notify_completion(ok);
    EXPECT_EQ(tray->messages.size(), c.shown ? 1u : 0u);
    if (!window) window = std::move(keep);
  }
  window->visible = false;
  tray->messages.clear();
  controller->notify_completion(ok);
  controller->notify_completion(Json{{"ok", true}, {"text", "x"}});
  controller->notify_completion(Json{{"ok", false}, {"text", "x"}});
  ASSERT_EQ(tray->messages.size(), 2u);
  EXPECT_EQ(tray->messages[0], std::make_tuple(QString("Ready: meeting.wav"), 8000, QString("audio_file")));
  EXPECT_EQ(std::get<0>(tray->messages[1]), "T:audio_file_tray_ready");
}

TEST_F(HandOffTest, OpeningTheAudioFilePage) {
  int forced = 0;
  std::vector<QString> shown;
  AudioFileControllerDeps d = deps();
  d.show_setup = [&](const QString& page) { shown.push_back(page); };
  d.force_window_foreground = [&] { ++forced; };
  make(std::move(d));
  controller->on_tray_message_action("  AUDIO_FILE ");
  controller->on_tray_message_action("history");
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(window->pages, std::vector<QString>{"audio_file"});
  EXPECT_TRUE(page.selected.empty());
  EXPECT_EQ(forced, 1);
  controller->show_audio_file_setup("job-7");
  EXPECT_EQ(page.selected, std::vector<QString>{"job-7"});
  updates.info = Json{{"is_mandatory", true}};
  controller->show_audio_file_setup("job-8");
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(window->pages.size(), 2u);
  EXPECT_EQ(page.selected.size(), 1u);
}

}  // namespace
}  // namespace pv
