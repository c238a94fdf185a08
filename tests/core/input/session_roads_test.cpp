// What the session offers, as the input layer reads it: the roads chosen
// from the session's facilities and the hotkeys as portal triggers.
#include "core/input/session_roads.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using session_roads::Roads;

Json key(std::int64_t code) { return Json{{"kind", "keyboard"}, {"code", code}}; }
Json modifier(const char* name) { return Json{{"kind", "keyboard"}, {"modifier", name}}; }

TEST(SessionRoads, HotkeysBecomePortalTriggersOnlyWhenTheyHoldANamedKey) {
  struct Case {
    Json entries;
    QString trigger;
  };
  const Case cases[] = {
      {Json::array({modifier("ctrl"), key(0x39)}), "CTRL+space"},
      {Json::array({modifier("windows"), key(0x43)}), "LOGO+F9"},
      {Json::array({modifier("alt"), key(0x11)}), "ALT+w"},
      {Json::array({key(0x1C)}), "Return"},
      // Modifiers alone and mouse buttons have nothing the portal can bind.
      {Json::array({modifier("ctrl"), modifier("shift")}), ""},
      {Json::array({modifier("ctrl"), Json{{"kind", "mouse"}, {"button", "x1"}}}), ""},
      {Json::array(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(session_roads::portal_trigger(c.entries), c.trigger) << c.entries.dump();
}

TEST(SessionRoads, RoadsFollowWhatTheSessionOffers) {
  struct Case {
    Roads roads;
    const char* hotkeys;
    const char* paste;
  };
  Roads x11;
  Roads wlroots{.wayland = true, .data_control = true, .virtual_keyboard = true};
  Roads kde{.wayland = true, .data_control = true, .global_shortcuts = 1, .remote_desktop = 2};
  Roads gnome{.wayland = true, .remote_desktop = 2};
  const Case cases[] = {
      {x11, "x11", "x11"},
      {wlroots, "desktop_binding", "virtual_keyboard"},
      // The RemoteDesktop keyboard is not a road yet; without data control
      // nothing could hold the text for a chord anyway.
      {kde, "portal", "none"},
      {gnome, "desktop_binding", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_roads::hotkey_road(c.roads), c.hotkeys) << c.paste;
    EXPECT_EQ(session_roads::paste_road(c.roads), c.paste) << c.hotkeys;
  }
}

}  // namespace
}  // namespace pv
