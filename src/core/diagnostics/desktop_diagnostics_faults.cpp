// Native fault capture (a signal handler writing the fault log) and the
// replay of logs that earlier runs left behind.
#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/common/atomic_file.h"
#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/desktop_diagnostics_internal.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_files.h"
#include "core/diagnostics/diag_trace.h"
#include "core/diagnostics/native_symbols.h"

namespace pv::desktop_diagnostics {
namespace {

constexpr std::array<int, 5> FAULT_SIGNALS = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Characters, counted from the last header, in which parse_fault_log looks for the kind words;
// text further on cannot choose the code.
constexpr std::size_t FAULT_CODE_WINDOW = 200;
constexpr std::size_t REPLAY_THREAD_LIMIT = 16;
constexpr std::size_t REPLAY_FRAME_LIMIT = 40;
constexpr std::size_t FUNCTION_NAME_LIMIT = 120;
constexpr std::size_t ALT_STACK_BYTES = 256 * 1024;
constexpr std::uintptr_t STACK_OVERFLOW_REACH = 64 * 1024;

// Links the words fault_kind writes to the code a replay reports. text must be lower case, because
// parse_fault_log lowers the log before searching, and the first entry found wins.
struct FaultKind {
  const char* text;
  std::uint32_t code;
};
constexpr std::array<FaultKind, 4> FAULT_KINDS = {{{"access violation", 0xC0000005u},
                                                   {"stack overflow", 0xC00000FDu},
                                                   {"illegal instruction", 0xC000001Du},
                                                   {"integer divide by zero", 0xC0000094u}}};

// ---- state read by the signal handler: plain data, set before arming ----

struct MappedModule {
  // The range includes start and excludes end. offset is where the mapping begins in its file,
  // which lets write_frame turn an address into a position in that file.
  std::uintptr_t start;
  std::uintptr_t end;
  std::uintptr_t offset;
  char path[240];
};
constexpr std::size_t MODULE_TABLE_SIZE = 512;
MappedModule g_modules[MODULE_TABLE_SIZE];
std::size_t g_module_count = 0;
// -1 means there is no open log, and the handler then writes nothing. enable_native_faults also
// reads it to see whether capture is already on.
std::atomic<int> g_fault_fd{-1};
// Set while a record is written, so that a different fault signal raised inside the handler skips
// the writing. Only the recovery path clears it; otherwise the process is ending.
volatile sig_atomic_t g_in_handler = 0;
// Set by run_with_fault_recovery on its thread: a fault there is logged and
// then returns to it instead of ending the process.
thread_local sigjmp_buf* t_recovery = nullptr;
// A thread that has used up its stack cannot run a handler on it, so the handler gets this
// separate area.
alignas(16) char g_alt_stack[ALT_STACK_BYTES];

// ---- state of the arming side (start-up and shutdown only) ----

std::mutex g_fault_lock;
QString g_fault_path;
// True once the handlers are in place, which tells stop_diagnostics that g_previous holds settings
// to put back.
bool g_fault_owned = false;
struct sigaction g_previous[FAULT_SIGNALS.size()];

// Async-signal-safe output helpers: fixed buffers and write(2) only.
void put(int fd, const char* text) {
  std::size_t len = 0;
  while (text[len]) ++len;
  while (len > 0) {
    // write may take only part of the text, so the pointer and length move on. An error other than
    // EINTR drops the rest.
    const ssize_t n = ::write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}
void put_hex(int fd, std::uintptr_t value) {
  // The digits are filled in backwards from the end: 0x1f stores f, then 1, then the prefix. The
  // loop body runs at least once, so zero comes out as "0x0".
  char buf[2 + 2 * sizeof(value) + 1];
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  do {
    *--p = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value);
  *--p = 'x';
  *--p = '0';
  put(fd, p);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

std::uintptr_t stack_pointer(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  // A result of 0 means the stack pointer is unknown; fault_kind then does not report a stack
  // overflow.
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  return 0;
#endif
}

// The kind words the replay maps to an exception code.
const char* fault_kind(int sig, const siginfo_t* info, void* context) {
  switch (sig) {
    case SIGSEGV: {
      const auto addr = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
      const std::uintptr_t sp = stack_pointer(context);
      // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap.
      // With sp 0x7ffd00010000 and a fault at 0x7ffd0000fff8 the distance is 8, a stack overflow;
      // a null pointer lies far outside the 64 KiB reach and is an access violation.
      const std::uintptr_t distance = addr > sp ? addr - sp : sp - addr;
      return sp != 0 && distance <= STACK_OVERFLOW_REACH ? "stack overflow" : "access violation";
    }
    case SIGBUS:
      return "access violation";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      // "floating point error", like "abort" below, has no entry in FAULT_KINDS, so a replay
      // reports it without a code.
      return info && info->si_code == FPE_INTDIV ? "integer divide by zero" : "floating point error";
    case SIGABRT:
      return "abort";
    default:
      return "fatal signal";
  }
}

// Writes one frame in the line shape that frame_pattern reads back, with a hex number where the
// function name belongs. parse_fault_log looks up the name later, outside the signal handler.
void write_frame(int fd, void* address) {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  const MappedModule* module = nullptr;
  for (std::size_t i = 0; i < g_module_count; ++i) {
    if (addr >= g_modules[i].start && addr < g_modules[i].end) {
      module = &g_modules[i];
      break;
    }
  }
  put(fd, "  File \"");
  put(fd, module ? module->path : "unknown");
  put(fd, "\", line 0, in ");
  // For a mapping that starts at 0x7f0000001000 with file offset 0x1000, the address
  // 0x7f0000001234 is written as 0x1234. Outside the known modules the address itself is written.
  put_hex(fd, module ? addr - module->start + module->offset : addr);
  put(fd, "\n");
}

// Linux's directory entry as getdents64 returns it.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The stacks of up to 15 other threads, each sampled where it stands.
void write_other_threads(int fd) {
  // opendir and readdir may allocate memory, which a signal handler must not do, so the directory
  // is read with plain system calls into a stack buffer.
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = syscall(SYS_gettid);
  alignas(8) char buffer[4096];
  int written = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long pos = 0; pos < n && written < static_cast<int>(STACK_THREAD_LIMIT) - 1;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + pos);
      // Entries vary in length with their names, so d_reclen gives the step to the next one. It is
      // added before the continue statements below, which would otherwise read the same entry for
      // ever.
      pos += entry->d_reclen;
      long tid = 0;
      bool numeric = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') numeric = false;
        tid = tid * 10 + (*c - '0');
      }
      // Passes over "." and "..", and over the calling thread, whose stack fault_handler has
      // already written.
      if (!numeric || tid == self) continue;
      void* frames[64];
      const int count = sample_thread_in_fault(tid, frames, 64);
      // A thread that gave no frames gets no heading and does not count towards the limit.
      if (count == 0) continue;
      put(fd, "Thread ");
      put_hex(fd, static_cast<std::uintptr_t>(tid));
      put(fd, " (most recent call first):\n");
      for (int i = 0; i < count; ++i) write_frame(fd, frames[i]);
      put(fd, "\n");
      ++written;
    }
  }
  ::close(dir);
}

