#include "core/mcp/mcp_ports.h"

#include "core/recording/recording_ports.h"

#include "core/history/history_service.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/meeting/meeting_controller.h"
#include "core/meeting/meeting_store.h"
#include "core/recording/recording_controller.h"

namespace pv {

Json HistoryMcpPort::list(const QString& query) { return _service.list(query); }
Json HistoryMcpPort::get(const QString& item_id) { return _service.get(item_id); }

Json MeetingsMcpPort::list() { return _controller.list(); }
Json MeetingsMcpPort::get(const QString& meeting_id) { return _controller.store().get(meeting_id); }

Json AudioFilesMcpPort::list_audio_file_jobs() { return _controller.list_audio_file_jobs(); }
bool AudioFilesMcpPort::stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) {
  return _controller.stage_audio_file_jobs(file_paths, export_format);
}
bool AudioFilesMcpPort::update_audio_file_job_options(const QString& job_id, const QString& export_format) {
  return _controller.update_audio_file_job_options(job_id, export_format);
}
bool AudioFilesMcpPort::launch_audio_file_job(const QString& job_id) {
  return _controller.launch_audio_file_job(job_id);
}
QString AudioFilesMcpPort::last_start_error_code() { return _controller.last_start_error_code(); }
Json AudioFilesMcpPort::select_audio_file_job_result(const QString& job_id) {
  return _controller.select_audio_file_job_result(job_id);
}
bool AudioFilesMcpPort::live_quota_is_exhausted() { return _controller._live_quota_is_exhausted(); }
Json AudioFilesMcpPort::get_job(const QString& job_id) {
  AudioFileJobRepository* repository = _controller.job_repository();
  if (!repository) throw AudioFileJobNotFoundError("audio_file_job_not_found");
  return repository->get(job_id);
}

void RecordingMcpPort::toggle_recording() { _controller.toggle_recording(); }

QString RecordingMcpPort::start_held_back_by() const { return _controller.start_held_back_by(); }
QString RecordingMcpPort::shown_in_bubble() const { return _controller.shown_in_bubble(); }

QString RecordingMcpPort::start_refused_by() { return _controller.start_refused_by(); }

QString RecordingMcpPort::toggled_capture() const {
  return _controller.toggle_mode_active ? _controller.record_origin : QString();
}

DictationInput::HoldChange RecordingMcpPort::hold(bool down) {
  if (!_hold) return DictationInput::HoldChange::off;
  return down ? _hold->hold_pressed() : _hold->hold_released();
}

bool RecordingMcpPort::dictation_ending() const { return _controller.pending_capture_session_id() != 0; }

}  // namespace pv
