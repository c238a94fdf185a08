#include "platform/x11_display_loss.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <mutex>

namespace pv::x11_display_loss {
namespace {

// Process-wide: Xlib's own one exits by itself. Says so, and leaves the
// ending to each connection's exit handler (Xlib's exits, ours does not).
int say_lost(Display* display) {
  std::fprintf(stderr, "X connection to %s broken\n", display ? DisplayString(display) : "?");
  return 0;
}

}  // namespace

void keep_running(void* display, bool* lost) {
  if (!display) return;
  static std::once_flag installed;
  std::call_once(installed, [] { XSetIOErrorHandler(say_lost); });
  XSetIOErrorExitHandler(
      static_cast<Display*>(display),
      [](Display*, void* flag) {
        if (flag) *static_cast<bool*>(flag) = true;
      },
      lost);
}

}  // namespace pv::x11_display_loss