// Writes the faulting thread's stack, then the other threads', and syncs the log before anything
// else can go wrong. It then either jumps back into run_with_fault_recovery or lets the same
// signal end the process. A fault without an open log skips the record but still takes one of
// these two ways out.
void fault_handler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int fd = g_fault_fd.load(std::memory_order_relaxed);
  if (!g_in_handler && fd >= 0) {
    g_in_handler = 1;
    put(fd, "Fatal signal: ");
    put(fd, signal_name(sig));
    put(fd, ", ");
    put(fd, fault_kind(sig, info, context));
    put(fd, "\n\nCurrent thread ");
    put_hex(fd, static_cast<std::uintptr_t>(syscall(SYS_gettid)));
    put(fd, " (most recent call first):\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    for (int i = 1; i < n; ++i) write_frame(fd, frames[i]);  // without this handler
    put(fd, "\n");
    write_other_threads(fd);
    ::fsync(fd);
  }
  // SIGABRT is not recovered from, so an abort ends the process even inside
  // run_with_fault_recovery.
  if (sigjmp_buf* recovery = t_recovery; recovery && sig != SIGABRT) {
    // Cleared before the jump, so that a later fault on this thread is not sent to a recovery
    // point already used.
    t_recovery = nullptr;
    g_in_handler = 0;
    // SA_RESETHAND put the default back on entry: arm this signal again.
    struct sigaction sa {};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    errno = saved_errno;
    // Also restores the signal mask saved by sigsetjmp. sig was blocked on entry to the handler
    // and would otherwise stay blocked on this thread.
    siglongjmp(*recovery, 1);
  }
  // sig is blocked while its handler runs, so the raise below takes effect once the handler
  // returns. This also ends the process for a signal sent with kill, where a return alone would
  // let the program carry on.
  errno = saved_errno;
  // The handler was reset to the default on entry: die of the same signal.
  raise(sig);
}

