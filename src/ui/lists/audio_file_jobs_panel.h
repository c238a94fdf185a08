#pragma once
// The audio-file job list of the audio-file page.
#include <QString>
#include <optional>

namespace pv {

class AudioFileJobsPanel {
 public:
  virtual ~AudioFileJobsPanel() = default;
  // Moves one job's row between snapshots; true when a row was updated.
  virtual bool update_job_progress(const QString& job_id, const QString& stage, int progress,
                                   std::optional<double> eta_seconds) = 0;
};

}  // namespace pv
