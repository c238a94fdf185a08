/*
 * Adapts the audio-file controller to the command interface the page works with. Calls pass
 * straight through with their arguments and results unchanged, so refusals and exceptions reach
 * the page as the controller produces them. The adapter keeps no state beyond a reference to the
 * controller.
 */
#include "ui/audio_file/audio_file_job_commands.h"

#include "core/jobs/audio_file_controller.h"

namespace pv {
namespace {

class ControllerJobCommands : public AudioFileJobCommands {
 public:
  explicit ControllerJobCommands(AudioFileController& controller) : _controller(controller) {}
  Json list_audio_file_jobs() override { return _controller.list_audio_file_jobs(); }
  bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) override {
    return _controller.stage_audio_file_jobs(file_paths, export_format);
  }
  bool launch_audio_file_job(const QString& job_id) override { return _controller.launch_audio_file_job(job_id); }
  bool cancel_audio_file_transcription(const QString& job_id) override {
    return _controller.cancel_audio_file_transcription(job_id);
  }
  bool remove_audio_file_job(const QString& job_id) override { return _controller.remove_audio_file_job(job_id); }
  bool update_audio_file_job_options(const QString& job_id, const std::optional<QString>& export_format) override {
    return _controller.update_audio_file_job_options(job_id, export_format);
  }
  Json select_audio_file_job_result(const QString& job_id) override {
    return _controller.select_audio_file_job_result(job_id);
  }

 private:
  // Not owned: copies of the shared pointer keep this adapter alive, but not the controller behind
  // it.
  AudioFileController& _controller;
};

}  // namespace

// The concrete class stays private to this file; callers see the interface alone.
std::shared_ptr<AudioFileJobCommands> audio_file_job_commands(AudioFileController& controller) {
  return std::make_shared<ControllerJobCommands>(controller);
}

}  // namespace pv