// Any setting but the default counts as a handler, an ignored signal included, and so does a
// failed query. In doubt, enable_native_faults thus leaves the signals alone.
bool handler_active() {
  for (int sig : FAULT_SIGNALS) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return true;
    const bool is_default = (current.sa_flags & SA_SIGINFO) ? false : current.sa_handler == SIG_DFL;
    if (!is_default) return true;
  }
  return false;
}

// The executable mappings of the process, for the handler's frame lines.
void snapshot_modules() {
  // The table is filled once, when capture is enabled. Code from a library loaded later is not in
  // it, and its frames are logged as "unknown".
  g_module_count = 0;
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return;
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> parts = line.simplified().split(' ');
    // The fields are address range, permissions, file offset, device, inode and path. A mapping
    // without a path has only five and is skipped, as is one that cannot be executed.
    if (parts.size() < 6 || !parts[1].contains('x') || g_module_count >= MODULE_TABLE_SIZE) continue;
    const QList<QByteArray> range = parts[0].split('-');
    if (range.size() != 2) continue;
    MappedModule& m = g_modules[g_module_count];
    m.start = range[0].toULongLong(nullptr, 16);
    m.end = range[1].toULongLong(nullptr, 16);
    m.offset = parts[2].toULongLong(nullptr, 16);
    // Cut from the raw line, because a path with spaces is spread over several parts.
    const QByteArray path = line.mid(line.indexOf(parts[5]));
    std::snprintf(m.path, sizeof m.path, "%s", path.constData());
    ++g_module_count;
  }
}

bool arm_handler() {
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  // An alternate stack belongs to a single thread, so this one serves the thread that calls
  // arm_handler.
  if (sigaltstack(&alt, nullptr) != 0) return false;
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not inside the handler
  for (std::size_t i = 0; i < FAULT_SIGNALS.size(); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    if (sigaction(FAULT_SIGNALS[i], &sa, &g_previous[i]) != 0) {
      // Capture covers all the signals or none: those already changed get their earlier settings
      // back.
      for (std::size_t j = 0; j < i; ++j) sigaction(FAULT_SIGNALS[j], &g_previous[j], nullptr);
      return false;
    }
  }
  return true;
}

void disarm_handler() {
  for (std::size_t i = 0; i < FAULT_SIGNALS.size(); ++i) sigaction(FAULT_SIGNALS[i], &g_previous[i], nullptr);
}

// Cuts the four characters of ".log", so the path must end that way: "native-fault-ab.log" gives
// "native-fault-ab.json".
QString sidecar_of(const QString& log) { return log.left(log.size() - 4) + QStringLiteral(".json"); }
// A sidecar holds a few ids and names; a log, the threads of one fault.
constexpr std::int64_t SIDECAR_MAX_BYTES = 64 * 1024;
constexpr std::int64_t FAULT_LOG_MAX_BYTES = 8 * 1024 * 1024;

