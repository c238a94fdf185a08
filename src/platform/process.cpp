#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pv {
namespace {

constexpr int POLL_MS = 50;

// Read by the forked child, which has its own copy of this flag.
std::atomic<bool> orphan_before_arming{false};
constexpr size_t CHUNK = 65536;

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// The platform layer sits below pv::Error: callers wrap this in their own.
[[noreturn]] void start_failed(const char* step, int err, const QString& program) {
  throw std::system_error(err, std::generic_category(),
                          std::string("cannot start ") + program.toStdString() + " (" + step + ")");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// argv as the null-terminated array exec wants, with the bytes it points to.
struct EncodedArgv {
  explicit EncodedArgv(const QStringList& argv) {
    storage.reserve(static_cast<size_t>(argv.size()));
    for (const QString& a : argv) {
      storage.push_back(QFile::encodeName(a));
      pointers.push_back(storage.back().data());
    }
    pointers.push_back(nullptr);
  }
  std::vector<QByteArray> storage;
  std::vector<char*> pointers;
};


// What the child needs between fork and exec, all prepared beforehand: the
// child may only make async-signal-safe calls.
struct SpawnRequest {
  int standard[3] = {-1, -1, -1};  // becomes 0, 1, 2
  QByteArray working_directory;    // empty: ours
  char** argv = nullptr;
  char** environment = nullptr;
  std::vector<QByteArray> candidates;  // paths to try, in order
};

// The paths exec tries for program: itself when it holds a slash, else each
// PATH entry joined with it (PATH unset: /bin:/usr/bin).
std::vector<QByteArray> executable_candidates(const QByteArray& program) {
  if (program.contains('/')) return {program};
  const char* path_value = std::getenv("PATH");
  const QByteArray path = path_value ? QByteArray(path_value) : QByteArray("/bin:/usr/bin");
  std::vector<QByteArray> out;
  for (const QByteArray& dir : path.split(':')) out.push_back((dir.isEmpty() ? QByteArray(".") : dir) + '/' + program);
  return out;
}

// Signals our program ignores or handles that a child starts with at their
// defaults.
constexpr int DEFAULT_SIGNALS[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

[[noreturn]] void child_fail(int report_fd, int err) {
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The child side of spawn_child. Dies with its parent: the parent-death
// signal is tied to the thread that forks, which is why that thread is the
// long-lived spawner below.
[[noreturn]] void exec_child(const SpawnRequest& request, pid_t parent, int report_fd) {
  if (orphan_before_arming.load(std::memory_order_relaxed)) {
    ::kill(parent, SIGKILL);
    while (::getppid() == parent) ::sched_yield();
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) child_fail(report_fd, errno);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool listed = std::find(std::begin(DEFAULT_SIGNALS), std::end(DEFAULT_SIGNALS), sig) !=
                        std::end(DEFAULT_SIGNALS);
    const bool handled = (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (listed || handled) ::sigaction(sig, &fallback, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(request.standard[target], target) < 0) child_fail(report_fd, errno);
  }
  // Nothing of ours beyond the three streams and the report pipe, which
  // closes itself at exec.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
  if (!request.working_directory.isEmpty() && ::chdir(request.working_directory.constData()) != 0)
    child_fail(report_fd, errno);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  int error = ENOENT;
  for (const QByteArray& candidate : request.candidates) {
    ::execve(candidate.constData(), request.argv, request.environment);
    // As execvp: a permission refusal is remembered, a missing entry skipped.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  child_fail(report_fd, error);
}

// Forks and execs; 0 with the child's pid, or the error number of the
// failed step (the failed child already reaped).
int spawn_child(SpawnRequest& request, pid_t& pid) {
  // The descriptors the child copies must not sit where its streams go.
  std::vector<int> raised;
  for (int& fd : request.standard) {
    if (fd >= 3) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      for (int r : raised) ::close(r);
      return errno;
    }
    for (int& same : request.standard)
      if (&same != &fd && same == fd) same = moved;
    fd = moved;
    raised.push_back(moved);
  }
  auto close_raised = [&] {
    for (int r : raised) ::close(r);
  };
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    close_raised();
    return err;
  }
  if (report[1] < 3) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(report[1]);
    report[1] = moved;
    if (moved < 0) {
      ::close(report[0]);
      close_raised();
      return err;
    }
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) exec_child(request, parent, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  close_raised();
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int child_error = 0;
  ssize_t got = -1;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) {
    pid = child;  // exec closed the pipe: the program runs
    return 0;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof child_error) && child_error != 0 ? child_error : ECHILD;
}

// Every child is forked here, on one thread that lives as long as the
// program: a child's parent-death signal fires when the thread that forked
// it ends, so a short-lived caller thread would take its children along.
// Its signals stay blocked, so no handler runs in a child before exec.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }
  // Runs task on the spawning thread and waits for it.
  void run(const std::function<void()>& task) {
    std::unique_lock guard(_lock);
    if (_stopping) throw std::system_error(ESHUTDOWN, std::generic_category(), "spawner stopped");
    const std::uint64_t ticket = ++_queued;
    _tasks.push_back(&task);
    _wake.notify_all();
    _done_cv.wait(guard, [&] { return _finished >= ticket; });
  }
  ~Spawner() {
    {
      std::lock_guard guard(_lock);
      _stopping = true;
      _wake.notify_all();
    }
    if (_thread.joinable()) _thread.join();
  }

 private:
  Spawner() {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    // The thread inherits the mask in force while it is created.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    _thread = std::thread([this] { loop(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  void loop() {
    ::pthread_setname_np(::pthread_self(), "pv-spawner");
    std::unique_lock guard(_lock);
    for (;;) {
      _wake.wait(guard, [&] { return _stopping || !_tasks.empty(); });
      if (_tasks.empty()) return;  // stopping with nothing left
      const std::function<void()>* task = _tasks.front();
      _tasks.pop_front();
      guard.unlock();
      (*task)();  // spawn_child reports failures as numbers, never throws
      guard.lock();
      ++_finished;
      _done_cv.notify_all();
    }
  }

  std::mutex _lock;  // the queue, the counters and _stopping
  std::condition_variable _wake;
  std::condition_variable _done_cv;
  std::deque<const std::function<void()>*> _tasks;
  std::uint64_t _queued = 0;
  std::uint64_t _finished = 0;
  bool _stopping = false;
  std::thread _thread;
};
}  // namespace

