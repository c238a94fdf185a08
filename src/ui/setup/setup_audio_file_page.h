#pragma once
// The audio-file page of the setup window.
#include "core/common/json.h"
#include "core/jobs/audio_file_controller.h"

namespace pv {

class AudioFileJobsPanel;

class SetupAudioFilePage : public AudioFilePagePort {
 public:
  virtual void on_audio_file_jobs_changed(const Json& jobs) = 0;
  // Null while the page has no job list.
  virtual AudioFileJobsPanel* audio_file_jobs_panel() = 0;
};

}  // namespace pv
