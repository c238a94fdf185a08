#pragma once
// Whether a window of ours offers to take the keyboard focus, as X window
// managers read it. Qt names WM_TAKE_FOCUS among a window's protocols even
// when its input hint says it takes no input: a window manager that follows
// the protocol (i3) then makes that window the active one, for instance
// when the focused window closes, and tells every other client so. Any
// thread; a display that cannot be reached changes nothing.
namespace pv::x11_window_focus {

// Names WM_TAKE_FOCUS among the window's WM_PROTOCOLS, or takes it out.
void offer_take_focus(unsigned long window, bool offer);

}  // namespace pv::x11_window_focus
