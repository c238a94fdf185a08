/*
 * Keeps one process-wide Wayland connection and a thread that sleeps on it, so that the
 * connection's end reaches a callback. watch() connects, opens a wake pipe and starts run(), which
 * blocks in poll() on the display and the pipe. stop() writes to the pipe, joins the thread and
 * then disconnects, so run() does not outlive the display it was given.
 */
#include "platform/wayland_display_loss.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace pv::wayland_display_loss {
namespace {

struct Watch {
  ~Watch() { stop(); }
  std::mutex lock;  // guards everything below
  std::thread thread;
  wl_display* display = nullptr;
  int wake[2] = {-1, -1};
};

Watch& watch_state() {
  static Watch instance;
  return instance;
}

// The connection asks for nothing, so the compositor sends nothing but an
// error: whatever it reads is the connection ending.
void run(wl_display* display, int wake_fd, Listener lost) {
  pthread_setname_np(pthread_self(), "PvWaylandWatch");
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at first: when stop() and a hang-up show in the same poll(), the
    // thread leaves without calling lost.
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLERR) || wl_display_dispatch(display) < 0) break;
  }
  // Runs on the watch thread, so lost must not call stop() or watch(): both would join the thread
  // they run on.
  if (lost) lost();
}

}  // namespace

bool watch(Listener lost) {
  stop();
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  Watch& w = watch_state();
  std::lock_guard guard(w.lock);
  if (::pipe2(w.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    w.wake[0] = w.wake[1] = -1;
    wl_display_disconnect(display);
    return false;
  }
  try {
    w.thread = std::thread(run, display, w.wake[0], lost);
  } catch (const std::system_error&) {
    for (int& fd : w.wake) {
      ::close(fd);
      fd = -1;
    }
    wl_display_disconnect(display);
    return false;
  }
  w.display = display;
  return true;
}

void stop() {
  Watch& w = watch_state();
  std::lock_guard guard(w.lock);
  if (w.wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(w.wake[1], &byte, 1);
  }
  if (w.thread.joinable()) w.thread.join();
  if (w.display) wl_display_disconnect(w.display);
  w.display = nullptr;
  for (int& fd : w.wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace pv::wayland_display_loss
