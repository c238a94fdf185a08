// Which XWayland window has the focus, read from a real X server whose root
// properties the test sets as a window manager would: mutter parks
// _NET_ACTIVE_WINDOW on an unnamed 1x1 window of its own while a native
// Wayland window has the focus, and that must read as no X window.
#include "core/input/focused_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/desktop_windows.h"
#include "support/temp_env.h"
#include "support/x11_client.h"
#include "support/xvfb.h"

namespace pv {
namespace {

// Sets the root properties as a window manager would, and clears them after.
class X : public testing::x11::Client {
 public:
  ~X() {
    clear_root("_NET_ACTIVE_WINDOW");
    clear_root("_NET_CLIENT_LIST");
    sync();
  }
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

// The window a dictation started in is gone once it was destroyed or
// withdrawn; a window the window manager minimised (unmapped, WM_STATE
// Iconic) is still there. The focus probe names the active window and asks
// the same of it.
TEST(DesktopWindowsX11, AWindowIsOpenUntilDestroyedOrWithdrawn) {
  X x;
  ASSERT_TRUE(x.ok());
  xcb_connection_t* connection = x.connection();
  const auto wm_state = [&](xcb_window_t window, std::uint32_t state) {
    const std::uint32_t value[2] = {state, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, x.atom("WM_STATE"), x.atom("WM_STATE"), 32, 2, value);
  };
  const xcb_window_t mapped = x.window("Mapped");
  xcb_map_window(connection, mapped);
  const xcb_window_t withdrawn = x.window("Withdrawn");
  const xcb_window_t minimised = x.window("Minimised");
  wm_state(minimised, 3);
  const xcb_window_t unmapped_normal = x.window("Unmapped");
  wm_state(unmapped_normal, 1);
  const xcb_window_t destroyed = x.window("Destroyed");
  xcb_destroy_window(connection, destroyed);
  x.sync();
  const struct {
    const char* name;
    std::uint64_t window;
    bool open;
  } cases[] = {
      {"mapped", mapped, true},
      {"never mapped or withdrawn", withdrawn, false},
      {"minimised", minimised, true},
      {"unmapped, its state still normal", unmapped_normal, false},
      {"destroyed", destroyed, false},
      {"none", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_windows()->is_window_open(c.window), c.open);
  }

  const auto probe = make_x11_focus_probe();
  const xcb_window_t target = x.window("Target");
  xcb_map_window(connection, target);
  x.set_root_windows("_NET_ACTIVE_WINDOW", {target});
  x.sync();
  const WindowRef ref = probe->focused_window_ref();
  EXPECT_EQ(ref.x11, target);
  EXPECT_TRUE(probe->is_open(ref));
  xcb_destroy_window(connection, target);
  x.sync();
  EXPECT_FALSE(probe->is_open(ref));
  EXPECT_TRUE(probe->is_open(WindowRef{})) << "a window nobody named is not taken for a closed one";
}

// The window questions keep their connection between questions: they still
// ask the display DISPLAY names now, and a server that went away answers
// nothing rather than an old answer.
TEST(DesktopWindowsX11, QuestionsFollowTheDisplayAndTheServerGoing) {
  testing::ScopedEnv env;
  // A client stays on each server, as a desktop's do: Xvfb resets, and so
  // forgets its root's properties, when its last client leaves.
  const auto client_of = [](const testing::XvfbServer& server) {
    return std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>(
        xcb_connect(server.display().toLocal8Bit().constData(), nullptr), xcb_disconnect);
  };
  auto first = std::make_unique<testing::XvfbServer>();
  const auto first_client = client_of(*first);
  env.set("DISPLAY", first->display());
  first->set_active_window(0x400011);
  EXPECT_EQ(desktop_windows()->active_window(), 0x400011u);
  {
    testing::XvfbServer second;
    const auto second_client = client_of(second);
    env.set("DISPLAY", second.display());
    second.set_active_window(0x600022);
    EXPECT_EQ(desktop_windows()->active_window(), 0x600022u);
  }
  EXPECT_EQ(desktop_windows()->active_window(), 0u);
  env.set("DISPLAY", first->display());
  EXPECT_EQ(desktop_windows()->active_window(), 0x400011u);
  first.reset();
  EXPECT_EQ(desktop_windows()->active_window(), 0u);
  EXPECT_EQ(desktop_windows()->window_class(0x400011), QString());
}

// Closed between dictations, the connection is opened again by the next
// question, which answers as before.
TEST(DesktopWindowsX11, AClosedConnectionIsOpenedAgainByTheNextQuestion) {
  testing::ScopedEnv env;
  testing::XvfbServer server;
  const auto client = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>(
      xcb_connect(server.display().toLocal8Bit().constData(), nullptr), xcb_disconnect);
  env.set("DISPLAY", server.display());
  server.set_active_window(0x400011);
  EXPECT_EQ(desktop_windows()->active_window(), 0x400011u);
  EXPECT_TRUE(holds_desktop_connection());
  close_desktop_connection();
  EXPECT_FALSE(holds_desktop_connection());
  close_desktop_connection();  // twice is harmless
  EXPECT_EQ(desktop_windows()->active_window(), 0x400011u);
  EXPECT_TRUE(holds_desktop_connection());
  close_desktop_connection();
}

}  // namespace
}  // namespace pv
