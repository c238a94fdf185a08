#pragma once
// The controller's adapters from its services to the small interfaces the
// audio-file and recording controllers take. Each reads the controller's
// member at every call, so a collaborator made later is found once it
// exists.
#include "core/jobs/audio_file_controller.h"
#include "core/recording/recording_controller.h"
#include "core/updates/update_controller.h"
#include "main/app_controller.h"

namespace pv {

class AppController::Ports {
 public:
  explicit Ports(AppController& owner) : update(owner), recording(owner) {}

  class Update : public UpdateControllerPort, public UpdateLock {
   public:
    explicit Update(AppController& owner) : _o(owner) {}
    bool is_locked(bool notify) override { return _o.update_controller && _o.update_controller->is_locked(notify); }
    bool required() const override { return _o.update_controller && _o.update_controller->required; }
    Json current_info() const override {
      return _o.update_controller ? _o.update_controller->current_info : Json::object();
    }

   private:
    AppController& _o;
  };

  class Recording : public RecordingControllerPort {
   public:
    explicit Recording(AppController& owner) : _o(owner) {}
    std::int64_t pending_session_id() const override {
      return _o.recording_controller ? _o.recording_controller->pending_session_id() : 0;
    }
    bool is_live_capture_cancelled(std::int64_t session_id) override {
      return _o.recording_controller && _o.recording_controller->is_live_capture_cancelled(session_id);
    }

   private:
    AppController& _o;
  };

  Update update;
  Recording recording;
};

}  // namespace pv
