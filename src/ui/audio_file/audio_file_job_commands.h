#pragma once
// The audio-file controller as the audio-file page uses it: the job list
// and the commands on single jobs. Tests hand the page a double.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/common/json.h"

namespace pv {

class AudioFileController;

class AudioFileJobCommands {
 public:
  virtual ~AudioFileJobCommands() = default;
  virtual Json list_audio_file_jobs() = 0;
  // False when refused; the controller reports the reason to the page.
  virtual bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) = 0;
  virtual bool launch_audio_file_job(const QString& job_id) = 0;
  virtual bool cancel_audio_file_transcription(const QString& job_id) = 0;
  virtual bool remove_audio_file_job(const QString& job_id) = 0;
  virtual bool update_audio_file_job_options(const QString& job_id, const std::optional<QString>& export_format) = 0;
  // Throws the repository's not-found error for a job that is gone.
  virtual Json select_audio_file_job_result(const QString& job_id) = 0;
};

// The real controller behind that interface; it must outlive the result.
std::shared_ptr<AudioFileJobCommands> audio_file_job_commands(AudioFileController& controller);

}  // namespace pv
