#pragma once
// What Xlib does when the X server of a connection goes away: by default it
// ends the process with exit(1) from whichever thread noticed, while every
// other thread still runs.

namespace pv::x11_display_loss {

// From now on, a lost server leaves the connection display (an Xlib
// Display*) dead but the process running, so its owner can end cleanly;
// lost, when given, becomes true. The owner's thread only.
void keep_running(void* display, bool* lost = nullptr);

}  // namespace pv::x11_display_loss
