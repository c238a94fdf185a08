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

// ENVIRONMENT ("NAME=value" entries) for a child that computes on threads of
// its own (the recognition and language-model servers, built with GCC's
// OpenMP), with GOMP_SPINCOUNT=THREAD_WAIT_SPINS unless it names a wait
// policy or spin count itself: at each of the thousands of barriers of a
// request the threads spin that long, then sleep. Threads that spin until
// the work comes starve each other on a busy processor (seconds of work then
// take minutes); threads that sleep at once pay a wake-up at every barrier
// (about twice whisper.cpp's own time on a base-sized model).
inline constexpr int THREAD_WAIT_SPINS = 10000;
QStringList with_bounded_thread_waits(QStringList environment);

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
