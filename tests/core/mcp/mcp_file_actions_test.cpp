// File transcription, result files next to the source, and the dictation
// toggle, over fake controllers in a temporary folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/mcp/fake_mcp_app.h"
#include "core/mcp/mcp_actions.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using mcp_actions::handle_mcp_request;

Json refusal(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

class McpFileActionsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    mcp_actions::_reset_exported_files();
    previous = QDir::currentPath();
    QDir().mkpath(path("work"));
    QDir::setCurrent(path("work"));
  }
  void TearDown() override {
    QDir::setCurrent(previous);
    TempEnvTest::TearDown();
  }

  Json transcribe(const Json& file, const Json& format = "txt") {
    return handle_mcp_request(
        app, Json{{"mcp", "transcribe_file"}, {"arguments", {{"path", file}, {"output_format", format}}}});
  }
  Json poll(const char* job_id) {
    return handle_mcp_request(app, Json{{"mcp", "get_transcription"}, {"arguments", {{"job_id", job_id}}}});
  }
  // A finished job of source with the given stored format.
  void completed(const char* id, const QString& source, const char* format, const Json& result) {
    app.audio_files.jobs.push_back(Json{{"id", id},
                                        {"source_value", source},
                                        {"source_name", QFileInfo(source).fileName()},
                                        {"status", "completed"},
                                        {"export_format", format},
                                        {"duration_seconds", 12.5}});
    app.audio_files.results[id] = result;
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  testing::FakeMcpApp app;
  QString previous;
};

TEST_F(McpFileActionsTest, FilesThatCannotBeTranscribedAreRefused) {
  write_file("work/notes.txt", "x");
  write_file("work/noext", "x");
  write_file("work/.mp3", "x");
  write_file("work/talk.mp3", "x");
  QDir().mkpath(path("work/folder.mp3"));
  const QString unsupported =
      "This file type is not supported. Use an audio or video file such as wav, mp3, m4a or mp4.";
  struct Case {
    Json file;
    Json format;
    QString error;
  };
  const Case cases[] = {
      {"", "txt", "File not found: " + path("work")},
      {"missing.wav", "txt", "File not found: " + path("work/missing.wav")},
      {"sub/../folder.mp3", "txt", "File not found: " + path("work/folder.mp3")},
      {"notes.txt", "txt", unsupported},
      {"noext", "txt", unsupported},
      {".mp3", "txt", unsupported},
      {"talk.mp3", "SRT", "The output format must be txt, srt or vtt."},
      {"talk.mp3", " srt", "The output format must be txt, srt or vtt."},
      {"talk.mp3", "pdf", "The output format must be txt, srt or vtt."},
  };
  for (const Case& c : cases) EXPECT_EQ(transcribe(c.file, c.format), refusal(c.error.toStdString())) << c.file;
  EXPECT_TRUE(app.audio_files.jobs.empty());
}

TEST_F(McpFileActionsTest, AFileIsStagedWithItsAbsolutePathAndQueued) {
  write_file("work/TALK.MP3", "x");
  EXPECT_EQ(transcribe("./TALK.MP3", "srt"),
            (Json{{"ok", true}, {"data", {{"job_id", "job-1"}, {"status", "queued"}}}}));
  ASSERT_EQ(app.audio_files.jobs.size(), 1u);
  EXPECT_EQ(app.audio_files.jobs[0]["source_value"], path("work/TALK.MP3").toStdString());
  EXPECT_EQ(app.audio_files.jobs[0]["export_format"], "srt");
  // A queued job is not reused: the next request stages another.
  EXPECT_EQ(transcribe(path("work/TALK.MP3").toStdString())["data"]["job_id"], "job-2");
  EXPECT_EQ(poll("job-2")["data"], (Json{{"job_id", "job-2"},
                                         {"status", "queued"},
                                         {"progress", nullptr},
                                         {"eta_seconds", nullptr},
                                         {"hint", "Call get_transcription again in about 15 seconds."}}));
}