namespace {

// What a detached program is started with: its own session, standard
// streams on /dev/null, default signals, none of our descriptors.
class SessionSpawn {
 public:
  SessionSpawn(const QStringList& argv, const QString& working_directory, const QString& executable,
               int standard_input = -1)
      : program(executable.isEmpty() ? argv.front() : executable),
        _file(QFile::encodeName(program)),
        _has_path(program.contains('/')),
        _encoded(argv),
        _cwd(QFile::encodeName(working_directory)) {
    _null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (_null_fd < 0) start_failed("open /dev/null", errno, program);
    posix_spawn_file_actions_init(&_actions);
    for (int target : {0, 1, 2})
      posix_spawn_file_actions_adddup2(&_actions, target == 0 && standard_input >= 0 ? standard_input : _null_fd,
                                       target);
    posix_spawn_file_actions_addclosefrom_np(&_actions, 3);
    if (!_cwd.isEmpty()) posix_spawn_file_actions_addchdir_np(&_actions, _cwd.constData());
    posix_spawnattr_init(&_attr);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&_attr, &empty_mask);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&_attr, &defaults);
    posix_spawnattr_setflags(&_attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SessionSpawn() {
    posix_spawn_file_actions_destroy(&_actions);
    posix_spawnattr_destroy(&_attr);
    close_fd(_null_fd);
  }
  SessionSpawn(const SessionSpawn&) = delete;
  SessionSpawn& operator=(const SessionSpawn&) = delete;

  // posix_spawn(p)'s result; safe in a forked child.
  int spawn(pid_t* pid) {
    std::vector<char*>& args = _encoded.pointers;
    return _has_path ? ::posix_spawn(pid, _file.constData(), &_actions, &_attr, args.data(), environ)
                     : ::posix_spawnp(pid, _file.constData(), &_actions, &_attr, args.data(), environ);
  }
  void release_null_fd() { close_fd(_null_fd); }

  const QString program;

 private:
  QByteArray _file;
  bool _has_path;  // decided before the fork: the child only reads it
  EncodedArgv _encoded;
  QByteArray _cwd;
  int _null_fd = -1;
  posix_spawn_file_actions_t _actions;
  posix_spawnattr_t _attr;
};

}  // namespace