void remove_if_present(const QString& path) {
  // A file that is already gone counts as removed.
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
    throw pv::Error("fault_log_delete_failed", "A fault log cannot be deleted.", Json{{"errno", errno}});
}

const QRegularExpression& fault_header_pattern() {
  // The multiline option lets ^ match at the start of every line, so parse_fault_log can find each
  // header in a log with several records.
  static const QRegularExpression re(QStringLiteral("^(?:Windows fatal exception:|Fatal signal:)"),
                                     QRegularExpression::MultilineOption);
  return re;
}
const QRegularExpression& frame_pattern() {
  // Captures the path, the line number and the function or offset, the three parts that
  // write_frame puts out.
  static const QRegularExpression re(QStringLiteral(R"re(\A\s*File "(.+)", line (\d+), in (.+)\z)re"));
  return re;
}
const QRegularExpression& function_pattern() {
  // Accepts plain identifiers and the hex offsets of write_frame. A frame whose name has other
  // characters, such as a space or a slash, is left out of the parsed record.
  static const QRegularExpression re(QStringLiteral(R"(\A[A-Za-z0-9_<>.]+\z)"));
  return re;
}

struct LogFile {
  QString path;
  QDateTime modified;
};

std::vector<LogFile> list_fault_logs(const QString& dir) {
  std::vector<LogFile> logs;
  const QFileInfoList entries =
      QDir(dir).entryInfoList({QStringLiteral("native-fault-*.log")}, QDir::Files | QDir::Hidden, QDir::Name);
  for (const QFileInfo& info : entries) logs.push_back({info.absoluteFilePath(), info.lastModified()});
  return logs;
}

}  // namespace

bool run_with_fault_recovery(void (*operation)()) {
  // sigsetjmp returns 0 when called and 1 when fault_handler jumps back, so after a fault this
  // function carries on from the if below. The jump runs no destructors: operation must not hold
  // locks or objects that need cleaning up.
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 1) != 0) {
    t_recovery = nullptr;
    return false;
  }
  t_recovery = &recovery;
  operation();
  t_recovery = nullptr;
  return true;
}

QString fault_log_path() {
  std::lock_guard guard(g_fault_lock);
  return g_fault_path;
}

