/*
 * Turns what is known of the desktop session into decisions: which way hotkeys arrive, which way
 * text is pasted, and which advice the user sees. A Roads value carries the state: probe fills in
 * what the environment, the seat and Qt tell, and set_portal_versions adds the portal's versions.
 * The road functions then derive their answers from those fields on each call and store nothing,
 * so a flag changed later shows up in the next answer. choose_window_platform stands apart and has
 * to run before the application object exists, while probe reads the platform name that this
 * object settled on.
 */
#include "core/input/session_roads.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <algorithm>

#include "core/input/hotkey_utils.h"
#include "platform/portal_global_shortcuts.h"
#include "platform/portal_remote_desktop.h"
#include "platform/wayland_seat.h"
#include "platform/x11_keyboard.h"

namespace pv::session_roads {

namespace {

// Plasma's and GNOME's compositors, whose shortcut service is a package of
// their own; others (sway and the other wlroots ones) run shortcuts
// themselves. Unknown (no globals seen): the service may be there to add.
bool desktop_has_shortcut_service(const Roads& roads) {
  if (roads.globals.isEmpty()) return true;
  return std::any_of(roads.globals.begin(), roads.globals.end(), [](const QString& global) {
    return global.startsWith(QLatin1String("org_kde_")) || global == QLatin1String("gtk_shell1");
  });
}

}  // namespace

// With GlobalShortcuts offered, the flag about the service behind it decides. With version 0 the
// service counts as missing only if the portal runs and the desktop is one that could have it, so
// a portal that is not running gives false here.
bool shortcut_service_missing(const Roads& roads) {
  if (!roads.wayland) return false;
  if (roads.global_shortcuts) return roads.shortcuts_service_missing;
  return roads.portal_running && desktop_has_shortcut_service(roads);
}

QString hotkey_road(const Roads& roads) {
  if (!roads.wayland) return QStringLiteral("x11");
  // A pending bind does not count against the portal: with version 1 and only shortcuts_binding
  // set, the road is already "portal". Refused, lost or missing service each switch to the
  // desktop's binding.
  return roads.global_shortcuts && !roads.shortcuts_refused && !roads.shortcuts_lost &&
                 !roads.shortcuts_service_missing
             ? QStringLiteral("portal")
             : QStringLiteral("desktop_binding");
}

// Typing takes both a clipboard to put the text on and a keyboard to send the chord. For example,
// data_control with remote_desktop 2 and no virtual keyboard gives "portal"; take away
// data_control and x11_clipboard too and it gives "none".
QString paste_road(const Roads& roads) {
  if (!roads.wayland) return QStringLiteral("x11");
  if (roads.data_control && roads.virtual_keyboard) return QStringLiteral("virtual_keyboard");
  // Our own keyboard where there is one: it needs no consent.
  if (roads.remote_desktop && !roads.virtual_keyboard && (roads.data_control || roads.x11_clipboard))
    return QStringLiteral("portal");
  return QStringLiteral("none");
}

QStringList advice_keys(const Roads& roads) {
  if (!roads.wayland) return {};
  const QString paste = paste_road(roads);
  QStringList keys;
  // At most one state key is added, and the order settles it when several flags are set: a lost
  // portal is reported before a bind in progress, and a refusal before an earlier grant. With
  // version 1 and shortcuts_lost the list starts with the lost text, followed by the binding text,
  // as hotkey_road has left the portal as well.
  if (roads.global_shortcuts && roads.shortcuts_lost)
    keys << QStringLiteral("session_wayland_hotkeys_portal_lost");
  else if (roads.global_shortcuts && roads.shortcuts_binding)
    keys << QStringLiteral("session_wayland_hotkeys_portal_binding");
  else if (shortcut_service_missing(roads))
    keys << QStringLiteral("session_wayland_hotkeys_portal_missing");
  else if (roads.global_shortcuts && roads.shortcuts_refused)
    keys << QStringLiteral("session_wayland_hotkeys_portal_refused");
  else if (roads.global_shortcuts && roads.shortcuts_ready)
    keys << QStringLiteral("session_wayland_hotkeys_portal_ready");
  keys << (hotkey_road(roads) == QLatin1String("portal") ? QStringLiteral("session_wayland_hotkeys_portal")
                                                          : QStringLiteral("session_wayland_hotkeys_binding"));
  // "x11" cannot occur here after the return above, so the last case stands for the virtual
  // keyboard.
  keys << (paste == QLatin1String("none")     ? QStringLiteral("session_wayland_no_typing")
           : paste == QLatin1String("portal") ? QStringLiteral("session_wayland_typing_portal")
                                              : QStringLiteral("session_wayland_typing"));
  return keys;
}

// A variable that is set but empty counts as no Wayland session.
bool wayland_session() { return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"); }

void choose_window_platform() {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !wayland_session()) return;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
  // An X server that does not answer leaves Qt to the Wayland platform.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even when it fails, so the error state tells, not a
  // null check.
  const bool answers = xcb_connection_has_error(connection) == 0;
  // A connection in error has to be released too, hence before the early return.
  xcb_disconnect(connection);
  if (!answers) return;
  // Qt reads the choice while it builds the application object; after that
  // the variable goes, so programs we open choose their own platform.
  qputenv("QT_QPA_PLATFORM", "xcb");
  // The lambda captures nothing because qAddPreRoutine takes a plain function pointer.
  qAddPreRoutine([] { qunsetenv("QT_QPA_PLATFORM"); });
}

QStringList portal_interfaces() {
  return {QString::fromLatin1(PortalGlobalShortcuts::INTERFACE), QString::fromLatin1(PortalRemoteDesktop::INTERFACE)};
}

// Both versions are overwritten on each call: an interface absent from the map goes back to 0. The
// portal_running and shortcuts flags are left as they are.
void set_portal_versions(Roads& roads, const std::map<QString, unsigned>& versions) {
  if (!roads.wayland) return;
  const auto version = [&versions](const char* interface) {
    const auto it = versions.find(QString::fromLatin1(interface));
    return it == versions.end() ? 0u : it->second;
  };
  roads.global_shortcuts = version(PortalGlobalShortcuts::INTERFACE);
  roads.remote_desktop = version(PortalRemoteDesktop::INTERFACE);
}

Roads probe(const WaylandSeat* seat) {
  Roads roads;
  roads.wayland = wayland_session();
  roads.xwayland = roads.wayland && !qEnvironmentVariableIsEmpty("DISPLAY");
  roads.desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  // Without a seat these fields keep their defaults, and the empty globals then read as an unknown
  // desktop.
  if (seat) {
    roads.globals = seat->globals();
    roads.data_control = seat->has_data_control();
    roads.virtual_keyboard = seat->has_virtual_keyboard();
    roads.toplevels = seat->has_toplevels();
  }
  // Asks for the platform Qt really uses, which may differ from the one wished for, so the
  // application object must exist by now.
  roads.x11_clipboard = roads.wayland && QGuiApplication::platformName() == QLatin1String("xcb");
  return roads;
}

// The last two entries are computed from the same Roads, so a trace shows the decisions next to
// the flags that led to them.
Json to_json(const Roads& roads) {
  return Json{{"wayland", roads.wayland},
              {"xwayland", roads.xwayland},
              {"desktop", roads.desktop},
              {"data_control", roads.data_control},
              {"virtual_keyboard", roads.virtual_keyboard},
              {"toplevels", roads.toplevels},
              {"x11_clipboard", roads.x11_clipboard},
              {"global_shortcuts_version", roads.global_shortcuts},
              {"remote_desktop_version", roads.remote_desktop},
              {"portal_running", roads.portal_running},
              {"shortcuts_service_missing", roads.shortcuts_service_missing},
              {"shortcuts_refused", roads.shortcuts_refused},
              {"shortcuts_lost", roads.shortcuts_lost},
              {"shortcuts_binding", roads.shortcuts_binding},
              {"shortcuts_ready", roads.shortcuts_ready},
              {"hotkey_road", hotkey_road(roads)},
              {"paste_road", paste_road(roads)}};
}

// Modifiers are collected in the order of the normalized entries and the key name goes last,
// joined by "+": Ctrl and Space become "CTRL+space". One entry that cannot be expressed empties
// the whole trigger, since a shortened one would be a different hotkey.
QString portal_trigger(const Json& entries) {
  static const std::pair<std::string_view, const char*> MODIFIERS[] = {{hotkey_utils::MODIFIER_CTRL, "CTRL"},
                                                                       {hotkey_utils::MODIFIER_ALT, "ALT"},
                                                                       {hotkey_utils::MODIFIER_SHIFT, "SHIFT"},
                                                                       {hotkey_utils::MODIFIER_WINDOWS, "LOGO"}};
  QStringList modifiers;
  QString key;
  for (const Json& entry : hotkey_utils::normalize_hotkey_entries(entries)) {
    if (hotkey_utils::is_mouse_entry(entry)) return {};
    if (hotkey_utils::is_modifier_entry(entry)) {
      const std::string modifier = entry.value("modifier", std::string());
      for (const auto& [name, label] : MODIFIERS)
        if (name == modifier) modifiers.append(QString::fromLatin1(label));
      continue;
    }
    const int keycode = x11_keyboard::keycode_for_scan_code(entry.value("code", std::int64_t{0}));
    // X11 keycodes lie 8 above the evdev codes, so 65 (Space) becomes 57 below. Anything up to 8
    // has no evdev key, and the cast to unsigned would wrap for a value under 8.
    if (keycode <= 8) return {};
    key = us_keysym_name(static_cast<unsigned>(keycode - 8));
    if (key.isEmpty()) return {};
  }
  // A hotkey of modifiers alone has no key the portal can bind.
  if (key.isEmpty()) return {};
  modifiers.append(key);
  return modifiers.join(QLatin1Char('+'));
}

}  // namespace pv::session_roads