TEST_F(McpFileActionsTest, AJobHeldBackWaitsForTheUserAndIsReused) {
  write_file("work/talk.wav", "x");
  app.audio_files.launch_queues = false;
  const Json waiting{{"job_id", "job-1"}, {"status", "waiting_for_user"}, {"hint", mcp_actions::WAITING_HINT}};
  EXPECT_EQ(transcribe("talk.wav")["data"], waiting);
  EXPECT_EQ(poll("job-1")["data"], waiting);
  EXPECT_EQ(transcribe("talk.wav", "vtt")["data"], waiting);
  EXPECT_EQ(app.audio_files.jobs.size(), 1u);
  ASSERT_EQ(app.audio_files.option_updates.size(), 1u);
  EXPECT_EQ(app.audio_files.option_updates[0], std::make_pair(QString("job-1"), QString("vtt")));
  // The question the bubble asks goes with the reply, so that the caller
  // can say it.
  app.question = "No transcription model is installed.\nInstall Base q8 (82 MB) now?";
  Json asked = waiting;
  asked["question"] = app.question;
  EXPECT_EQ(poll("job-1")["data"], asked);
  EXPECT_EQ(transcribe("talk.wav", "vtt")["data"], asked);
  app.question.clear();

  app.audio_files.quota_exhausted = true;
  EXPECT_EQ(transcribe("talk.wav"), refusal("Your Cloud credits for this month are used up. Switch to Local in "
                                            "Parlovance > Model, or wait for the monthly reset."));
  EXPECT_EQ(app.audio_files.jobs.size(), 1u);
  EXPECT_EQ(app.audio_files.jobs[0]["status"], "ready");

  app.audio_files.jobs.clear();
  app.audio_files.stage_accepts = false;
  // No cause given: nothing points at a window that may say nothing.
  EXPECT_EQ(transcribe("talk.wav"), refusal("Parlovance could not add this file."));
  // A full disk is said on the command line: the window may not be open.
  app.audio_files.start_error_code = "disk_full";
  EXPECT_EQ(transcribe("talk.wav"), refusal("The disk is full. Free some space first."));
  // So is every other cause the refusal names.
  const std::pair<const char*, const char*> causes[] = {
      {"queue_storage", "The job could not be saved."},
      {"recording_active", "A dictation is being recorded. Add the file once it has ended."},
      {"runtime_busy", "Parlovance is finishing a dictation or loading a model. Try again in a moment."},
      {"update_required", "Parlovance must be updated before it can transcribe files. Open Parlovance to update it."},
      {"empty_source", "No file was named."},
  };
  for (const auto& [code, words] : causes) {
    app.audio_files.start_error_code = code;
    EXPECT_EQ(transcribe("talk.wav"), refusal(std::string("Parlovance could not add this file. ") + words));
  }
}

// A launch held back without a question says its cause: nothing in a
// window would answer a wait for the user.
TEST_F(McpFileActionsTest, AJobHeldBackWithoutAQuestionIsRefusedWithItsCause) {
  write_file("work/talk.wav", "x");
  app.audio_files.launch_queues = false;
  const std::pair<const char*, const char*> causes[] = {
      {"transcription_engine_unavailable", "The recognition engine is not available."},
      {"local_transcription_model_missing", "The transcription model is missing."},
      {"runtime_busy", "Parlovance is finishing a dictation or loading a model. Try again in a moment."},
      {"quota_exceeded", "Your Cloud credits for this month are used up."},
  };
  for (const auto& [code, words] : causes) {
    app.audio_files.start_error_code = code;
    EXPECT_EQ(transcribe("talk.wav"), refusal(std::string("Parlovance could not start this transcription. ") + words));
  }
  // The job stays ready, and is the one a later request starts.
  ASSERT_EQ(app.audio_files.jobs.size(), 1u);
  EXPECT_EQ(app.audio_files.jobs[0]["status"], "ready");
  app.audio_files.launch_queues = true;
  app.audio_files.start_error_code.clear();
  EXPECT_EQ(transcribe("talk.wav")["data"], (Json{{"job_id", "job-1"}, {"status", "queued"}}));
}

