/*
 * Gives the action tests an application whose services are plain data. FakeMcpApp owns the four
 * fake services and hands out pointers to them, or nullptr when the matching has_ flag is off.
 * Tests write the public fields to arrange state, run a request, then read the recorded calls or
 * the changed JSON records. Nothing is locked and no work advances by itself, so a test makes any
 * further change directly or through a callback.
 */
#pragma once
// An application controller for the MCP actions: in-memory history,
// meetings, audio-file jobs and a recording toggle, each replaceable by
// nullptr to stand for a missing service.
#include <QFileInfo>
#include <functional>
#include <vector>

#include "core/history/history_errors.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/mcp/mcp_actions.h"
#include "core/meeting/meeting_store.h"

namespace pv::testing {

// list() records the query but does not filter by it, and returns the items whole and in stored
// order, so any limit or trimming seen in a reply comes from the actions. When list_fails throws,
// the query is not recorded; get() is not affected by it.
class FakeHistory : public McpHistory {
 public:
  Json items = Json::array();  // full records, newest first
  std::vector<QString> queries;
  std::function<void()> list_fails;  // throws what a failing store would
  Json list(const QString& query) override {
    if (list_fails) list_fails();
    queries.push_back(query);
    return items;
  }
  Json get(const QString& item_id) override {
    for (const Json& item : items)
      if (item.value("id", "") == item_id.toStdString()) return item;
    throw HistoryLookupError("history_item_not_found");
  }
};

// Records are returned as the test wrote them. With duplicate ids, get() finds the first.
class FakeMeetings : public McpMeetings {
 public:
  Json records = Json::array();
  Json list() override { return records; }
  Json get(const QString& meeting_id) override {
    for (const Json& record : records)
      if (record.value("id", "") == meeting_id.toStdString()) return record;
    throw MeetingNotFoundError("meeting_not_found", "meeting not found");
  }
};

// A job goes from "ready" when staged to "queued" when launched and no further; a test that needs
// a later status edits the job itself.
class FakeAudioFiles : public McpAudioFiles {
 public:
  Json jobs = Json::array();
  std::map<std::string, Json> results;
  bool stage_accepts = true;
  QString start_error_code;
  bool launch_queues = true;
  bool quota_exhausted = false;
  std::vector<std::pair<QString, QString>> option_updates;
  std::vector<QString> launches;
  int next_id = 1;

  Json list_audio_file_jobs() override { return jobs; }
  QString last_start_error_code() override { return start_error_code; }
  // A refusal adds no job at all, and the error code stays whatever the test set. Ids continue
  // across calls: two paths give job-1 and job-2, and the next call starts at job-3.
  bool stage_audio_file_jobs(const QStringList& paths, const QString& format) override {
    if (!stage_accepts) return false;
    for (const QString& p : paths)
      jobs.push_back(Json{{"id", "job-" + std::to_string(next_id++)},
                          {"source_value", p},
                          {"source_name", QFileInfo(p).fileName()},
                          {"status", "ready"},
                          {"export_format", format}});
    return true;
  }
  // The call is recorded and reported as successful even when no job has this id.
  bool update_audio_file_job_options(const QString& job_id, const QString& format) override {
    option_updates.emplace_back(job_id, format);
    if (Json* job = find(job_id)) (*job)["export_format"] = format;
    return true;
  }
  bool launch_audio_file_job(const QString& job_id) override {
    // Recorded before the refusal check, so launches counts attempts, including refused ones. An
    // unknown id still returns true when launch_queues is set.
    launches.push_back(job_id);
    if (!launch_queues) return false;
    if (Json* job = find(job_id)) (*job)["status"] = "queued";
    return true;
  }
  Json select_audio_file_job_result(const QString& job_id) override {
    const auto found = results.find(job_id.toStdString());
    return found == results.end() ? Json::object() : found->second;
  }
  bool live_quota_is_exhausted() override { return quota_exhausted; }
  Json get_job(const QString& job_id) override {
    if (Json* job = find(job_id)) return *job;
    throw AudioFileJobNotFoundError("audio_file_job_not_found");
  }
  // The pointer leads into the jobs array, so it must not be kept across staging: adding a job can
  // move the elements.
  Json* find(const QString& job_id) {
    for (Json& job : jobs)
      if (job.value("id", "") == job_id.toStdString()) return &job;
    return nullptr;
  }
};

// Toggling does not change FakeMcpApp::recording; a test that needs the state to follow sets it in
// on_toggle.
class FakeRecording : public McpRecording {
 public:
  std::function<void()> on_toggle;
  std::function<void(bool)> on_hold;
  int toggles = 0;
  std::vector<bool> holds;
  DictationInput::HoldChange change = DictationInput::HoldChange::changed;
  bool ending = false;
  void toggle_recording() override {
    ++toggles;
    if (on_toggle) on_toggle();
  }
  // change is read after on_hold has run, so the callback can still decide what this call returns.
  DictationInput::HoldChange hold(bool down) override {
    holds.push_back(down);
    if (on_hold) on_hold(down);
    return change;
  }
  QString shown;
  QString start_held_back_by() const override { return shown; }
  QString refused;
  QString start_refused_by() override { return refused; }
  bool dictation_ending() const override { return ending; }
  QString toggled;
  QString toggled_capture() const override { return toggled; }
};

class FakeMcpApp : public McpApp {
 public:
  bool ready = true;
  bool recording = false;
  QString model_source = "local";
  FakeHistory history;
  FakeMeetings meetings;
  FakeAudioFiles audio_files;
  FakeRecording recorder;
  bool has_history = true;
  bool has_meetings = true;
  bool has_audio_files = true;
  bool has_recorder = true;

  bool startup_complete() const override { return ready; }
  McpHistory* history_service() override { return has_history ? &history : nullptr; }
  McpMeetings* meeting_controller() override { return has_meetings ? &meetings : nullptr; }
  McpAudioFiles* audio_file_controller() override { return has_audio_files ? &audio_files : nullptr; }
  McpRecording* recording_controller() override { return has_recorder ? &recorder : nullptr; }
  bool is_recording() const override { return recording; }
  QString selected_model_source() const override { return model_source; }
  QString bubble_question() const override { return question; }
  QString question;
};

}  // namespace pv::testing
