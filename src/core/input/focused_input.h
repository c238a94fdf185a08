#pragma once
// Which application owns the keyboard focus, as its application keys, when
// the focused control accepts typed text; empty when none does or no answer
// came within FOCUS_TIMEOUT_MS. Questions about other applications run on
// one worker thread ("ParlovanceInputFocus"); the application's own windows
// are answered from Qt's focus object on the UI thread.
//
// On X11 nothing tells whether another application's focused control is
// editable: its answer counts as editable (the keys of the active window's
// process and class). No active window gives the empty answer.
#include <QString>
#include <cstdint>
#include <set>

namespace pv::focused_input {

inline constexpr int FOCUS_TIMEOUT_MS = 500;

using Keys = std::set<QString>;

// The focused application's keys; meant for the UI thread.
Keys focused_application_keys();
// The same for a window and its process the caller has just looked up;
// window_class, when given, receives the class of another process's window
// read on the way.
Keys application_keys_of(std::uint64_t window, std::int64_t pid, QString* window_class = nullptr);
// focused_application_keys() is not empty.
bool has_focused_editable_input();
// Makes sure a live worker exists.
void warm_focused_input();
// Lets the worker close its X connection (a dictation has settled); the
// next question opens another. Does not wait.
void release_focused_input_connection();
// Ends the worker and joins it (application shutdown); a later question
// starts a new one.
void stop_focused_input();

// The answer for a window of another process, which the caller found
// focused (worker side); window_class receives the window's class.
Keys _query_focused_applications(std::uint64_t window, std::int64_t pid, QString& window_class);
// The answer for one of this process's windows (caller's thread).
Keys _own_focused_application_keys(std::uint64_t window);

}  // namespace pv::focused_input
