#pragma once
// For tests on a private X server with a window manager (the "x11" folders):
// command-line tools run while Qt keeps taking events, openbox started and
// awaited, and waits on what the window manager has done rather than on time.
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/process.h"

class QWidget;

// Colours in test failures read as "#rrggbb".
inline void PrintTo(const QColor& colour, std::ostream* out) { *out << colour.name().toStdString(); }

namespace pv::testing::x11 {

// Runs a program to its end (at most timeout_ms) while this thread keeps
// taking Qt events, so a tool may talk to our own windows. Its trimmed
// standard output; empty when it fails to start or to end in time.
QString run(const QStringList& argv, int timeout_ms = 10000);

// The first of the tools not on the PATH; empty when all are there.
QString missing_tool(const QStringList& tools);

// Takes Qt events for ms: only for checking that something does NOT happen,
// never to wait for something that should.
void settle(int ms = 300);

// Programs run for the length of a test, stopped in reverse order on
// destruction (or by stop_all).
class Programs {
 public:
  Programs() = default;
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;
  ~Programs() { stop_all(); }
  void start(const QStringList& argv);
  // Starts openbox and waits until its event loop answers
  // (window_manager_answers): a window shown before that may stay unmanaged.
  // False when it does not come up in time.
  bool start_window_manager(int timeout_ms = 30000);
  // The same for another window manager's command (i3's).
  bool start_window_manager(const QStringList& command, int timeout_ms = 30000);
  // Starts xmessage (named "xmessage") as another application in front and
  // waits until it has the keyboard focus.
  bool start_focus_holder(int timeout_ms = 30000);
  void stop_all();

 private:
  std::vector<std::unique_ptr<ChildProcess>> _children;
};

// Whether the window manager's event loop answers a request (the frame
// extents of a window of ours), asked again until timeout_ms.
bool window_manager_answers(int timeout_ms = 10000);
// The name of the window with the keyboard focus; empty when none.
QString focused_window_name();
// The window manager's client window with exactly this name; 0 when none.
// (A program may have other windows of that name that no one manages.)
unsigned long client_window_named(const QString& name);
// Whether the window manager manages the window (lists it among its clients).
bool is_managed(unsigned long window);
// Waits until the window manager manages the window.
bool wait_managed(unsigned long window, int timeout_ms = 15000);
// Activates the window as a pager would, once the window manager manages it,
// and asks again until focused() holds: a request may be refused or lost
// while the window manager is still settling.
bool activate(unsigned long window, const std::function<bool()>& focused, int timeout_ms = 15000);
// A widget of ours activated until Qt sees it as the active window.
bool activate(QWidget* widget, int timeout_ms = 15000);
// The window's properties as xprop prints them.
QString window_properties(unsigned long window, const QStringList& names);
// Moves the pointer and waits until the server has it there.
bool move_pointer(const QPoint& to);
// Moves the pointer there and clicks the left button.
bool click(const QPoint& at);
// Presses keys ("ctrl+c") as a user would, modifiers still held released
// first, and waits until done() holds.
bool press_keys(const QString& keys, const std::function<bool()>& done, int timeout_ms = 10000);
// Taps the key of this keysym ("F10") alone, by its key code: xdotool holds
// Alt with F10 under sid's keymap. False when the server has no such key.
bool tap_key(const char* keysym);
// The mapped windows of a process (by its _NET_WM_PID) and where they are.
struct ShownWindow {
  unsigned long id = 0;
  QRect geometry;
};
std::vector<ShownWindow> visible_windows(qint64 pid);
// Where the server has the window's top-left corner on the screen. Qt only
// hears of a move once the window manager reports it, at the end of a drag.
QPoint window_position(unsigned long window);
// Whether some client holds the pointer grabbed (a window manager moving a
// window, a popup, a button held down). Probed with a grab of our own that
// is let go at once, so never ask while someone else is about to grab.
bool pointer_grabbed();

// A plain frameless window of one colour over area: the desktop that a
// window under test is seen against.
std::unique_ptr<QWidget> show_backdrop(const QRect& area, const QColor& colour);
// What the X server shows of a window's outermost device pixels: the four
// corners (top left, top right, bottom left, bottom right) and the middle of
// each edge (left, top, right, bottom).
struct ShownOutline {
  std::vector<QColor> corners;
  std::vector<QColor> edges;
  // The darkest grey level (qGray) within corner squares of the given size.
  int darkest_in_corners = 255;
};
// The outline once the window shows on screen at its current size (the pixel
// 4 px below its top centre is not the backdrop's), waiting up to timeout_ms
// for all four corners to be the backdrop's and no edge to be. Empty when the
// window does not show.
// inset: a transparent margin around the outline, in logical pixels.
ShownOutline shown_outline(QWidget* window, const QColor& backdrop, int corner_size = 8, int timeout_ms = 10000,
                           int inset = 0);

}  // namespace pv::testing::x11
