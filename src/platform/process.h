#pragma once
// A child program run without a shell, in its own process group, with its
// output pipes drained by a reader thread that this object owns. Stopping
// signals the whole group; the destructor stops what still runs and joins
// the reader before anything it touches goes away. The child is killed when
// this process dies, however it dies (a crash, SIGKILL): it is forked from
// one long-lived spawning thread with a parent-death signal.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace pv {

class ChildProcess {
 public:
  struct Options {
    QString working_directory;   // empty: the parent's
    bool capture_stdout = true;  // false: /dev/null
    bool capture_stderr = true;  // false: /dev/null
    bool stdin_pipe = false;     // false: /dev/null
    // Standard error goes into the standard output pipe (capture_stderr is
    // then ignored).
    bool merge_stderr = false;
    // false: output only reaches the sinks, for long-lived children whose
    // output would otherwise grow without bound.
    bool keep_output = true;
    // Optional chunk sinks, called on the reader thread as output arrives.
    // They must not throw.
    std::function<void(const QByteArray&)> on_stdout;
    std::function<void(const QByteArray&)> on_stderr;
    // Called once on the reader thread after the pipes are drained and closed,
    // before the exit status is published. Must not throw.
    std::function<void()> on_output_closed;
    // The child's whole environment as "NAME=value" entries; unset: the
    // parent's. A bare program name is still looked up on the parent's PATH.
    std::optional<QStringList> environment;
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // argv[0] is the program: a path, or a bare name looked up on PATH. Throws
  // std::system_error (with the errno) when it cannot start. One start per
  // object.
  void start(const QStringList& argv, const Options& options);
  void start(const QStringList& argv) { start(argv, Options{}); }

  // Starts argv detached and does not wait for it: its own session, standard
  // streams on /dev/null, no descriptor of ours inherited, and never a zombie
  // of this process (a short-lived intermediate child is reaped here). An
  // empty working_directory keeps ours. Returns the started program's process
  // id. Throws std::system_error (with the errno) when it cannot start.
  // A non-empty executable is the file run in place of argv[0], which the
  // program still receives as its name. A standard_input descriptor of ours
  // becomes its standard input in place of /dev/null.
  static pid_t start_detached(const QStringList& argv, const QString& working_directory = {},
                              const QString& executable = {}, int standard_input = -1);
  // Starts argv like start_detached, but it stays this process's child so
  // that its end can be seen with reap_session (an ignored SIGCHLD is set
  // back to its default for that). Throws std::system_error.
  static pid_t start_session(const QStringList& argv);
  // The exit status of a start_session program once it has ended (exit code,
  // or minus the signal; INT_MIN when it was reaped elsewhere), reaping it;
  // nullopt while it runs.
  static std::optional<int> reap_session(pid_t pid);

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

  // Exit status once the child has ended: its exit code, or minus the signal
  // that ended it. nullopt while it runs (or before start).
  std::optional<int> poll() const;
  // Waits up to seconds (< 0: without limit) for the end; nullopt on time-out.
  std::optional<int> wait_for(double seconds) const;

  // Signals the child's process group while the child is not yet reaped.
  void signal_group(int signal_number);
  void terminate();  // SIGTERM to the group
  void kill();       // SIGKILL to the group
  // Terminate, wait grace_seconds, kill, wait again. Returns the exit status,
  // or nullopt when the child outlived both waits. Nothing happens when it
  // has already ended or never started.
  std::optional<int> stop(double grace_seconds = 1.0);

  // Output collected so far; complete once poll() reports the end.
  QByteArray stdout_data() const;
  QByteArray stderr_data() const;

  // Writes all bytes to the child's standard input (stdin_pipe only); false
  // when the child closed its end or no pipe exists.
  bool write_stdin(const QByteArray& data);
  void close_stdin();

  // Test hook: each child started from now on kills this process and waits
  // until it is gone before arming its parent-death signal, as when the
  // parent dies in that gap.
  static void _orphan_children_before_arming_for_testing(bool on);

 private:
  void reader_loop(int out_fd, int err_fd);

  pid_t _pid = -1;
  int _stdin_fd = -1;
  std::mutex _stdin_lock;
  Options _options;

  // Guards the exit status, the reaped flag and the collected output.
  mutable std::mutex _lock;
  mutable std::condition_variable _ended;
  std::optional<int> _exit_status;
  QByteArray _stdout;
  QByteArray _stderr;
  std::thread _reader;
};

}  // namespace pv
