#pragma once
// Whether the Wayland compositor of the session is still there, for a
// program whose windows are on XWayland: the compositor going ends the
// session even while XWayland lingers for a moment, or hangs.

namespace pv::wayland_display_loss {

// Told once, on the watch's own thread, that the compositor went away.
using Listener = void (*)();

// Watches $WAYLAND_DISPLAY on a connection and a thread of its own from
// now on; false when no compositor answers (nothing is watched then).
bool watch(Listener lost);

// Ends and joins the watch; nothing is told after it returns.
void stop();

}  // namespace pv::wayland_display_loss
