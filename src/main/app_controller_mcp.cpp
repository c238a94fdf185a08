#include "main/app_controller_mcp.h"

#include <optional>

#include "core/mcp/mcp_ports.h"
#include "core/input/input_manager.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"

namespace pv::app_controller_mcp {
namespace {

// The controller seen by the actions, for one request: a service the
// controller does not have is absent.
class ControllerView : public McpApp {
 public:
  explicit ControllerView(AppController& c) : _c(c) {
    if (c.history_service) _history.emplace(*c.history_service);
    if (c.meeting_controller) _meetings.emplace(*c.meeting_controller);
    if (c.audio_file_controller) _audio_files.emplace(*c.audio_file_controller);
    if (c.recording_controller) _recording.emplace(*c.recording_controller, c.input_manager.get());
  }

  bool startup_complete() const override { return _c._startup_complete; }
  McpHistory* history_service() override { return _history ? &*_history : nullptr; }
  McpMeetings* meeting_controller() override { return _meetings ? &*_meetings : nullptr; }
  McpAudioFiles* audio_file_controller() override { return _audio_files ? &*_audio_files : nullptr; }
  McpRecording* recording_controller() override { return _recording ? &*_recording : nullptr; }
  bool is_recording() const override { return _c.audio_engine && _c.audio_engine->recording_active(); }
  QString selected_model_source() const override {
    return _c.auth_manager ? _c.auth_manager->selected_model_source() : QStringLiteral("local");
  }

 private:
  AppController& _c;
  std::optional<HistoryMcpPort> _history;
  std::optional<MeetingsMcpPort> _meetings;
  std::optional<AudioFilesMcpPort> _audio_files;
  std::optional<RecordingMcpPort> _recording;
};

}  // namespace

Json handle_mcp_request(AppController& controller, const Json& request) {
  ControllerView view(controller);
  return mcp_actions::handle_mcp_request(view, request);
}

}  // namespace pv::app_controller_mcp
