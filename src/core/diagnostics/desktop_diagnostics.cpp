// Recent diagnostics ring and thread stacks.
#include "core/diagnostics/desktop_diagnostics.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/common/cache_registry.h"
#include "core/diagnostics/desktop_diagnostics_internal.h"
#include "core/diagnostics/native_symbols.h"

namespace pv::desktop_diagnostics {
namespace {

constexpr std::size_t MODULE_NAME_LIMIT = 120;
constexpr int MAX_RAW_FRAMES = 64;
constexpr auto SAMPLE_WAIT = std::chrono::milliseconds(100);

// Null stands for the system clock; active_clock makes that choice on each call. The pointer is
// not owned, so a clock set here must outlive its use.
std::atomic<const Clock*> g_clock{nullptr};

// The ring and its start time, under the module's re-entrant lock.
struct Ring {
  std::recursive_mutex lock;
  double started_at = Clock::system().monotonic_seconds();
  std::deque<Json> entries;
};

Ring& ring() {
  // The ring is never deleted, so a diagnostic recorded while static objects are being destroyed
  // still finds it alive. The registered reset goes through set_clock, which also empties the
  // ring.
  static Ring* r = [] {
    auto* created = new Ring;
    cache_registry::register_reset([] { set_clock(nullptr); });
    return created;
  }();
  return *r;
}

// ---- stack sampling of other threads ----

// One sample at a time: 1 requested, 3 being written, 2 done, 0 idle.
struct SampleSlot {
  // Hands the slot between the asking thread and the signal handler: frames and count are the
  // handler's while this is 3 and the asker's once it is 2. An answered request runs 0, 1, 3, 2,
  // 0.
  std::atomic<int> state{0};
  void* frames[MAX_RAW_FRAMES];
  int count = 0;
};
SampleSlot g_slot;
std::mutex g_sample_lock;

// Runs on the sampled thread, wherever the signal stopped it. The exchange from 1 to 3 claims the
// request, so a signal that arrives after the asker gave up finds 0 and writes nothing.
void sample_handler(int, siginfo_t*, void*) {
  // The interrupted code may be about to read errno, so the handler must leave it unchanged.
  const int saved_errno = errno;
  int expected = 1;
  if (g_slot.state.compare_exchange_strong(expected, 3)) {
    g_slot.count = backtrace(g_slot.frames, MAX_RAW_FRAMES);
    g_slot.state.store(2);
  }
  errno = saved_errno;
}

int sample_signal() { return SIGRTMIN + 7; }

bool install_sample_handler() {
  // Installed once per process; a failure is remembered too and not tried again.
  static const bool installed = [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_sigaction = sample_handler;
    // SA_RESTART lets many interrupted system calls resume in the sampled thread instead of
    // failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(sample_signal(), &sa, nullptr) == 0;
  }();
  return installed;
}

// Asks the thread to record its own stack and looks for the answer every 200 microseconds. The
// result is empty when the signal cannot be sent or the wait runs out. There is one g_slot, so
// g_sample_lock lets one request through at a time.
std::vector<void*> sample_thread(std::int64_t tid) {
  std::lock_guard guard(g_sample_lock);
  g_slot.count = 0;
  g_slot.state.store(1);
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), sample_signal()) != 0) {
    g_slot.state.store(0);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + SAMPLE_WAIT;
  while (g_slot.state.load() != 2) {
    if (std::chrono::steady_clock::now() >= deadline) {
      int expected = 1;
      // If the exchange fails, the handler has already claimed the slot, and the loop goes on past
      // the deadline until the frames are complete. Leaving then would let the handler write into
      // a slot that the next request is using.
      if (g_slot.state.compare_exchange_strong(expected, 0)) return {};  // never answered
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Skip the handler and the signal trampoline.
  std::vector<void*> frames;
  for (int i = 2; i < g_slot.count; ++i) frames.push_back(g_slot.frames[i]);
  g_slot.state.store(0);
  return frames;
}

std::vector<std::int64_t> live_thread_ids() {
  std::vector<std::int64_t> ids;
  const QStringList entries = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries) {
    bool ok = false;
    const qint64 id = e.toLongLong(&ok);
    if (ok) ids.push_back(id);
  }
  // Sorted so that thread_stacks picks the lowest ids when there are more threads than its limit.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Lets enable_native_faults install the handler ahead of time, because sample_thread_in_fault
// sends the signal without installing anything itself.
bool prepare_stack_sampling() { return install_sample_handler(); }

int sample_thread_in_fault(std::int64_t tid, void** frames, int max_frames) {
  // Inside the fault handler: no blocking lock, no allocation, and a wait
  // measured with the raw monotonic clock.
  if (!g_sample_lock.try_lock()) return 0;
  int count = 0;
  g_slot.count = 0;
  g_slot.state.store(1);
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), sample_signal()) == 0) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (g_slot.state.load() == 2) {
        // Drops the same two leading frames as sample_thread: a count of 10 yields the 8 frames at
        // indexes 2 to 9, if max_frames allows.
        for (int i = 2; i < g_slot.count && count < max_frames; ++i) frames[count++] = g_slot.frames[i];
        break;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and still adds up: from 1.90 s to 2.05 s gives 1000 -
      // 850 = 150 ms.
      const long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited_ms >= SAMPLE_WAIT.count()) {
        int expected = 1;
        if (g_slot.state.compare_exchange_strong(expected, 0)) break;  // never answered
      }
      const timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
  }
  g_slot.state.store(0);
  g_sample_lock.unlock();
  return count;
}

