/*
 * Ties a child's process group to an object's lifetime: creation checks that the child leads its
 * own group, and closing or destroying the job sends that group SIGKILL.
 */
#include "platform/process_job.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pv::process_job {

ChildProcess::Options hidden_subprocess_kwargs() { return ChildProcess::Options{}; }

KillOnCloseJob::KillOnCloseJob(std::shared_ptr<ChildProcess> child) : _child(std::move(child)) {
  // Copied, so pid() still answers after close() has dropped the child.
  _pid = _child ? _child->pid() : 0;
}

KillOnCloseJob::~KillOnCloseJob() { close(); }

void KillOnCloseJob::close() noexcept {
  if (!_child) return;
  _child->signal_group(SIGKILL);
  // A second close() stops at the null check above. If this was the last owner, ~ChildProcess runs
  // here and joins its reader thread, so the call can block.
  _child.reset();
}

std::unique_ptr<KillOnCloseJob> create_kill_on_close_job(std::shared_ptr<ChildProcess> process) {
  if (!process) return nullptr;
  const pid_t pid = process->pid();
  if (pid <= 0) throw std::system_error(ESRCH, std::generic_category(), "process_handle_unavailable");
  // The child was started as the leader of its own group.
  const pid_t group = ::getpgid(pid);
  if (group < 0) throw std::system_error(errno, std::generic_category(), "getpgid");
  // signal_group passes the pid to killpg as the group id: pid 500 in group 400 would leave group
  // 400 unsignalled.
  if (group != pid) throw std::system_error(EINVAL, std::generic_category(), "process is not a group leader");
  return std::make_unique<KillOnCloseJob>(std::move(process));
}

void close_job_handle(std::unique_ptr<KillOnCloseJob>& job) noexcept {
  if (!job) return;
  job->close();
  job.reset();
}

}  // namespace pv::process_job
