#!/usr/bin/python3
# The session's keyboard on a headless mutter, which has none of its own: a
# remote-desktop session of mutter's own that gives the seat a keyboard, as
# a plugged-in one does, so that windows take the focus. mutter drops the
# first key of a session, so a Shift goes first. Prints "ready", then holds
# the keyboard until it is stopped (mutter ends the session with us).
import time

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
KEY_LEFTSHIFT = 42

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
manager = Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, "/org/gnome/Mutter/RemoteDesktop", SERVICE, None)
path = manager.call_sync("CreateSession", None, 0, -1, None).unpack()[0]
session = Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, path, SERVICE + ".Session", None)
session.call_sync("Start", None, 0, -1, None)
for down in (True, False):
    session.call_sync("NotifyKeyboardKeycode", GLib.Variant("(ub)", (KEY_LEFTSHIFT, down)), 0, -1, None)
    time.sleep(0.05)
print("ready", flush=True)
GLib.MainLoop().run()
