// Which XWayland window has the focus, read from a real X server whose root
// properties the test sets as a window manager would: mutter parks
// _NET_ACTIVE_WINDOW on an unnamed 1x1 window of its own while a native
// Wayland window has the focus, and that must read as no X window.
#include "core/input/focused_window.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace pv {
namespace {

class X {
 public:
  X() {
    _connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(_connection)) return;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
  }
  ~X() {
    for (xcb_window_t window : _windows) xcb_destroy_window(_connection, window);
    xcb_delete_property(_connection, _root, atom("_NET_ACTIVE_WINDOW"));
    xcb_delete_property(_connection, _root, atom("_NET_CLIENT_LIST"));
    xcb_disconnect(_connection);
  }
  bool ok() const { return _root != 0; }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
  }

  // A 1x1 window, with WM_CLASS "name\0klass\0" when klass is given.
  xcb_window_t window(const char* klass) {
    const xcb_window_t id = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, id, _root, -100, -100, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (klass) {
      std::string value = std::string("instance") + '\0' + klass + '\0';
      xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(value.size()), value.data());
    }
    _windows.push_back(id);
    return id;
  }

  void set_root_windows(const char* property, const std::vector<xcb_window_t>& windows) {
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _root, atom(property), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
  }
  void clear_root(const char* property) { xcb_delete_property(_connection, _root, atom(property)); }
  // Every request above reached the server before the code under test asks.
  void sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

 private:
  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = 0;
  std::vector<xcb_window_t> _windows;
};

TEST(XWaylandFocusedWindow, OnlyANamedListedClientCountsAsTheXWindowWithTheFocus) {
  X x;
  ASSERT_TRUE(x.ok());
  const xcb_window_t app = x.window("XTerm");
  const xcb_window_t parked = x.window(nullptr);      // mutter's no-focus window
  const xcb_window_t unlisted = x.window("Helper");  // named, but no client
  const xcb_window_t classless = x.window(nullptr);  // listed, but no class
  const struct {
    const char* name;
    std::optional<xcb_window_t> active;  // nullopt: the property is absent
    bool client_list;                    // false: the manager keeps no list
    xcb_window_t expected;
  } cases[] = {
      {"a listed client with a class", app, true, app},
      {"the unnamed unlisted window", parked, true, 0},
      {"the unnamed window where no list is kept", parked, false, 0},
      {"a named window the manager does not list", unlisted, true, 0},
      {"a listed window without a class", classless, true, 0},
      {"a named window where no list is kept", app, false, app},
      {"none", xcb_window_t{0}, true, 0},
      {"no property", std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.client_list)
      x.set_root_windows("_NET_CLIENT_LIST", {app, classless});
    else
      x.clear_root("_NET_CLIENT_LIST");
    if (c.active)
      x.set_root_windows("_NET_ACTIVE_WINDOW", {*c.active});
    else
      x.clear_root("_NET_ACTIVE_WINDOW");
    x.sync();
    EXPECT_EQ(xwayland_focused_window(), c.expected);
  }
}

TEST(XWaylandFocusedWindow, TheParkedWindowLeavesTheFocusToTheNativeWindow) {
  X x;
  ASSERT_TRUE(x.ok());
  const xcb_window_t app = x.window("XTerm");
  x.set_root_windows("_NET_CLIENT_LIST", {app});
  x.set_root_windows("_NET_ACTIVE_WINDOW", {x.window(nullptr)});
  x.sync();
  // No compositor connection: a native window has the focus, its field unknown.
  const FocusedWindow focused = make_wayland_focus_probe(nullptr, true)->focused_window();
  EXPECT_EQ(focused.field, FocusedWindow::Field::unknown);
  EXPECT_TRUE(focused.name.isEmpty()) << focused.name.toStdString();
}

}  // namespace
}  // namespace pv
