// On a private X server: whether a compositing manager runs, asked over a
// connection the program keeps, with and without its name looked up ahead.
#include "platform/compositing.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace pv {
namespace {

// Requests f sends over connection (a void request's number on each side).
template <class F>
unsigned requests_sent(xcb_connection_t* connection, F f) {
  const unsigned before = xcb_no_operation(connection).sequence;
  f();
  return xcb_no_operation(connection).sequence - before - 1;
}

TEST(CompositingTest, TheAnswerFollowsTheManagerAndALookUpAskedAheadIsWaitedForOnce) {
  int screen_number = 0;
  xcb_connection_t* manager = xcb_connect(nullptr, &screen_number);
  ASSERT_FALSE(xcb_connection_has_error(manager));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(manager)).data;
  const xcb_window_t window = xcb_generate_id(manager);
  xcb_create_window(manager, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number);
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(manager, xcb_intern_atom(manager, 0, name.size(), name.c_str()), nullptr);
  ASSERT_NE(atom, nullptr);
  const auto set_manager = [&](bool present) {
    xcb_set_selection_owner(manager, present ? window : XCB_NONE, atom->atom, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(manager, xcb_get_input_focus(manager), nullptr));  // done on the server
  };

  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "asked ahead" : "not asked ahead");
    xcb_connection_t* program = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(program));
    if (ahead) compositing::ask_ahead(program);
    std::optional<bool> running;
    for (const bool present : {false, true, false}) {
      set_manager(present);
      const unsigned sent =
          requests_sent(program, [&] { running = compositing::x11_compositing_manager_running(program, 0); });
      EXPECT_EQ(running, present);
      EXPECT_EQ(sent, ahead ? 1u : 2u);
    }
    // The short connection of its own gives the same answer.
    set_manager(true);
    EXPECT_EQ(compositing::x11_compositing_manager_running(), true);
    xcb_disconnect(program);
  }
  std::free(atom);
  xcb_disconnect(manager);
}

}  // namespace
}  // namespace pv
