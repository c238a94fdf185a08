#include "platform/x11_display_loss.h"

#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <set>

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace pv::x11_display_loss {
namespace {

std::atomic<Listener> listener{nullptr};

struct Kept {
  std::mutex lock;  // guards displays
  std::set<Display*> displays;
};

// Never destroyed: connections are also closed by static destructors,
// which may run after this one's.
Kept& kept() {
  static Kept* instance = new Kept;
  return *instance;
}

void tell(bool may_return) {
  if (const Listener told = listener.load()) told(may_return);
}

// Runs after the handler below, for connections kept running only.
void connection_lost(Display* display, void* lost) {
  // Xlib takes the display's user lock for an exit that no longer comes:
  // another thread closing this connection would wait on it for ever.
  XUnlockDisplay(display);
  if (lost) static_cast<std::atomic<bool>*>(lost)->store(true);
  tell(true);
}

int say_lost(Display* display) {
  std::fprintf(stderr, "X connection to %s broken\n", display ? DisplayString(display) : "?");
  // Any other connection ends the process once this returns.
  if (!display || display->exit_handler != connection_lost) tell(false);
  return 0;
}

}  // namespace

void set_listener(Listener told) { listener.store(told); }

void keep_running(void* handle, std::atomic<bool>* lost) {
  auto* display = static_cast<Display*>(handle);
  if (!display) return;
  XSetIOErrorHandler(say_lost);
  XSetIOErrorExitHandler(display, connection_lost, lost);
  std::lock_guard guard(kept().lock);
  kept().displays.insert(display);
}

void forget(void* display) {
  std::lock_guard guard(kept().lock);
  kept().displays.erase(static_cast<Display*>(display));
}

void cut_all() {
  // Under the lock: a connection forgotten meanwhile keeps its socket, and
  // no closed one's number is shut for someone else.
  std::lock_guard guard(kept().lock);
  for (Display* display : kept().displays) ::shutdown(ConnectionNumber(display), SHUT_RDWR);
}

}  // namespace pv::x11_display_loss