pid_t ChildProcess::start_detached(const QStringList& argv, const QString& working_directory, const QString& executable,
                                   int standard_input) {
  if (argv.isEmpty() || argv.front().isEmpty()) start_failed("empty command", EINVAL, QString());
  // Everything the intermediate child uses is prepared before the fork.
  SessionSpawn spawn(argv, working_directory, executable, standard_input);
  const QString& program = spawn.program;
  // The intermediate child reports the started program's id through this
  // pipe; the spawned program never sees it (closefrom above).
  int pid_pipe[2] = {-1, -1};
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) start_failed("pipe", errno, program);

  const pid_t middle = ::fork();
  if (middle == 0) {
    // The intermediate child only spawns and leaves; its exit status carries
    // the spawn's error number. The program it starts is then nobody's child
    // here and is reaped by the system.
    pid_t pid = -1;
    const int rc = spawn.spawn(&pid);
    if (rc == 0) {
      [[maybe_unused]] const ssize_t written = ::write(pid_pipe[1], &pid, sizeof pid);
    }
    ::_exit(rc == 0 ? 0 : (rc & 0xff ? rc & 0xff : EIO));
  }
  const int fork_error = errno;
  spawn.release_null_fd();
  ::close(pid_pipe[1]);
  if (middle < 0) {
    ::close(pid_pipe[0]);
    start_failed("fork", fork_error, program);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  ssize_t got = -1;
  do {
    got = ::read(pid_pipe[0], &started, sizeof started);
  } while (got < 0 && errno == EINTR);
  ::close(pid_pipe[0]);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  if (code != 0) start_failed("spawn", code, program);
  if (got != static_cast<ssize_t>(sizeof started)) start_failed("spawn", EIO, program);
  return started;
}

pid_t ChildProcess::start_session(const QStringList& argv) {
  if (argv.isEmpty() || argv.front().isEmpty()) start_failed("empty command", EINVAL, QString());
  // An ignored SIGCHLD, inherited from whoever started us, lets the kernel
  // reap the program before reap_session can read how it ended.
  struct sigaction child_signal {};
  if (::sigaction(SIGCHLD, nullptr, &child_signal) == 0 &&
      (child_signal.sa_handler == SIG_IGN || (child_signal.sa_flags & SA_NOCLDWAIT))) {
    struct sigaction kept = child_signal;
    kept.sa_flags &= ~SA_NOCLDWAIT;
    if (!(kept.sa_flags & SA_SIGINFO) && kept.sa_handler == SIG_IGN) kept.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &kept, nullptr);
  }
  SessionSpawn spawn(argv, {}, {});
  pid_t pid = -1;
  if (const int rc = spawn.spawn(&pid)) start_failed("spawn", rc, spawn.program);
  return pid;
}

std::optional<int> ChildProcess::reap_session(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return std::numeric_limits<int>::min();  // reaped elsewhere: ended, how is unknown
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

ChildProcess::~ChildProcess() {
  if (_pid > 0 && !poll()) stop(1.0);
  if (!poll() && _pid > 0) kill();
  close_stdin();
  if (_reader.joinable()) _reader.join();
}

void ChildProcess::start(const QStringList& argv, const Options& options) {
  if (_pid > 0) throw std::logic_error("ChildProcess::start called twice");
  if (argv.isEmpty() || argv.front().isEmpty()) start_failed("empty command", EINVAL, QString());
  _options = options;
  const QString program = argv.front();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pair[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &in_pair[0], &in_pair[1], &null_fd})
      close_fd(*fd);
  };
  if (null_fd < 0) start_failed("open /dev/null", errno, program);
  if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    cleanup();
    start_failed("pipe", err, program);
  }
  if (options.capture_stderr && !options.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    cleanup();
    start_failed("pipe", err, program);
  }
  // A socket rather than a pipe, so writes can refuse SIGPIPE per call.
  if (options.stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    const int err = errno;
    cleanup();
    start_failed("socketpair", err, program);
  }

  SpawnRequest request;
  request.standard[0] = options.stdin_pipe ? in_pair[1] : null_fd;
  request.standard[1] = options.capture_stdout ? out_pipe[1] : null_fd;
  request.standard[2] = options.merge_stderr     ? (options.capture_stdout ? out_pipe[1] : null_fd)
                        : options.capture_stderr ? err_pipe[1]
                                                 : null_fd;
  request.working_directory = QFile::encodeName(options.working_directory);
  EncodedArgv encoded(argv);
  request.argv = encoded.pointers.data();

  std::vector<QByteArray> env_storage;
  std::vector<char*> env_pointers;
  if (options.environment) {
    env_storage.reserve(static_cast<size_t>(options.environment->size()));
    for (const QString& entry : *options.environment) {
      env_storage.push_back(entry.toLocal8Bit());
      env_pointers.push_back(env_storage.back().data());
    }
    env_pointers.push_back(nullptr);
  }
  request.environment = options.environment ? env_pointers.data() : environ;
  // A bare name is looked up on our PATH, as posix_spawnp would.
  request.candidates = executable_candidates(encoded.storage.front());

  pid_t pid = -1;
  int rc = 0;
  try {
    Spawner::instance().run([&] { rc = spawn_child(request, pid); });
  } catch (const std::system_error& e) {
    rc = e.code().value();
  }
  if (rc != 0) {
    cleanup();
    start_failed("spawn", rc, program);
  }
  _pid = pid;
  // The child holds its own ends now.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pair[1]);
  close_fd(null_fd);
  _stdin_fd = in_pair[0];
  in_pair[0] = -1;
  const int out_fd = out_pipe[0];
  const int err_fd = err_pipe[0];
  _reader = std::thread([this, out_fd, err_fd] { reader_loop(out_fd, err_fd); });
}

