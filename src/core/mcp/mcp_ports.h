#pragma once
// The application's own services seen through the MCP action interfaces;
// the application controller keeps one of each beside the service.
#include "core/mcp/mcp_actions.h"

namespace pv {

class AudioFileController;
class DictationInput;
class HistoryService;
class MeetingController;
class RecordingController;

class HistoryMcpPort : public McpHistory {
 public:
  explicit HistoryMcpPort(HistoryService& service) : _service(service) {}
  Json list(const QString& query) override;
  Json get(const QString& item_id) override;

 private:
  HistoryService& _service;
};

class MeetingsMcpPort : public McpMeetings {
 public:
  explicit MeetingsMcpPort(MeetingController& controller) : _controller(controller) {}
  Json list() override;
  Json get(const QString& meeting_id) override;

 private:
  MeetingController& _controller;
};

class AudioFilesMcpPort : public McpAudioFiles {
 public:
  explicit AudioFilesMcpPort(AudioFileController& controller) : _controller(controller) {}
  Json list_audio_file_jobs() override;
  bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) override;
  bool update_audio_file_job_options(const QString& job_id, const QString& export_format) override;
  bool launch_audio_file_job(const QString& job_id) override;
  Json select_audio_file_job_result(const QString& job_id) override;
  bool live_quota_is_exhausted() override;
  Json get_job(const QString& job_id) override;
  QString last_start_error_code() override;

 private:
  AudioFileController& _controller;
};

class RecordingMcpPort : public McpRecording {
 public:
  RecordingMcpPort(RecordingController& controller, DictationInput* hold = nullptr)
      : _controller(controller), _hold(hold) {}
  void toggle_recording() override;
  DictationInput::HoldChange hold(bool down) override;
  bool dictation_ending() const override;
  QString start_held_back_by() const override;
  QString shown_in_bubble() const override;
  QString start_refused_by() override;
  QString toggled_capture() const override;

 private:
  RecordingController& _controller;
  DictationInput* _hold;
};

}  // namespace pv
