#pragma once
// One launched recognition server child and what was learned about it: the
// launch time and model, and the start-up stage, failure, compute backend
// and progress read from its output. A server is "current" while the
// engine's server_process is this very object (identity, not pid).
#include <QString>
#include <QStringList>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace pv {

class ServerOutputLog;

// A progress line: percent, monotonic seconds and awake seconds (none when
// that clock could not be read) when it arrived.
struct ServerProgress {
  int percent = 0;
  double monotonic_seconds = 0.0;
  std::optional<double> awake_seconds;
};

class WhisperServerProcess {
 public:
  using LineHandler = std::function<void(WhisperServerProcess& process, const QString& line)>;

  // A record without a child: pid 0, never reports an exit.
  WhisperServerProcess() = default;
  WhisperServerProcess(const WhisperServerProcess&) = delete;
  WhisperServerProcess& operator=(const WhisperServerProcess&) = delete;
  // Detaches the output thread from this record: lines that arrive later
  // (from a child a job still holds) go nowhere.
  ~WhisperServerProcess();

  // Starts argv in working_directory with standard output and error merged
  // into one pipe; each line (UTF-8 with replacement, line ending dropped)
  // goes to on_line on the child's output thread, the last one also without
  // a line ending, and to log when there is one. Throws std::system_error
  // when the child cannot start.
  static std::shared_ptr<WhisperServerProcess> launch(const QStringList& argv, const QString& working_directory,
                                                      ChildProcess::Options options, LineHandler on_line,
                                                      std::shared_ptr<ServerOutputLog> log = nullptr);

  pid_t pid() const { return _child ? _child->pid() : 0; }
  std::shared_ptr<ChildProcess> child() const { return _child; }
  bool has_output_pipe() const { return static_cast<bool>(_child); }
  // Exit status once ended, none while running.
  std::optional<int> poll() const { return _child ? _child->poll() : std::nullopt; }
  void terminate() {
    if (_child) _child->terminate();
  }
  void kill() {
    if (_child) _child->kill();
  }
  // The exit status, or none when the wait ran out.
  std::optional<int> wait_for(double seconds) const { return _child ? _child->wait_for(seconds) : std::nullopt; }

  // Annotations; each read or write is one step under the record's lock.
  std::optional<double> started_at() const;
  void set_started_at(double monotonic_seconds);
  std::optional<QString> model_id() const;
  void set_model_id(const QString& id);
  std::optional<QString> startup_stage() const;
  // Stages only move forward: the output reader may pass on a line from
  // before the readiness probe saw the server listen.
  void set_startup_stage(const QString& stage);
  // It answered ready once: a silence after that is a server that stopped
  // answering, not one still loading its model.
  bool answered_ready() const { return _answered_ready.load(); }
  void set_answered_ready() { _answered_ready.store(true); }
  std::optional<QString> failure() const;
  void set_failure(const QString& failure);
  std::optional<QString> backend() const;
  void set_backend(const QString& backend);
  std::optional<int> gpu_device_index() const;
  void set_gpu_device_index(int index);
  std::optional<ServerProgress> progress() const;
  void set_progress(const ServerProgress& progress);
  // Forgets the progress seen so far (before each live request).
  void clear_progress();

 private:
  struct OutputState;

  mutable std::mutex _lock;  // guards the annotations below
  std::optional<double> _started_at;
  std::optional<QString> _model_id;
  std::optional<QString> _startup_stage;
  std::optional<QString> _failure;
  std::optional<QString> _backend;
  std::optional<int> _gpu_device_index;
  std::optional<ServerProgress> _progress;
  std::atomic<bool> _answered_ready{false};

  std::shared_ptr<OutputState> _output;
  std::shared_ptr<ChildProcess> _child;
};

}  // namespace pv
