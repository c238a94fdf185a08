#include "main/app_controller_mcp.h"

#include <optional>
#include <utility>

#include "core/input/input_manager.h"
#include "core/mcp/app_relay.h"
#include "core/mcp/mcp_ports.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"
#include "ui/overlay/overlay.h"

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
  QString bubble_question() const override { return _c.overlay ? _c.overlay->question_text() : QString(); }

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

DictateReplies::DictateReplies(AppController& controller) : _c(controller) {
  _bound.setSingleShot(true);
  QObject::connect(&_bound, &QTimer::timeout, this, [this] {
    if (_wait == Wait::Start) {
      _send_failed(_c._t(QStringLiteral("dictate_start_timeout")));
    } else {
      // Still transcribing: stopped, and nothing claimed either way.
      _send(_reply);
    }
  });
}

DictateReplies::~DictateReplies() {
  if (_answer) _answer(Json{{"ok", false}, {"quitting", true}, {"error", APP_QUIT_MESSAGE}});
}

bool DictateReplies::take(const Json& request, SingleInstanceBridge::Answer answer) {
  if (!request.is_object() || request.value("mcp", Json()) != "dictate") return false;
  // Anything else is the plain handler's to answer now.
  if (_c._quitting || !_c._startup_complete || !_c.recording_controller || !_c.services.handle_mcp_request || _answer)
    return false;
  const std::int64_t session_before = _c.recording_controller->current_session_id();
  Json reply = _c.services.handle_mcp_request(_c, request);
  // A capture that fails at once can end before the toggle is read back: the
  // start was made, and its failure is still on its way to this thread.
  if (reply.value("ok", Json(false)) != Json(true) &&
      _c.recording_controller->current_session_id() != session_before)
    reply = Json{{"ok", true}, {"data", {{"state", "listening"}}}};
  const Json& data = json::member(reply, "data");
  const std::int64_t session = _c.recording_controller->current_session_id();
  // Only a capture this request began has a start to wait for, and only a
  // stop that left a transcription pending has an outcome to come.
  const bool listening =
      data.is_object() && data.value("state", Json()) == "listening" && session != session_before;
  const bool stopped = data.is_object() && data.value("state", Json()) == "stopped" && session > 0 &&
                       _c.recording_controller->pending_session_id() == session;
  if (reply.value("ok", Json(false)) != Json(true) || !(listening || stopped)) {
    answer(reply);
    return true;
  }
  _wait = listening ? Wait::Start : Wait::Outcome;
  _session_id = session;
  _reply = reply;
  _start_why.clear();
  _answer = std::move(answer);
  const int outcome_wait =
      _c.services.dictate_outcome_wait_ms > 0 ? _c.services.dictate_outcome_wait_ms : DICTATE_OUTCOME_WAIT_MS;
  _bound.start(listening ? DICTATE_START_WAIT_MS : outcome_wait);
  return true;
}

void DictateReplies::capture_ready(std::int64_t session_id) {
  if (_wait == Wait::Start && session_id == _session_id) _send(_reply);
}

void DictateReplies::capture_failed(const QString& words) {
  if (_wait == Wait::Start) _send_failed(words);
}

void DictateReplies::capture_finished() {
  // The request's last signal: a start that never got ready failed.
  if (_wait == Wait::Start) _send_failed(_start_why);
}

void DictateReplies::dictation_finished(std::int64_t session_id, const DictationOutcome& outcome) {
  if (session_id != _session_id) return;
  if (_wait == Wait::Start) {
    _start_why = outcome.why;
  } else if (_wait == Wait::Outcome) {
    Json data = json::member(_reply, "data");
    data["delivery"] = Json{{"typed", outcome.typed}, {"why", outcome.why}};
    if (outcome.sent) {
      data["delivery"]["sent"] = true;
      data["delivery"]["window"] = outcome.window;
    }
    _send(data);
  }
}

void DictateReplies::_send_failed(const QString& words) { _send(Json{{"state", "failed"}, {"why", words}}); }

void DictateReplies::_send(const Json& data) {
  _bound.stop();
  _wait = Wait::None;
  _session_id = 0;
  auto answer = std::exchange(_answer, {});
  if (answer) answer(data.contains("ok") ? data : Json{{"ok", true}, {"data", data}});
}

}  // namespace pv::app_controller_mcp
