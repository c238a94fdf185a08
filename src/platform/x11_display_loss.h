#pragma once
// What a lost X server does to an Xlib connection. Xlib's own handlers end
// the process with exit() from whichever thread noticed, while every other
// thread still runs; so do Qt's, which replace Xlib's for the whole process.
#include <atomic>

namespace pv::x11_display_loss {

// Told, on the thread that noticed, that an X server went away. may_return
// is false when the connection is not one of ours (Xlib exits the process
// as soon as the listener returns), so the listener must end the process
// itself then.
using Listener = void (*)(bool may_return);
void set_listener(Listener listener);

// From now on a lost server leaves display (an Xlib Display*) dead but the
// process running: every later call on it returns at once, lost (when
// given) turns true, and the listener hears of it. Also takes the
// process-wide handler back from whoever set it last (Qt's exits). On the
// connection's own thread, before it is used elsewhere.
void keep_running(void* display, std::atomic<bool>* lost = nullptr);

// Before a kept connection is closed: cut_all leaves it alone from then on.
void forget(void* display);

// Shuts the socket of every kept connection, so that a call waiting on a
// server that no longer answers (an XWayland held still after its
// compositor went) returns, and the loss is seen as above.
void cut_all();

}  // namespace pv::x11_display_loss