void enable_native_faults(const std::string& release) {
  std::lock_guard guard(g_fault_lock);
  if (g_fault_fd.load() >= 0 || handler_active()) return;
  int fd = -1;
  try {
    const std::string event_id = desktop_incidents::new_identifier();
    g_fault_path = QDir(diag_trace::trace_dir()).filePath(QStringLiteral("native-fault-%1.log").arg(event_id.c_str()));
    const Json sidecar = {{"event_id", event_id},
                          {"pid", static_cast<std::int64_t>(::getpid())},
                          {"release", release},
                          {"timestamp", QDateTime::currentMSecsSinceEpoch() / 1000.0}};
    json_writer::Options format = json_writer::python_default();
    format.ensure_ascii = false;
    // The sidecar is stored before the log is created, because replay_native_faults passes over a
    // log whose sidecar it cannot read.
    atomic_file::write_atomic(sidecar_of(g_fault_path), json_writer::dump_bytes(sidecar, format), false,
                              diag_files::FILE_MODE);
    fd = diag_files::open_file(g_fault_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw pv::Error("fault_log_open_failed", "The fault log cannot be opened.");
    // The module table, the sampling handler and the descriptor are ready before arming, since a
    // fault can arrive as soon as the first handler is in place.
    snapshot_modules();
    prepare_stack_sampling();
    g_fault_fd.store(fd);
    if (!arm_handler()) throw pv::Error("fault_handler_failed", "The fault handler cannot be armed.");
    g_fault_owned = true;
  } catch (...) {
    // A failure here leaves the process running without capture. The descriptor is withdrawn
    // before it is closed, so the handler cannot pick up a closed number.
    g_fault_fd.store(-1);
    if (fd >= 0) ::close(fd);
  }
}

void stop_diagnostics() {
  // Called before g_fault_lock is taken, so the wait for the watchdog does not hold up a thread
  // that needs the lock.
  stop_ui_watchdog();
  std::lock_guard guard(g_fault_lock);
  if (g_fault_owned) {
    // The earlier handlers return before the log is closed, so a new fault does not write to a
    // descriptor number that has since been reused.
    disarm_handler();
    g_fault_owned = false;
  }
  const int fd = g_fault_fd.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  const QString log = g_fault_path;
  g_fault_path.clear();
  remove_if_present(log);
  remove_if_present(sidecar_of(log));
}

bool _process_running(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;  // kill(0) or kill(-1) would address a group
  // Signal 0 sends nothing and only tests the target. An error such as EPERM still means that the
  // process exists, so only ESRCH counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
  // A zombie has ended; it only waits for its parent.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.open(QIODevice::ReadOnly)) {
    const QByteArray text = stat.readAll();
    // The state letter follows the process name, which may itself contain parentheses. In "42 (a)
    // b) Z 1" only the last one ends the name, and the Z stands two characters after it.
    const qsizetype close_paren = text.lastIndexOf(')');
    if (close_paren >= 0 && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z') return false;
  }
  return true;
}

ParsedFault parse_fault_log(const QString& full_text) {
  ParsedFault result;
  QString text = full_text;
  qsizetype last_header = -1;
  auto headers = fault_header_pattern().globalMatch(text);
  while (headers.hasNext()) last_header = headers.next().capturedStart();
  // A log can hold several records, because run_with_fault_recovery lets the process go on after a
  // logged fault. Only the last is kept; without a header the whole text is parsed.
  if (last_header >= 0) text = text.mid(last_header);

  const QString window = text.left(FAULT_CODE_WINDOW).toLower();
  for (const auto& kind : FAULT_KINDS) {
    if (window.contains(QLatin1String(kind.text))) {
      result.code = kind.code;
      break;
    }
  }

  static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
  Json frames = Json::array();
  bool crashed = false;
  // Closes the thread collected so far; one without accepted frames leaves no record. The log has
  // the innermost call first, so the frames are reversed into the order that thread_stacks also
  // uses.
  auto flush_thread = [&] {
    if (frames.empty()) return;
    Json ordered = Json::array();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) ordered.push_back(*it);
    result.threads.push_back(Json{{"crashed", crashed}, {"stacktrace", Json{{"frames", std::move(ordered)}}}});
    frames = Json::array();
  };
  for (const QString& line : text.split(line_break)) {
    // A heading such as "Current thread 0x1a2b (most recent call first):" ends the previous thread
    // and decides crashed for the frames that follow.
    if (line.toLower().contains(QLatin1String("thread 0x"))) {
      flush_thread();
      QString lead = line;
      while (!lead.isEmpty() && lead.front().isSpace()) lead.remove(0, 1);
      crashed = lead.toLower().startsWith(QLatin1String("current thread"));
    }
    const auto m = frame_pattern().match(line);
    // Once 40 frames are held the rest are ignored, which keeps the innermost calls.
    if (!m.hasMatch() || frames.size() >= REPLAY_FRAME_LIMIT) continue;
    const QString function = m.captured(3);
    if (!function_pattern().match(function).hasMatch()) continue;
    QString path = m.captured(1);
    path.replace('\\', '/');
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and keeps the whole name.
    Json frame = {{"filename", path.mid(path.lastIndexOf('/') + 1)},
                  {"lineno", m.captured(2).toLongLong()},
                  {"function", function.left(FUNCTION_NAME_LIMIT)}};
    // Our own handler writes a module and an offset: name them from the
    // module's symbols (one byte back: frames are return addresses).
    bool is_offset = false;
    const qulonglong offset =
        function.startsWith(QLatin1String("0x")) ? function.mid(2).toULongLong(&is_offset, 16) : 0;
    // An "unknown" module fails the slash test, so its absolute address is not mistaken for a file
    // offset. The test for zero keeps offset - 1 from wrapping.
    if (is_offset && offset > 0 && path.startsWith('/')) {
      if (const auto symbol = native_symbols::symbolize_file_offset(path.toStdString(), offset - 1)) {
        if (!symbol->function.empty())
          frame["function"] = QString::fromStdString(symbol->function).left(FUNCTION_NAME_LIMIT);
        if (!symbol->source.empty()) {
          const QString source = QString::fromStdString(symbol->source);
          frame["filename"] = source.mid(source.lastIndexOf('/') + 1);
          frame["lineno"] = symbol->line;
        }
      }
    }
    frames.push_back(std::move(frame));
  }
  // No heading follows the last thread, so it is closed here.
  flush_thread();
  return result;
}