const Clock& active_clock() {
  const Clock* c = g_clock.load();
  return c ? *c : Clock::system();
}

void set_clock(const Clock* clock) {
  g_clock.store(clock);
  auto& r = ring();
  std::lock_guard guard(r.lock);
  // Times from two clocks cannot be compared, so the start is read again from the new clock and
  // the old entries are dropped.
  r.started_at = active_clock().monotonic_seconds();
  r.entries.clear();
}

void record_diagnostic(std::string_view component, std::string_view event, const Json& data) {
  auto& r = ring();
  std::lock_guard guard(r.lock);
  const auto elapsed_ms = static_cast<std::int64_t>((active_clock().monotonic_seconds() - r.started_at) * 1000.0);
  r.entries.push_back(Json{{"elapsed_ms", elapsed_ms},
                           {"component", std::string(component)},
                           {"event", std::string(event)},
                           {"data", data}});
  while (r.entries.size() > RECENT_LIMIT) r.entries.pop_front();
}

Json recent_diagnostics() {
  auto& r = ring();
  std::lock_guard guard(r.lock);
  Json out = Json::array();
  for (const auto& e : r.entries) out.push_back(e);
  return out;
}

std::int64_t current_thread_id() { return static_cast<std::int64_t>(syscall(SYS_gettid)); }

// Names a frame in two passes. dladdr gives the module's file and an exported symbol;
// native_symbols, where it finds more, then replaces the function and the file name and adds the
// line. When both find nothing, the function is the bare address in hex and the file is "unknown".
Json symbolized_frame(void* address) {
  Dl_info info{};
  std::string function;
  std::string module;
  QString filename = QStringLiteral("unknown");
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  if (dladdr(address, &info) != 0) {
    if (info.dli_fname) filename = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
    if (info.dli_sname) {
      int status = 0;
      // __cxa_demangle allocates its result with malloc, hence free as the deleter. A plain C name
      // does not demangle and is used as it stands.
      std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                       std::free);
      std::string name = status == 0 && demangled ? demangled.get() : info.dli_sname;
      // The parameter list goes first, so that a "::" inside it is not taken for the scope:
      // "a::b::run(std::string)" becomes module "a::b" and function "run".
      if (const auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
      if (const auto scope = name.rfind("::"); scope != std::string::npos) {
        module = name.substr(0, scope);
        name = name.substr(scope + 2);
      }
      function = name;
    }
    // An offset from the module's load base stays the same wherever the module is loaded, unlike
    // the address.
    if (function.empty()) function = hex_offset(addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  }
  if (function.empty()) function = hex_offset(addr);
  if (module.size() > MODULE_NAME_LIMIT) module.resize(MODULE_NAME_LIMIT);
  int lineno = 0;
  // A return address: the call sits one byte before it.
  if (const auto symbol =
          native_symbols::symbolize_address(reinterpret_cast<const void*>(addr > 0 ? addr - 1 : addr))) {
    if (!symbol->function.empty()) function = symbol->function;
    if (!symbol->source.empty()) filename = QFileInfo(QString::fromStdString(symbol->source)).fileName();
    lineno = symbol->line;
  }
  return Json{{"filename", filename}, {"function", function}, {"lineno", lineno}, {"module", module}};
}

std::string hex_offset(std::uintptr_t value) {
  // Room for "0x", two digits per byte and the terminator: 19 characters for an 8-byte value.
  char buf[2 + 2 * sizeof(value) + 1];
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<std::size_t>(value));
  return buf;
}

Json thread_stacks(std::optional<std::int64_t> thread_id) {
  Json out = Json::array();
  const std::int64_t self = current_thread_id();
  std::vector<std::int64_t> chosen;
  const std::vector<std::int64_t> live = live_thread_ids();
  if (thread_id) {
    if (std::find(live.begin(), live.end(), *thread_id) != live.end()) chosen.push_back(*thread_id);
  } else {
    for (std::size_t i = 0; i < live.size() && i < STACK_THREAD_LIMIT; ++i) chosen.push_back(live[i]);
  }
  for (const std::int64_t tid : chosen) {
    std::vector<void*> frames;
    if (tid == self) {
      void* raw[MAX_RAW_FRAMES];
      const int n = backtrace(raw, MAX_RAW_FRAMES);
      for (int i = 1; i < n; ++i) frames.push_back(raw[i]);  // without this function
    } else if (install_sample_handler()) {
      frames = sample_thread(tid);
    }
    if (frames.empty()) continue;
    // backtrace lists the innermost call first, so a 50-frame stack loses its 10 outermost callers
    // here. The loop below then writes the records outermost first.
    if (frames.size() > STACK_FRAME_LIMIT) frames.resize(STACK_FRAME_LIMIT);  // the innermost ones
    Json records = Json::array();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) records.push_back(symbolized_frame(*it));
    out.push_back(Json{{"id", tid},
                       {"current", tid == self},
                       {"crashed", false},
                       {"stacktrace", Json{{"frames", std::move(records)}}}});
  }
  return out;
}

}  // namespace pv::desktop_diagnostics