void ChildProcess::reader_loop(int out_fd, int err_fd) {
  ::pthread_setname_np(::pthread_self(), "pv-child-io");
  int fds[2] = {out_fd, err_fd};
  char buffer[CHUNK];
  auto consume = [&](int index, bool drain) {
    for (;;) {
      const ssize_t n = ::read(fds[index], buffer, sizeof buffer);
      if (n > 0) {
        const QByteArray chunk(buffer, static_cast<qsizetype>(n));
        if (_options.keep_output) {
          std::lock_guard guard(_lock);
          (index == 0 ? _stdout : _stderr).append(chunk);
        }
        const auto& sink = index == 0 ? _options.on_stdout : _options.on_stderr;
        if (sink) sink(chunk);
        if (!drain) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_fd(fds[index]);  // end of file or a read error
      return;
    }
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2];
    nfds_t count = 0;
    int owner[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = pollfd{fds[i], POLLIN, 0};
      owner[count++] = i;
    }
    const int ready = ::poll(polls, count, POLL_MS);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k)
      if (polls[k].revents != 0) consume(owner[k], false);
    if (child_has_ended(_pid)) {
      // A grandchild may keep the pipes open: take what is there and stop.
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        consume(i, true);
        close_fd(fds[i]);
      }
    }
  }
  for (int& fd : fds) close_fd(fd);
  if (_options.on_output_closed) _options.on_output_closed();

  // Wait without reaping, so that the process group id stays ours until the
  // reap below, which happens under the lock that guards every signal.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  pid_t reaped = -1;
  std::lock_guard guard(_lock);
  do {
    reaped = ::waitpid(_pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  _exit_status = reaped == _pid ? exit_status_of(status) : -1;
  _ended.notify_all();
}

std::optional<int> ChildProcess::poll() const {
  std::lock_guard guard(_lock);
  return _exit_status;
}

std::optional<int> ChildProcess::wait_for(double seconds) const {
  if (_pid <= 0) return std::nullopt;
  std::unique_lock guard(_lock);
  if (seconds < 0) {
    _ended.wait(guard, [&] { return _exit_status.has_value(); });
    return _exit_status;
  }
  _ended.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return _exit_status.has_value(); });
  return _exit_status;
}

void ChildProcess::signal_group(int signal_number) {
  std::lock_guard guard(_lock);
  if (_pid <= 0 || _exit_status) return;
  ::killpg(_pid, signal_number);
}

void ChildProcess::terminate() {
  signal_group(SIGTERM);
  // A stopped group acts on the SIGTERM only once it runs again.
  signal_group(SIGCONT);
}
void ChildProcess::kill() { signal_group(SIGKILL); }

std::optional<int> ChildProcess::stop(double grace_seconds) {
  if (_pid <= 0) return std::nullopt;
  if (auto status = poll()) return status;
  terminate();
  if (auto status = wait_for(grace_seconds)) return status;
  kill();
  return wait_for(grace_seconds);
}

QByteArray ChildProcess::stdout_data() const {
  std::lock_guard guard(_lock);
  return _stdout;
}

QByteArray ChildProcess::stderr_data() const {
  std::lock_guard guard(_lock);
  return _stderr;
}

bool ChildProcess::write_stdin(const QByteArray& data) {
  std::lock_guard guard(_stdin_lock);
  if (_stdin_fd < 0) return false;
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::send(_stdin_fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

void ChildProcess::_orphan_children_before_arming_for_testing(bool on) { orphan_before_arming = on; }

void ChildProcess::close_stdin() {
  std::lock_guard guard(_stdin_lock);
  close_fd(_stdin_fd);
}

}  // namespace pv