TEST_F(McpFileActionsTest, StoppedOrUnknownJobsAreRefused) {
  app.audio_files.jobs = Json::array({
      Json{{"id", "f1"}, {"status", "failed"}, {"error_message", "Disk full"}, {"error_code", "disk"}},
      Json{{"id", "f2"}, {"status", "interrupted"}, {"error_message", ""}, {"error_code", "engine_lost"}},
      Json{{"id", "f3"}, {"status", "canceled"}},
      Json{{"id", "f4"}, {"status", "failed"}, {"error_message", ""}, {"error_code", "no_result"}},
  });
  // A code of our own is never shown: a message of the job's own is, else
  // the words of its status.
  EXPECT_EQ(poll("f1"), refusal("The transcription stopped: Disk full. It can be retried from Parlovance."));
  EXPECT_EQ(
      poll("f2"),
      refusal("The transcription stopped: The transcription was interrupted. It can be retried from Parlovance."));
  EXPECT_EQ(poll("f3"),
            refusal("The transcription stopped: The transcription was canceled. It can be retried from Parlovance."));
  // A file without speech is told as such, not as a stop to retry.
  EXPECT_EQ(poll("f4"), refusal("No speech was recognised in this file."));
  EXPECT_EQ(poll("nope"), refusal("No transcription has this id."));
  app.has_audio_files = false;
  EXPECT_EQ(poll("f1"), refusal("Parlovance could not complete this request: that part of Parlovance is not running."));
}

TEST_F(McpFileActionsTest, EveryStopCodeOfAFileJobIsToldInWords) {
  const char* codes[] = {"media_prepare_failed",
                         "invalid_media",
                         "audio_track_missing",
                         "unsupported_media",
                         "media_converter_missing",
                         "source_missing",
                         "disk_full",
                         "queue_storage",
                         "transcription_engine_unavailable",
                         "empty_transcription",
                         "transcription_interrupted",
                         "transcription_failed",
                         "transcription_segment_failed",
                         "transcription_timeout",
                         "quota_exceeded",
                         "provider_busy",
                         "local_model_too_slow",
                         "gpu_out_of_memory",
                         "out_of_memory",
                         "local_audio_processing_failed",
                         "local_audio_unreadable",
                         "local_transcription_model_missing",
                         "openai_key_invalid",
                         "openai_insufficient_credits"};
  QStringList told;
  for (const char* code : codes) {
    app.audio_files.jobs = Json::array({Json{{"id", "j"}, {"status", "failed"}, {"error_code", code}}});
    const std::string message = poll("j")["error"].get<std::string>();
    EXPECT_EQ(message.find(code), std::string::npos) << message;
    EXPECT_EQ(message.rfind("The transcription stopped: ", 0), 0u) << message;
    told << QString::fromStdString(message);
  }
  told.removeDuplicates();
  EXPECT_EQ(told.size(), static_cast<qsizetype>(std::size(codes))) << "each code has words of its own";
  app.audio_files.jobs = Json::array({Json{{"id", "j"}, {"status", "failed"}, {"error_code", "disk_full"}}});
  EXPECT_EQ(poll("j"), refusal("The transcription stopped: The disk is full. Free some space first. It can be "
                               "retried from Parlovance."));
}

TEST_F(McpFileActionsTest, TheResultFileIsWrittenOnceNextToTheSourceUnderAFreeName) {
  const QString source = write_file("media/talk.mp3", "x");
  write_file("media/talk.srt", "taken");
  const Json segments = Json::array({Json{{"start", 0.0}, {"end", 1.0}, {"text", "Hello"}}});
  completed("j1", source, "srt", {{"text", "Hello"}, {"language", "en"}, {"segments", segments}});
  completed("j2", source, "srt", {{"text", "Hello"}, {"segments", segments}});
  app.model_source = "cloud";

  const Json first = poll("j1")["data"];
  EXPECT_EQ(first.dump(), Json({{"job_id", "j1"},
                                {"status", "completed"},
                                {"language", "en"},
                                {"duration_seconds", 12.5},
                                {"engine", "cloud"},
                                {"exported_file", path("media/talk (2).srt")},
                                {"text", "Hello"},
                                {"truncated", false}})
                              .dump());
  EXPECT_TRUE(read(path("media/talk (2).srt")).contains("Hello"));
  EXPECT_EQ(poll("j2")["data"]["exported_file"], path("media/talk (3).srt").toStdString());

  // Later calls return the same file and leave it alone.
  write_file("media/talk (2).srt", "edited");
  EXPECT_EQ(poll("j1")["data"]["exported_file"], path("media/talk (2).srt").toStdString());
  EXPECT_EQ(read(path("media/talk (2).srt")), "edited");
  // Deleted: written again under the first free name.
  QFile::remove(path("media/talk (2).srt"));
  EXPECT_EQ(poll("j1")["data"]["exported_file"], path("media/talk (2).srt").toStdString());
  EXPECT_TRUE(read(path("media/talk (2).srt")).contains("Hello"));
  EXPECT_EQ(poll("j2")["data"]["language"], "");
}

