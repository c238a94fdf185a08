// Preloaded into the real program by app_start_bench (LD_PRELOAD, with
// PV_BENCH_UI_HOLDS naming a file): appends each stretch in which the UI
// thread held on to its work, "start end" in CLOCK_MONOTONIC nanoseconds,
// one a line. It watches the one place every wait of the program's event
// loop passes, the poll of the main GLib context that Qt's event dispatcher
// iterates on that thread, and changes nothing of the program: a stretch
// ends when the loop next offers to wait (a poll that may block); a poll
// that only looks (timeout 0) is part of the work around it.
#include <fcntl.h>
#include <glib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Shorter stretches are the loop's own bookkeeping.
constexpr long long SHORTEST_NS = 200'000;

int output = -1;
pid_t ui_thread = 0;
long long busy_since = 0;

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

gint timed_poll(GPollFD* fds, guint count, gint timeout) {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != ui_thread) return g_poll(fds, count, timeout);
  if (timeout != 0 && busy_since != 0) {
    const long long end = now_ns();
    if (end - busy_since >= SHORTEST_NS) {
      char line[64];
      const int length = std::snprintf(line, sizeof line, "%lld %lld\n", busy_since, end);
      const ssize_t written = ::write(output, line, static_cast<size_t>(length));
      (void)written;  // a lost line is a lost figure, nothing more
    }
    busy_since = 0;
  }
  const gint ready = g_poll(fds, count, timeout);
  if (timeout != 0) busy_since = now_ns();
  return ready;
}

__attribute__((constructor)) void install() {
  const char* path = std::getenv("PV_BENCH_UI_HOLDS");
  if (path == nullptr) return;
  output = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The program's children are not watched.
  ::unsetenv("PV_BENCH_UI_HOLDS");
  ::unsetenv("LD_PRELOAD");
  if (output < 0) return;
  ui_thread = ::getpid();
  g_main_context_set_poll_func(g_main_context_default(), timed_poll);
}

}  // namespace