void replay_native_faults(const FaultReport& report) {
  const QString dir = diag_trace::trace_dir();
  std::vector<LogFile> logs = list_fault_logs(dir);
  std::vector<LogFile> by_age = logs;
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified < b.modified; });
  std::vector<QString> obsolete;
  // Marks all but the five newest: of 7 logs, indexes 0 and 1 are obsolete. Adding to i instead of
  // subtracting from the size avoids an unsigned wrap when there are fewer than five.
  for (std::size_t i = 0; i + FAULT_KEEP_LOGS < by_age.size(); ++i) obsolete.push_back(by_age[i].path);
  const QString own = fault_log_path();

  for (const LogFile& log : logs) {
    try {
      if (!own.isEmpty() && log.path == QFileInfo(own).absoluteFilePath()) continue;
      // Ours and small: never through a link nor waiting on a FIFO.
      const std::optional<QByteArray> stored =
          posix_file::read_own(sidecar_of(log.path), SIDECAR_MAX_BYTES, /*set_aside=*/true, /*through_own_link=*/false).data;
      if (!stored) continue;
      Json sidecar = json::parse(*stored);
      if (!sidecar.is_object() || !sidecar.contains("pid") || !sidecar["pid"].is_number()) continue;
      // Tested before the obsolete logs are removed, so a running process keeps its log however
      // old it is.
      if (_process_running(sidecar["pid"].get<std::int64_t>())) continue;
      if (std::find(obsolete.begin(), obsolete.end(), log.path) != obsolete.end()) {
        remove_if_present(log.path);
        remove_if_present(sidecar_of(log.path));
        continue;
      }
      const QFileInfo info(log.path);
      // Nothing was recorded in this log. It stays until newer logs make it obsolete.
      if (info.size() == 0) continue;
      // Replaces the time at which capture was enabled with the log's last write, which is when
      // the fault was recorded.
      sidecar["timestamp"] = info.lastModified().toMSecsSinceEpoch() / 1000.0;

      // Ours: never through a link, so no other file's words reach a report.
      const std::optional<QByteArray> whole =
          posix_file::read_own(log.path, FAULT_LOG_MAX_BYTES, /*set_aside=*/true, /*through_own_link=*/false).data;
      if (!whole) continue;
      // Records are appended, so the newest fault is at the end of the log.
      const QByteArray tail = whole->right(FAULT_READ_LIMIT);
      QStringDecoder decoder(QStringConverter::Utf8);
      const ParsedFault parsed = parse_fault_log(decoder(tail));

      Json threads = Json::array();
      for (std::size_t i = 0; i < parsed.threads.size() && i < REPLAY_THREAD_LIMIT; ++i)
        threads.push_back(parsed.threads[i]);
      // When report returns false or throws, both files stay and a later replay can try again.
      if (report(sidecar, parsed.code, threads)) {
        remove_if_present(log.path);
        remove_if_present(sidecar_of(log.path));
      }
    } catch (...) {
      // This log stays as it is; the next one is handled.
    }
  }
}

}  // namespace pv::desktop_diagnostics
