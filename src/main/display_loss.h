#pragma once
// The end of a run whose display went away under it: the X server or the
// Wayland compositor gone. Qt's platforms end the process themselves then
// (exit(1) on X11, which runs the static destructors under live threads;
// _exit(1) on Wayland, which leaves History without its clean-close mark),
// and so does Xlib for our own connections. Here the first sign on any
// thread ends the run once, on the main thread, as a quit does, and then
// the process leaves with _exit before anything static is destroyed.
#include <QString>
#include <QtGlobal>
#include <functional>

namespace pv::display_loss {

// The exit code of a run that lost its display.
inline constexpr int DISPLAY_LOST_EXIT_CODE = 74;

// Whether Qt's message says its connection to the display broke.
bool is_loss_message(QtMsgType type, const QString& message);

// Listens for the signs from now on (Qt's messages, our X connections, and
// on XWayland the compositor's connection once the loop runs).
// On the main thread, once, before the application object.
void install();

// What ends the run while its event loop runs: bounded, on the main thread,
// with every call that reaches the display returning at once. An empty one
// once the loop is over: the run then closes as a quit does, and a loss
// seen meanwhile waits for it within a bound. On the main thread, once the
// application object exists.
void set_ending(std::function<void()> ending);

}  // namespace pv::display_loss
