#pragma once
// The controller's answer to request lines of the single-instance channel:
// the MCP actions over the controller's own services.
#include <QObject>
#include <QTimer>
#include <cstdint>

#include "core/common/json.h"
#include "core/recording/recording_ports.h"
#include "main/single_instance_bridge.h"

namespace pv {
class AppController;
}

namespace pv::app_controller_mcp {

// The reply object for one decoded request; UI thread; never throws.
Json handle_mcp_request(AppController& controller, const Json& request);

inline constexpr int DICTATE_START_WAIT_MS = 8000;
inline constexpr int DICTATE_OUTCOME_WAIT_MS = 120000;

// Holds the dictate request's reply until the program knows what happened:
// a start until the capture runs or failed, a stop until the dictation's
// outcome. Each wait has a bound; one reply waits at a time. UI thread.
class DictateReplies : public QObject {
 public:
  explicit DictateReplies(AppController& controller);
  ~DictateReplies() override;
  // The channel's later handler: true when it took the request.
  bool take(const Json& request, SingleInstanceBridge::Answer answer);
  void capture_ready(std::int64_t session_id);
  void capture_failed(const QString& words);
  void capture_finished();
  void dictation_finished(std::int64_t session_id, const DictationOutcome& outcome);

 private:
  void _send(const Json& data);
  void _send_failed(const QString& words);

  AppController& _c;
  enum class Wait { None, Start, Outcome } _wait = Wait::None;
  std::int64_t _session_id = 0;
  Json _reply;
  QString _start_why;  // the dictation's own words, kept until the capture's end
  SingleInstanceBridge::Answer _answer;
  QTimer _bound;
};

}  // namespace pv::app_controller_mcp