TEST_F(McpFileActionsTest, OtherFormatsGetPlainTextAndLongTextsAreCut) {
  const QString source = write_file("media/interview.m4a", "x");
  completed("doc", source, "docx", {{"text", std::string(20001, 'w')}, {"language", "de"}});
  const Json data = poll("doc")["data"];
  EXPECT_EQ(data["exported_file"], path("media/interview.txt").toStdString());
  EXPECT_EQ(data["text"], std::string(20000, 'w'));
  EXPECT_EQ(data["truncated"], true);
  const QByteArray content = read(path("media/interview.txt"));
  EXPECT_TRUE(content.contains("interview.m4a")) << content.left(200).constData();
  EXPECT_TRUE(content.contains("DE")) << content.left(200).constData();
}

TEST_F(McpFileActionsTest, AFolderThatCannotTakeTheFileStillGivesTheText) {
  // A regular file where the folder should be fails for any user, root too.
  write_file("blocked", "not a folder");
  completed("j", path("blocked/talk.wav"), "vtt",
            {{"text", "Hi"}, {"segments", Json::array({Json{{"start", 0.0}, {"end", 1.0}, {"text", "Hi"}}})}});
  const Json data = poll("j")["data"];
  EXPECT_EQ(data["exported_file"], "");
  EXPECT_EQ(data["text"], "Hi");
  const QString error = QString::fromStdString(data["export_error"].get<std::string>());
  EXPECT_TRUE(error.startsWith("The vtt file could not be written next to the source (") && error.endsWith(").") &&
              !error.contains("()"))
      << error.toStdString();
  EXPECT_EQ(data.items().begin().key(), "job_id");
  EXPECT_EQ(std::prev(data.end()).key(), "export_error");

  // Nothing is remembered: the next call tries again.
  QFile::remove(path("blocked"));
  QDir().mkpath(path("blocked"));
  const Json again = poll("j")["data"];
  EXPECT_EQ(again["exported_file"], path("blocked/talk.vtt").toStdString());
  EXPECT_FALSE(again.contains("export_error"));
  EXPECT_TRUE(read(path("blocked/talk.vtt")).startsWith("WEBVTT"));
}

TEST_F(McpFileActionsTest, DictateTogglesAndReportsTheNewState) {
  app.recorder.on_toggle = [&] { app.recording = !app.recording; };
  const Json dictate{{"mcp", "dictate"}};
  EXPECT_EQ(handle_mcp_request(app, dictate), (Json{{"ok", true}, {"data", {{"state", "listening"}}}}));
  EXPECT_EQ(handle_mcp_request(app, dictate), (Json{{"ok", true}, {"data", {{"state", "stopped"}}}}));
  // A held dictation the toggle takes over goes on until the next toggle:
  // it listens, as the toggle asked.
  app.recording = true;
  app.recorder.on_toggle = [&] { app.recorder.toggled = "record"; };
  EXPECT_EQ(handle_mcp_request(app, dictate), (Json{{"ok", true}, {"data", {{"state", "listening"}}}}));
  app.recording = false;
  app.recorder.toggled.clear();
  // A refused toggle leaves the state. The words on the bubble that hold it
  // back are the reply's; nothing points at a window that says nothing.
  app.recorder.on_toggle = {};
  EXPECT_EQ(handle_mcp_request(app, dictate),
            refusal("Parlovance could not change the dictation. Try again in a moment."));
  // The start's own notice is its cause.
  app.recorder.on_toggle = [&] { app.recorder.shown = "The sound system is not responding."; };
  EXPECT_EQ(handle_mcp_request(app, dictate),
            refusal("Parlovance could not change the dictation: The sound system is not responding."));
  app.recorder.on_toggle = {};
  EXPECT_EQ(app.recorder.toggles, 5);
  app.has_recorder = false;
  EXPECT_EQ(handle_mcp_request(app, dictate),
            refusal("Parlovance could not complete this request: that part of Parlovance is not running."));
}

