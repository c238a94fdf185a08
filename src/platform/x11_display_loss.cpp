#include "platform/x11_display_loss.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <cstdio>

namespace pv::x11_display_loss {
namespace {

std::atomic<Listener> listener{nullptr};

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
}

}  // namespace pv::x11_display_loss
