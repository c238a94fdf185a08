#pragma once
// The desktop's windows and processes as the focused-application checks
// need them: the active window (X11 _NET_ACTIVE_WINDOW), a window's process
// (_NET_WM_PID) and class (WM_CLASS), and a process's program file
// (/proc/<pid>/exe). Behind an interface so tests can stand in for the
// display. Every call is independent and safe on any thread.
#include <QString>
#include <cstdint>
#include <memory>

namespace pv {

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The active top-level window, 0 when there is none or no display.
  virtual std::uint64_t active_window() = 0;
  // The process that owns the window, 0 when unknown.
  virtual std::int64_t window_pid(std::uint64_t window) = 0;
  // The class part of the window's WM_CLASS, "" when it has none.
  virtual QString window_class(std::uint64_t window) = 0;
  // Whether the window manager lists the window among its clients
  // (_NET_CLIENT_LIST); true where it keeps no such list.
  virtual bool is_client_window(std::uint64_t window) { return window != 0; }
  // Whether the window is still there for the user: false once it was
  // destroyed, or unmapped without being minimised (withdrawn); true when
  // that cannot be told.
  virtual bool is_window_open(std::uint64_t window) { return window != 0; }
  // The absolute path of the process's program, "" when it cannot be read.
  virtual QString process_executable(std::int64_t pid) = 0;
};

// The installed implementation (X11 and /proc by default).
std::shared_ptr<DesktopWindows> desktop_windows();
// Installs a stand-in; nullptr restores the default.
void set_desktop_windows(std::shared_ptr<DesktopWindows> windows);
// Closes the calling thread's X connection, if it made one: a burst of
// questions shares one, and between bursts it holds the server's buffers
// and ours. The next question opens another (about 0.3 ms).
void close_desktop_connection();
// Whether the calling thread holds an open X connection (for tests).
bool holds_desktop_connection();

}  // namespace pv
