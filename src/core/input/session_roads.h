#pragma once
// What this desktop session offers for hotkeys and for typing text, found
// once at start: a Wayland session or not, our compositor connection's
// globals, the desktop portal's interfaces and their versions. The rest of
// the input layer reads the roads from here, never the desktop's name.
#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <map>

#include "core/common/json.h"

namespace pv {
class WaylandSeat;
}

namespace pv::session_roads {

struct Roads {
  bool wayland = false;
  bool xwayland = false;  // an X server of the session answers on DISPLAY
  QString desktop;        // XDG_CURRENT_DESKTOP, for the traces only
  QStringList globals;
  bool data_control = false;
  bool virtual_keyboard = false;
  bool toplevels = false;
  // Our windows run on X11 (XWayland), so Qt's clipboard is an X selection
  // that the compositor may hand on to native windows (mutter does; wlroots
  // only while an X window has the focus).
  bool x11_clipboard = false;
  unsigned global_shortcuts = 0;  // portal interface versions, 0: absent
  unsigned remote_desktop = 0;
  // The portal answered on the bus, so a version of 0 is an interface it
  // does not offer, not a portal that is not there.
  bool portal_running = false;
  // The portal offers GlobalShortcuts but could not reach the desktop's
  // shortcut service behind it (not installed, or not running).
  bool shortcuts_service_missing = false;
  // The GlobalShortcuts portal answered but granted none of our shortcuts:
  // the desktop's own binding is the road.
  bool shortcuts_refused = false;
  // They were granted, and the portal went away (until it binds them again).
  bool shortcuts_lost = false;
  // The portal was asked to bind them and has not answered yet: the desktop
  // sends no key before it has (a press then reaches nobody).
  bool shortcuts_binding = false;
  // The portal's last answer granted them.
  bool shortcuts_ready = false;
};

// The portal runs but no shortcut service of the desktop answers behind
// it: none offers GlobalShortcuts, or the one it names is missing.
bool shortcut_service_missing(const Roads& roads);
// "portal" (GlobalShortcuts) or "desktop_binding" (the desktop's own key
// binding runs our press and release commands); "x11" outside Wayland.
QString hotkey_road(const Roads& roads);
// "x11", "virtual_keyboard" (data control and our virtual keyboard),
// "portal" (the RemoteDesktop portal's keyboard, the text on data control or
// else the X clipboard) or "none".
QString paste_road(const Roads& roads);

// The commands a desktop's own key binding runs for a hold, and for a
// binding that fires on press only.
inline constexpr const char* PRESS_COMMAND = "parlovance dictate --press";
inline constexpr const char* RELEASE_COMMAND = "parlovance dictate --release";
inline constexpr const char* TOGGLE_COMMAND = "parlovance dictate";

// The interface texts (keys) that tell the user what works in this session
// and what to do about the rest, in reading order; none outside Wayland.
QStringList advice_keys(const Roads& roads);

// The program runs in a Wayland session (WAYLAND_DISPLAY is set).
bool wayland_session();
// Before the application object: on a Wayland session with an X server
// (XWayland) that answers, our windows go through X11, where the bubble places itself
// and never takes the focus, which a Wayland client cannot do without
// layer-shell. A platform the user chose stays; ours is for this process
// only and is gone from the environment once the application object exists.
void choose_window_platform();
// The roads of this session that the compositor tells; seat may be null
// (no compositor connection). The portal's come from set_portal_versions.
Roads probe(const WaylandSeat* seat);
// The portal interfaces the roads ask about, and their versions entered
// (interface -> version, 0 or missing: absent).
QStringList portal_interfaces();
void set_portal_versions(Roads& roads, const std::map<QString, unsigned>& versions);
Json to_json(const Roads& roads);

// A hotkey as a portal shortcut trigger ("CTRL+space"); empty when it holds
// a mouse button or no key the portal can name.
QString portal_trigger(const Json& entries);

}  // namespace pv::session_roads
