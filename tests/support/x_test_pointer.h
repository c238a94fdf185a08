#pragma once
// The pointer as a user moves and clicks it, through the X server's test
// input (XTest): the program gets the same events a mouse gives it.
// Include after Qt's headers: Xlib's macros would clash with theirs.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pv::testing {

class TestPointer {
 public:
  TestPointer() : _display(XOpenDisplay(nullptr)) {}
  ~TestPointer() {
    if (_display) XCloseDisplay(_display);
  }
  TestPointer(const TestPointer&) = delete;
  TestPointer& operator=(const TestPointer&) = delete;

  bool ok() const { return _display != nullptr; }
  // Each returns once the server has handled the input.
  void move(int x, int y) {
    XTestFakeMotionEvent(_display, -1, x, y, 0);
    XSync(_display, 0);
  }
  void button(bool down) {
    XTestFakeButtonEvent(_display, 1, down ? 1 : 0, 0);
    XSync(_display, 0);
  }

 private:
  Display* _display;
};

}  // namespace pv::testing

#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef Unsorted
