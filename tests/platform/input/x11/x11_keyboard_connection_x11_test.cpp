// The paste chord's X connection on a private X server: closed between
// dictations, it is opened again by the next chord, which still reaches the
// focused window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/x11_keyboard.h"

namespace pv {
namespace {

// A mapped window with the input focus that counts the key presses it gets.
class FocusedWindow {
 public:
  FocusedWindow() : _c(xcb_connect(nullptr, nullptr), xcb_disconnect) {
    if (xcb_connection_has_error(_c.get())) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_c.get())).data;
    _window = xcb_generate_id(_c.get());
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(_c.get(), XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(_c.get(), _window);
    xcb_set_input_focus(_c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, _window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(_c.get(), xcb_get_input_focus(_c.get()), nullptr));
  }
  bool ok() const { return _window != 0; }
  // Key presses that arrive within a second, until count have.
  int presses(int count) {
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (seen < count && std::chrono::steady_clock::now() < end) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(_c.get()), std::free);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++seen;
    }
    return seen;
  }

 private:
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> _c;
  xcb_window_t _window = 0;
};

TEST(X11KeyboardConnection, AClosedConnectionIsOpenedAgainByTheNextChord) {
  FocusedWindow window;
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(x11_keyboard::available());
  x11_keyboard::send_ctrl_shortcut("v");
  EXPECT_EQ(window.presses(2), 2);  // Control, then v
  EXPECT_TRUE(x11_keyboard::holds_connection());
  x11_keyboard::close_connection();
  EXPECT_FALSE(x11_keyboard::holds_connection());
  x11_keyboard::close_connection();  // twice is harmless
  x11_keyboard::send_ctrl_shortcut("v", true);
  EXPECT_EQ(window.presses(3), 3);  // Control, Shift, v
  EXPECT_TRUE(x11_keyboard::holds_connection());
  x11_keyboard::close_connection();
}

}  // namespace
}  // namespace pv
