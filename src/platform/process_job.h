#pragma once
// Containment for background children (recognition server, language-model
// server, media converter): the child runs in its own process group, and
// closing its job kills that group. No console windows exist here, so the
// hidden-start options are the plain options the caller fills in.
#include <QStringList>
#include <memory>

#include "platform/process.h"

namespace pv::process_job {

// Fresh start options for a windowless background child; each call returns
// a new record the caller may change.
ChildProcess::Options hidden_subprocess_kwargs();

class KillOnCloseJob {
 public:
  explicit KillOnCloseJob(std::shared_ptr<ChildProcess> child);
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  // Closing ends what still runs in the job.
  ~KillOnCloseJob();
  pid_t pid() const { return _pid; }
  // Kills the child's process group unless the child has already been
  // reaped (its group identifier may then belong to someone else). Safe to
  // call twice.
  void close() noexcept;

 private:
  std::shared_ptr<ChildProcess> _child;
  pid_t _pid = 0;
};

// A job for a started child; null for no child. Throws std::system_error
// "process_handle_unavailable" when the child has no process (never
// started), or the error of the group check; nothing stays open then.
std::unique_ptr<KillOnCloseJob> create_kill_on_close_job(std::shared_ptr<ChildProcess> process);

// Closes and drops the job; null is fine.
void close_job_handle(std::unique_ptr<KillOnCloseJob>& job) noexcept;

}  // namespace pv::process_job