TEST_F(McpFileActionsTest, PressAndReleaseHoldOnlyWhenTheStateDiffers) {
  app.recorder.on_hold = [&](bool down) { app.recording = down; };
  auto hold = [&](const char* word) {
    return handle_mcp_request(app, Json{{"mcp", "dictate"}, {"arguments", {{"hold", word}}}});
  };
  const Json listening{{"ok", true}, {"data", {{"state", "listening"}}}};
  const Json stopped{{"ok", true}, {"data", {{"state", "stopped"}}}};
  // Key repeat sends the press again; a late release finds nothing held
  // and says so rather than claim a stop.
  EXPECT_EQ(hold("press"), listening);
  EXPECT_EQ(hold("press"), listening);
  EXPECT_EQ(hold("release"), stopped);
  EXPECT_EQ(hold("release"), refusal("No dictation was held, so there was nothing to stop."));
  // The release of a hold our own hotkey listener has just ended.
  app.recorder.change = DictationInput::HoldChange::ended_by_key;
  EXPECT_EQ(hold("release"), stopped);
  app.recorder.change = DictationInput::HoldChange::changed;
  EXPECT_EQ(app.recorder.holds, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(app.recorder.toggles, 0);
  // A hold the application refuses (push-to-talk off) is said so.
  app.recorder.on_hold = {};
  EXPECT_EQ(hold("press"), refusal("Parlovance could not change the dictation. Try again in a moment."));
  // Any other word toggles, as a bare dictate does.
  app.recorder.on_toggle = [&] { app.recording = !app.recording; };
  EXPECT_EQ(hold("sideways"), listening);
  EXPECT_EQ(app.recorder.toggles, 1);
}

// A toggle that starts or stops nothing says why, and never names a notice
// that was up before it as its cause.
TEST_F(McpFileActionsTest, AToggleThatChangesNothingSaysWhy) {
  struct Case {
    const char* name;
    bool recording;
    const char* shown_before;
    bool ending;
    const char* toggled;
    const char* told;
  };
  const Case cases[] = {
      {"a notice from the last dictation", false, "No speech was recognised.", false, "",
       "A new dictation cannot start while the bubble shows \u201cNo speech was recognised.\u201d Answer it there "
       "first, "
       "with one of its buttons."},
      // A question waits for its answer; a card of several lines is told by one.
      {"a question", false, "The model is not installed.\nInstall Base q8 (82 MB) now?\nYour recording was saved.",
       false, "",
       "A new dictation cannot start while the bubble asks \u201cInstall Base q8 (82 MB) now?\u201d Answer it "
       "there first."},
      {"a notice of two lines", false, "No speech was recognised.\nThe recording was saved.", false, "",
       "A new dictation cannot start while the bubble shows \u201cNo speech was recognised.\u201d Answer it there "
       "first, "
       "with one of its buttons."},
      {"a notice without a full stop", false, "Paused", false, "",
       "A new dictation cannot start while the bubble shows \u201cPaused\u201d. Answer it there first, with one of its "
       "buttons."},
      {"the last dictation still finishing", false, "", true, "",
       "The last dictation is still being finished. Try again once it is done."},
      {"a meeting recording", true, "", false, "meeting",
       "Parlovance is recording a meeting. Stop it in its window first."},
      {"a toggled dictation whose stop is held back", true, "", false, "record",
       "Parlovance could not change the dictation. Try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.recording = c.recording;
    app.recorder.shown = c.shown_before;
    app.recorder.ending = c.ending;
    app.recorder.toggled = c.toggled;
    EXPECT_EQ(handle_mcp_request(app, Json{{"mcp", "dictate"}}), refusal(c.told));
  }
}

// A dictation a toggle started is neither taken over nor ended by a hold:
// the press and the release say so, and how it ends.
TEST_F(McpFileActionsTest, AHoldDuringAToggledCaptureSaysHowItEnds) {
  using HoldChange = DictationInput::HoldChange;
  struct Case {
    const char* word;
    const char* toggled;
    HoldChange change;
    const char* told;
  };
  const char* dictation = "The running dictation was started without a held key: run parlovance dictate to stop it.";
  const Case cases[] = {
      {"press", "record", HoldChange::off, dictation},
      {"release", "record", HoldChange::not_held, dictation},
      {"press", "system_audio", HoldChange::off,
       "Parlovance is recording the computer's sound. Stop that recording first."},
      {"release", "meeting", HoldChange::not_held, "Parlovance is recording a meeting. Stop it in its window first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.toggled);
    app.recording = true;
    app.recorder.toggled = c.toggled;
    app.recorder.change = c.change;
    EXPECT_EQ(handle_mcp_request(app, Json{{"mcp", "dictate"}, {"arguments", {{"hold", c.word}}}}), refusal(c.told));
    EXPECT_TRUE(app.recording);
  }
  // A hold that a toggle took over is a toggled one too; a hold of its own
  // still ends with its release.
  app.recorder.toggled.clear();
  app.recorder.change = HoldChange::changed;
  app.recorder.on_hold = [&](bool down) { app.recording = down; };
  EXPECT_EQ(handle_mcp_request(app, Json{{"mcp", "dictate"}, {"arguments", {{"hold", "release"}}}}),
            (Json{{"ok", true}, {"data", {{"state", "stopped"}}}}));
}

// A press that starts nothing names its cause: the window shows none of these.
TEST_F(McpFileActionsTest, APressThatStartsNothingSaysWhy) {
  using HoldChange = DictationInput::HoldChange;
  struct Case {
    HoldChange change;
    bool ending;
    const char* shown_before;
    const char* shown_by_press;
    const char* told;
    const char* start_refused = "";  // what would refuse any start
  };
  const Case cases[] = {
      {HoldChange::tap_over, false, "", "", "The key was released before the dictation could start."},
      // A release just before (a command's, not the key's) hides no cause that holds for any start.
      {HoldChange::tap_over, false, "", "",
       "Parlovance could not change the dictation: The local transcription model is not installed.",
       "The local transcription model is not installed."},
      {HoldChange::off, false, "", "", "Parlovance is not taking its dictation key right now."},
      {HoldChange::changed, true, "", "", "The last dictation is still being finished. Press again once it is done."},
      // The controller refused with a notice of its own: its words, else none to point at.
      {HoldChange::changed, false, "", "The microphone is not available.",
       "Parlovance could not change the dictation: The microphone is not available."},
      {HoldChange::changed, false, "", "", "Parlovance could not change the dictation. Try again in a moment."},
      // A notice up before the press held it back.
      {HoldChange::changed, false, "No speech was recognised.", "",
       "A new dictation cannot start while the bubble shows \u201cNo speech was recognised.\u201d Answer it there "
       "first, "
       "with one of its buttons."},
      // The state's own reason comes before the key's: the toggle's words.
      {HoldChange::off, false, "The local transcription model is not installed.", "",
       "A new dictation cannot start while the bubble shows \u201cThe local transcription model is not "
       "installed.\u201d "
       "Answer it there first, with one of its buttons."},
      {HoldChange::tap_over, false, "The local transcription model is not installed.", "",
       "A new dictation cannot start while the bubble shows \u201cThe local transcription model is not "
       "installed.\u201d "
       "Answer it there first, with one of its buttons."},
      {HoldChange::off, false, "", "The local transcription model is not installed.",
       "Parlovance could not change the dictation: The local transcription model is not installed."},
  };
  for (const Case& c : cases) {
    app.recorder.change = c.change;
    app.recorder.ending = c.ending;
    app.recorder.shown = c.shown_before;
    app.recorder.refused = c.start_refused;
    const QString by_press = c.shown_by_press;
    app.recorder.on_hold = [&, by_press](bool) {
      if (!by_press.isEmpty()) app.recorder.shown = by_press;
    };
    EXPECT_EQ(handle_mcp_request(app, Json{{"mcp", "dictate"}, {"arguments", {{"hold", "press"}}}}), refusal(c.told));
  }
}

TEST_F(McpFileActionsTest, FreePathsSkipAnythingThatExists) {
  const QString base = path("out/talk");
  EXPECT_EQ(mcp_actions::_free_path(base, "txt"), base + ".txt");
  write_file("out/talk.txt", "x");
  QDir().mkpath(path("out/talk (2).txt"));
  EXPECT_EQ(mcp_actions::_free_path(base, "txt"), base + " (3).txt");
}

}  // namespace
}  // namespace pv
