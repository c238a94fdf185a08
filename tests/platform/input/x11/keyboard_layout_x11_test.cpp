// The server's keymap on a private X server with two layouts: what the
// keyboard layout reads follows the group the user locks.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
// The XKB protocol header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <QProcess>
#include <cstdlib>

#include "platform/keyboard_layout.h"
#include "support/temp_env.h"

namespace pv {
namespace {

constexpr int SCAN_Q = 0x10;  // "q" on US QWERTY, "a" on French AZERTY
constexpr int SCAN_A = 0x1E;  // "a" on US QWERTY, "q" on French AZERTY

bool run(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Locks group (0 the first layout, 1 the second) as a layout switch does.
bool lock_group(std::uint8_t group) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = !xcb_connection_has_error(c);
  if (ok) {
    xcb_xkb_use_extension_reply_t* use =
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    ok = use && use->supported;
    std::free(use);
  }
  if (ok) {
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
    ok = !error;
    std::free(error);
  }
  xcb_disconnect(c);
  return ok;
}

// What the keyboard hook and the labels use: read afresh from the server,
// and the layout in force, kept and told of the group switch.
bool reads(char32_t at_q, char32_t at_a) {
  for (const auto& layout : {keyboard_layout::from_x11_server(), keyboard_layout::current()}) {
    if (!layout || layout->character_for_scan_code(SCAN_Q, false) != at_q ||
        layout->character_for_scan_code(SCAN_A, false) != at_a || layout->scan_code_for_character(at_q) != SCAN_Q)
      return false;
  }
  return true;
}

TEST(KeyboardLayoutX11, KeysAndCharactersFollowTheLockedGroup) {
  ASSERT_FALSE(qgetenv("DISPLAY").isEmpty());
  qunsetenv("PARLOVANCE_KEYBOARD_LAYOUT");
  keyboard_layout::set_current(nullptr);
  ASSERT_TRUE(run("setxkbmap", {"-layout", "us,fr"}));
  ASSERT_TRUE(lock_group(0));
  EXPECT_TRUE(testing::wait_until([] { return reads(U'q', U'a'); }, 10000)) << "the first group is US QWERTY";
  ASSERT_TRUE(lock_group(1));
  EXPECT_TRUE(testing::wait_until([] { return reads(U'a', U'q'); }, 10000)) << "the locked second group is French";
  ASSERT_TRUE(lock_group(0));
  EXPECT_TRUE(testing::wait_until([] { return reads(U'q', U'a'); }, 10000)) << "back to the first group";
  // Let go while nothing names keys, the keymap is read again at the next
  // question, with a switch made meanwhile.
  const auto held = keyboard_layout::current();
  keyboard_layout::release_server_keymap();
  ASSERT_TRUE(lock_group(1));
  EXPECT_TRUE(testing::wait_until([] { return reads(U'a', U'q'); }, 10000)) << "read again after the release";
  EXPECT_EQ(held->character_for_scan_code(SCAN_Q, false), U'q') << "a layout handed out stays valid";
  ASSERT_TRUE(lock_group(0));
}

}  // namespace
}  // namespace pv
