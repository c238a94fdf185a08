// What the session offers, as the input layer reads it: the roads chosen
// from the session's facilities and the hotkeys as portal triggers.
#include "core/input/session_roads.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using session_roads::Roads;

Roads session(bool data_control, bool virtual_keyboard, unsigned global_shortcuts, unsigned remote_desktop) {
  Roads roads;
  roads.wayland = true;
  roads.data_control = data_control;
  roads.virtual_keyboard = virtual_keyboard;
  roads.global_shortcuts = global_shortcuts;
  roads.remote_desktop = remote_desktop;
  return roads;
}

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
  const Roads wlroots = session(true, true, 0, 0);
  const Roads kde = session(true, false, 1, 2);
  Roads gnome = session(false, false, 0, 2);
  gnome.x11_clipboard = true;  // our windows on XWayland: mutter hands the X clipboard on
  const Roads gnome_without_xwayland = session(false, false, 0, 2);
  const Roads wlroots_with_portal = session(true, true, 0, 1);
  const Roads kde_without_portal = session(true, false, 1, 0);
  Roads kde_nothing_granted = session(true, false, 1, 2);
  kde_nothing_granted.shortcuts_refused = true;
  // A keyboard of our own, but nothing to put the text on the clipboard.
  const Roads keyboard_without_data_control = session(false, true, 0, 2);
  const Case cases[] = {
      {x11, "x11", "x11"},
      {wlroots, "desktop_binding", "virtual_keyboard"},
      {kde, "portal", "portal"},
      {gnome, "desktop_binding", "portal"},
      // Nothing could hold the text for the portal's chord.
      {gnome_without_xwayland, "desktop_binding", "none"},
      // Our own keyboard asks no consent.
      {wlroots_with_portal, "desktop_binding", "virtual_keyboard"},
      {kde_without_portal, "portal", "none"},
      // An empty grant sends no key: the desktop's binding must run our commands.
      {kde_nothing_granted, "desktop_binding", "portal"},
      {keyboard_without_data_control, "desktop_binding", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_roads::hotkey_road(c.roads), c.hotkeys) << c.paste;
    EXPECT_EQ(session_roads::paste_road(c.roads), c.paste) << c.hotkeys;
  }
}

TEST(SessionRoads, SettingsTellWhatWorksOnlyOnWayland) {
  EXPECT_TRUE(session_roads::advice_keys(Roads{}).isEmpty());
  EXPECT_EQ(session_roads::advice_keys(session(true, true, 0, 0)),
            (QStringList{"session_wayland_hotkeys_binding", "session_wayland_typing"}));
  EXPECT_EQ(session_roads::advice_keys(session(false, false, 1, 2)),
            (QStringList{"session_wayland_hotkeys_portal", "session_wayland_no_typing"}));
  EXPECT_EQ(session_roads::advice_keys(session(true, false, 1, 2)),
            (QStringList{"session_wayland_hotkeys_portal", "session_wayland_typing_portal"}));
  Roads nothing_granted = session(true, false, 1, 2);
  nothing_granted.shortcuts_refused = true;
  EXPECT_EQ(session_roads::advice_keys(nothing_granted),
            (QStringList{"session_wayland_hotkeys_portal_refused", "session_wayland_hotkeys_binding",
                         "session_wayland_typing_portal"}));
  // Granted, then the portal went away: the keys do nothing until it is back.
  Roads lost = session(true, false, 1, 2);
  lost.shortcuts_lost = true;
  EXPECT_EQ(session_roads::hotkey_road(lost), "desktop_binding");
  EXPECT_EQ(session_roads::advice_keys(lost),
            (QStringList{"session_wayland_hotkeys_portal_lost", "session_wayland_hotkeys_binding",
                         "session_wayland_typing_portal"}));
}

// A portal with no shortcut service behind it (none offers the interface,
// or the one it names is not there) is told as such, with the commands,
// and never as the desktop's refusal; no portal at all stays the desktop's
// own binding.
TEST(SessionRoads, AMissingShortcutServiceIsToldWithTheCommands) {
  struct Case {
    const char* name;
    unsigned version;
    bool running, missing, lost;
    QStringList keys;
    const char* road;
    QStringList globals = {};
  };
  const QString binding = "session_wayland_hotkeys_binding", typing = "session_wayland_typing_portal";
  const QString missing = "session_wayland_hotkeys_portal_missing";
  const Case cases[] = {
      {"no portal", 0, false, false, false, {binding, typing}, "desktop_binding"},
      {"a portal without the interface", 0, true, false, false, {missing, binding, typing}, "desktop_binding"},
      {"the interface, its service not reached", 1, true, true, false, {missing, binding, typing}, "desktop_binding"},
      {"then the portal went away", 1, true, true, true,
       {"session_wayland_hotkeys_portal_lost", binding, typing}, "desktop_binding"},
      {"the interface and its service", 1, true, false, false, {"session_wayland_hotkeys_portal", typing}, "portal"},
      // Plasma and GNOME have a service to add; sway runs shortcuts itself.
      {"Plasma, a portal without the interface", 0, true, false, false, {missing, binding, typing}, "desktop_binding",
       {"wl_seat", "org_kde_plasma_shell"}},
      {"GNOME, a portal without the interface", 0, true, false, false, {missing, binding, typing}, "desktop_binding",
       {"wl_seat", "gtk_shell1"}},
      {"sway, a portal without the interface", 0, true, false, false, {binding, typing}, "desktop_binding",
       {"wl_seat", "zwlr_layer_shell_v1", "zwlr_data_control_manager_v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roads roads = session(true, false, c.version, 2);
    roads.portal_running = c.running;
    roads.shortcuts_service_missing = c.missing;
    roads.shortcuts_lost = c.lost;
    roads.globals = c.globals;
    EXPECT_EQ(session_roads::advice_keys(roads), c.keys);
    EXPECT_EQ(session_roads::hotkey_road(roads), c.road);
  }
}

// The portal's shortcut from the ask to the answer: a binding one is on its
// way (no commands to add), a lost one wins over any earlier state.
TEST(SessionRoads, TheShortcutsStateLeadsTheirAdvice) {
  struct Case {
    bool binding, ready, refused, lost;
    const char* first;
    const char* road;
  };
  const Case cases[] = {
      {true, false, false, false, "session_wayland_hotkeys_portal_binding", "portal"},
      {false, true, false, false, "session_wayland_hotkeys_portal_ready", "portal"},
      {true, false, true, false, "session_wayland_hotkeys_portal_binding", "desktop_binding"},
      {true, false, false, true, "session_wayland_hotkeys_portal_lost", "desktop_binding"},
      {false, false, false, false, "session_wayland_hotkeys_portal", "portal"},
  };
  for (const Case& c : cases) {
    Roads roads = session(true, false, 1, 2);
    roads.shortcuts_binding = c.binding;
    roads.shortcuts_ready = c.ready;
    roads.shortcuts_refused = c.refused;
    roads.shortcuts_lost = c.lost;
    const QStringList keys = session_roads::advice_keys(roads);
    SCOPED_TRACE(keys.join(' ').toStdString());
    ASSERT_FALSE(keys.isEmpty());
    EXPECT_EQ(keys.front(), c.first);
    EXPECT_EQ(session_roads::hotkey_road(roads), c.road);
  }
  // Without the portal nothing is getting ready.
  Roads binding = session(true, true, 0, 0);
  binding.shortcuts_binding = true;
  EXPECT_EQ(session_roads::advice_keys(binding).front(), "session_wayland_hotkeys_binding");
}

}  // namespace
}  // namespace pv
